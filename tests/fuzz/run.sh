#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time, starting from its committed corpus
# (tests/fuzz/corpus/<target>/, which also keeps the inputs of crashes once found). New inputs go
# to a scratch folder, so the committed corpus only changes by hand. A crash fails the run and
# leaves its input in <build>/fuzz-crashes/.
#   tests/fuzz/run.sh <fuzz build dir> [seconds per target]
set -euo pipefail
build="$1"
seconds="${2:-15}"
here="$(cd "$(dirname "$0")" && pwd)"
mkdir -p "$build/fuzz-crashes"
status=0
for target in upstream_chunk_fuzz event_stream_fuzz requests_fuzz data_url_fuzz; do
  scratch="$(mktemp -d)"
  corpus="$here/corpus/$target"
  mkdir -p "$corpus"
  echo "fuzzing $target for ${seconds}s"
  if ! "$build/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -artifact_prefix="$build/fuzz-crashes/$target-" -print_final_stats=1 \
      "$scratch" "$corpus" > "$build/$target.log" 2>&1; then
    tail -n 40 "$build/$target.log"
    echo "FAILED: $target"
    status=1
  else
    grep -E '^stat::number_of_executed_units' "$build/$target.log" || true
  fi
  rm -rf "$scratch"
done
exit $status
