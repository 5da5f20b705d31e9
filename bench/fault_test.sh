#!/usr/bin/env bash
# Shows that chat_load fails a fan-out whose deliveries are broken: runs it
# against chat_fault_server in one fault mode and expects the exit status and
# the fault count that mode must produce.
# Usage: fault_test.sh CHAT_FAULT_SERVER CHAT_LOAD MODE
set -euo pipefail

fault_server=$1
chat_load=$2
mode=$3
case $mode in
  none) expected="verified yes" ;;
  drop) expected="lost 1" ;;
  duplicate) expected="duplicated 1" ;;
  swap) expected="out_of_order 1" ;;
  garble) expected="malformed 1" ;;
  *) echo "fault_test: unknown mode $mode" >&2; exit 2 ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/chat-fault.XXXXXX")
server_pid=""
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$fault_server" "$mode" >"$work/port" &
server_pid=$!
for ((i = 0; i < 100; i++)); do
  if [[ -s $work/port ]]; then break; fi
  sleep 0.05
done
port=$(head -1 "$work/port")
if [[ -z $port ]]; then
  echo "fault_test: chat_fault_server printed no port" >&2
  exit 1
fi

rc=0
"$chat_load" fanout --port "$port" --receivers 5 --senders 1 --messages 20 --bytes 64 \
  --threads 2 --timeout 20 --drain 1 >"$work/out" 2>"$work/err" || rc=$?
cat "$work/out"
want_rc=$([[ $mode == none ]] && echo 0 || echo 1)
if ((rc != want_rc)); then
  echo "fault_test: chat_load exited with $rc in mode $mode, expected $want_rc" >&2
  cat "$work/err" >&2
  exit 1
fi
if ! grep -qx "$expected" "$work/out"; then
  echo "fault_test: no line \"$expected\" in mode $mode" >&2
  exit 1
fi
