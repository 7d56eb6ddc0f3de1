# Replays a corpus through a fuzz target with its own temporary folder, then
# checks that the target removed every scratch file it made there.
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
set(ENV{TMPDIR} ${SCRATCH})
execute_process(COMMAND ${EMULATOR} ${TARGET} ${CORPUS} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TARGET} failed: ${rc}")
endif()
file(GLOB left ${SCRATCH}/*)
if(left)
  message(FATAL_ERROR "scratch files left behind: ${left}")
endif()
