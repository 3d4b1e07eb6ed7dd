# The tests need GoogleTest; the module, the host layer and vornlog need only a
# C++ compiler, CMake and the C library. VORN_BUILD_TESTS is AUTO (build the
# tests when GoogleTest is found), ON (they must be built) or OFF; a
# BUILD_TESTING given on the command line counts as ON or OFF.
set(VORN_BUILD_TESTS AUTO CACHE STRING "Build the tests: AUTO (when GoogleTest is found), ON or OFF")
set_property(CACHE VORN_BUILD_TESTS PROPERTY STRINGS AUTO ON OFF)
set(vorn_tests_wanted ${VORN_BUILD_TESTS})
if(vorn_tests_wanted STREQUAL "AUTO" AND DEFINED BUILD_TESTING)
  set(vorn_tests_wanted ${BUILD_TESTING})
endif()

# GoogleTest is built from source where it can be, so that every target, cross
# ones included, gets a copy compiled for it (tests/CMakeLists.txt adds it);
# else an installed GTest package is used.
set(GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest source tree")
set(VORN_TESTS OFF)
if(NOT vorn_tests_wanted STREQUAL "AUTO" AND NOT vorn_tests_wanted)
  # Not wanted: nothing to look for.
elseif(EXISTS "${GTEST_SOURCE_DIR}/CMakeLists.txt")
  set(VORN_TESTS ON)
else()
  find_package(GTest QUIET)
  if(GTest_FOUND)
    set(VORN_TESTS ON)
  elseif(vorn_tests_wanted STREQUAL "AUTO")
    message(STATUS "Tests not built: GoogleTest not found; install the Debian package googletest "
                   "(bash tests/install-deps.sh)")
  else()
    message(FATAL_ERROR "Tests asked for, but GoogleTest is not found: install the Debian package "
                        "googletest (bash tests/install-deps.sh) or set GTEST_SOURCE_DIR")
  endif()
endif()
