# The manual page lints clean and its example is the tool's literal output.
execute_process(COMMAND ${GROFF} -man -ww -z ${PAGE}
                RESULT_VARIABLE rc ERROR_VARIABLE warnings)
if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff reports on ${PAGE}:\n${warnings}")
endif()

# The report as pinned in examples/expected, which the tool's own output is
# compared with there.
file(READ ${EXPECTED} report)
string(REPLACE "-" "\\-" report "${report}")
file(READ ${PAGE} page)
string(FIND "${page}" "$ lumpstat examples/example.bsp\n${report}.EE" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the manual page's example differs from examples/expected/example.lumpstat.out:\n${report}")
endif()
message(STATUS "manual page lints clean and shows the pinned report")
