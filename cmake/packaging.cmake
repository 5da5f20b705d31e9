# Installation and the Debian package.
#
# `cmake --install BUILD --prefix DIR` puts the three programs in DIR/bin and
# their manual pages in DIR/share/man/man1, and nothing else: the messaging
# core is a static library linked into each program, and no test or benchmark
# target has an install rule. `cpack -G DEB` (run from the build folder) packs
# the same files under /usr, with the package's dependencies computed from the
# binaries by dpkg-shlibdeps (Debian package dpkg-dev).

include(GNUInstallDirs)

# Installing and packing take the programs as they are built and never build
# anything themselves: `cmake --build` first. Without this, `cpack` would
# rebuild the whole tree, tests included, before it packs three programs.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS chathub sender receiver
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES
  ${PROJECT_SOURCE_DIR}/man/chathub.1
  ${PROJECT_SOURCE_DIR}/man/sender.1
  ${PROJECT_SOURCE_DIR}/man/receiver.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "chathub")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "chathub")
set(CPACK_PACKAGE_CONTACT "chathub maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small multi-user text chat server and its two clients")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The control file's Description: the summary above, then this text, which
# CPack indents as the format wants.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "chathub keeps chat rooms on one TCP port and serves every connection on a
thread of its own. sender reads chat text and the commands /join, /leave and
/quit from standard input; receiver joins one room and prints every message
delivered to it. All three speak a line protocol of a tag, a colon and a
payload.")

# A source package holds the tree as checked in, without build output.
set(CPACK_SOURCE_GENERATOR "TGZ")
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/" "/build-[^/]*/")

include(CPack)
