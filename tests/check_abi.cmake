# Fails unless MODULE is an ELF_CLASS file of byte order ELF_DATA ("little
# endian" or "big endian"), exports exactly its own C symbols, has the soname
# libVornDebug.so and needs no C++ runtime.
execute_process(COMMAND ${READELF} -h ${MODULE} OUTPUT_VARIABLE header RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "readelf -h failed")
endif()
if(NOT header MATCHES "Class: +${ELF_CLASS}\n" OR NOT header MATCHES "Data: +[^\n]*, ${ELF_DATA}\n")
  message(FATAL_ERROR "module is not ${ELF_CLASS} ${ELF_DATA}:\n${header}")
endif()

set(expected
  VornDebugCleanupLinux VornDebugInitLinux GetLogLevel GetTargets SetLogLevel SetTarget
  WriteBufferToLog WriteToLog console_log console_set digits16 file_log file_set gLevel
  gVornDebugGUID hex_values plugins proto pushlog syslog_log syslog_set ultostr)
list(SORT expected)

execute_process(COMMAND ${READELF} -W --dyn-syms ${MODULE} OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "readelf --dyn-syms failed")
endif()
string(REPLACE "\n" ";" lines "${syms}")
set(defined)
foreach(line IN LISTS lines)
  # Num: Value Size Type Bind Vis Ndx Name
  if(line MATCHES "^ *[0-9]+: +[0-9a-f]+ +[0-9]+ +([A-Z]+) +([A-Z]+) +([A-Z]+) +([A-Z0-9]+) +([^ @]+)")
    if(NOT CMAKE_MATCH_4 STREQUAL "UND" AND NOT CMAKE_MATCH_1 STREQUAL "SECTION")
      list(APPEND defined ${CMAKE_MATCH_5})
    endif()
  endif()
endforeach()
list(SORT defined)
if(NOT defined STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ\n expected: ${expected}\n got:      ${defined}")
endif()

execute_process(COMMAND ${READELF} -W -d ${MODULE} OUTPUT_VARIABLE dyn)
if(NOT dyn MATCHES "\\(SONAME\\)[^\n]*\\[libVornDebug\\.so\\]")
  message(FATAL_ERROR "soname is not libVornDebug.so:\n${dyn}")
endif()
if(dyn MATCHES "\\(NEEDED\\)[^\n]*\\[(libstdc\\+\\+|libgcc_s)[^]]*\\]")
  message(FATAL_ERROR "module needs a C++ runtime:\n${dyn}")
endif()
message(STATUS "exports and DT_NEEDED as expected")
