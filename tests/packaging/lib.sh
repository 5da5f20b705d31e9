# Shared by the packaging checks: a private scratch directory removed on exit,
# and failures that are collected, so that one run reports all of them.

set -u

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/chathub-packaging.XXXXXX")
FAILURES=0
CLEANUP_PIDS=""

cleanup() {
    for pid in $CLEANUP_PIDS; do
        kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    done
    rm -rf "$SCRATCH"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    FAILURES=$((FAILURES + 1))
}

# Ends the check: status 1 when anything failed.
finish() {
    if [ "$FAILURES" -ne 0 ]; then
        echo "$FAILURES check(s) failed" >&2
        exit 1
    fi
    echo "all checks passed"
    exit 0
}

require_command() {
    command -v "$1" >/dev/null 2>&1 || {
        echo "FAIL: $1 is not installed (Debian package $2)" >&2
        exit 1
    }
}

# expect_same WHAT EXPECTED ACTUAL: compares two texts, showing both on a
# difference.
expect_same() {
    if [ "$2" != "$3" ]; then
        fail "$1: expected
--- expected
$2
--- actual
$3
---"
    fi
}
