#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehavior-
# Sanitizer) and runs each for SECONDS (default 30), one after the other.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     e.g. scripts/fuzz.sh 60 fuzz_receive
#
# Seeds come from fuzz/corpus/<target> (read only); what a run learns is kept in
# $BUILD_DIR/corpus/<target>, crashes in $BUILD_DIR/artifacts, logs in $BUILD_DIR/logs.
# ZZ_FUZZ_TRACE=1 also runs the trace formatting and hex dumps (into /dev/null).
# Exits 1 when any target found a fault.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
[ $# -gt 0 ] && shift
build=${BUILD_DIR:-build-fuzz}
jobs=${JOBS:-2}

cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DZZ_FUZZ=ON -DZZ_TESTS=OFF \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_all

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/fuzz_*.cpp; do
    targets+=("$(basename "$src" .cpp)")
  done
fi

# Longer inputs where the surface has a size limit worth reaching.
max_len() {
  case $1 in
    fuzz_receive) echo 40000 ;;
    fuzz_intake) echo 16384 ;;
    *) echo 8192 ;;
  esac
}

mkdir -p "$build/artifacts" "$build/logs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t"
  log="$build/logs/$t.log"
  if "$build/fuzz/$t" "$build/corpus/$t" "fuzz/corpus/$t" \
       -max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=10 \
       -artifact_prefix="$build/artifacts/$t-" -print_final_stats=1 >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
    echo "ok    $t: $runs runs, $cov"
  else
    status=1
    echo "FAULT $t: see $log"
    grep -m1 -E 'ERROR: |runtime error|fuzz check failed|Test unit written' "$log" || true
  fi
done
exit $status
