# VORN_SANITIZE: the sanitizers of a checking build. Only the combinations the
# tests are run with are accepted, so that a misspelt value stops here rather
# than in the compiler or, worse, in a build without them.
set(vorn_sanitize_values "address,undefined" "address" "undefined" "thread")
if(VORN_SANITIZE AND NOT VORN_SANITIZE IN_LIST vorn_sanitize_values)
  list(JOIN vorn_sanitize_values "', '" known)
  set(bad "${VORN_SANITIZE}")
  # The build directory keeps the value it was configured with.
  set(VORN_SANITIZE "${VORN_SANITIZE_CONFIGURED}" CACHE STRING "" FORCE)
  message(FATAL_ERROR "VORN_SANITIZE='${bad}' is not known: use one of '${known}', "
                      "or -DVORN_SANITIZE= for none (presets asan and tsan set it)")
endif()
if(VORN_SANITIZE)
  add_compile_options(-fsanitize=${VORN_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${VORN_SANITIZE})
  # Undefined behaviour ends the program, so a test cannot pass over it.
  if(VORN_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=all)
    add_link_options(-fno-sanitize-recover=all)
  endif()
endif()
set(VORN_SANITIZE_CONFIGURED "${VORN_SANITIZE}" CACHE INTERNAL "VORN_SANITIZE of the last good configure")
