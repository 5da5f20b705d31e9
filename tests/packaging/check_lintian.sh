#!/usr/bin/env bash
# Runs lintian, Debian's package checker, on the package and fails on any
# error or warning it reports (its notes at the "info" level and below are
# shown but pass). Where lintian is missing, CI fails, since its set-up
# installs it; anywhere else the check is skipped (status 77).
#
# usage: check_lintian.sh PACKAGE_DIR
. "$(dirname "$0")/lib.sh"

SKIP=77
if ! command -v lintian >/dev/null 2>&1; then
    if [ -n "${CI:-}" ]; then
        echo "FAIL: lintian is not installed (Debian package lintian; scripts/install-packages test installs it)" >&2
        exit 1
    fi
    echo "lintian is not installed (Debian package lintian): skipped"
    exit $SKIP
fi
package_in "$1"

# --fail-on makes lintian's exit status the verdict; the report names each
# finding, and --info explains it.
status=0
lintian --fail-on error,warning --info --display-level '>=info' "$PACKAGE" \
    >"$SCRATCH/lintian.out" 2>"$SCRATCH/lintian.err" || status=$?
cat "$SCRATCH/lintian.out"
# lintian notes on standard error that it runs as root; anything else there
# is a fault of the run itself.
grep -v '^running with root privileges is not recommended!$' "$SCRATCH/lintian.err" >&2
[ "$status" -eq 0 ] || fail "lintian reports errors or warnings on $(basename "$PACKAGE") (status $status)"
grep -Eq '^[EW]: ' "$SCRATCH/lintian.out" && fail "lintian's report holds an error or a warning"
finish
