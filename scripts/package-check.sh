#!/usr/bin/env bash
# Builds the .deb from a finished build folder, has lintian judge it (any error
# or warning fails, and so does a program without the hardening flags), unpacks
# it into a scratch folder and uses what is inside: the gate's systemd unit
# passes systemd-analyze (verify, and security at "OK" or better), the man pages
# render, the header compiles as C, the checker passes an example, and the
# unpacked daemon answers a request from an ICAP server (the build's test
# server) through the unpacked parent.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

scratch=$(mktemp -d)
icap_pid=""
gate_pid=""
cleanup() {
  if [ -n "$gate_pid" ]; then kill "$gate_pid" 2>/dev/null || true; wait "$gate_pid" 2>/dev/null || true; fi
  if [ -n "$icap_pid" ]; then kill "$icap_pid" 2>/dev/null || true; wait "$icap_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

echo "== package: cpack in $build"
(cd "$build" && cpack -G DEB -B "$scratch/pkg" >/dev/null)
deb=$(ls "$scratch"/pkg/zeb-zudid_*.deb)
dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Depends\):/  &/p'
root=$scratch/root
dpkg-deb -x "$deb" "$root"

echo "== package: lintian"
# Info tags are shown too: the hardening ones among them fail the check.
# lintian says it should not run as root; CI runs as root, so that line is dropped.
lintian_out=$(lintian --display-info --fail-on error,warning "$deb" 2>&1) || lintian_status=$?
lintian_out=$(grep -v '^running with root privileges is not recommended!$' <<<"$lintian_out" || true)
echo "${lintian_out:-  (no tags)}"
if [ "${lintian_status:-0}" -ne 0 ]; then
  echo "lintian found errors or warnings"; exit 1
fi
if grep -q 'hardening-' <<<"$lintian_out"; then
  echo "a program lacks a hardening flag"; exit 1
fi

echo "== package: the gate's systemd unit"
unit=$root/usr/lib/systemd/system/zeb-zudid-gate.service
[ -f "$unit" ] || { echo "no zeb-zudid-gate.service in the package"; exit 1; }
# What ExecStart names is in the package, the configuration as a conffile.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ -x "$root$(awk '{print $1}' <<<"$exec_start")" ] || { echo "ExecStart names no packaged program: $exec_start"; exit 1; }
conf=$(awk '{print $NF}' <<<"$exec_start")
[ -f "$root$conf" ] || { echo "ExecStart names no packaged configuration: $conf"; exit 1; }
dpkg-deb --info "$deb" conffiles | grep -qx "$conf" || { echo "$conf is no conffile"; exit 1; }
if command -v systemd-analyze >/dev/null; then
  # verify wants ExecStart's program and the man page on this machine: both are
  # pointed into the unpacked package. Its warnings (unknown keys, unknown
  # system call groups) leave the exit status 0, so any output fails.
  mkdir -p "$scratch/unit"
  sed "s|^ExecStart=/|ExecStart=$root/|" "$unit" > "$scratch/unit/zeb-zudid-gate.service"
  verify_out=$(MANPATH=$root/usr/share/man systemd-analyze verify "$scratch/unit/zeb-zudid-gate.service" 2>&1) || true
  if [ -n "$verify_out" ]; then
    echo "systemd-analyze verify:"; echo "$verify_out"; exit 1
  fi
  # Exposure 4.9 ("OK") at most; the figure is printed.
  systemd-analyze security --offline=true --threshold=49 "$unit" | tail -1 ||
    { echo "the unit's exposure is above OK"; exit 1; }
else
  echo "  systemd-analyze is missing: the unit goes unverified"
fi

echo "== package: man pages"
for page in "$root"/usr/share/man/man*/*; do
  warnings=$(MANWIDTH=80 man -l "$page" 2>&1 >/dev/null)
  lines=$(MANWIDTH=80 man -l "$page" 2>/dev/null | wc -l)
  if [ -n "$warnings" ] || [ "$lines" -lt 10 ]; then
    echo "$page does not render: $warnings"; exit 1
  fi
done

echo "== package: wire.h compiles as C"
echo '#include <zeb-zudid/wire.h>
int main(void) { icap_request_head_t h; icap_reply_t r; (void)h; (void)r; return 0; }' > "$scratch/wire.c"
cc -std=c99 -Wall -Werror -fsyntax-only -I "$root/usr/include" "$scratch/wire.c"

export ZEB_ZUDID_TRACE_DIR=$scratch/log ZEB_ZUDID_MAIL_LOG=$scratch/mail_log
mkdir -p "$scratch/log"
echo "== package: checker"
"$root/usr/bin/zeb-zudid-checkconf" --version
"$root/usr/bin/zeb-zudid-checkconf" --strict --quiet "$root/usr/share/doc/zeb-zudid/examples/filter-only.conf"
# The unit's configuration: it would start (its status folder exists only under systemd).
"$root/usr/bin/zeb-zudid-checkconf" --quiet "$root/etc/zeb-zudid/gate.conf"

echo "== package: one request through the unpacked daemon"
"$build/zeb-zudid-test-icap" --port 0 --mode block > "$scratch/port" &
icap_pid=$!
for _ in $(seq 1 300); do
  grep -q '^port ' "$scratch/port" && break
  sleep 0.1
done
port=$(sed -n 's/^port //p' "$scratch/port")
[ -n "$port" ] || { echo "test ICAP server did not start"; exit 1; }
printf 'main_used_icapfilter on\nicap_trace_mask fatal error info\nicap_servers 127.0.0.1 %s reqmod 4 0 1 off off 0 off off off\n' \
  "$port" > "$scratch/zudid.conf"
# The parent finds the daemon in ../sbin, as installed.
out=$("$root/usr/bin/zeb-zudid-parent" --table "$scratch/zudid.conf" --get http://example.com/)
echo "$out"
echo "$out" | grep -Eq '^ *1 +2 +200 +403 ' || { echo "no block reply from the unpacked daemon"; exit 1; }
echo "$out" | grep -q '^exit status 0$'

echo "== package: one check through the unpacked gate"
# The gate finds the daemon beside it in sbin, as installed.
"$root/usr/sbin/zeb-zudid-gate" --listen 127.0.0.1:0 "$scratch/zudid.conf" > "$scratch/gate.out" 2> "$scratch/gate.err" &
gate_pid=$!
for _ in $(seq 1 300); do
  grep -q '^listening on ' "$scratch/gate.out" && break
  sleep 0.1
done
gate_port=$(sed -n 's/^listening on 127.0.0.1://p' "$scratch/gate.out")
[ -n "$gate_port" ] || { echo "the gate did not start:"; cat "$scratch/gate.err"; exit 1; }
exec 3<>"/dev/tcp/127.0.0.1/$gate_port"
printf 'GET /auth/caddy HTTP/1.1\r\nX-Forwarded-Host: example.com\r\nX-Forwarded-Method: GET\r\nX-Forwarded-Uri: /x\r\nConnection: close\r\n\r\n' >&3
answer=$(timeout 10 cat <&3 || true)
exec 3<&-
echo "$answer" | head -1
echo "$answer" | head -1 | grep -q '^HTTP/1.1 403 ' || { echo "no block answer from the unpacked gate"; exit 1; }
echo "== package: ok ($(basename "$deb"))"
