#!/usr/bin/env bash
# Installs the clients into the given folder of the build tree (once) and runs the end-to-end
# tests with them: every test file, or the ones named. Usage: run.sh <folder for node_modules> [file ...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
target="$1"
shift
mkdir -p "$target"
if ! cmp -s "$here/package.json" "$target/package.json" || [ ! -d "$target/node_modules/openai" ]; then
  cp "$here/package.json" "$target/package.json"
  npm install --prefix "$target" --no-audit --no-fund --loglevel=error
fi
export E2E_NODE_MODULES="$target/node_modules"
if [ "$#" -gt 0 ]; then
  exec node --test "${@/#/$here/}"
fi
exec node --test "$here"/*.e2e.mjs
