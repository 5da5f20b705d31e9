#!/usr/bin/env bash
# Checks the Debian package's contents and control fields, unpacks it into a
# scratch root, compares its pages, changelog and copyright with the sources
# and runs the programs from there: the usage texts, a refused port, and a
# login over loopback.
#
# usage: check_debian_package.sh PACKAGE_DIR SOURCE_DIR
. "$(dirname "$0")/lib.sh"

package_in "$1"
deb=$PACKAGE
source=$2
require_command dpkg-deb dpkg
require_command dpkg-parsechangelog dpkg-dev

# Contents: the four programs and the two links to the clients, the
# compressed manual pages and the links to two of them, the copyright file
# and changelog, the unit; all owned by root; nothing else but directories.
dpkg-deb -c "$deb" >"$SCRATCH/contents" || fail "dpkg-deb -c failed"
expect_same "files in the package" "./usr/bin/chathub
./usr/bin/chathub-chat
./usr/bin/chathub-receiver -> receiver
./usr/bin/chathub-sender -> sender
./usr/bin/receiver
./usr/bin/sender
./usr/lib/systemd/system/chathub@.service
./usr/share/doc/chathub/changelog.gz
./usr/share/doc/chathub/copyright
./usr/share/man/man1/chathub-chat.1.gz
./usr/share/man/man1/chathub-receiver.1.gz -> receiver.1.gz
./usr/share/man/man1/chathub-sender.1.gz -> sender.1.gz
./usr/share/man/man1/chathub.1.gz
./usr/share/man/man1/receiver.1.gz
./usr/share/man/man1/sender.1.gz" \
    "$(awk '$1 !~ /^d/ { $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' "$SCRATCH/contents" |
        LC_ALL=C sort)"
while read -r mode owner _ _ _ path _; do
    [ "$owner" = root/root ] || fail "$path is owned by $owner"
    case $mode:$path in
    l*) ;;
    *:./usr/bin/?*) [ "$mode" = -rwxr-xr-x ] || fail "$path has mode $mode" ;;
    *:./usr/*/?*[!/]) [ "$mode" = -rw-r--r-- ] || fail "$path has mode $mode" ;;
    esac
done <"$SCRATCH/contents"

# Control fields: the dependencies come from the binaries, so they name at
# least the C library.
expect_same "Package" chathub "$(dpkg-deb -f "$deb" Package)"
expect_same "Architecture" "$(dpkg --print-architecture)" "$(dpkg-deb -f "$deb" Architecture)"
version=$(dpkg-deb -f "$deb" Version)
[ -n "$version" ] || fail "the package has no Version"
depends=$(dpkg-deb -f "$deb" Depends)
case $depends in
*libc6*) ;;
*) fail "Depends is not computed from the binaries: '$depends'" ;;
esac
# No maintainer script: the unit stays disabled and nothing runs at install.
dpkg-deb -e "$deb" "$SCRATCH/control" || fail "dpkg-deb -e failed"
for script in preinst postinst prerm postrm; do
    [ -e "$SCRATCH/control/$script" ] && fail "the package has a $script script"
done

root=$SCRATCH/root
if ! dpkg -x "$deb" "$root"; then
    fail "dpkg -x failed"
    finish
fi
bin=$root/usr/bin
doc=$root/usr/share/doc/chathub

# The pages as written, and the changelog's latest entry for this version.
for page in chathub sender receiver chathub-chat; do
    zcat "$root/usr/share/man/man1/$page.1.gz" | cmp -s - "$source/man/$page.1" ||
        fail "usr/share/man/man1/$page.1.gz is not man/$page.1"
done
zcat "$doc/changelog.gz" >"$SCRATCH/changelog" || fail "changelog.gz is not gzip"
expect_same "version of the changelog's latest entry" "$version" \
    "$(dpkg-parsechangelog -l "$SCRATCH/changelog" -S Version 2>&1)"

# The copyright file holds LICENSE's notice and its text, in Debian's form:
# each line indented by one blank, an empty line written as " .".
expect_same "copyright notice" "Copyright: $(sed -n 's/^Copyright (c) //p' "$source/LICENSE")" \
    "$(grep '^Copyright: ' "$doc/copyright")"
expect_same "license text in the copyright file" \
    "$(sed -n '/^Permission/,$p' "$source/LICENSE")" \
    "$(sed -n '/^License: Expat$/,$p' "$doc/copyright" | sed -n '/^ /p' | sed 's/^ \.$//; s/^ //')"

# The unit runs the packaged server.
expect_same "the unit's ExecStart" "ExecStart=/usr/bin/chathub %i" \
    "$(grep '^ExecStart=' "$root/usr/lib/systemd/system/chathub@.service")"

# The description names every command the packaged sender lists.
description=$(dpkg-deb -f "$deb" Description)
commands=$("$bin/sender" --help | sed -n 's|^  \(/[a-z]*\) .*|\1|p')
[ -n "$commands" ] || fail "sender --help lists no commands"
for command in $commands; do
    case $description in
    *"$command"[!a-z]*) ;;
    *) fail "the package's description does not name $command" ;;
    esac
done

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
run_expect "chathub-chat without arguments" 1 \
    "Usage: chathub-chat [options] server_address port username [room]" "$bin/chathub-chat"
run_expect "chathub-sender without arguments" 1 \
    "Usage: ./sender [server_address] [port] [username]" "$bin/chathub-sender"
run_expect "chathub-receiver without arguments" 1 \
    "Usage: ./receiver [server_address] [port] [username] [room]" "$bin/chathub-receiver"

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
    expect_replies "packaged chathub" "$port" "slogin:alice|ok:logged in as alice" \
        "join:lobby|ok:joined room lobby" "sendall:hello|ok:message sent" "quit:bye|ok:bye!"
    kill "$server_pid"
    wait "$server_pid" 2>/dev/null
    [ -s "$SCRATCH/chathub.err" ] && fail "chathub wrote to standard error: $(cat "$SCRATCH/chathub.err")"
fi

finish
