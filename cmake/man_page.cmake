# Fills the version into a man page and compresses it: cmake -DIN= -DOUT=
# -DVERSION= -DGZIP= -P man_page.cmake.
# The policies of 3.25 keep the quoted "@VERSION@" below a literal text
# (CMP0053); without them it is expanded before the replacement runs.
cmake_minimum_required(VERSION 3.25)
file(READ ${IN} text)
string(REPLACE "@VERSION@" "${VERSION}" text "${text}")
get_filename_component(dir ${OUT} DIRECTORY)
string(REGEX REPLACE "\\.gz$" "" plain ${OUT})
file(WRITE ${plain} "${text}")
execute_process(COMMAND ${GZIP} -9nf ${plain} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip ${plain} failed")
endif()
