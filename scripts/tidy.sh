#!/usr/bin/env bash
# Runs clang-tidy (the repo's .clang-tidy) over every translation unit of a build
# that wrote compile_commands.json (-DCMAKE_EXPORT_COMPILE_COMMANDS=ON), two files
# at a time. Fails on any finding: fix it, or suppress it on its line with
# // NOLINT(check): reason.
#
#   scripts/tidy.sh [BUILD_DIR]       default build; JOBS (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
jobs=${JOBS:-2}
if [ ! -f "$build/compile_commands.json" ]; then
  echo "tidy: no $build/compile_commands.json (configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)" >&2
  exit 2
fi
command -v run-clang-tidy >/dev/null || { echo "tidy: no run-clang-tidy (apt-get install clang-tidy)" >&2; exit 2; }
log="$build/tidy.log"
echo "== clang-tidy over $build/compile_commands.json, log in $log"
start=$(date +%s)
# Our sources only: every file the build compiles lies under the checkout.
run-clang-tidy -p "$build" -j "$jobs" -quiet "^$PWD/" >"$log" 2>&1 || true
sed -i 's/\x1b\[[0-9;]*m//g' "$log"
# A run that checked nothing is no pass.
grep -q 'clang-tidy' "$log" || { cat "$log"; echo "tidy: clang-tidy did not run" >&2; exit 2; }
findings=$(grep -E ': (warning|error): ' "$log" | sort -u || true)
echo "== clang-tidy: $(($(date +%s) - start)) s"
if [ -n "$findings" ]; then
  echo "$findings"
  echo "tidy: $(echo "$findings" | wc -l) finding(s); details in $log"
  exit 1
fi
echo "tidy: no findings"
