#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks that exactly the four
# programs, the links to the clients, the compressed manual pages, the
# copyright file, the changelog and the unit arrive, and nothing else (no
# test, benchmark or library), also from a build that made only the
# programs; and that a build without them installs nothing.
#
# usage: check_install.sh CMAKE BUILD_DIR SOURCE_DIR
. "$(dirname "$0")/lib.sh"

cmake=$1
build=$2
source=$3
prefix=$SCRATCH/prefix

unset DESTDIR

# A build folder that was configured but never built: the install is
# refused with the reason, and nothing at all is copied.
unbuilt=$SCRATCH/unbuilt
if ! "$cmake" -S "$source" -B "$unbuilt" -DBUILD_TESTING=OFF >"$SCRATCH/configure.log" 2>&1; then
    cat "$SCRATCH/configure.log" >&2
    fail "configuring a scratch build failed"
elif "$cmake" --install "$unbuilt" --prefix "$SCRATCH/unbuilt-prefix" >"$SCRATCH/unbuilt.log" 2>&1; then
    fail "cmake --install of a build without programs succeeded"
else
    grep -q "Nothing installed: not built yet:" "$SCRATCH/unbuilt.log" ||
        fail "the refused install does not say why: $(cat "$SCRATCH/unbuilt.log")"
    [ -e "$SCRATCH/unbuilt-prefix" ] &&
        fail "the refused install left files: $(find "$SCRATCH/unbuilt-prefix")"
fi

# A build that made only the programs, as the quick start's does, has
# neither compressed pages nor links yet: the install makes them.
rm -f "$build"/install-files/man/* "$build"/install-files/doc/*.gz "$build"/install-files/bin/*
if ! "$cmake" --install "$build" --prefix "$prefix" >"$SCRATCH/install.log" 2>&1; then
    cat "$SCRATCH/install.log" >&2
    fail "cmake --install failed"
    finish
fi

expected_files="bin/chathub
bin/chathub-chat
bin/chathub-receiver -> receiver
bin/chathub-sender -> sender
bin/receiver
bin/sender
lib/systemd/system/chathub@.service
share/doc/chathub/changelog.gz
share/doc/chathub/copyright
share/man/man1/chathub-chat.1.gz
share/man/man1/chathub-receiver.1.gz -> receiver.1.gz
share/man/man1/chathub-sender.1.gz -> sender.1.gz
share/man/man1/chathub.1.gz
share/man/man1/receiver.1.gz
share/man/man1/sender.1.gz"
expected_dirs="bin
lib
lib/systemd
lib/systemd/system
share
share/doc
share/doc/chathub
share/man
share/man/man1"

expect_same "installed files" "$expected_files" \
    "$(cd "$prefix" && find . -mindepth 1 ! -type d -printf '%p -> %l\n' |
        sed 's|^\./||; s| -> $||' | LC_ALL=C sort)"
expect_same "installed directories" "$expected_dirs" \
    "$(cd "$prefix" && find . -mindepth 1 -type d | sed 's|^\./||' | LC_ALL=C sort)"

for program in chathub sender receiver chathub-chat; do
    [ -x "$prefix/bin/$program" ] || fail "bin/$program is not executable"
done
# The pages as written, compressed the way Debian wants (`gzip -9n`: no
# name, no time stamp), so that the same page always gives the same bytes.
for page in chathub sender receiver chathub-chat; do
    compressed=$prefix/share/man/man1/$page.1.gz
    zcat "$compressed" | cmp -s "$source/man/$page.1" - ||
        fail "share/man/man1/$page.1.gz is not man/$page.1"
    gzip -9n <"$source/man/$page.1" | cmp -s "$compressed" - ||
        fail "share/man/man1/$page.1.gz is not compressed with gzip -9n"
done
# The installed links reach their targets, so the programs run by both names.
for client in sender receiver; do
    [ "$(readlink -f "$prefix/bin/chathub-$client")" = "$(readlink -f "$prefix/bin/$client")" ] ||
        fail "bin/chathub-$client does not lead to bin/$client"
done

finish
