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

# The package that pack_debian_package.sh left in DIR, or a failure.
package_in() {
    local debs=("$1"/*.deb)
    if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
        echo "FAIL: no package in $1: run the test packaging.debian_package.pack first" >&2
        exit 1
    fi
    PACKAGE=${debs[0]}
}

# expect_replies WHAT PORT REQUEST|REPLY...: one connection to the server on
# the loopback PORT, each request line sent in turn and its reply line
# compared with the expected one.
expect_replies() {
    local what=$1 port=$2 exchange reply
    shift 2
    if ! exec 3<>"/dev/tcp/127.0.0.1/$port"; then
        fail "$what: cannot connect to port $port"
        return
    fi
    for exchange in "$@"; do
        printf '%s\n' "${exchange%%|*}" >&3
        reply=""
        read -r -t 5 reply <&3 || true
        expect_same "$what: reply to ${exchange%%|*}" "${exchange#*|}" "$reply"
    done
    exec 3<&-
}
