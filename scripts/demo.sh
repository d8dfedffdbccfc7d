#!/usr/bin/env bash
# A tour of zeb-zudid's main job. Installs what is missing, builds, starts
# c-icap (URL filter and virus scanner, with its own clamd) on 127.0.0.1 from
# examples/demo/, runs the daemon under the reference parent with a handful of
# requests, prints the replies as a table, and stops everything it started.
# Without c-icap the bundled test ICAP server stands in for it (also when
# ZEB_ZUDID_DEMO_PEER=test is set).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

say() { printf '\n== %s\n' "$*"; }

# ---- packages -------------------------------------------------------------
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
install_missing() {
  local missing=()
  for p in "$@"; do installed "$p" || missing+=("$p"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  say "installing: ${missing[*]}"
  local sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq || true
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
}
install_missing cmake ninja-build g++ libgtest-dev libgmock-dev
# The ICAP servers are optional: without them the demo uses the test server.
install_missing c-icap libc-icap-mod-urlcheck libc-icap-mod-virus-scan clamav-daemon ||
  echo "c-icap could not be installed; the bundled test ICAP server stands in for it"

# ---- build ----------------------------------------------------------------
say "building (build/)"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target zeb-zudid zeb-zudid-parent zeb-zudid-test-icap

# ---- processes we start, stopped on exit ------------------------------------
demo=$(mktemp -d /tmp/zeb-zudid-demo.XXXXXX)
pids=()        # process group leaders, each started with setsid
held_files=()  # c-icap's shared memory and lock files, removed if it is killed

stop_group() {
  local pid=$1
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM -- "-$pid" 2>/dev/null || true
  # c-icap takes a few seconds to stop its children.
  for _ in $(seq 1 150); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL -- "-$pid" 2>/dev/null || true
    for f in "${held_files[@]}"; do rm -f "$f"; done
  fi
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local status=$?
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_group "${pids[i]}"; done
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# start LOG COMMAND...: in a session of its own, so the whole group can be stopped.
start() {
  local log=$1; shift
  setsid "$@" >"$log" 2>&1 </dev/null &
  pids+=("$!")
  last_pid=$!
}

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local p
  for _ in $(seq 1 100); do
    p=$((20000 + RANDOM % 20000))
    port_open "$p" || { echo "$p"; return 0; }
  done
  return 1
}
# wait_for SECONDS TEST...: true as soon as TEST succeeds.
wait_for() {
  local tries=$(($1 * 10)); shift
  for _ in $(seq 1 "$tries"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
has_socket() { [ -S "$1" ]; }
has_port_line() { grep -q '^port ' "$1" 2>/dev/null; }

# Starts the test ICAP server in MODE; sets test_port.
start_test_icap() {
  local mode=$1 out="$demo/test-icap-$1.out"
  start "$out" "$root/build/zeb-zudid-test-icap" --port 0 --mode "$mode"
  wait_for 10 has_port_line "$out" || { echo "test ICAP server ($mode) did not start:"; cat "$out"; exit 1; }
  test_port=$(awk '/^port /{print $2; exit}' "$out")
}

# Starts clamd and c-icap from examples/demo; sets cicap_port. False when they
# cannot run here.
start_cicap() {
  local modules=/usr/lib/x86_64-linux-gnu/c_icap
  [ -x /usr/bin/c-icap ] && [ -x /usr/sbin/clamd ] && [ -f "$modules/srv_url_check.so" ] &&
    [ -f "$modules/virus_scan.so" ] || return 1
  local dir="$demo/c-icap"
  mkdir -p "$dir/db"
  cicap_port=$(free_port)
  cp examples/demo/blocked_hosts.txt "$dir/"
  cp examples/demo/eicar.hdb "$dir/db/"
  sed -e "s|@DIR@|$dir|g" examples/demo/clamd.conf.in >"$dir/clamd.conf"
  sed -e "s|@DIR@|$dir|g" -e "s|@PORT@|$cicap_port|g" examples/demo/c-icap.conf.in >"$dir/c-icap.conf"

  start "$dir/clamd.out" /usr/sbin/clamd "--config-file=$dir/clamd.conf"
  wait_for 60 has_socket "$dir/clamd.sock" || { echo "clamd did not start:"; cat "$dir/clamd.out"; return 1; }
  # -D: configuration errors go to c-icap.out; c-icap exits 0 and its ServerLog stays empty.
  start "$dir/c-icap.out" /usr/bin/c-icap -N -D -f "$dir/c-icap.conf"
  local cicap_pid=$last_pid
  if ! wait_for 20 port_open "$cicap_port"; then
    echo "c-icap did not start; its output and ServerLog:"
    cat "$dir/c-icap.out" "$dir/server.log" 2>/dev/null || true
    return 1
  fi
  local fd target
  for fd in /proc/"$cicap_pid"/fd/*; do
    target=$(readlink "$fd" 2>/dev/null) || continue
    case $target in /dev/shm/c-icap-* | /tmp/icap_lock_*) held_files+=("$target") ;; esac
  done
  return 0
}

# ---- servers --------------------------------------------------------------
say "starting the ICAP servers (work folder $demo)"
start_test_icap silent
silent_port=$test_port
if [ "${ZEB_ZUDID_DEMO_PEER:-}" != "test" ] && start_cicap; then
  peer="c-icap"
  filter_port=$cicap_port
  virus_port=$cicap_port
  echo "c-icap on 127.0.0.1:$cicap_port: url_check blocks blocked.example, virus_scan finds EICAR"
else
  peer="test"
  start_test_icap 204
  filter_port=$test_port
  start_test_icap block
  virus_port=$test_port
  echo "c-icap cannot run here: test ICAP servers stand in for it."
  echo "Their answers do not look at the request: the filter (port $filter_port) passes"
  echo "everything with 204, the virus server (port $virus_port) blocks everything."
fi
echo "silent filter server on 127.0.0.1:$silent_port: accepts requests, never answers them"

# ---- the daemon -----------------------------------------------------------
export ZEB_ZUDID_TRACE_DIR="$demo/trace"
export ZEB_ZUDID_MAIL_LOG="$demo/mail_log"
mkdir -p "$ZEB_ZUDID_TRACE_DIR"
sed -e "s|@FILTER_PORT@|$filter_port|g" -e "s|@SILENT_PORT@|$silent_port|g" \
    -e "s|@VIRUS_PORT@|$virus_port|g" examples/demo/zeb-zudid.conf.in >"$demo/zeb-zudid.conf"
printf '%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' >"$demo/eicar.txt"

say "requests"
cat <<EOF
  1  GET  http://www.example.com/        allowed by the filter, then scanned (kind 0)
  2  GET  http://blocked.example/ (1.0)  blocked host: the filter's block page
  3  CONNECT www.example.com:443         allowed tunnel
  4  GET  http://blocked.example/ (1.1)  the same block page for an HTTP/1.1 client
  5  POST EICAR test file (kind 1)       virus scan only: the virus block page
  6  POST "hello" (kind 1)               clean upload
  7  GET  http://www.example.com/a       filter only (kind 2)
  8  GET  http://www.example.com/b       filter only (kind 2)
Filter requests alternate between the two filter servers (1, 3, 7 to the first;
2, 4, 8 to the silent one). Those wait for icap_socket_timer (2 s), then move
to the other filter server; the silent one is taken out of service.
EOF

say "replies (id, result: 1 passed / 2 HTTP response / other = error code)"
set +e
"$root/build/zeb-zudid-parent" --daemon "$root/build/zeb-zudid" --timeout 30 --table "$demo/zeb-zudid.conf" \
  --get http://www.example.com/ \
  --get http://blocked.example/ --http 1.0 \
  --connect www.example.com:443 \
  --get http://blocked.example/ \
  --method POST --url http://upload.example.com/file --body-file "$demo/eicar.txt" --kind 1 \
  --method POST --url http://upload.example.com/note --body hello --kind 1 \
  --get http://www.example.com/a --kind 2 \
  --get http://www.example.com/b --kind 2
parent_status=$?
set -e

say "mail log ($ZEB_ZUDID_MAIL_LOG)"
cat "$ZEB_ZUDID_MAIL_LOG" 2>/dev/null || echo "(empty)"

say "where to look"
echo "trace files:  $ZEB_ZUDID_TRACE_DIR/icap<weekday>.log"
echo "  the silent server in the trace:"
grep -h -E 'socket timeout|server skip' "$ZEB_ZUDID_TRACE_DIR"/icap*.log 2>/dev/null | head -4 | sed 's/^/    /' || true
echo "mail log:     $ZEB_ZUDID_MAIL_LOG"
echo "daemon configuration: $demo/zeb-zudid.conf"
[ "$peer" = "c-icap" ] && echo "c-icap logs:  $demo/c-icap/server.log, $demo/c-icap/access.log"
echo "(the folder stays; everything started here is stopped now)"
exit $parent_status
