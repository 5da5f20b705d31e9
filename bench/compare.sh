#!/usr/bin/env bash
# Runs the same workloads against chathub and against Redis pub/sub on this
# host, in alternation (chathub, Redis, chathub, Redis, ...), and prints the
# median of each figure over the rounds with the ratio chathub/Redis. Each run
# gets a fresh server on a free loopback port, stopped by its pid afterwards:
# a receiver thread of chathub only notices a vanished client at its next
# write, so connections left over from one run would weigh on the next.
#
# Writes the table to results/comparison.md, every figure of every run to
# results/runs.csv and, with gnuplot, results/fanout_by_room_size.png.
# With --server-cpus LIST both servers run pinned to those cores (taskset -c
# LIST) and the load generator on the cores left over, and the files are
# named comparison-Ncores.md and so on, N the count of cores in LIST: so
#   bench/compare.sh                      # the table of the whole machine
#   bench/compare.sh --server-cpus 0,1    # the table of a 2-core server
# give the two tables of the README. --only picks workloads by id (a b c d e
# f s10 s100 m1 m2 h1 h8), for a quick look at a few; h1 and h8 are the
# connect workload with 1 and 8 clients at a time (one connection each), for
# the cost of a handshake alone. Installs nothing; needs redis-server
# (apt-get install redis-server), taskset for --server-cpus and, for the
# picture, gnuplot (apt-get install gnuplot-nox).
#
# With --tls both servers serve the same workloads over TLS 1.3 (Redis with
# its --tls-port), from a certificate for 127.0.0.1 with a P-256 key that the
# openssl tool makes at the start into the run's private temp folder, which
# goes at the end; every connection makes a full handshake. The files are
# named comparison-tls.md, comparison-tls-Ncores.md and so on. With
# --tls-vs-plain it is chathub over TLS against chathub over plain TCP
# instead (comparison-tls-vs-plain*.md), the cost of TLS alone. With
# --ws-vs-plain it is chathub's web port (chat_load --websocket: one
# WebSocket text message a line) against its plain TCP port
# (comparison-ws-vs-plain*.md), the cost of the WebSocket framing alone.
#
# With --cluster it compares instead one chathub against three on this host
# joined through one Redis (chathub --cluster), the room spread over the
# three, and writes results/cluster.md.
#
# Usage: bench/compare.sh [--quick] [--cluster] [--tls | --tls-vs-plain | --ws-vs-plain]
#                         [--rounds N] [--threads T] [--out DIR]
#                         [--server-cpus LIST] [--only "ID ..."]
#                         [--chat-load PATH] [CHATHUB]
# CHATHUB defaults to the release build tree (build/chathub).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

usage() {
  sed -n '/^# Usage:/,/^# CHATHUB/p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

quick=0
cluster=0
rounds=""
threads=4
out_dir="$here/results"
chathub=""
chat_load=""
server_cpus=""
only=""
tls_mode=""
while (($# > 0)); do
  case $1 in
    --quick) quick=1 ;;
    --cluster) cluster=1 ;;
    --tls) tls_mode=tls ;;
    --tls-vs-plain) tls_mode=tls-vs-plain ;;
    --ws-vs-plain) tls_mode=ws-vs-plain ;;
    --rounds) rounds=${2:?}; shift ;;
    --threads) threads=${2:?}; shift ;;
    --out) out_dir=${2:?}; shift ;;
    --chat-load) chat_load=${2:?}; shift ;;
    --server-cpus) server_cpus=${2:?}; shift ;;
    --only) only=${2:?}; shift ;;
    -h | --help) usage ;;
    -*) echo "compare.sh: unknown option $1" >&2; usage ;;
    *) chathub=$1 ;;
  esac
  shift
done

if ((cluster)) && [[ -n $tls_mode ]]; then
  echo "compare.sh: --cluster runs over plain TCP only" >&2
  exit 2
fi

# Rounds of the full run: the median of three already shrugs off one
# disturbed run; --quick is a smoke run of the script itself.
if [[ -z $rounds ]]; then rounds=$((quick ? 1 : 3)); fi

