#!/usr/bin/env bash
# Installs the package into this very system with dpkg, checks that its unit
# arrives disabled, starts chathub@PORT on a free port, logs in over loopback,
# reloads it and logs in again, stops it, removes the package and checks that the system is as before.
#
# It changes the real system, so it runs only as root, where systemd is the
# running service manager, where no chathub package or /usr/bin/chathub is
# there already, and only in CI or when CHATHUB_TEST_SYSTEM_INSTALL=1 asks for
# it; otherwise it is skipped (status 77). Whatever happens, the exit trap
# stops the instance and removes the package again.
#
# usage: check_package_service.sh PACKAGE_DIR
. "$(dirname "$0")/lib.sh"

SKIP=77
skip() {
    echo "$*: skipped"
    exit $SKIP
}

[ -d /run/systemd/system ] || skip "systemd is not the running service manager here"
[ "$(id -u)" -eq 0 ] || skip "installing into the system needs root"
[ -n "${CI:-}" ] || [ "${CHATHUB_TEST_SYSTEM_INSTALL:-}" = 1 ] ||
    skip "installs into this system only in CI or with CHATHUB_TEST_SYSTEM_INSTALL=1"
package_in "$1"
deb=$PACKAGE
require_command systemctl systemd
require_command flock util-linux

# One install into the system at a time, whichever build's tests ask.
exec 9>/run/lock/chathub-package-service.lock
flock -w 600 9 || {
    echo "FAIL: another run holds /run/lock/chathub-package-service.lock" >&2
    exit 1
}
if dpkg-query -W -f '${Status}' chathub 2>/dev/null | grep -q ' installed$' || [ -e /usr/bin/chathub ]; then
    skip "chathub is installed on this system already; it is left alone"
fi

unit=/usr/lib/systemd/system/chathub@.service
instance=""
installed=no
restore() {
    [ -n "$instance" ] && systemctl stop "$instance" 2>/dev/null
    if [ "$installed" = yes ]; then
        dpkg --remove chathub >/dev/null 2>&1 || echo "FAIL: dpkg --remove chathub failed" >&2
        systemctl daemon-reload
    fi
    cleanup
}
trap restore EXIT

if ! dpkg --install "$deb" >"$SCRATCH/dpkg.out" 2>&1; then
    installed=yes
    fail "dpkg --install failed: $(cat "$SCRATCH/dpkg.out")"
    finish
fi
installed=yes
[ -f "$unit" ] || fail "the package did not install $unit"
# Installed, not enabled, nothing started: the operator picks the port.
expect_same "chathub@4000 after install" disabled "$(systemctl is-enabled chathub@4000.service 2>&1)"
expect_same "running instances after install" "" \
    "$(systemctl list-units --no-legend --plain 'chathub@*' 2>&1)"

# A port that another program holds makes the instance fail to listen; the
# next random port is tried.
port=""
for _ in $(seq 10); do
    candidate=$((20000 + RANDOM % 40000))
    instance=chathub@$candidate.service
    systemctl start "$instance" || true
    for _ in $(seq 50); do
        systemctl is-active --quiet "$instance" || break
        if (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
            port=$candidate
            break
        fi
        sleep 0.2
    done
    [ -n "$port" ] && break
    systemctl stop "$instance"
    journalctl -u "$instance" --no-pager -q | tail -n 5 >"$SCRATCH/journal"
    grep -q "Could not listen on port" "$SCRATCH/journal" || break
done

if [ -z "$port" ]; then
    fail "$instance did not start listening: $(systemctl status --no-pager "$instance" 2>&1 | tail -n 10)"
else
    expect_replies "$instance" "$port" "slogin:alice|ok:logged in as alice" "quit:bye|ok:bye!"
    # Type=notify: the server said it was ready, tells its counts, and a
    # reload (SIGHUP, without TLS nothing to read) leaves it serving.
    case $(systemctl show -p StatusText --value "$instance") in
    *connection*room*) ;;
    *) fail "$instance shows no status of connections and rooms: $(systemctl show -p StatusText "$instance")" ;;
    esac
    systemctl reload "$instance" || fail "systemctl reload $instance failed"
    expect_same "$instance after reload" active "$(systemctl is-active "$instance" 2>&1)"
    expect_replies "$instance" "$port" "slogin:bob|ok:logged in as bob" "quit:bye|ok:bye!"
    systemctl stop "$instance" || fail "systemctl stop $instance failed"
    expect_same "$instance after stop" inactive "$(systemctl is-active "$instance" 2>&1)"
fi
instance=""

if ! dpkg --remove chathub >"$SCRATCH/dpkg.out" 2>&1; then
    fail "dpkg --remove failed: $(cat "$SCRATCH/dpkg.out")"
fi
installed=no
systemctl daemon-reload
for path in "$unit" /usr/bin/chathub /usr/bin/chathub-sender /usr/share/doc/chathub; do
    [ -e "$path" ] || [ -L "$path" ] && fail "$path is left after dpkg --remove"
done
expect_same "unit files after remove" "" \
    "$(systemctl list-unit-files --no-legend 'chathub@*' 2>&1 | grep chathub)"
finish
