# Installation and the Debian package.
#
# `cmake --install BUILD --prefix DIR` puts under DIR what the Debian package
# puts under /usr, and nothing else:
#   bin/             chathub, sender, receiver, chathub-chat, and the links
#                    chathub-sender and chathub-receiver to the two clients
#   share/man/man1/  the four manual pages, compressed, and the two links'
#   share/doc/chathub/  copyright (Debian's machine-readable form of LICENSE)
#                    and changelog.gz
#   lib/systemd/system/  chathub@.service, its ExecStart naming DIR/bin/chathub
# The messaging core is a static library linked into each program, and no
# test or benchmark target has an install rule. `cpack -G DEB` (run from the
# build folder) packs the same files under /usr, with the package's
# dependencies computed from the binaries by dpkg-shlibdeps (Debian package
# dpkg-dev). The package has no maintainer scripts: the unit is a template
# whose instance is a port, which only the operator can choose, so it is left
# disabled, as Debian leaves template units.

include(GNUInstallDirs)

# Installing and packing take the programs and pages as they are built and
# never build anything themselves: `cmake --build` first. Without this,
# `cpack` would rebuild the whole tree, tests included, before it packs.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CHATHUB_MAINTAINER "chathub developers <maintainers@chathub.invalid>")
# Files made for installing: links, compressed pages, the copyright file.
set(staged ${CMAKE_BINARY_DIR}/install-files)
file(MAKE_DIRECTORY ${staged}/bin ${staged}/man ${staged}/doc ${staged}/unit)

# The first rule: an install, or a pack, of a build that lacks a program is
# refused before anything is copied, so that no prefix is left half-filled;
# and the pages are compressed and the links made here, from the sources as they are now, so
# that any build that made the programs (the quick start's made only them)
# installs. Debian installs manual pages and the changelog compressed with
# `gzip -9n`: best compression and no name or time stamp, so that the same
# page always packs to the same bytes.
set(compressed_sources man/chathub.1 man/sender.1 man/receiver.1 man/chathub-chat.1
  contrib/debian/changelog)
install(CODE "
  set(missing \"\")
  foreach(program \"$<TARGET_FILE:chathub>\" \"$<TARGET_FILE:sender>\" \"$<TARGET_FILE:receiver>\"
      \"$<TARGET_FILE:chathub-chat>\")
    if(NOT EXISTS \"\${program}\")
      list(APPEND missing \"\${program}\")
    endif()
  endforeach()
  if(missing)
    list(JOIN missing \", \" missing)
    message(FATAL_ERROR \"Nothing installed: not built yet: \${missing} (run cmake --build ${CMAKE_BINARY_DIR} first)\")
  endif()
  foreach(source ${compressed_sources})
    get_filename_component(name \"\${source}\" NAME)
    if(source MATCHES \"^man/\")
      set(output \"${staged}/man/\${name}.gz\")
    else()
      set(output \"${staged}/doc/\${name}.gz\")
    endif()
    execute_process(COMMAND gzip -9n INPUT_FILE \"${PROJECT_SOURCE_DIR}/\${source}\"
      OUTPUT_FILE \"\${output}\" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR \"Nothing installed: could not compress \${source} into \${output}\")
    endif()
  endforeach()
  foreach(client sender receiver)
    file(CREATE_LINK \${client} \"${staged}/bin/chathub-\${client}\" SYMBOLIC)
    file(CREATE_LINK \${client}.1.gz \"${staged}/man/chathub-\${client}.1.gz\" SYMBOLIC)
  endforeach()
")

install(TARGETS chathub sender receiver chathub-chat
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The clients' names are generic; the links give both the project's name
# too, for a system where another program owns `sender` or `receiver`.
# Relative, so that they hold under any prefix.
# They are made by the first rule, with the pages.
foreach(client sender receiver)
  install(FILES ${staged}/bin/chathub-${client} DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${staged}/man/chathub-${client}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

install(FILES ${staged}/man/chathub.1.gz ${staged}/man/sender.1.gz ${staged}/man/receiver.1.gz
  ${staged}/man/chathub-chat.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The copyright file carries LICENSE's notice and text, so that the license
# is written in one place only: the text follows the "Copyright (c)" line,
# each line indented by one blank and an empty line written as " .".
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE license_lines)
set(CHATHUB_COPYRIGHT "")
set(CHATHUB_LICENSE_TEXT "")
foreach(line IN LISTS license_lines)
  if(line MATCHES "^Copyright \\(c\\) (.*)$")
    set(CHATHUB_COPYRIGHT ${CMAKE_MATCH_1})
  elseif(CHATHUB_COPYRIGHT STREQUAL "")
    # The title, before the notice.
  elseif(line STREQUAL "")
    if(NOT CHATHUB_LICENSE_TEXT STREQUAL "")
      string(APPEND CHATHUB_LICENSE_TEXT " .\n")
    endif()
  else()
    string(APPEND CHATHUB_LICENSE_TEXT " ${line}\n")
  endif()
endforeach()
if(CHATHUB_COPYRIGHT STREQUAL "" OR CHATHUB_LICENSE_TEXT STREQUAL "")
  message(FATAL_ERROR "LICENSE has no 'Copyright (c)' line followed by the license text")
endif()
string(STRIP "${CHATHUB_LICENSE_TEXT}" CHATHUB_LICENSE_TEXT)
string(PREPEND CHATHUB_LICENSE_TEXT " ")
configure_file(${PROJECT_SOURCE_DIR}/contrib/debian/copyright.in ${staged}/doc/copyright @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
install(FILES ${staged}/doc/copyright ${staged}/doc/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The unit runs the chathub of the prefix it is installed under, which is
# known only when installing: `cmake --install --prefix` and cpack set it
# then. systemd looks for units in /usr/lib/systemd/system and
# /usr/local/lib/systemd/system alike.
install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/contrib/chathub@.service\" unit)
  string(REPLACE \"ExecStart=/usr/bin/chathub \"
    \"ExecStart=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/chathub \" unit \"\${unit}\")
  file(WRITE \"${staged}/unit/chathub@.service\" \"\${unit}\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    FILES \"${staged}/unit/chathub@.service\")
")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "chathub")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The chathub developers")
set(CPACK_PACKAGE_CONTACT ${CHATHUB_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small multi-user text chat server and its clients")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The control file's Description: the summary above, then this text, which
# CPack indents as the format wants.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "chathub keeps chat rooms on a TCP port and serves every connection on a
thread of its own, with caps on connections, on each receiver's backlog and
on the memory of all deliveries. It can also serve TLS on a second port (with
client certificates as logins if asked), and serve one chat with other
servers through Redis.
.
sender reads chat text and the commands /join, /leave, /msg (a line to the
users of one name), /who (the names in the room), /help and /quit from
standard input, with line editing at a terminal; receiver joins one room and
prints every message delivered to it; chathub-chat holds both in one window,
full screen at a terminal. All speak a line protocol of a tag, a colon and a
payload. The clients are also installed as chathub-sender
and chathub-receiver.
.
The unit chathub@.service runs one server per port; the server tells systemd
when it is ready, reloads its TLS files on systemctl reload, and files its
lines in the journal under their priorities.")

# A source package holds the tree as checked in, without build output.
set(CPACK_SOURCE_GENERATOR "TGZ")
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/" "/build-[^/]*/")

include(CPack)
