# The scan's manual page lints clean, and each of its examples shows the
# scan's real output (standard output and the failure line) on the example
# maps, with the CR of each csv line left out.
include(${CMAKE_CURRENT_LIST_DIR}/lint_man.cmake)

file(READ ${PAGE} page)
set(failure "lumpstat-scan: \"examples/damaged.bsp\": LoadBSPFile: odd lump size\n")
foreach(example "examples/example.bsp"
                "--format=jsonl examples/example.bsp examples/damaged.bsp"
                "--format=csv examples/example.bsp examples/damaged.bsp")
  separate_arguments(args UNIX_COMMAND "-j1 ${example}")
  execute_process(COMMAND ${EMULATOR} ${TOOL} ${args}
                  OUTPUT_VARIABLE shown ERROR_VARIABLE errors RESULT_VARIABLE rc)
  string(REPLACE "\r" "" shown "${shown}")
  if(example MATCHES "damaged")
    set(want_rc 1)
    string(APPEND shown "${errors}")
  else()
    set(want_rc 0)
  endif()
  if(NOT rc EQUAL want_rc)
    message(FATAL_ERROR "lumpstat-scan ${example} exited with ${rc}")
  endif()
  set(text "$ lumpstat-scan ${example}\n${shown}.EE")
  string(REPLACE "-j1 " "" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(FIND "${page}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the manual page's example differs from the scan's output:\n${text}")
  endif()
endforeach()
# A command shown writing into a .jsonl or .csv file asks for that format.
string(REGEX MATCHALL "[^\n]*> *[^ \n]*\\.(jsonl|csv)" writes "${page}")
if(NOT writes)
  message(FATAL_ERROR "the manual page shows no command writing a .jsonl or .csv file")
endif()
foreach(line IN LISTS writes)
  string(REGEX REPLACE ".*\\.(jsonl|csv)$" "\\1" format "${line}")
  if(NOT line MATCHES "format=${format}")
    message(FATAL_ERROR "the manual page writes a .${format} file without --format=${format}: ${line}")
  endif()
endforeach()
message(STATUS "manual page lints clean and shows the scan's real output")
