#!/usr/bin/env bash
# Builds the fuzz targets with clang (as scripts/fuzz.sh does) and runs each one
# once over its seeds (fuzz/corpus/<target>) and its saved crash inputs
# (fuzz/crashers/<target>-NAME, or files under fuzz/crashers/<target>/), with
# -runs=0: every input executed once, no fuzzing. Fails when any input faults.
#
#   scripts/fuzz-replay.sh [TARGET...]          BUILD_DIR (default build-fuzz), JOBS
set -euo pipefail
cd "$(dirname "$0")/.."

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

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/logs"
status=0
for t in "${targets[@]}"; do
  # libFuzzer takes directories here; the first is where it may write, so it is a
  # scratch one. The crash inputs are copied into one directory of their own.
  replay="$build/replay/$t"
  rm -rf "$replay"
  mkdir -p "$replay/scratch" "$replay/crashers"
  shopt -s nullglob
  crashers=(fuzz/crashers/"$t"-* fuzz/crashers/"$t"/*)
  shopt -u nullglob
  [ ${#crashers[@]} -gt 0 ] && cp -- "${crashers[@]}" "$replay/crashers/"
  dirs=("$replay/scratch" "$replay/crashers")
  [ -d "fuzz/corpus/$t" ] && dirs+=("fuzz/corpus/$t")
  log="$build/logs/$t-replay.log"
  if "$build/fuzz/$t" "${dirs[@]}" -runs=0 -timeout=30 -artifact_prefix="$replay/" \
       -print_final_stats=1 >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    echo "ok    $t: $runs inputs (${#crashers[@]} saved crash inputs)"
  else
    status=1
    echo "FAULT $t: see $log"
    grep -m1 -E 'ERROR: |runtime error|fuzz check failed|Test unit written' "$log" || true
  fi
done
exit $status
