# The manual page lints clean and its example is the tool's real output.
execute_process(COMMAND ${GROFF} -man -ww -z ${PAGE}
                RESULT_VARIABLE rc ERROR_VARIABLE warnings)
if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff reports on ${PAGE}:\n${warnings}")
endif()

execute_process(COMMAND ${EMULATOR} ${TOOL} examples/example.bsp
                OUTPUT_VARIABLE report RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "lumpstat failed on the example map")
endif()
string(REPLACE "-" "\\-" report "${report}")
file(READ ${PAGE} page)
string(FIND "${page}" "$ lumpstat examples/example.bsp\n${report}.EE" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the manual page's example differs from the tool's output:\n${report}")
endif()
message(STATUS "manual page lints clean and shows the real report")
