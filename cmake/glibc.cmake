# The oldest GNU C library that the built module, host layer and vornlog need:
# the newest GLIBC_x.y symbol version they refer to. It is the same on every
# target (pthread_once, merged into libc, is GLIBC_2.34 on x86_64, i686 and
# PowerPC alike). The glibc_version test fails when a build needs a newer
# one, and the Debian package depends on libc6 of at least this version.
set(VORN_GLIBC_MIN 2.34)
