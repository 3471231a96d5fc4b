#!/usr/bin/env bash
# Installs the OpenAI SDK into the given folder of the build tree (once) and runs the end-to-end
# tests with it. Usage: run.sh <folder for node_modules>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
target="$1"
mkdir -p "$target"
if ! cmp -s "$here/package.json" "$target/package.json" || [ ! -d "$target/node_modules/openai" ]; then
  cp "$here/package.json" "$target/package.json"
  npm install --prefix "$target" --no-audit --no-fund --loglevel=error
fi
export E2E_NODE_MODULES="$target/node_modules"
exec node --test "$here"/*.e2e.mjs