find_program() {  # name: in the release build tree (the release preset's)
  if [[ -x $root/build/$1 && -f $root/build/$1 ]]; then echo "$root/build/$1"; return 0; fi
  return 1
}
if [[ -z $chathub ]]; then chathub=$(find_program chathub) || true; fi
if [[ -z $chat_load ]]; then
  if [[ -n $chathub && -x $(dirname "$chathub")/chat_load ]]; then
    chat_load=$(dirname "$chathub")/chat_load
  else
    chat_load=$(find_program chat_load) || true
  fi
fi
if [[ -z $chathub || ! -x $chathub || -z $chat_load || ! -x $chat_load ]]; then
  echo "compare.sh: chathub and chat_load not found; build them first:" >&2
  echo "  cmake --preset release && cmake --build --preset release" >&2
  exit 1
fi
redis=$(command -v redis-server || true)
if [[ -z $redis ]]; then
  echo "compare.sh: redis-server not found; install it with: apt-get install redis-server" >&2
  exit 1
fi
if [[ $tls_mode == tls* ]] && ! command -v openssl >/dev/null; then
  echo "compare.sh: --$tls_mode needs the openssl tool (apt-get install openssl)" >&2
  exit 1
fi
gnuplot=$(command -v gnuplot || true)
if [[ -z $gnuplot ]]; then
  echo "compare.sh: gnuplot not found (apt-get install gnuplot-nox); no picture" >&2
fi

