# vorndebug_lint(<target> [TRIPLE <triple>]): runs vornlint on the C sources
# of <target> as part of its build, with the target's include directories
# and definitions; a report that is an error fails the build. TRIPLE names
# the target whose type sizes count; by default the compiler's target
# (CMAKE_C_COMPILER_TARGET), else the build machine.
#
# The installed package includes this file and finds vornlint beside it;
# VornDebug's own build sets VORNDEBUG_LINT_COMMAND to the one it builds.
if(NOT VORNDEBUG_LINT_COMMAND)
  find_program(VORNDEBUG_LINT_COMMAND vornlint HINTS "${PACKAGE_PREFIX_DIR}/bin" NO_DEFAULT_PATH)
  find_program(VORNDEBUG_LINT_COMMAND vornlint)
endif()

function(vorndebug_lint target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TRIPLE" "")
  if(NOT VORNDEBUG_LINT_COMMAND)
    message(FATAL_ERROR "vorndebug_lint(${target}): vornlint is not installed "
                        "(VornDebug builds it when libclang-dev is present)")
  endif()
  set(triple "${arg_TRIPLE}")
  if(NOT triple AND CMAKE_C_COMPILER_TARGET)
    set(triple "${CMAKE_C_COMPILER_TARGET}")
  endif()
  set(target_flag "")
  if(triple)
    set(target_flag "--target=${triple}")
  endif()
  set(includes "$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>")
  set(defines "$<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>")
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(stamps "")
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.c$")
      continue()
    endif()
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${source_dir}")
    string(MAKE_C_IDENTIFIER "${source}" name)
    set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${target}.${name}.vornlint")
    add_custom_command(OUTPUT "${stamp}"
      COMMAND ${VORNDEBUG_LINT_COMMAND} ${target_flag}
              "$<$<BOOL:${includes}>:-I$<JOIN:${includes},;-I>>"
              "$<$<BOOL:${defines}>:-D$<JOIN:${defines},;-D>>" "${path}"
      COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
      DEPENDS "${path}" $<$<TARGET_EXISTS:vornlint>:vornlint>
      COMMENT "vornlint ${source}"
      VERBATIM COMMAND_EXPAND_LISTS)
    list(APPEND stamps "${stamp}")
  endforeach()
  add_custom_target(${target}_vornlint DEPENDS ${stamps})
  add_dependencies(${target} ${target}_vornlint)
endfunction()
