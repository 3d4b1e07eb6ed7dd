# Installation: the module, the host layer, the headers and vornlog, with a
# CMake package and a pkg-config file for drivers; CPack makes a Debian
# package of the same files.
include(CMakePackageConfigHelpers)

set(VORN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VornDebug)
set(VORN_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(VORN_MODULE_FILE ${CMAKE_INSTALL_LIBDIR}/libVornDebug.so)

# Installed, each finds libzembra.so.1 in its own directory or beside it. The
# module is linked with that run path: the build tree's libzembra.so.1 is
# beside it too, and an install then changes nothing in the file.
set_target_properties(VornDebug PROPERTIES INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)

install(TARGETS zembra vorn_headers EXPORT VornDebugTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The module is loaded by a host, never linked, so it is no imported target;
# the package names its path instead.
install(TARGETS VornDebug LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS vornlog_installed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES include/VornDebug.h host/zembra.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/VornDebug.hpp include/VornFormat.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT VornDebugTargets NAMESPACE VornDebug:: DESTINATION ${VORN_CMAKE_DIR})
configure_package_config_file(cmake/VornDebugConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VornDebugConfig.cmake
  INSTALL_DESTINATION ${VORN_CMAKE_DIR}
  PATH_VARS VORN_MODULE_FILE)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VornDebugConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VornDebugConfig.cmake
              ${PROJECT_BINARY_DIR}/VornDebugConfigVersion.cmake
        DESTINATION ${VORN_CMAKE_DIR})

# The pkg-config file finds the prefix from its own place, so the same file
# works under /usr, /usr/local or an unpacked copy of the package.
file(RELATIVE_PATH VORN_PC_TO_PREFIX /root/${VORN_PKGCONFIG_DIR} /root)
string(REGEX REPLACE "/$" "" VORN_PC_TO_PREFIX "${VORN_PC_TO_PREFIX}")
configure_file(cmake/vorndebug.pc.in ${PROJECT_BINARY_DIR}/vorndebug.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vorndebug.pc DESTINATION ${VORN_PKGCONFIG_DIR})

# Debian package.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^i[3-6]86$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(powerpc|ppc)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE powerpc)
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorndebug)
set(CPACK_PACKAGE_VENDOR "VornDebug")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Debug-logging module and host layer for UEFI-style drivers run in a Linux process")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "VornDebug developers <vorndebug@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${VORN_GLIBC_MIN})")
# vornlint, where it is built, needs its libclang.
if(TARGET vornlint AND VORNLINT_DEB_DEPENDS)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", ${VORNLINT_DEB_DEPENDS}")
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES OFF)
configure_file(cmake/cpack_project.cmake.in ${PROJECT_BINARY_DIR}/CPackProject.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProject.cmake)
include(CPack)