# expand_cpus LIST: the cores of a taskset-style list (0-3,8), one a line.
expand_cpus() {
  local part
  for part in ${1//,/ }; do
    if [[ $part =~ ^([0-9]+)-([0-9]+)$ ]]; then
      seq "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
    elif [[ $part =~ ^[0-9]+$ ]]; then
      echo "$part"
    else
      echo "compare.sh: bad core list $1" >&2
      return 1
    fi
  done
}
# Each program runs under its own prefix: nothing by default; with
# --server-cpus, the servers on those cores and chat_load on the rest of the
# cores this script may use.
server_pin=()
load_pin=()
cores=$(nproc)
suffix=""
if [[ -n $server_cpus ]]; then
  if ! command -v taskset >/dev/null; then
    echo "compare.sh: --server-cpus needs taskset (util-linux)" >&2
    exit 1
  fi
  allowed=$(taskset -cp $$ | sed 's/.*: //')
  mapfile -t wanted < <(expand_cpus "$server_cpus" | sort -un)
  mapfile -t rest < <(comm -23 <(expand_cpus "$allowed" | sort -u) \
    <(printf '%s\n' "${wanted[@]}" | sort -u) | sort -n)
  if ((${#wanted[@]} == 0 || ${#rest[@]} == 0)); then
    echo "compare.sh: --server-cpus $server_cpus leaves no core for the load generator" >&2
    exit 1
  fi
  server_pin=(taskset -c "$(IFS=,; echo "${wanted[*]}")")
  load_pin=(taskset -c "$(IFS=,; echo "${rest[*]}")")
  cores=${#wanted[@]}
  suffix="-${cores}cores"
fi

# The source tree chathub was built from: the one its CMake build tree names,
# else this script's own.
source_root=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$(dirname "$chathub")/CMakeCache.txt" \
  2>/dev/null || true)
if [[ -z $source_root || ! -d $source_root/server ]]; then source_root=$root; fi
# A table is only worth keeping for a binary built from the sources beside it.
stale=$(find "$source_root/server" "$source_root/common" -newer "$chathub" \
  \( -name '*.cpp' -o -name '*.h' \) 2>/dev/null | head -1)
if [[ -n $stale ]]; then
  echo "compare.sh: warning: $chathub is older than $stale; rebuild it for a fair table" >&2
fi

# Both servers and chat_load may hold over 10,000 sockets each.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
fd_limit=$(ulimit -n)
if [[ $fd_limit == unlimited ]]; then fd_limit=1048576; fi
# Redis refuses clients beyond maxclients (10,000 by default, less the few
# descriptors it keeps for itself), so let it take as many as the limit allows.
redis_maxclients=$((fd_limit - 64))

mkdir -p "$out_dir"
work=$(mktemp -d "${TMPDIR:-/tmp}/chathub-compare.XXXXXX")
. "$here/server_lib.sh"
. "$here/tls_lib.sh"
server_pid=""
stop_server() {
  local pid=$server_pid
  server_pid=""
  stop_pid "$pid"
}
cluster_pids=()
stop_cluster() {  # the cluster's chathubs, then its Redis
  local pid
  for pid in "${cluster_pids[@]}"; do
    server_pid=$pid
    stop_server
  done
  cluster_pids=()
}
cleanup() {
  stop_server
  stop_cluster
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The servers' certificate and key and the clients' CA, made once per run
# where a server speaks TLS.
tls_dir="$work/tls"
if [[ $tls_mode == tls* ]]; then
  make_certificates "$tls_dir" || { echo "compare.sh: could not make the certificates" >&2; exit 1; }
fi

# Starts server kind (ours, redis, ours-tls or redis-tls) on a free port;
# sets server_pid and server_port, the port the workloads use (the TLS one
# of a -tls kind; chathub then also has a plain port on 127.0.0.1, unused).
# Retries when another process takes the port first.
start_server() {
  local kind=$1 attempt port plain
  for ((attempt = 0; attempt < 5; attempt++)); do
    port=$("$chat_load" free-port)
    case $kind in
      ours)
        "${server_pin[@]}" "$chathub" "$port" >>"$work/chathub.log" 2>&1 &
        ;;
      ours-tls)
        plain=$("$chat_load" free-port)
        "${server_pin[@]}" "$chathub" --listen 127.0.0.1 --tls-port "$port" --tls-listen 127.0.0.1 \
          --tls-cert "$tls_dir/server.pem" --tls-key "$tls_dir/server.key" "$plain" \
          >>"$work/chathub.log" 2>&1 &
        ;;
      ours-ws)
        plain=$("$chat_load" free-port)
        "${server_pin[@]}" "$chathub" --listen 127.0.0.1 --web-port "$port" --web-listen 127.0.0.1 \
          "$plain" >>"$work/chathub.log" 2>&1 &
        ;;
      redis)
        "${server_pin[@]}" "$redis" --port "$port" --bind 127.0.0.1 --save '' --appendonly no \
          --maxclients "$redis_maxclients" --dir "$work" >>"$work/redis.log" 2>&1 &
        ;;
      redis-tls)
        "${server_pin[@]}" "$redis" --port 0 --tls-port "$port" --bind 127.0.0.1 \
          --tls-cert-file "$tls_dir/server.pem" --tls-key-file "$tls_dir/server.key" \
          --tls-ca-cert-file "$tls_dir/ca.pem" --tls-auth-clients no --save '' --appendonly no \
          --maxclients "$redis_maxclients" --dir "$work" >>"$work/redis.log" 2>&1 &
        ;;
    esac
    server_pid=$!
    if wait_accepting "$server_pid" "$port" 50; then server_port=$port; return 0; fi
    stop_server
  done
  echo "compare.sh: could not start $kind (see $work/${kind%-tls}.log)" >&2
  return 1
}

# Starts a Redis and three chathub --cluster servers, each on a free port;
# sets cluster_pids (Redis first) and cluster_ports (the three chathubs').
start_cluster() {
  local i redis_port
  cluster_ports=""
  start_server redis || return 1
  cluster_pids=("$server_pid")
  redis_port=$server_port
  server_pid=""
  for i in 1 2 3; do
    local attempt port ok=0
    for ((attempt = 0; attempt < 5 && !ok; attempt++)); do
      port=$("$chat_load" free-port)
      "$chathub" --cluster "127.0.0.1:$redis_port" "$port" >>"$work/cluster.log" 2>&1 &
      local pid=$!
      if wait_accepting "$pid" "$port" 50; then ok=1; fi
      if ((ok)); then cluster_pids+=("$pid"); else stop_pid "$pid"; fi
    done
    ((ok)) || { echo "compare.sh: could not start a cluster server" >&2; return 1; }
    cluster_ports+="${cluster_ports:+,}$port"
  done
}

# record_run KEY WHAT RAW RC: a run that failed its checks (RC not 0) is
# counted under KEY ("workload|server") and said, with what it wrote to
# RAW.err; every figure of RAW goes under KEY into values and into $csv.
record_run() {
  local key=$1 what=$2 raw=$3 rc=$4 name value
  if ((rc != 0)); then
    failures[$key]=$((${failures[$key]:-0} + 1))
    status=1
    echo "compare.sh: $what failed (round $round):" >&2
    sed 's/^/  /' "$raw.err" >&2
  fi
  while read -r name value; do
    [[ $name == \#* || -z $name ]] && continue
    values[$key|$name]="${values[$key|$name]:-} $value"
    echo "${key//|/,},$round,$name,$value" >>"$csv"
  done <"$raw"
}

if ((cluster)); then
  k_scale=$((quick ? 10 : 1))
  cluster_ids=(m n)
  declare -A label args
  label[m]="R=300 S=6 B=64"
  args[m]="--receivers 300 --senders 6 --messages $((2000 / k_scale)) --bytes 64 --duration 8"
  label[n]="R=30 S=30 B=64"
  args[n]="--receivers 30 --senders 30 --messages $((2000 / k_scale)) --bytes 64 --duration 8"
  declare -A values failures
  csv="$out_dir/cluster_runs.csv"
  echo "workload,servers,round,figure,value" >"$csv"
  status=0
  for ((round = 1; round <= rounds; round++)); do
    for w in "${cluster_ids[@]}"; do
      for kind in one three; do
        raw="$work/cluster-$w-$kind-$round.txt"
        rc=0
        if [[ $kind == one ]]; then
          start_server ours || { status=1; continue; }
          # shellcheck disable=SC2086
          "$chat_load" fanout ${args[$w]} --port "$server_port" --threads "$threads" \
            --timeout 60 >"$raw" 2>"$raw.err" || rc=$?
          stop_server
        else
          start_cluster || { status=1; stop_cluster; continue; }
          # shellcheck disable=SC2086
          "$chat_load" cluster ${args[$w]} --ports "$cluster_ports" --threads "$threads" \
            --timeout 60 >"$raw" 2>"$raw.err" || rc=$?
          stop_cluster
        fi
        record_run "$w|$kind" "${label[$w]} on $kind server(s)" "$raw" "$rc"
        printf '[round %d/%d] %-16s %-5s %s\n' "$round" "$rounds" "${label[$w]}" "$kind" \
          "$(awk '$1 == "deliveries_per_s" {print $1 "=" $2}' "$raw")" >&2
      done
    done
  done
  cluster_median() {  # workload kind figure
    # shellcheck disable=SC2086
    printf '%s\n' ${values[$1|$2|$3]:-} | sort -g | awk 'NF {v[++n] = $1} END {
      if (n == 0) { print "n/a"; exit }
      if (n % 2) print v[(n + 1) / 2]; else print (v[n / 2] + v[n / 2 + 1]) / 2 }'
  }
  table="$work/cluster.md"
  {
    echo "# One chathub against three joined through Redis"
    echo
    echo "One run of \`bench/compare.sh --cluster$( ((quick)) && echo " --quick")\` on $(nproc) cores"
    echo "($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -sr)),"
    echo "$(date -u '+%Y-%m-%d %H:%M UTC'), Redis $("$redis" --version | sed 's/.*v=\([^ ]*\).*/\1/')."
    echo "Medians of $rounds round(s); every server, the Redis and the load generator"
    echo "($threads threads) on this host. With three servers the receivers and senders are"
    echo "spread over them round robin; local is a line from a sender on the receiver's own"
    echo "server, remote one that came through Redis; the hop is remote p50 less local p50."
    echo
    echo "| workload | servers | deliveries/s | p50 (µs) | p99 (µs) | local p50 / p99 (µs) | remote p50 / p99 (µs) | hop p50 (µs) | verified |"
    echo "|---|---|---:|---:|---:|---:|---:|---:|---|"
    for w in "${cluster_ids[@]}"; do
      for kind in one three; do
        d=$(cluster_median "$w" "$kind" deliveries_per_s)
        p50=$(cluster_median "$w" "$kind" latency_p50_us)
        p99=$(cluster_median "$w" "$kind" latency_p99_us)
        if [[ $kind == three ]]; then
          lp50=$(cluster_median "$w" three latency_local_p50_us)
          lp99=$(cluster_median "$w" three latency_local_p99_us)
          rp50=$(cluster_median "$w" three latency_remote_p50_us)
          rp99=$(cluster_median "$w" three latency_remote_p99_us)
          hop=$(awk -v r="$rp50" -v l="$lp50" 'BEGIN { if (r == "n/a" || l == "n/a") print "n/a"; else printf "%.0f", r - l }')
          split="$lp50 / $lp99 | $rp50 / $rp99 | $hop"
        else
          split="| |"
        fi
        fails=${failures[$w|$kind]:-0}
        echo "| ${label[$w]} | $kind | $d | $p50 | $p99 | $split | $((rounds - fails))/$rounds |"
      done
    done
  } >"$table"
  cp "$table" "$out_dir/cluster.md"
  cat "$table"
  echo "table: $out_dir/cluster.md; every run: $csv"
  exit "$status"
fi

# The workloads: id, label, chat_load arguments. Message counts K are sized
# for a few seconds a run on a small machine; --duration caps the slow ones.
if ((quick)); then
  n_idle=500; n_connect=500; hold=2; k_scale=10; big_room=2000
else
  n_idle=5000; n_connect=5000; hold=10; k_scale=1; big_room=10000
fi
workload_ids=(a b c d e f s10 s100 m1 m2 h1 h8)
declare -A label args
label[a]="(a) fanout R=100 S=1 B=64"
args[a]="fanout --receivers 100 --senders 1 --messages $((2000 / k_scale)) --bytes 64 --duration 8"
label[b]="(b) fanout R=1000 S=10 B=64"
args[b]="fanout --receivers 1000 --senders 10 --messages $((200 / k_scale)) --bytes 64 --duration 8"
label[c]="(c) fanout R=10 S=50 B=64"
args[c]="fanout --receivers 10 --senders 50 --messages $((4000 / k_scale)) --bytes 64 --duration 8"
label[d]="(d) idle N=$n_idle for $hold s"
args[d]="idle --connections $n_idle --seconds $hold"
label[e]="(e) connect N=$n_connect"
args[e]="connect --connections $n_connect"
label[f]="(b) at R=$big_room S=10 B=64"
args[f]="fanout --receivers $big_room --senders 10 --messages $(((20 + k_scale - 1) / k_scale)) --bytes 64 --duration 8"
label[s10]="room size sweep R=10 S=10 B=64"
args[s10]="fanout --receivers 10 --senders 10 --messages $((4000 / k_scale)) --bytes 64 --duration 8"
label[s100]="room size sweep R=100 S=10 B=64"
args[s100]="fanout --receivers 100 --senders 10 --messages $((1000 / k_scale)) --bytes 64 --duration 8"
label[m1]="many rooms 100 x (R=10 S=1) B=64"
args[m1]="fanout --rooms 100 --receivers 10 --senders 1 --messages $((1000 / k_scale)) --bytes 64 --duration 8"
label[m2]="many rooms 200 x (R=10 S=2) B=64"
args[m2]="fanout --rooms 200 --receivers 10 --senders 2 --messages $((300 / k_scale)) --bytes 64 --duration 8"
# The handshakes alone: each client opens one connection, waits until it is
# ready (TLS where the run uses it, then login and join), then the next; the
# threads are the clients, so these name their own.
label[h1]="(h1) connect N=$((n_connect / 5)), 1 client"
args[h1]="connect --connections $((n_connect / 5)) --window 1 --threads 1"
label[h8]="(h8) connect N=$n_connect, 8 clients"
args[h8]="connect --connections $n_connect --window 8 --threads 8"
if [[ -n $only ]]; then
  for w in $only; do
    [[ -n ${args[$w]:-} ]] || { echo "compare.sh: no workload $w" >&2; exit 2; }
  done
  read -r -a workload_ids <<<"$only"
fi

declare -A values  # "workload|server|figure" -> values of the rounds, blank-separated
declare -A failures  # "workload|server" -> count of runs that failed their checks
# The two sides of the table, the first one's figures over the second's.
case $tls_mode in
  "") sides=(ours redis); mode_suffix="" ;;
  tls) sides=(ours-tls redis-tls); mode_suffix="-tls" ;;
  tls-vs-plain) sides=(ours-tls ours); mode_suffix="-tls-vs-plain" ;;
  ws-vs-plain) sides=(ours-ws ours); mode_suffix="-ws-vs-plain" ;;
