# 32-bit big-endian PowerPC with Debian's cross compiler (package
# g++-powerpc-linux-gnu). The binaries run under qemu-ppc (package qemu-user),
# which resolves the loader and libraries inside the cross sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

set(VORN_CROSS_TRIPLE powerpc-linux-gnu)
set(VORN_CROSS_SYSROOT /usr/${VORN_CROSS_TRIPLE})
set(CMAKE_C_COMPILER ${VORN_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VORN_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH ${VORN_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc -L ${VORN_CROSS_SYSROOT})
