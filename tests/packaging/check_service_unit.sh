#!/usr/bin/env bash
# Checks the systemd unit with systemd-analyze: `verify` on the unit as
# `cmake --install` puts it, alone and with the README's drop-in that
# overrides ExecStart, and `security` for its sandboxing. Skips (status 77)
# where systemd-analyze is missing or cannot verify even a trivial unit here.
#
# usage: check_service_unit.sh UNIT CMAKE BUILD_DIR README
. "$(dirname "$0")/lib.sh"

SKIP=77
unit=$1
cmake=$2
build=$3
readme=$4
unit_name=$(basename "$unit")

# Above this exposure score (out of 10) systemd rates a service "MEDIUM" or
# worse; the unit's sandboxing keeps it well below.
MAX_EXPOSURE=5.0

# The limits agree with the cap on connections: the server keeps 16
# descriptors and threads for itself (RESOURCE_RESERVE), so a cap given in
# ExecStart must leave them below both limits; without one, the server's
# default cap does so by itself. Checked wherever systemd is missing too.
RESERVE=16
nofile=$(sed -n 's/^LimitNOFILE=\([0-9][0-9]*\)$/\1/p' "$unit")
tasks=$(sed -n 's/^TasksMax=\([0-9][0-9]*\)$/\1/p' "$unit")
cap=$(sed -n 's/^ExecStart=.*--max-connections[ =]\([0-9][0-9]*\).*/\1/p' "$unit")
if [ -z "$nofile" ] || [ -z "$tasks" ]; then
    fail "the unit sets no numeric LimitNOFILE and TasksMax (found '$nofile' and '$tasks')"
elif [ -n "$cap" ] && { [ $((cap + RESERVE)) -gt "$nofile" ] || [ $((cap + RESERVE)) -gt "$tasks" ]; }; then
    fail "--max-connections $cap needs LimitNOFILE and TasksMax of at least $((cap + RESERVE))"
fi

if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "systemd-analyze is not installed (Debian package systemd): skipped"
    [ "$FAILURES" -eq 0 ] || finish
    exit $SKIP
fi
mkdir -p "$SCRATCH/probe"
printf '[Unit]\nDescription=probe\n[Service]\nExecStart=/bin/true\n' >"$SCRATCH/probe/probe.service"
if ! systemd-analyze verify --man=no "$SCRATCH/probe/probe.service" >"$SCRATCH/probe.out" 2>&1 ||
    [ -s "$SCRATCH/probe.out" ]; then
    echo "systemd-analyze verify does not work here: skipped"
    cat "$SCRATCH/probe.out"
    exit $SKIP
fi

# Installed under a scratch prefix, the unit's ExecStart names the chathub
# of that prefix, so that verify checks the real program as installed.
root=$SCRATCH/root
unset DESTDIR
if ! "$cmake" --install "$build" --prefix "$root/usr" >"$SCRATCH/install.log" 2>&1; then
    cat "$SCRATCH/install.log" >&2
    fail "cmake --install failed"
    finish
fi
installed_unit=$root/usr/lib/systemd/system/$unit_name
[ -f "$installed_unit" ] || {
    fail "cmake --install did not install lib/systemd/system/$unit_name"
    finish
}
expect_same "ExecStart of the installed unit" "ExecStart=$root/usr/bin/chathub %i" \
    "$(grep '^ExecStart' "$installed_unit")"
expect_same "the installed unit but its ExecStart" "$(grep -v '^ExecStart=' "$unit")" \
    "$(grep -v '^ExecStart=' "$installed_unit")"

mkdir -p "$SCRATCH/units"
cp "$installed_unit" "$SCRATCH/units/$unit_name"
instance=${unit_name/@./@4000.}
cp "$SCRATCH/units/$unit_name" "$SCRATCH/units/$instance"

# verify also looks up the Documentation= pages, in the scratch root's manual.
man_option=--man=yes
command -v man >/dev/null 2>&1 || man_option=--man=no
for checked in "$unit_name" "$instance"; do
    if ! MANPATH=$root/usr/share/man systemd-analyze verify "$man_option" \
        "$SCRATCH/units/$checked" >"$SCRATCH/verify.out" 2>&1 || [ -s "$SCRATCH/verify.out" ]; then
        fail "systemd-analyze verify $checked:
$(cat "$SCRATCH/verify.out")"
    fi
done

# An override of ExecStart in a drop-in, as `systemctl edit` writes one: the
# README's must verify; one without the empty ExecStart= that clears the
# unit's own line must be refused, or this check would not tell them apart.
readme_override=$(awk '/^    \[Service\]$/ { inside = 1 } inside && !/^    / { exit } inside { sub(/^    /, ""); print }' \
    "$readme")
case $readme_override in
*ExecStart=*) ;;
*) fail "README.md shows no indented [Service] drop-in that sets ExecStart" ;;
esac
# The drop-in's program, as the README names it, is swapped for the scratch
# install's, which verify can find.
override=$(sed "s|^ExecStart=/[^ ]*chathub |ExecStart=$root/usr/bin/chathub |" <<<"$readme_override")
dropin_dir=$SCRATCH/units/$unit_name.d
mkdir -p "$dropin_dir"
# check_dropin WHAT VERDICT TEXT: verify of the instance with TEXT as its
# drop-in must give VERDICT, pass or refused.
check_dropin() {
    local verdict=pass
    printf '%s\n' "$3" >"$dropin_dir/override.conf"
    systemd-analyze verify --man=no "$SCRATCH/units/$instance" >"$SCRATCH/verify.out" 2>&1 ||
        verdict=refused
    [ -s "$SCRATCH/verify.out" ] && verdict=refused
    [ "$verdict" = "$2" ] || fail "systemd-analyze verify with the $1: $verdict, expected $2:
$3
$(cat "$SCRATCH/verify.out")"
}
check_dropin "README's drop-in" pass "$override"
check_dropin "drop-in without ExecStart=" refused "$(grep -v '^ExecStart=$' <<<"$override")"
rm -r "$dropin_dir"

threshold=$(awk -v score="$MAX_EXPOSURE" 'BEGIN { print score * 10 }')
if ! systemd-analyze security --offline=yes --threshold="$threshold" \
    "$SCRATCH/units/$instance" >"$SCRATCH/security.out" 2>&1; then
    fail "systemd-analyze security rates $instance above $MAX_EXPOSURE:
$(grep -E '✗|Overall' "$SCRATCH/security.out")"
fi

finish
