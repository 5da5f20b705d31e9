#!/usr/bin/env bash
# Smoke run of chat_load against a real chathub on a free loopback port:
# a small fan-out that fails on any lost, repeated or reordered delivery.
# Usage: smoke_test.sh CHATHUB CHAT_LOAD
set -euo pipefail

chathub=$1
chat_load=$2

# Attempts at starting the server, in case another process takes the free
# port between choosing and binding it.
readonly START_ATTEMPTS=5
# Tenths of a second to wait for the server to accept connections; the
# sanitizer builds start slowly.
readonly READY_TENTHS=100

. "$(dirname "$0")/server_lib.sh"
server_pid=""
stop_server() {
  stop_pid "$server_pid"
  server_pid=""
}
trap stop_server EXIT

port=""
for ((attempt = 0; attempt < START_ATTEMPTS; attempt++)); do
  candidate=$("$chat_load" free-port)
  "$chathub" "$candidate" &
  server_pid=$!
  if wait_accepting "$server_pid" "$candidate" "$READY_TENTHS"; then port=$candidate; break; fi
  stop_server
done
if [[ -z $port ]]; then
  echo "smoke_test: chathub did not start" >&2
  exit 1
fi

"$chat_load" fanout --port "$port" --pid "$server_pid" --receivers 20 --senders 3 \
  --messages 50 --bytes 64 --threads 2 --timeout 30 --drain 5
