#!/usr/bin/env bash
# scripts/start-server run with the programs of this build (CHATHUB_BUILD):
# it passes its options on to the server, prints how to connect only once
# the server listens, and when the server cannot start (its port taken, an
# option it does not know) prints no such thing and says it could not
# start, with the server's status. A TERM to the script stops the server.
#
# usage: check_start_server.sh SOURCE_DIR BUILD_DIR
. "$(dirname "$0")/../packaging/lib.sh"

source=$1
build=$2
script=$source/scripts/start-server
# Every wait, in tenths of a second: 20 seconds, for a loaded host.
WAIT_TENTHS=200
PORT_TRIES=10

random_port() { echo $((20000 + RANDOM % 40000)); }

# start_script ARG...: the script in the background, its standard error in
# $SCRATCH/err; SCRIPT is its pid.
start_script() {
    CHATHUB_BUILD=$build "$script" "$@" 2>"$SCRATCH/err" </dev/null &
    SCRIPT=$!
    CLEANUP_PIDS="$CLEANUP_PIDS $SCRIPT"
}

# wait_until COMMAND...: true once COMMAND succeeds, within the wait.
wait_until() {
    local tenths
    for ((tenths = 0; tenths < WAIT_TENTHS; tenths++)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

ended() { ! kill -0 "$1" 2>/dev/null; }
banner_shown() { grep -q "chathub is listening on port $1\." "$SCRATCH/err"; }
said_it_could_not_start() { grep -q "chathub could not start on port $1 " "$SCRATCH/err"; }

# STATUS: the exit status of the script PID once it has ended (it must,
# within the wait).
wait_for_end() {
    STATUS=0
    wait_until ended "$1" || fail "the script did not end"
    wait "$1" || STATUS=$?
}

# 1. A free port, options after it: the banner once the server listens,
# and the server has the options.
port=""
for ((try = 0; try < PORT_TRIES; try++)); do
    candidate=$(random_port)
    start_script "$candidate" --listen 127.0.0.1 --max-connections 5
    if wait_until banner_shown "$candidate"; then
        port=$candidate
        break
    fi
    wait_for_end "$SCRIPT"
    grep -q "Could not listen on port $candidate" "$SCRATCH/err" ||
        { fail "no banner, and the server did not lose its port ($STATUS): $(cat "$SCRATCH/err")"; break; }
done
if [ -n "$port" ]; then
    expect_replies "server of start-server" "$port" "slogin:alice|ok:logged in as alice"
    server=$(ps -o pid= --ppid "$SCRIPT" | tr -d ' ')
    expect_same "the server's command line" \
        "$build/chathub --listen 127.0.0.1 --max-connections 5 $port" \
        "$(tr '\0' ' ' <"/proc/$server/cmdline" | sed 's/ $//')"
    kill -TERM "$SCRIPT"
    wait_for_end "$SCRIPT"
    wait_until ended "$server" || fail "the server lives on after the script was stopped"
    said_it_could_not_start "$port" && fail "a server that started is said not to have"
elif [ "$FAILURES" -eq 0 ]; then
    fail "no free port in $PORT_TRIES tries"
fi

# 2. A port that another server holds, and 3. an option the server does not
# know: no banner, the server's own line, then the script's, and the
# server's status.
holder_up() { (exec 3<>"/dev/tcp/127.0.0.1/$held") 2>/dev/null || ended "$holder"; }
holder=""
for ((try = 0; try < PORT_TRIES; try++)); do
    [ -n "$holder" ] && break
    held=$(random_port)
    "$build/chathub" "$held" 2>"$SCRATCH/holder.err" </dev/null &
    holder=$!
    CLEANUP_PIDS="$CLEANUP_PIDS $holder"
    # Lost to another program: it ends, and another port is tried.
    if ! wait_until holder_up || ended "$holder"; then
        holder=""
    fi
done
[ -n "$holder" ] || fail "no port could be held in $PORT_TRIES tries"
for case in "taken|$held|Could not listen on port $held" "option|$(random_port) --bogus|Unknown option: --bogus"; do
    IFS='|' read -r what arguments line <<<"$case"
    # shellcheck disable=SC2086
    start_script $arguments
    wait_for_end "$SCRIPT"
    port=${arguments%% *}
    expect_same "status of the script ($what)" 1 "$STATUS"
    banner_shown "$port" && fail "banner shown for a server that did not start ($what)"
    grep -q "^$line$" "$SCRATCH/err" || fail "the server's line is missing ($what): $(cat "$SCRATCH/err")"
    said_it_could_not_start "$port" || fail "the script does not say it could not start ($what)"
done

finish
