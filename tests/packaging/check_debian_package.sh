#!/usr/bin/env bash
# Builds the Debian package into a scratch directory, checks its contents and
# control fields, unpacks it into a scratch root and runs the server from
# there: the usage text, a refused port, and a login over loopback.
#
# usage: check_debian_package.sh CPACK BUILD_DIR
. "$(dirname "$0")/lib.sh"

cpack=$1
build=$2
require_command dpkg-deb dpkg
require_command dpkg-shlibdeps dpkg-dev

# -B keeps the package and CPack's staging tree out of the build folder, so
# that builds packed at the same time do not meet.
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$SCRATCH/out" \
    >"$SCRATCH/cpack.log" 2>&1; then
    cat "$SCRATCH/cpack.log" >&2
    fail "cpack -G DEB failed"
    finish
fi
debs=("$SCRATCH"/out/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    fail "expected one .deb in the output, found: ${debs[*]}"
    finish
fi
deb=${debs[0]}

# Contents: the three programs and three manual pages (compressed or not),
# owned by root, and nothing else but their directories.
dpkg-deb -c "$deb" >"$SCRATCH/contents" || fail "dpkg-deb -c failed"
expect_same "files in the package" "./usr/bin/chathub
./usr/bin/receiver
./usr/bin/sender
./usr/share/man/man1/chathub.1
./usr/share/man/man1/receiver.1
./usr/share/man/man1/sender.1" \
    "$(awk '$1 !~ /^d/ { print $6 }' "$SCRATCH/contents" | sed 's/\.gz$//' | LC_ALL=C sort)"
while read -r mode owner _ _ _ path _; do
    [ "$owner" = root/root ] || fail "$path is owned by $owner"
    case $path in
    ./usr/bin/?*) [ "$mode" = -rwxr-xr-x ] || fail "$path has mode $mode" ;;
    ./usr/share/man/*/?*) [ "$mode" = -rw-r--r-- ] || fail "$path has mode $mode" ;;
    esac
done <"$SCRATCH/contents"

# Control fields: the dependencies come from the binaries, so they name at
# least the C library.
expect_same "Package" chathub "$(dpkg-deb -f "$deb" Package)"
expect_same "Architecture" "$(dpkg --print-architecture)" "$(dpkg-deb -f "$deb" Architecture)"
[ -n "$(dpkg-deb -f "$deb" Version)" ] || fail "the package has no Version"
depends=$(dpkg-deb -f "$deb" Depends)
case $depends in
*libc6*) ;;
*) fail "Depends is not computed from the binaries: '$depends'" ;;
esac

root=$SCRATCH/root
if ! dpkg -x "$deb" "$root"; then
    fail "dpkg -x failed"
    finish
fi
bin=$root/usr/bin

# run_expect WHAT STATUS STDERR COMMAND...: runs a program that must end at
# once, with that status and exactly that standard error.
run_expect() {
    local what=$1 status=$2 stderr=$3 actual_status=0
    shift 3
    timeout 10 "$@" </dev/null >"$SCRATCH/run.out" 2>"$SCRATCH/run.err" || actual_status=$?
    expect_same "$what: exit status" "$status" "$actual_status"
    expect_same "$what: standard error" "$stderr" "$(cat "$SCRATCH/run.err")"
    [ -s "$SCRATCH/run.out" ] && fail "$what: wrote to standard output: $(cat "$SCRATCH/run.out")"
}

run_expect "chathub without arguments" 1 "Usage: chathub <port>" "$bin/chathub"
run_expect "chathub 70000" 1 "Invalid port: 70000" "$bin/chathub" 70000
run_expect "sender without arguments" 1 \
    "Usage: ./sender [server_address] [port] [username]" "$bin/sender"
run_expect "receiver without arguments" 1 \
    "Usage: ./receiver [server_address] [port] [username] [room]" "$bin/receiver"

# Start the packaged server on a free loopback port: a port that another
# program holds makes it exit with "Could not listen on port", and the next
# random port is tried.
server_pid=""
port=""
for _ in $(seq 20); do
    candidate=$((20000 + RANDOM % 40000))
    "$bin/chathub" "$candidate" </dev/null >/dev/null 2>"$SCRATCH/chathub.err" &
    pid=$!
    CLEANUP_PIDS="$CLEANUP_PIDS $pid"
    for _ in $(seq 50); do
        if ! kill -0 "$pid" 2>/dev/null; then
            break
        fi
        if (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null && kill -0 "$pid" 2>/dev/null; then
            server_pid=$pid
            port=$candidate
            break
        fi
        sleep 0.1
    done
    [ -n "$server_pid" ] && break
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    grep -q "^Could not listen on port" "$SCRATCH/chathub.err" || break
done

if [ -z "$server_pid" ]; then
    fail "the packaged chathub did not start listening: $(cat "$SCRATCH/chathub.err")"
else
    # One sender's whole life in raw protocol lines, each answered in turn.
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    for exchange in "slogin:alice|ok:logged in as alice" \
        "join:lobby|ok:joined room lobby" \
        "sendall:hello|ok:message sent" \
        "quit:bye|ok:bye!"; do
        printf '%s\n' "${exchange%%|*}" >&3
        reply=""
        read -r -t 5 reply <&3 || true
        expect_same "reply to ${exchange%%|*}" "${exchange#*|}" "$reply"
    done
    exec 3<&-
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null
    [ -s "$SCRATCH/chathub.err" ] && fail "chathub wrote to standard error: $(cat "$SCRATCH/chathub.err")"
fi

finish
