#!/usr/bin/env bash
# Smoke run of chat_load --tls against a real chathub's TLS listener on free
# loopback ports: a small fan-out that fails on any lost, repeated or
# reordered delivery, and a few handshakes one client at a time. The
# certificates are made for the run into a private temp folder, removed at
# the end. Skips (77) without the openssl tool.
# Usage: tls_smoke_test.sh CHATHUB CHAT_LOAD
set -euo pipefail

chathub=$1
chat_load=$2

# Attempts at starting the server, in case another process takes a free
# port between choosing and binding it.
readonly START_ATTEMPTS=5
# Tenths of a second to wait for the server to accept connections; the
# sanitizer builds start slowly.
readonly READY_TENTHS=100

if ! command -v openssl >/dev/null; then
  echo "tls_smoke_test: skipped: no openssl tool to make the certificates" >&2
  exit 77
fi

. "$(dirname "$0")/server_lib.sh"
. "$(dirname "$0")/tls_lib.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/chathub-tls-smoke.XXXXXX")
server_pid=""
stop_server() {
  stop_pid "$server_pid"
  server_pid=""
}
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT

make_certificates "$work/tls"
port=""
for ((attempt = 0; attempt < START_ATTEMPTS; attempt++)); do
  plain=$("$chat_load" free-port)
  candidate=$("$chat_load" free-port)
  "$chathub" --listen 127.0.0.1 --tls-port "$candidate" --tls-listen 127.0.0.1 \
    --tls-cert "$work/tls/server.pem" --tls-key "$work/tls/server.key" "$plain" &
  server_pid=$!
  if wait_accepting "$server_pid" "$candidate" "$READY_TENTHS"; then port=$candidate; break; fi
  stop_server
done
if [[ -z $port ]]; then
  echo "tls_smoke_test: chathub did not start" >&2
  exit 1
fi

tls=(--tls --ca-file "$work/tls/ca.pem")
"$chat_load" fanout "${tls[@]}" --port "$port" --pid "$server_pid" --receivers 20 --senders 3 \
  --messages 50 --bytes 64 --threads 2 --timeout 30 --drain 5
"$chat_load" connect "${tls[@]}" --port "$port" --pid "$server_pid" --connections 20 \
  --window 1 --timeout 30
