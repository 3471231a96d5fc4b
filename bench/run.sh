#!/usr/bin/env bash
# make bench: installs the load tools, builds Release, runs every scenario against the mock
# upstream directly, nginx as a plain pass-through proxy and the gateway, and writes
# bench/RESULTS.md and bench/ratios.png.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
tools=(wrk nghttp2-client gnuplot-nox nginx-light)
missing=()
for pkg in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j2 --target cortex-gateway mock_upstream json_bench translate_bench

# 10,000 streams hold 20,000 descriptors in the gateway (client and upstream side of each).
ulimit -Hn 200000 2>/dev/null || echo "note: the open-file limit stays at $(ulimit -Hn) (raising it is not permitted here)"
ulimit -n "$(ulimit -Hn)"

exec node bench/run.mjs "$@"
