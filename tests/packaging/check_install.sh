#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks that exactly the three
# programs and their manual pages arrive, and nothing else (no test, benchmark
# or library).
#
# usage: check_install.sh CMAKE BUILD_DIR SOURCE_DIR
. "$(dirname "$0")/lib.sh"

cmake=$1
build=$2
source=$3
prefix=$SCRATCH/prefix

unset DESTDIR
if ! "$cmake" --install "$build" --prefix "$prefix" >"$SCRATCH/install.log" 2>&1; then
    cat "$SCRATCH/install.log" >&2
    fail "cmake --install failed"
    finish
fi

expected_files="bin/chathub
bin/receiver
bin/sender
share/man/man1/chathub.1
share/man/man1/receiver.1
share/man/man1/sender.1"
expected_dirs="bin
share
share/man
share/man/man1"

expect_same "installed files" "$expected_files" \
    "$(cd "$prefix" && find . -mindepth 1 ! -type d | sed 's|^\./||' | LC_ALL=C sort)"
expect_same "installed directories" "$expected_dirs" \
    "$(cd "$prefix" && find . -mindepth 1 -type d | sed 's|^\./||' | LC_ALL=C sort)"

for program in chathub sender receiver; do
    [ -x "$prefix/bin/$program" ] || fail "bin/$program is not executable"
done
for page in chathub sender receiver; do
    cmp -s "$source/man/$page.1" "$prefix/share/man/man1/$page.1" ||
        fail "share/man/man1/$page.1 differs from man/$page.1"
done

finish
