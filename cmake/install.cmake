# Installation: the module, the host layer, the headers, vornlog and vornlint,
# with a CMake package and a pkg-config file for drivers, and man pages;
# debian_package.cmake makes Debian packages of the same files.
include(CMakePackageConfigHelpers)

set(VORN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VornDebug)
set(VORN_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# The module is a plugin: hosts load it by its path and no program links it,
# so it lives in a directory of its own, outside the loader's search path
# (lib/<triplet>/vorndebug), as Debian keeps plugins.
set(VORN_MODULE_DIR ${CMAKE_INSTALL_LIBDIR}/vorndebug)
set(VORN_MODULE_FILE ${VORN_MODULE_DIR}/libVornDebug.so)

# Installed, the module finds libzembra.so.1 in the directory above its own;
# in the build tree, beside it. It is linked with both, so that an install
# changes nothing in the file.
set_target_properties(VornDebug PROPERTIES INSTALL_RPATH "$ORIGIN/..:$ORIGIN"
                                           BUILD_WITH_INSTALL_RPATH ON)

# Each file belongs to one Debian package, as a component of that name's job:
#   runtime  libzembra1       the host layer's shared library
#   module   libvorndebug     the module a host loads
#   dev      libvorndebug-dev headers, CMake and pkg-config files, libzembra.so
#   tools    vornlog          the command-line host and its man page
#   lint     vornlint         the format checker (the one that needs libclang)
install(TARGETS zembra vorn_headers EXPORT VornDebugTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The module is loaded by a host, never linked, so it is no imported target;
# the package names its path instead.
install(TARGETS VornDebug LIBRARY DESTINATION ${VORN_MODULE_DIR} COMPONENT module)
install(TARGETS vornlog_installed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
install(FILES include/VornDebug.h host/zembra.h include/VornDebug.hpp include/VornFormat.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

install(EXPORT VornDebugTargets NAMESPACE VornDebug:: DESTINATION ${VORN_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/VornDebugConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VornDebugConfig.cmake
  INSTALL_DESTINATION ${VORN_CMAKE_DIR}
  PATH_VARS VORN_MODULE_FILE)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VornDebugConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VornDebugConfig.cmake
              ${PROJECT_BINARY_DIR}/VornDebugConfigVersion.cmake
        DESTINATION ${VORN_CMAKE_DIR} COMPONENT dev)

# The pkg-config file finds the prefix from its own place, so the same file
# works under /usr, /usr/local or an unpacked copy of the package.
file(RELATIVE_PATH VORN_PC_TO_PREFIX /root/${VORN_PKGCONFIG_DIR} /root)
string(REGEX REPLACE "/$" "" VORN_PC_TO_PREFIX "${VORN_PC_TO_PREFIX}")
configure_file(cmake/vorndebug.pc.in ${PROJECT_BINARY_DIR}/vorndebug.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vorndebug.pc DESTINATION ${VORN_PKGCONFIG_DIR} COMPONENT dev)

# Man pages, compressed as Debian ships them (gzip -n: no name or time, so
# that two builds give the same bytes).
find_program(VORN_GZIP gzip REQUIRED)
set(vorn_man_pages vornlog)
if(TARGET vornlint)
  list(APPEND vorn_man_pages vornlint)
endif()
foreach(page ${vorn_man_pages})
  set(page_in ${PROJECT_SOURCE_DIR}/docs/man/${page}.1)
  set(page_out ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
  add_custom_command(OUTPUT ${page_out}
    COMMAND ${CMAKE_COMMAND} -DIN=${page_in} -DOUT=${page_out} -DVERSION=${PROJECT_VERSION}
            -DGZIP=${VORN_GZIP} -P ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
    DEPENDS ${page_in} ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake VERBATIM)
  list(APPEND vorn_man_outputs ${page_out})
endforeach()
add_custom_target(vorn_man_pages ALL DEPENDS ${vorn_man_outputs})
install(FILES ${PROJECT_BINARY_DIR}/man/vornlog.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT tools)
if(TARGET vornlint)
  install(FILES ${PROJECT_BINARY_DIR}/man/vornlint.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT lint)
endif()

include(cmake/debian_package.cmake)
