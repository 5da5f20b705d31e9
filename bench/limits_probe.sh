#!/usr/bin/env bash
# Probes, as a hostile client would, what one client can make chathub hold,
# and prints the figures: idle connections and their deadline, the cap at a
# low descriptor limit, room churn, stalled receivers of short lines, and a
# server at a low thread limit. Each probe gets a fresh server on a free
# loopback port, stopped by its pid afterwards. Takes about three minutes.
#
# Usage: bench/limits_probe.sh [--quick] [CHATHUB [LIMITS_PROBE]]
# CHATHUB defaults to build/chathub (the release preset), LIMITS_PROBE to the one beside
# it. --quick shrinks every probe (a smoke run of the script itself). The
# thread-limit probe runs the server as the user nobody (it needs root to
# switch to it, and is skipped otherwise), since a process-count limit does
# not bind root.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
quick=0
if [[ ${1:-} == --quick ]]; then quick=1; shift; fi
chathub=${1:-$here/../build/chathub}
probe=${2:-$(dirname "$chathub")/limits_probe}
[[ -x $chathub && -x $probe ]] || { echo "limits_probe.sh: no $chathub or $probe" >&2; exit 2; }

idle=15000 churn_rooms=1000000 over_cap=1200 hold=40
if ((quick)); then idle=200 churn_rooms=20000 over_cap=1100 hold=35; fi

err_file=$(mktemp)
. "$here/server_lib.sh"
server_pid=""
stop_server() {
  stop_pid "$server_pid"
  server_pid=""
}
trap 'stop_server; rm -f "$err_file"' EXIT

# start [WRAPPER...] -- [OPTIONS...]: a fresh server on a free port, its
# standard error in $err_file; sets $port and $server_pid.
start() {
  local wrapper=()
  while [[ $1 != -- ]]; do wrapper+=("$1"); shift; done
  shift
  local attempt
  for ((attempt = 0; attempt < 10; attempt++)); do
    port=$((20000 + RANDOM % 10000))
    : >"$err_file"
    "${wrapper[@]}" "$chathub" "$@" "$port" 2>"$err_file" &
    server_pid=$!
    if wait_accepting "$server_pid" "$port" 50; then sleep 0.2; return 0; fi
    stop_server
  done
  echo "limits_probe.sh: the server did not start" >&2
  exit 1
}

# The server's own pid where a wrapper execs it.
server_process() { pgrep -n -P "$server_pid" 2>/dev/null || echo "$server_pid"; }

stderr_figures() {
  echo "server_stderr_bytes $(wc -c <"$err_file")"
  echo "server_stderr_lines $(wc -l <"$err_file")"
  sort "$err_file" | uniq -c | sort -rn | head -3 | sed 's/^ */server_stderr /'
}

echo "## $idle connections that never send a byte"
start --
"$probe" idle --port "$port" --pid "$server_pid" --connections "$idle" --hold "$hold"
stop_server

echo "## $idle connections that send \"slog\" and stall"
start --
"$probe" idle --port "$port" --pid "$server_pid" --connections "$idle" --partial --hold "$hold"
stop_server

echo "## $over_cap idle connections at a descriptor limit of 1024, then one client"
start prlimit --nofile=1024:1024 --
"$probe" idle --port "$port" --pid "$server_pid" --connections "$over_cap" --hold 5 |
  grep -E '^(opened|server_threads|reply)' &
idle_pid=$!
sleep 3
"$probe" login --port "$port" || true
wait "$idle_pid" || true
stderr_figures
stop_server

echo "## one sender joining $churn_rooms distinct rooms"
start --
"$probe" churn --port "$port" --pid "$server_pid" --rooms "$churn_rooms"
stop_server

echo "## 10 receivers that stop reading, fed short senduser lines"
start --
"$probe" stalled --port "$port" --pid "$server_pid" --receivers 10
stderr_figures
stop_server

echo "## 80 connections with the server limited to 60 processes (threads)"
if [[ $(id -u) == 0 ]]; then
  start setpriv --reuid=nobody --regid=nogroup --clear-groups prlimit --nproc=60:60 --
  "$probe" connect --port "$port" --connections 80
  stderr_figures
  stop_server
else
  echo "skipped: needs root to run the server as nobody"
fi
