#!/usr/bin/env bash
# Renders one manual page as a terminal would and fails on any warning from
# the formatter, on a missing or repeated section, and on a NAME line that
# the manual's index (whatis, apropos) cannot read.
#
# usage: check_man_page.sh PAGE NAME SECTION...
. "$(dirname "$0")/lib.sh"

page=$1
name=$2
shift 2
require_command groff groff-base

# -ww turns on every warning; -z formats without output. Anything on standard
# error is a fault of the page.
if ! groff -man -Tutf8 -ww -z "$page" 2>"$SCRATCH/groff.err"; then
    fail "groff failed on $page"
fi
if [ -s "$SCRATCH/groff.err" ]; then
    fail "groff warns on $page:
$(cat "$SCRATCH/groff.err")"
fi

# man -l runs the page through the same preprocessors as an installed page.
if command -v man >/dev/null 2>&1; then
    MANWIDTH=80 man --warnings=w -l "$page" >"$SCRATCH/man.out" 2>"$SCRATCH/man.err" ||
        fail "man -l failed on $page"
    if [ -s "$SCRATCH/man.err" ]; then
        fail "man -l warns on $page:
$(cat "$SCRATCH/man.err")"
    fi
    [ -s "$SCRATCH/man.out" ] || fail "man -l rendered nothing for $page"
fi

for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" DIAGNOSTICS EXAMPLE "SEE ALSO" "$@"; do
    grep -Eq "^\.SH \"?$section\"?\$" "$page" || fail "$page has no section $section"
done
# A heading given twice renders as two headings, the first one empty.
repeated=$(sed -n 's/^\.SH "\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' "$page" | sort | uniq -d)
[ -z "$repeated" ] || fail "$page has these sections more than once: $repeated"

# The index reads "name \- summary" from the NAME section.
if command -v lexgrog >/dev/null 2>&1; then
    whatis=$(lexgrog "$page" 2>&1) || fail "lexgrog cannot parse $page: $whatis"
    case $whatis in
    *"\"$name - "?*) ;;
    *) fail "NAME section of $page does not read \"$name - summary\": $whatis" ;;
    esac
fi

finish
