# 32-bit big-endian PowerPC with Debian's cross compiler (package
# g++-powerpc-linux-gnu). The binaries run under qemu-ppc (package qemu-user),
# which resolves the loader and libraries inside the cross sysroot.
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(VORN_CROSS_TRIPLE powerpc-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

find_program(vorn_qemu_ppc qemu-ppc NO_CACHE)
if(NOT vorn_qemu_ppc)
  message(FATAL_ERROR "qemu-ppc not found, which runs the PowerPC programs: install the Debian "
                      "package qemu-user (bash tests/install-deps.sh)")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc -L ${VORN_CROSS_SYSROOT})
