# The Debian packages, one per install component (see install.cmake), made by
# CPack: stripped, with the debug symbols in -dbgsym packages, a shlibs file
# for the host layer, ldconfig triggers, and the copyright and changelog in
# each package's doc directory.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^i[3-6]86$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(powerpc|ppc)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE powerpc)
endif()
set(VORN_DEB_MAINTAINER "VornDebug developers <maintainers@vorndebug.org>"
    CACHE STRING "Maintainer field of the Debian packages")

# name: package | section | summary | extended description
set(vorn_deb_runtime "libzembra1|libs|host runtime layer for VornDebug drivers|\
The host layer loads the VornDebug module, calls its entry point and\n\
keeps the protocol database through which drivers find the module's\n\
record.")
set(vorn_deb_module "libvorndebug|libs|debug-logging module for UEFI-style drivers|\
The module that a host of UEFI-style drivers in a Linux process loads:\n\
drivers write formatted lines and hex dumps at a level to standard\n\
output, a size-rotated log file and the system log.")
set(vorn_deb_dev "libvorndebug-dev|libdevel|development files for VornDebug drivers and hosts|\
The C header of the debug protocol, the checked C++ front end, the host\n\
layer's header and link library, and the CMake and pkg-config files that\n\
find them and the installed module.")
set(vorn_deb_tools "vornlog|utils|write lines to the VornDebug log from the shell|\
vornlog loads the VornDebug module as a host would and writes lines,\n\
files and hex dumps to its targets, and it prints the targets and\n\
checks the vornDebug* environment variables.")
set(vorn_deb_lint "vornlint|devel|check the formats of VornDebug logging calls|\
vornlint parses C and C++ sources with libclang and checks the format of\n\
every WriteToLog call against its arguments, with the type sizes of the\n\
chosen target.")
set(vorn_deb_dir ${PROJECT_SOURCE_DIR}/cmake/debian)
set(vorn_components runtime module dev tools)
if(TARGET vornlint)
  list(APPEND vorn_components lint)
endif()

set(vorn_version ${PROJECT_VERSION})
set(vorn_deb_depends_runtime "libc6 (>= ${VORN_GLIBC_MIN})")
set(vorn_deb_depends_module "libc6 (>= ${VORN_GLIBC_MIN}), libzembra1 (= ${vorn_version})")
set(vorn_deb_depends_dev "libzembra1 (= ${vorn_version}), libvorndebug (= ${vorn_version})")
set(vorn_deb_depends_tools
    "libc6 (>= ${VORN_GLIBC_MIN}), libzembra1 (= ${vorn_version}), libvorndebug (= ${vorn_version})")
# vornlint links libclang and the C++ runtime: dpkg-shlibdeps names their
# packages and libc6 with the versions the binary needs; clang's builtin
# headers, which libclang reads at run time, come on top.
set(vorn_deb_depends_lint "${VORNLINT_DEB_DEPENDS}")
set(CPACK_DEBIAN_LINT_PACKAGE_SHLIBDEPS ON)

# The changelog as Debian keeps it: compressed, without name or time.
set(vorn_changelog ${PROJECT_BINARY_DIR}/debian/changelog.gz)
add_custom_command(OUTPUT ${vorn_changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/debian
  COMMAND sh -c "${VORN_GZIP} -9nc '${PROJECT_SOURCE_DIR}/docs/changelog' > '${vorn_changelog}'"
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/changelog VERBATIM)
add_custom_target(vorn_changelog ALL DEPENDS ${vorn_changelog})
configure_file(${PROJECT_SOURCE_DIR}/cmake/copyright.in ${PROJECT_BINARY_DIR}/debian/copyright @ONLY)

foreach(component ${vorn_components})
  string(TOUPPER ${component} upper)
  string(REPLACE "|" ";" fields "${vorn_deb_${component}}")
  list(GET fields 0 name)
  list(GET fields 1 section)
  list(GET fields 2 summary)
  list(GET fields 3 description)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${name})
  set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION ${section})
  set(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS "${vorn_deb_depends_${component}}")
  set(CPACK_COMPONENT_${upper}_DESCRIPTION "${summary}\n${description}")
  if(component STREQUAL runtime)
    # The host layer is a shared library in the loader's path: the ldconfig
    # trigger updates its cache (no maintainer scripts), and its shlibs file
    # lets dpkg-shlibdeps name libzembra1 for a host linked against it. The
    # module, in a directory of its own, needs neither.
    set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA ${vorn_deb_dir}/triggers)
    file(WRITE ${PROJECT_BINARY_DIR}/debian/shlibs "libzembra 1 libzembra1 (>= ${vorn_version})\n")
    list(APPEND CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/shlibs)
  endif()
  install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${vorn_changelog}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${name} COMPONENT ${component})
endforeach()
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_PRIORITY optional)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${vorn_components})
set(CPACK_PACKAGE_NAME vorndebug)
set(CPACK_PACKAGE_VENDOR "VornDebug")
set(CPACK_PACKAGE_CONTACT "${VORN_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VORN_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Stripped; the debug sections go to -dbgsym packages made beside the .debs
# from the build tree's unstripped files (debian_dbgsym.cmake).
set(CPACK_STRIP_FILES ON)
set(vorn_dbgsym_binaries
    "runtime|libzembra1|$<TARGET_FILE:zembra>"
    "module|libvorndebug|$<TARGET_FILE:VornDebug>"
    "tools|vornlog|$<TARGET_FILE:vornlog_installed>")
if(TARGET vornlint)
  list(APPEND vorn_dbgsym_binaries "lint|vornlint|$<TARGET_FILE:vornlint>")
endif()
# The target's GNU objcopy and readelf, also under clang: llvm-objcopy leaves
# bytes of its compressed sections unset, so that two runs differ.
set(vorn_objcopy ${CMAKE_OBJCOPY})
set(vorn_readelf ${CMAKE_READELF})
if(vorn_objcopy MATCHES "llvm-")
  find_program(VORN_GNU_OBJCOPY objcopy REQUIRED)
  find_program(VORN_GNU_READELF readelf REQUIRED)
  set(vorn_objcopy ${VORN_GNU_OBJCOPY})
  set(vorn_readelf ${VORN_GNU_READELF})
endif()
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/debian/dbgsym.cmake CONTENT "\
set(VORN_DBGSYM_BINARIES \"${vorn_dbgsym_binaries}\")
set(VORN_DBGSYM_VERSION ${vorn_version})
set(VORN_DBGSYM_ARCH ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
set(VORN_DBGSYM_MAINTAINER \"${VORN_DEB_MAINTAINER}\")
set(VORN_DBGSYM_DOCS ${PROJECT_BINARY_DIR}/debian/copyright ${vorn_changelog})
set(VORN_OBJCOPY ${vorn_objcopy})
set(VORN_READELF ${vorn_readelf})
")
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian_dbgsym.cmake)
set(VORN_DBGSYM_SETTINGS ${PROJECT_BINARY_DIR}/debian/dbgsym.cmake)
configure_file(cmake/cpack_project.cmake.in ${PROJECT_BINARY_DIR}/CPackProject.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProject.cmake)
include(CPack)
