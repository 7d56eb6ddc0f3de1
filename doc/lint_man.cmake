# Included by the manual pages' checks: PAGE lints clean under groff, with
# every warning on.
execute_process(COMMAND ${GROFF} -man -ww -z ${PAGE}
                RESULT_VARIABLE rc ERROR_VARIABLE warnings)
if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff reports on ${PAGE}:\n${warnings}")
endif()