esac
declare -A side_name=([ours]=chathub [redis]=Redis [ours-tls]="chathub TLS" [ours-ws]="chathub WebSocket" [redis-tls]="Redis TLS")
left=${sides[0]}
right=${sides[1]}
suffix="$mode_suffix$suffix"
csv="$out_dir/runs$suffix.csv"
echo "workload,server,round,figure,value" >"$csv"
status=0

run_one() {  # workload server round
  local w=$1 server=$2 round=$3 protocol rc=0 raw extra=()
  protocol=$([[ $server == ours* ]] && echo chat || echo redis)
  raw="$work/$w-$server-$round.txt"
  # A workload that names its threads keeps them.
  [[ " ${args[$w]} " == *" --threads "* ]] || extra+=(--threads "$threads")
  [[ $server == *-tls ]] && extra+=(--tls --ca-file "$tls_dir/ca.pem")
  [[ $server == *-ws ]] && extra+=(--websocket)
  start_server "$server" || { failures[$w|$server]=$((${failures[$w|$server]:-0} + 1)); status=1; return; }
  # shellcheck disable=SC2086  # the arguments are words on purpose
  "${load_pin[@]}" "$chat_load" ${args[$w]} --protocol "$protocol" --port "$server_port" --pid "$server_pid" \
    "${extra[@]}" --timeout 60 >"$raw" 2>"$raw.err" || rc=$?
  stop_server
  record_run "$w|$server" "${label[$w]} against $server" "$raw" "$rc"
  local figure
  figure=$(awk '$1 == "deliveries_per_s" || $1 == "connections_per_s" || $1 == "rss_per_connection_kib" {print $1 "=" $2}' "$raw" | head -1)
  printf '[round %d/%d] %-34s %-9s %s%s\n' "$round" "$rounds" "${label[$w]}" "$server" \
    "$figure" "$( ((rc == 0)) && echo "" || echo " FAILED")" >&2
}

