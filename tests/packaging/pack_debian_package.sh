#!/usr/bin/env bash
# Builds the Debian package of this build into OUT_DIR, replacing what an
# earlier run left there, for the checks that read it. It is the package
# checks' shared set-up: packing once lets them all look at the same .deb.
#
# usage: pack_debian_package.sh CPACK BUILD_DIR OUT_DIR
. "$(dirname "$0")/lib.sh"

cpack=$1
build=$2
out=$3
require_command dpkg-deb dpkg
require_command dpkg-shlibdeps dpkg-dev

rm -rf "$out"
# -B keeps the package and CPack's staging tree apart from other builds'.
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$SCRATCH/cpack.log" 2>&1; then
    cat "$SCRATCH/cpack.log" >&2
    fail "cpack -G DEB failed"
    finish
fi
debs=("$out"/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    fail "expected one .deb in $out, found: ${debs[*]}"
fi
finish
