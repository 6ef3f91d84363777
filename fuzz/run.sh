#!/usr/bin/env bash
# Runs every fuzz target built in BUILD_DIR for SECONDS each, one after the other.
# First each target replays its committed regression inputs (fuzz/regressions/<target>/),
# then it fuzzes from a working corpus under BUILD_DIR seeded with fuzz/corpus/<target>/
# (new inputs stay in the build directory; the committed corpus stays small).
# Usage: fuzz/run.sh BUILD_DIR SECONDS [target ...]
set -euo pipefail
build=$1
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in "$here"/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Targets that go through files write one per input: memory-backed storage keeps that fast
# (rewriting a truncated file on a disk file system waits for the disk).
if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch=$(mktemp -d -p /dev/shm); else scratch=$(mktemp -d); fi
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch

summary=()
for t in "${targets[@]}"; do
  bin=$build/$t
  regressions=$here/regressions/$t
  if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
    "$bin" -runs=0 "$regressions"/* >"$build/$t.regressions.log" 2>&1 || {
      cat "$build/$t.regressions.log"
      echo "fuzz: $t fails a committed regression input" >&2
      exit 1
    }
  fi
  work=$build/corpus/$t
  mkdir -p "$work" "$build/artifacts/$t"
  log=$build/$t.log
  echo "fuzz: $t for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$t/" \
      "$work" "$here/corpus/$t" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "fuzz: $t found a failure; the input is in $build/artifacts/$t/" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  summary+=("$t: ${runs:-?} executions in ${seconds}s, no failure")
done
printf '%s\n' "${summary[@]}"