started=$(date +%s)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for ((round = 1; round <= rounds; round++)); do
  for w in "${workload_ids[@]}"; do
    run_one "$w" "$left" "$round"
    run_one "$w" "$right" "$round"
  done
done
elapsed=$(($(date +%s) - started))
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

median() {  # values...
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {
    if (NR == 0) { print "n/a"; exit }
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
med() {  # workload server figure
  # shellcheck disable=SC2086
  median ${values[$1|$2|$3]:-}
}
ratio() {  # left right
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "n/a" || b == "n/a" || b + 0 == 0) print "n/a";
    else printf "%.2f", a / b }'
}
pretty() {  # a number with thousands grouped, decimals kept to two
  awk -v x="$1" 'BEGIN {
    if (x == "n/a") { print x; exit }
    s = (x == int(x)) ? sprintf("%d", x) : sprintf("%.2f", x)
    split(s, p, "."); i = p[1]; neg = (substr(i, 1, 1) == "-"); if (neg) i = substr(i, 2)
    o = ""; while (length(i) > 3) { o = "," substr(i, length(i) - 2) o; i = substr(i, 1, length(i) - 3) }
    o = (neg ? "-" : "") i o; if (p[2] != "") o = o "." p[2]; print o }'
}

declare -A figure_name=(
  [deliveries_per_s]="deliveries/s" [messages_per_s]="messages/s"
  [latency_p50_us]="latency p50 (µs)" [latency_p99_us]="latency p99 (µs)"
  [latency_max_us]="latency max (µs)" [server_cpu_s]="server CPU (s)"
  [server_rss_kib]="server RSS (KiB)" [rss_per_connection_kib]="RSS per connection (KiB)"
  [cpu_us_per_connection_s]="CPU per connection (µs/s)" [connections_per_s]="connections/s"
  [server_cpu_us_per_delivery]="server CPU per delivery (µs)")
