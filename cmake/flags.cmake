# Compile and link flags of the project's own code.

# Warnings: all of them, as errors only when asked (CI does). Code the project
# did not write, GoogleTest, is built without warnings (tests/CMakeLists.txt).
set(VORN_WARNING_OPTIONS -Wall -Wextra)
if(VORN_WERROR)
  list(APPEND VORN_WARNING_OPTIONS -Werror)
endif()
add_compile_options(${VORN_WARNING_OPTIONS})
# GCC 12 at -O3 warns falsely inside libstdc++'s "text" + std::string
# (-Wrestrict, GCC bug 105329), in the tests and in vornlint.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()

# CMake reads CFLAGS, CXXFLAGS and LDFLAGS from the environment of the first
# configure, but not CPPFLAGS; packagers pass -D_FORTIFY_SOURCE=2 there.
if(NOT DEFINED VORN_CPPFLAGS)
  set(VORN_CPPFLAGS "$ENV{CPPFLAGS}" CACHE STRING "Preprocessor flags (CPPFLAGS at the first configure)")
endif()
separate_arguments(vorn_cppflags UNIX_COMMAND "${VORN_CPPFLAGS}")
add_compile_options(${vorn_cppflags})

# No path of the checkout or the build directory in the binaries, so that the
# same commit builds the same files wherever it is built. The build
# directory's map comes last, so that it wins for a build inside the source.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
                    -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)

# Full RELRO (relocations read-only, every symbol bound at load time) and a
# non-executable stack, whatever the toolchain's defaults.
add_link_options(LINKER:-z,relro LINKER:-z,now LINKER:-z,noexecstack)
