# Run by CPack once it installed the files into its staging folder and
# before it packs them (CPACK_PRE_BUILD_SCRIPTS). With SOURCE_DATE_EPOCH set,
# every file, link and folder gets that time: the files keep the times they
# had in the source tree, which differ between two checkouts of one commit.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  return()
endif()
file(GLOB_RECURSE entries LIST_DIRECTORIES true ${CPACK_TEMPORARY_DIRECTORY}/*)
message(STATUS "dating ${CPACK_TEMPORARY_DIRECTORY}")
execute_process(COMMAND touch -h -d @$ENV{SOURCE_DATE_EPOCH} ${CPACK_TEMPORARY_DIRECTORY} ${entries}
                COMMAND_ERROR_IS_FATAL ANY)