fanout_figures="deliveries_per_s messages_per_s latency_p50_us latency_p99_us latency_max_us server_cpu_s server_cpu_us_per_delivery server_rss_kib"
idle_figures="rss_per_connection_kib cpu_us_per_connection_s server_rss_kib"
connect_figures="connections_per_s server_cpu_s server_rss_kib"

source_version() {  # the commit the server was built from, as far as git knows
  local commit
  commit=$(git -C "$source_root" rev-parse --short HEAD 2>/dev/null) ||
    { echo "a tree outside git"; return; }
  if [[ -n $stale ]]; then
    echo "a build older than commit $commit's server/ or common/"
  elif [[ -n $(git -C "$source_root" status --porcelain -- server common 2>/dev/null) ]]; then
    echo "commit $commit with local changes to server/ or common/"
  else
    echo "commit $commit"
  fi
}

table="$work/table.md"
pinned_text() {
  if [[ -n $server_cpus ]]; then
    echo "both servers pinned to cores $server_cpus (${cores} cores), the load generator on cores ${load_pin[2]}"
  else
    echo "servers and load generator sharing all $(nproc) cores"
  fi
}
case $tls_mode in
  "") title="chathub against Redis pub/sub" ;;
  tls) title="chathub against Redis pub/sub, both over TLS" ;;
  tls-vs-plain) title="chathub over TLS against chathub over plain TCP" ;;
  ws-vs-plain) title="chathub over WebSocket against chathub over plain TCP" ;;
