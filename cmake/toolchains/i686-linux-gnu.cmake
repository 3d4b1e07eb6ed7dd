# 32-bit x86 with Debian's cross compiler (package g++-i686-linux-gnu).
#
# The binaries run natively on an x86_64 kernel. They are started through the
# cross sysroot's own dynamic loader, so that they use exactly the C library
# and C++ runtime they were linked against, without a 32-bit runtime installed
# in the system's library directories. Build-tree libraries are found through
# the binaries' RUNPATH as usual.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VORN_CROSS_TRIPLE i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

set(CMAKE_CROSSCOMPILING_EMULATOR
    ${VORN_CROSS_SYSROOT}/lib/ld-linux.so.2 --library-path ${VORN_CROSS_SYSROOT}/lib)
