# Compiled locales are stored in the byte order of the machine that compiled
# them, and the build machine's are little-endian: a big-endian C library run
# under the emulator rejects them. This builds big-endian copies of the
# locales the tests use into the build tree and points every program run
# through the emulator at them with LOCPATH.
#
# Each name is <source>.<charmap>, compiled from the build machine's locale
# sources (Debian package locales) by its localedef.
set(VORN_TEST_LOCALES C.UTF-8 CACHE STRING "Locales compiled big-endian for emulated runs")
set(VORN_LOCALE_DIR ${CMAKE_BINARY_DIR}/locale)

find_program(LOCALEDEF localedef REQUIRED)
if(NOT EXISTS /usr/share/i18n/charmaps/UTF-8.gz AND NOT EXISTS /usr/share/i18n/charmaps/UTF-8)
  message(FATAL_ERROR "No locale sources in /usr/share/i18n: install the Debian package locales")
endif()

set(outputs)
foreach(name IN LISTS VORN_TEST_LOCALES)
  if(NOT name MATCHES "^([^.]+)\\.(.+)$")
    message(FATAL_ERROR "locale '${name}' is not <source>.<charmap>")
  endif()
  add_custom_command(
    OUTPUT ${VORN_LOCALE_DIR}/${name}/LC_CTYPE
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VORN_LOCALE_DIR}
    COMMAND ${LOCALEDEF} --no-archive --big-endian -i ${CMAKE_MATCH_1} -f ${CMAKE_MATCH_2}
            ${VORN_LOCALE_DIR}/${name}
    COMMENT "Compiling locale ${name} big-endian"
    VERBATIM)
  list(APPEND outputs ${VORN_LOCALE_DIR}/${name}/LC_CTYPE)
endforeach()
add_custom_target(big_endian_locales ALL DEPENDS ${outputs})

# qemu-user sets -E variables in the emulated program's environment only, so
# the emulator itself keeps reading the build machine's own locales.
list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -E LOCPATH=${VORN_LOCALE_DIR})