esac
{
  echo "# $title on $cores cores"
  echo
  echo "One run of \`bench/compare.sh$( ((quick)) && echo " --quick")$([[ -n $tls_mode ]] && echo " --$tls_mode")$([[ -n $server_cpus ]] && echo " --server-cpus $server_cpus")\` on a $(nproc)-core machine"
  echo "($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -sr)), $(pinned_text);"
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'); chathub from $(source_version),"
  echo "Redis $("$redis" --version | sed 's/.*v=\([^ ]*\).*/\1/'). Medians of $rounds round(s), the"
  echo "servers in alternation, each run on a fresh server; load generator with $threads threads"
  echo "(h1 and h8: 1 and 8). Ratio is ${side_name[$left]}/${side_name[$right]}: above 1 is better for"
  echo "rates, below 1 for latency, CPU and memory."
  if [[ $tls_mode == tls* ]]; then
    echo "TLS: 1.3 ($(openssl version | cut -d' ' -f1-2)), a certificate for 127.0.0.1 with a P-256 key"
    echo "made for the run; every connection a full handshake, its certificate verified."
  fi
  echo
  echo "| workload | figure | ${side_name[$left]} | ${side_name[$right]} | ${side_name[$left]}/${side_name[$right]} |"
  echo "|---|---|---:|---:|---:|"
  for w in "${workload_ids[@]}"; do
    case ${args[$w]} in
      fanout*) figures=$fanout_figures ;;
      idle*) figures=$idle_figures ;;
      *) figures=$connect_figures ;;
    esac
    for f in $figures; do
      o=$(med "$w" "$left" "$f")
      r=$(med "$w" "$right" "$f")
      echo "| ${label[$w]} | ${figure_name[$f]} | $(pretty "$o") | $(pretty "$r") | $(ratio "$o" "$r") |"
    done
    o_fail=${failures[$w|$left]:-0}
    r_fail=${failures[$w|$right]:-0}
    echo "| ${label[$w]} | runs verified | $((rounds - o_fail))/$rounds | $((rounds - r_fail))/$rounds | |"
  done
  has() { [[ " ${workload_ids[*]} " == *" $1 "* ]]; }
  # The goals are set for the plain servers against each other: the TLS
  # tables only report.
  goal() {  # text measured condition(awk)
    echo "| $1 | $2 | $(awk "BEGIN { print (($3) ? \"yes\" : \"no\") }" 2>/dev/null || echo "n/a") |"
  }
  if [[ $tls_mode == ws-vs-plain ]]; then
    echo
    echo "## Goals"
    echo
    echo "| goal | measured | met |"
    echo "|---|---|---|"
    for w in a b c; do
      has "$w" || continue
      r=$(ratio "$(med "$w" ours-ws deliveries_per_s)" "$(med "$w" ours deliveries_per_s)")
      goal "${label[$w]}: WebSocket deliveries/s ≥ 0.7 × plain" "$r ×" "\"$r\" != \"n/a\" && $r >= 0.7"
    done
    if has d; then
      md=$(med d ours-ws rss_per_connection_kib)
      goal "(d) RSS per idle WebSocket receiver ≤ 16 KiB" "$(pretty "$md") KiB" "\"$md\" != \"n/a\" && $md <= 16"
    fi
  fi
  if [[ -z $tls_mode ]]; then
    echo
    echo "## Goals"
    echo
    echo "| goal | measured | met |"
    echo "|---|---|---|"
    # rate_goal id minimum: deliveries/s (or connections/s) at least minimum x Redis's.
    rate_goal() {
      local w=$1 min=$2 f=deliveries_per_s r
      [[ ${args[$w]} == connect* ]] && f=connections_per_s
      r=$(ratio "$(med "$w" ours "$f")" "$(med "$w" redis "$f")")
      goal "${label[$w]}: ${figure_name[$f]} ≥ $min × Redis" "$r ×" "\"$r\" != \"n/a\" && $r >= $min"
    }
    # ratio_goal id figure maximum: figure at most maximum x Redis's.
    ratio_goal() {
      local w=$1 f=$2 max=$3 r
      r=$(ratio "$(med "$w" ours "$f")" "$(med "$w" redis "$f")")
      goal "${label[$w]}: ${figure_name[$f]} ≤ $max × Redis" "$r ×" "\"$r\" != \"n/a\" && $r <= $max"
    }
    if ((cores > 2)); then
      for w in a c m1 m2; do
        has "$w" || continue
        case $w in a) m=3 ;; c) m=1.5 ;; *) m=5 ;; esac
        rate_goal "$w" "$m"
      done
      for w in a b c m1 m2; do has "$w" && ratio_goal "$w" server_cpu_us_per_delivery 1.0; done
    else
      for w in a b c m1 m2; do
        has "$w" || continue
        rate_goal "$w" 1.0
        ratio_goal "$w" latency_p99_us 1.5
      done
    fi
    if has e; then rate_goal e 1.0; fi
    if has d; then
      md=$(med d ours rss_per_connection_kib)
      cd_=$(med d ours cpu_us_per_connection_s)
      goal "(d) RSS per idle receiver ≤ 12 KiB" "$(pretty "$md") KiB" "\"$md\" != \"n/a\" && $md <= 12"
      # 2% of a core over the receivers: 20,000 µs/s in all.
      goal "(d) idle receivers cost ≤ 2% of a core" \
        "$(awk -v c="$cd_" -v n="$n_idle" 'BEGIN { if (c == "n/a") print c; else printf "%.2f%%", c * n / 1e4 }')" \
        "\"$cd_\" != \"n/a\" && $cd_ * $n_idle <= 20000"
    fi
    if has f; then
      f_fail=${failures[f|ours]:-0}
      goal "$big_room receivers in one room: every delivery verified" \
        "$((rounds - f_fail))/$rounds runs verified" "$f_fail == 0"
    fi
  fi
  echo
  echo "Whole comparison: ${elapsed} s. Load average (1, 5, 15 min) before: $load_before;"
  echo "after: $load_after. Other work on the machine slows both servers alike only roughly."
} >"$table"

