# chathub_optional_package(PREFIX MODULE OPTION PACKAGE WITHOUT): a library
# that one feature uses and everything else goes without. Where OPTION is on,
# looks MODULE up through pkg-config; when found, PREFIX_FOUND is true and
# PkgConfig::PREFIX is its target; when not, a status line names the Debian
# PACKAGE and says WITHOUT, what the build lacks then.
macro(chathub_optional_package prefix module option package without)
  if(${option})
    find_package(PkgConfig QUIET)
    if(PKG_CONFIG_FOUND)
      pkg_check_modules(${prefix} QUIET IMPORTED_TARGET ${module})
    endif()
    if(NOT ${prefix}_FOUND)
      message(STATUS "${module} not found (Debian package ${package}): ${without}")
    endif()
  endif()
endmacro()

# chathub_with_library(TARGET FOUND LIBRARY WITH SOURCE... WITHOUT SOURCE...):
# where FOUND is true, TARGET gets the sources after WITH and links LIBRARY;
# else it gets the sources after WITHOUT, which stand in for the same names
# and say what the build lacks.
function(chathub_with_library target found library)
  cmake_parse_arguments(PARSE_ARGV 3 SOURCES "" "" "WITH;WITHOUT")
  if(${found})
    target_sources(${target} PRIVATE ${SOURCES_WITH})
    target_link_libraries(${target} PRIVATE ${library})
  else()
    target_sources(${target} PRIVATE ${SOURCES_WITHOUT})
  endif()
endfunction()

# chathub_with_openssl(TARGET WITH SOURCE... WITHOUT SOURCE...): the sources
# that use OpenSSL where the top level found it.
function(chathub_with_openssl target)
  chathub_with_library(${target} OPENSSL_FOUND PkgConfig::OPENSSL ${ARGN})
endfunction()

# chathub_with_beast(TARGET WITH SOURCE... WITHOUT SOURCE...): the same for
# Boost.Beast, which the web port is made with; only its blocking calls are
# used, and no thread of Asio's ever runs.
function(chathub_with_beast target)
  chathub_with_library(${target} CHATHUB_BEAST_FOUND Boost::headers ${ARGN})
  if(CHATHUB_BEAST_FOUND)
    target_compile_definitions(${target} PRIVATE BOOST_ASIO_NO_DEPRECATED)
  endif()
endfunction()
