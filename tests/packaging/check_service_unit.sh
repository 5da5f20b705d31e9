#!/usr/bin/env bash
# Checks the systemd unit with systemd-analyze: `verify` on the unit as the
# package would run it, and `security` for its sandboxing. Skips (status 77)
# where systemd-analyze is missing or cannot verify even a trivial unit here.
#
# usage: check_service_unit.sh UNIT CMAKE BUILD_DIR
. "$(dirname "$0")/lib.sh"

SKIP=77
unit=$1
cmake=$2
build=$3
unit_name=$(basename "$unit")

# Above this exposure score (out of 10) systemd rates a service "MEDIUM" or
# worse; the unit's sandboxing keeps it well below.
MAX_EXPOSURE=5.0

if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "systemd-analyze is not installed (Debian package systemd): skipped"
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

# The unit names the programs and the manual page where the package puts
# them, under /usr. Install the build under /usr in a scratch root and point
# the unit's ExecStart at that root, so that verify checks the real program.
root=$SCRATCH/root
unset DESTDIR
if ! DESTDIR=$root "$cmake" --install "$build" --prefix /usr >"$SCRATCH/install.log" 2>&1; then
    cat "$SCRATCH/install.log" >&2
    fail "cmake --install failed"
    finish
fi
program=$(sed -n 's/^ExecStart=[-@:+!]*\([^ ]*\).*/\1/p' "$unit")
expect_same "ExecStart lines" 1 "$(echo "$program" | grep -c .)"
case $program in
/*) [ -x "$root$program" ] || fail "ExecStart runs $program, which the install does not provide" ;;
*) fail "ExecStart runs '$program', not an absolute path" ;;
esac

mkdir -p "$SCRATCH/units"
sed "s|^\(ExecStart=[-@:+!]*\)$program|\1$root$program|" "$unit" >"$SCRATCH/units/$unit_name"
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

threshold=$(awk -v score="$MAX_EXPOSURE" 'BEGIN { print score * 10 }')
if ! systemd-analyze security --offline=yes --threshold="$threshold" \
    "$SCRATCH/units/$instance" >"$SCRATCH/security.out" 2>&1; then
    fail "systemd-analyze security rates $instance above $MAX_EXPOSURE:
$(grep -E '✗|Overall' "$SCRATCH/security.out")"
fi

finish
