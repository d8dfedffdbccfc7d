#!/usr/bin/env bash
# Builds zeb-zudid and runs every test twice: a normal build, then one with
# AddressSanitizer and UndefinedBehaviorSanitizer, both with warnings as errors.
# Installs what is missing (lintian judges the .deb; prometheus brings promtool,
# which checks the status file and the example alerting rules; libssl-dev and
# openssl serve the TLS test peers and make their certificates; clang, its fuzzer
# runtime, clang-format and clang-tidy serve CI's checks after this script).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev
          c-icap libc-icap-mod-urlcheck libc-icap-mod-virus-scan clamav-daemon e2guardian
          dpkg-dev man-db nginx caddy haproxy curl lintian prometheus libssl-dev openssl
          clang libclang-rt-14-dev clang-format clang-tidy)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq || true
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi

jobs=$(nproc)
status=0
run_build() {
  local dir=$1; shift
  echo "== build $dir $*"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== tests in $dir"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" || status=1
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# build/compile_commands.json feeds scripts/tidy.sh.
run_build build -DZZ_WERROR=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
# The .deb from the normal build: judged by lintian, unpacked and used
# (scripts/package-check.sh); the README's by-hand block, run as pasted.
bash scripts/package-check.sh build || status=1
bash scripts/readme-check.sh build || status=1
run_build build-asan -DZZ_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DZZ_WERROR=ON
exit $status
