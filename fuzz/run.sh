#!/usr/bin/env bash
# Runs the fuzz targets of a fuzz build from their seed corpora.
#   fuzz/run.sh [-t SECONDS] [BUILD_DIR] [TARGET...]
# Each target runs SECONDS (default 20) from BUILD_DIR/corpus/TARGET, which starts as the seeds
# and keeps what the fuzzer finds, so longer runs pick up where the last one ended. A crash
# leaves its input in BUILD_DIR/findings/. Prints one line per target with its execution count;
# fails when a target fails.
set -euo pipefail
seconds=20
if [ "${1:-}" = "-t" ]; then
  seconds=$2
  shift 2
fi
build=${1:-build/fuzz}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(png png_decoders tiff jpeg plugin)
seeds=$build/seeds
"$build/fuzz/dotw-fuzz-seeds" "$seeds"
mkdir -p "$build/findings"
status=0
for t in "${targets[@]}"; do
  name=${t#fuzz_}
  corpus=$build/corpus/$name
  mkdir -p "$corpus"
  cp -n "$seeds/$name"/* "$corpus"/ 2>/dev/null || true
  log=$build/findings/$name.log
  set +e
  # A claim the reader takes at its word shows as a big allocation or a slow input: both count.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
      -malloc_limit_mb=512 -max_len=16384 -artifact_prefix="$build/findings/$name-" \
      -print_final_stats=1 "$corpus" >"$log" 2>&1
  rc=$?
  set -e
  runs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$log" | tail -1)
  if [ $rc -eq 0 ]; then
    echo "fuzz_$name: ${runs:-?} runs in ${seconds} s, corpus $(ls "$corpus" | wc -l) inputs, no failure"
  else
    echo "fuzz_$name: FAILED after ${runs:-?} runs (exit $rc); see $log"
    grep -E 'ERROR|SUMMARY|differs' "$log" | head -5 || true
    status=1
  fi
done
exit $status
