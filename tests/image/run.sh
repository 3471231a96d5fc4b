#!/usr/bin/env bash
# Builds the container image from deploy/Dockerfile and runs it as operators do (read-only, every
# capability dropped) against the mock upstream: /healthz, /v1/models, a chat request, and SIGTERM
# during a stream, which must finish before the container exits with status 0.
#
#   tests/image/run.sh            (as root, with podman, runc and mmdebstrap: make deps installs them)
#
# Where a registry is reachable, the same check runs on the real bases with IMAGE_BASES=pull; here
# the bases are made from Debian's packages with this machine's apt sources and imported under the
# names the Dockerfile uses.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
image=localhost/cortex-gateway:test
work="$(mktemp -d)"
mock_pid=""
container=""
cleanup() {
  [ -n "$container" ] && podman rm -f "$container" >/dev/null 2>&1 || true
  [ -n "$mock_pid" ] && kill "$mock_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# This machine's cgroups are mixed v1/v2, where the default OCI runtime refuses to set limits: runc
# with explicit limits well within the current hard ones works (at the hard process limit itself
# runc is refused).
files=$(ulimit -Hn)
processes=$(ulimit -Hu)
[ "$processes" = unlimited ] || [ "$processes" -gt 4096 ] && processes=4096
limits=(--ulimit "nofile=$files:$files" --ulimit "nproc=$processes:$processes")
podman_run_flags=(--runtime runc --network=host "${limits[@]}")

sources=/etc/apt/sources.list.d/debian.sources
[ -f "$sources" ] || sources=/etc/apt/sources.list
make_base() {  # name, then mmdebstrap options
  local name="$1"
  shift
  if podman image exists "$name"; then return; fi
  echo "image: making $name from Debian packages"
  mmdebstrap --quiet "$@" bookworm - "$sources" | podman import - "$name" >/dev/null
}
if [ "${IMAGE_BASES:-local}" != pull ]; then
  make_base localhost/debian:12 --variant=minbase
  # The slim base: the same without documentation, manual pages and translations.
  make_base localhost/debian:12-slim --variant=minbase \
    --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-include=/usr/share/doc/*/copyright' \
    --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/locale/*' \
    --dpkgopt='path-exclude=/usr/share/info/*'
fi

echo "image: building $image"
pull=never
[ "${IMAGE_BASES:-local}" = pull ] && pull=missing
# The Release tree's compiler cache (IMAGE_CCACHE_DIR), when there is one: the build stage then
# compiles only what the host has not.
cache=()
[ -d "${IMAGE_CCACHE_DIR:-}" ] && cache=(--volume "$IMAGE_CCACHE_DIR:/ccache")
podman build --quiet --pull="$pull" --runtime runc --network=host "${limits[@]}" "${cache[@]}" \
  -f "$root/deploy/Dockerfile" -t "$image" "$root" >/dev/null

free_port() { node -e 's=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'; }
mock_port="$(free_port)"
gateway_port="$(free_port)"
node "$root/tools/mock-cortex/server.mjs" --port "$mock_port" >"$work/mock.log" 2>&1 &
mock_pid=$!
for _ in $(seq 100); do grep -q listening "$work/mock.log" && break; sleep 0.1; done
mock="http://127.0.0.1:$mock_port"
base="http://127.0.0.1:$gateway_port"

container="$(podman run -d "${podman_run_flags[@]}" --read-only --cap-drop=all \
  -e PORT="$gateway_port" -e CORTEX_BASE_URL="$mock" -e SHUTDOWN_GRACE_SECONDS=20 "$image")"
for _ in $(seq 100); do curl -fs "$base/healthz" >/dev/null && break; sleep 0.1; done

fail() {
  echo "image: FAILED: $*" >&2
  podman logs "$container" >&2 || true
  exit 1
}
checks=0
check() {  # description, then a command that must succeed
  local what="$1"
  shift
  "$@" || fail "$what"
  checks=$((checks + 1))
}

check "/healthz answers" curl -fs "$base/healthz" -o /dev/null
models="$(curl -fs "$base/v1/models")"
check "/v1/models lists models" grep -q '"object":"list"' <<<"$models"
answer="$(curl -fs "$base/v1/chat/completions" -H 'Authorization: Bearer acme:tok' \
  -d '{"model":"claude-sonnet-4-5","messages":[{"role":"user","content":"Hi"}]}')"
check "a chat request is answered" grep -q 'Hello from mock-cortex!' <<<"$answer"
sent="$(curl -fs "$mock/__mock/requests")"
check "the request reached the upstream as the contract wants it" \
  grep -q '"body":"{\\"model\\":\\"claude-sonnet-4-5\\",\\"messages\\":\[{\\"role\\":\\"user\\",\\"content\\":\\"Hi\\"}\]' <<<"$sent"

# A stream of ten pieces, 300 ms apart; SIGTERM arrives in the middle of it.
events='[' && for i in $(seq 10); do
  events+="{\"choices\":[{\"delta\":{\"type\":\"text\",\"content\":\"piece$i \"}}]},"
done
events+='{"choices":[{"delta":{}}],"usage":{"prompt_tokens":1,"completion_tokens":10,"total_tokens":11}}]'
curl -fs "$mock/__mock/script" -d "{\"delayMs\":300,\"events\":$events}" >/dev/null
curl -fsN "$base/v1/chat/completions" -H 'Authorization: Bearer acme:tok' \
  -d '{"model":"claude-sonnet-4-5","stream":true,"messages":[{"role":"user","content":"Hi"}]}' \
  >"$work/stream.txt" &
stream_pid=$!
sleep 1
podman kill --signal TERM "$container" >/dev/null
wait "$stream_pid" || fail "the stream in flight was cut at SIGTERM"
check "the stream finished after SIGTERM" grep -q 'piece10' "$work/stream.txt"
check "the stream ended properly" grep -q 'data: \[DONE\]' "$work/stream.txt"
status="$(podman wait "$container")"
check "the container exited with status 0 (it was $status)" test "$status" = 0
echo "image: $checks passed, 0 failed"
