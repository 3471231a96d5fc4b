#!/usr/bin/env bash
# Instructions the gateway executes per request, counted by callgrind: unlike times, these counts
# barely move between runs on a shared machine, so they show what a change saves. Kernel work
# (system calls) is not counted; `perf stat -e 'syscalls:sys_enter_*'` counts those.
#
#   bash bench/instructions.sh [plain|stream|responses|messages|stream-cc] [requests]   (after make bench built it)
#   (stream-cc: the streamed chat reply with completions going to the chat completions endpoint)
#   GATEWAY=/path/to/other/cortex-gateway bash bench/instructions.sh ...   (to compare builds)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-plain}
requests=${2:-1000}
command -v valgrind >/dev/null || { apt-get update -qq && apt-get install -y -qq valgrind >/dev/null; }

case $mode in
  plain) shape=c4d0 route=/v1/chat/completions
    body='{"model":"claude-sonnet-4-5-20250929","stream":false,"messages":[{"role":"user","content":"Say hello."}]}' ;;
  stream) shape=c50d0 route=/v1/chat/completions
    body='{"model":"claude-sonnet-4-5-20250929","stream":true,"messages":[{"role":"user","content":"Say hello."}]}' ;;
  stream-cc) shape=c50d0 route=/v1/chat/completions api=chat-completions
    body='{"model":"claude-sonnet-4-5-20250929","stream":true,"messages":[{"role":"user","content":"Say hello."}]}' ;;
  responses) shape=c50d0 route=/v1/responses
    body='{"model":"claude-sonnet-4-5-20250929","stream":true,"input":[{"role":"user","content":"Say hello."}]}' ;;
  messages) shape=c50d0 route=/v1/messages
    body='{"model":"claude-sonnet-4-5-20250929","stream":true,"max_tokens":1024,"messages":[{"role":"user","content":"Say hello."}]}' ;;
  *) echo "usage: $0 [plain|stream|responses|messages|stream-cc] [requests]" >&2; exit 2 ;;
esac

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
echo "$body" > "$work/body.json"
free_port() {
  node -e "const s = require('net').createServer().listen(0, '127.0.0.1', () => {
    console.log(s.address().port); s.close(); })"
}
mock_port=$(free_port)
gateway_port=$(free_port)
build/bench/mock_upstream "$mock_port" >/dev/null 2>&1 &
PORT=$gateway_port CORTEX_BASE_URL=http://127.0.0.1:$mock_port/$shape CORTEX_API=${api:-inference} \
  valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/callgrind.out" \
  "${GATEWAY:-build/cortex-gateway}" >/dev/null 2>&1 &
gateway=$!
for _ in $(seq 100); do
  (echo > "/dev/tcp/127.0.0.1/$gateway_port") 2>/dev/null && break
  sleep 0.1
done
load() {
  h2load --h1 -c4 -n "$1" -d "$work/body.json" -H 'Content-Type: application/json' \
    -H 'Authorization: Bearer bench:token-not-real' "http://127.0.0.1:$gateway_port$route" |
    grep -q " $1 succeeded"
}
load 200  # warm-up: connections, pools, caches
callgrind_control -i on "$gateway" >/dev/null 2>&1
load "$requests"
callgrind_control -i off "$gateway" >/dev/null 2>&1
callgrind_control -d "$gateway" >/dev/null 2>&1
total=$(callgrind_annotate "$(ls -S "$work"/callgrind.out* | head -1)" 2>/dev/null |
  awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
echo "$mode: $((total / requests)) instructions per request ($requests requests)"
