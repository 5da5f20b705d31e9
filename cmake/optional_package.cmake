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

# chathub_with_openssl(TARGET WITH SOURCE... WITHOUT SOURCE...): TARGET gets
# the sources after WITH and OpenSSL where the top level found it, else the
# sources after WITHOUT, which stand in for the same names and say what the
# build lacks.
function(chathub_with_openssl target)
  cmake_parse_arguments(PARSE_ARGV 1 SOURCES "" "" "WITH;WITHOUT")
  if(OPENSSL_FOUND)
    target_sources(${target} PRIVATE ${SOURCES_WITH})
    target_link_libraries(${target} PRIVATE PkgConfig::OPENSSL)
  else()
    target_sources(${target} PRIVATE ${SOURCES_WITHOUT})
  endif()
endfunction()

# chathub_with_boost_beast(TARGET WITH SOURCE... WITHOUT SOURCE...): as
# chathub_with_openssl, for Boost.Beast (header-only, Debian package
# libboost-dev), which the top level looks for with CMake's Boost module.
function(chathub_with_boost_beast target)
  cmake_parse_arguments(PARSE_ARGV 1 SOURCES "" "" "WITH;WITHOUT")
  if(BOOST_BEAST_FOUND)
    target_sources(${target} PRIVATE ${SOURCES_WITH})
    target_link_libraries(${target} PRIVATE Boost::headers)
  else()
    target_sources(${target} PRIVATE ${SOURCES_WITHOUT})
  endif()
endfunction()
