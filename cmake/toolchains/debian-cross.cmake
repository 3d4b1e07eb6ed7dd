# Shared by the cross toolchain files: Debian's cross compiler for
# VORN_CROSS_TRIPLE, its sysroot under /usr/<triple>, and find rules that look
# for libraries, headers and packages only there.
set(CMAKE_SYSTEM_NAME Linux)
set(VORN_CROSS_SYSROOT /usr/${VORN_CROSS_TRIPLE})
find_program(vorn_cross_cxx ${VORN_CROSS_TRIPLE}-g++ NO_CACHE)
if(NOT vorn_cross_cxx)
  message(FATAL_ERROR "${VORN_CROSS_TRIPLE}-g++ not found: install the Debian package "
                      "g++-${VORN_CROSS_TRIPLE} (bash tests/install-deps.sh)")
endif()
set(CMAKE_C_COMPILER ${VORN_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VORN_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH ${VORN_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
