# Starting and stopping the servers that the benchmark scripts run, each by
# its pid. Sourced by those scripts (bash, under set -euo pipefail).

# True when something accepts TCP connections on 127.0.0.1, port $1.
accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# wait_accepting PID PORT TENTHS: true once PORT accepts connections; false
# as soon as PID has ended, or after TENTHS tenths of a second.
wait_accepting() {
  local pid=$1 port=$2 tenths=$3 i
  for ((i = 0; i < tenths; i++)); do
    kill -0 "$pid" 2>/dev/null || return 1
    if accepts "$port"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# stop_pid PID: asks the process to end, gives it 5 seconds, then kills it;
# reaps it either way. Harmless for an empty PID or one that has ended.
stop_pid() {
  local pid=$1 i
  [[ -n $pid ]] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
