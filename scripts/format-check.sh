#!/usr/bin/env bash
# Fails when any C++ source or header of the project is not as clang-format (14,
# the repo's .clang-format) would write it; lists the files and the lines.
# Fix with: git ls-files '*.cpp' '*.h' | xargs clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.cc' '*.hpp' ':!:fuzz/corpus/**' ':!:fuzz/crashers/**')
echo "== clang-format: ${#files[@]} files"
clang-format --version
clang-format --dry-run --Werror "${files[@]}"