cp "$table" "$out_dir/comparison$suffix.md"
cat "$table"

if [[ -n $tls_mode ]] || ! has s10 || ! has s100 || ! has b || ! has f; then gnuplot=""; fi
if [[ -n $gnuplot ]]; then
  data="$work/room_size.dat"
  echo "# receivers ours_deliveries_per_s redis_deliveries_per_s ours_p99_us redis_p99_us" >"$data"
  for w in s10 s100 b f; do
    receivers=$(med "$w" ours receivers)
    echo "$receivers $(med "$w" ours deliveries_per_s) $(med "$w" redis deliveries_per_s)" \
      "$(med "$w" ours latency_p99_us) $(med "$w" redis latency_p99_us)" >>"$data"
  done
  png="$out_dir/fanout_by_room_size$suffix.png"
  if "$gnuplot" <<EOF; then echo "picture: $png"; else echo "compare.sh: gnuplot failed" >&2; fi
set terminal pngcairo size 1200,500 font "sans,11"
set output "$png"
set datafile missing "n/a"
set multiplot layout 1,2 title "Fan-out, 10 senders, 64-byte texts: medians of $rounds round(s) on $cores cores"
set logscale x
set xlabel "receivers in the room"
set grid
set key top left
set format y "%.1s%c"
set yrange [0:*]
set title "deliveries per second (higher is better)"
plot "$data" using 1:2 with linespoints lw 2 pt 7 title "chathub", \
     "$data" using 1:3 with linespoints lw 2 pt 5 title "Redis"
set logscale y
set yrange [*:*]
set format y "%g"
set title "p99 delivery latency in ms (lower is better)"
plot "$data" using 1:(\$4 / 1000) with linespoints lw 2 pt 7 title "chathub", \
     "$data" using 1:(\$5 / 1000) with linespoints lw 2 pt 5 title "Redis"
unset multiplot
EOF
fi
echo "table: $out_dir/comparison$suffix.md; every run: $csv"
exit "$status"
