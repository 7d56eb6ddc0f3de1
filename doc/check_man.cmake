# The manual page lints clean and its example is the tool's literal output.
include(${CMAKE_CURRENT_LIST_DIR}/lint_man.cmake)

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
