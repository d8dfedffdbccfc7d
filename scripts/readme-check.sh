#!/usr/bin/env bash
# Runs the README's "Running the daemon by hand" block as a reader would paste it,
# with the programs of a finished build folder and its /tmp files in a scratch
# folder: it must end with a block reply and leave nothing running.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The indented lines of the section, without the build commands (the folder is built).
# /tmp/ goes first: the build folder's own path may lie under /tmp.
awk '/^## Running the daemon by hand/ {on = 1; next} /^## / {on = 0} on && /^    / {print substr($0, 5)}' README.md |
  grep -v '^cmake \|^#' |
  sed -e "s|/tmp/|$scratch/|g" -e "s|build/|$build/|g" > "$scratch/block.sh"
grep -q 'zeb-zudid-parent' "$scratch/block.sh" || { echo "readme-check: no block found in README.md"; exit 1; }
out=$(cd "$scratch" && timeout 60 bash -e block.sh 2>&1) || { echo "$out"; echo "readme-check: the block failed"; exit 1; }
echo "$out"
echo "$out" | grep -q '^exit status 0$' || { echo "readme-check: the daemon did not end in order"; exit 1; }
echo "$out" | grep -Eq 'http_status +403' || { echo "readme-check: no block reply"; exit 1; }
echo "readme-check: ok"
