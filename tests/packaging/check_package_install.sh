#!/usr/bin/env bash
# Installs the package with dpkg into a scratch root that has a package
# database of its own, then removes it, and checks that dpkg did
# both without a complaint: its files arrive where the package lists them,
# its dependencies are met by this machine's packages, and nothing of it is
# left afterwards. The host's own package database and files are never
# touched; check_package_service.sh covers an install into the real system.
#
# usage: check_package_install.sh PACKAGE_DIR
. "$(dirname "$0")/lib.sh"

package_in "$1"
deb=$PACKAGE
require_command dpkg dpkg
require_command dpkg-query dpkg

root=$SCRATCH/root
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates"
: >"$admin/status"

# The scratch database knows the packages the .deb depends on as this
# machine has them (their status entries, with no files), so that dpkg checks
# the dependencies for real instead of being told to ignore them.
for dependency in $(dpkg-deb -f "$deb" Depends | tr ',|' '\n\n' | sed 's/(.*//; s/[[:space:]]//g'); do
    if ! dpkg-query -s "$dependency" >>"$admin/status" 2>/dev/null; then
        fail "the package depends on $dependency, which this machine does not have"
        continue
    fi
    echo >>"$admin/status"
    : >"$admin/info/$(dpkg-query -W -f '${binary:Package}' "$dependency").list"
done

# run_dpkg WHAT ARGS...: runs dpkg on the scratch root; any failure or any
# word on standard error fails the check.
run_dpkg() {
    local what=$1 status=0
    shift
    dpkg --root="$root" "$@" >"$SCRATCH/dpkg.out" 2>"$SCRATCH/dpkg.err" || status=$?
    if [ "$status" -ne 0 ] || [ -s "$SCRATCH/dpkg.err" ]; then
        fail "dpkg $what (status $status):
$(cat "$SCRATCH/dpkg.out" "$SCRATCH/dpkg.err")"
    fi
}

# files_outside_database: every path under the root but the database.
files_outside_database() {
    (cd "$root" && find . -mindepth 1 ! -path ./var ! -path ./var/lib ! -path './var/lib/dpkg*' |
        sed 's|^\.||' | LC_ALL=C sort)
}

run_dpkg "--install" --install "$deb"
expect_same "status after install" "install ok installed" \
    "$(dpkg-query --admindir="$admin" -W -f '${Status}' chathub 2>&1)"
# What dpkg says it installed is what the package holds and what is there.
expect_same "files dpkg installed" \
    "$(dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\.||; s|/$||' | grep . | LC_ALL=C sort)" \
    "$(dpkg-query --admindir="$admin" -L chathub | grep -v '^/\.$' | LC_ALL=C sort)"
expect_same "files under the root after install" \
    "$(dpkg-query --admindir="$admin" -L chathub | grep -v '^/\.$' | LC_ALL=C sort)" \
    "$(files_outside_database)"
[ -x "$root/usr/bin/chathub" ] || fail "usr/bin/chathub is not installed as a program"

run_dpkg "--remove" --remove chathub
expect_same "files under the root after remove" "" "$(files_outside_database)"
# With no configuration files to keep, removing leaves nothing to purge:
# dpkg forgets the package.
if left=$(dpkg-query --admindir="$admin" -W -f '${Status}' chathub 2>/dev/null); then
    fail "dpkg still knows chathub after remove: $left"
fi
finish
