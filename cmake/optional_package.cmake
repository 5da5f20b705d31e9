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
