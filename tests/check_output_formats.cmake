# Checks that every format the editions print (each Error and printf format
# in the sources they are built from) is a row of lumpstat/outputbound.h,
# whose table bounds one file's output: a new message cannot leave the
# bound behind.
file(READ ${SOURCE}/lumpstat/outputbound.h table)
file(GLOB sources ${SOURCE}/cmdlib/core.cpp ${SOURCE}/cmdlib/platform.cpp
     ${SOURCE}/bspfile/*.cpp ${SOURCE}/lumpstat/*.cpp)
set(missing "")
set(seen 0)
foreach(source ${sources})
  file(READ ${source} text)
  # The format literal of each call; the report's own format is checked
  # against the module's output by outputbound_test.
  string(REGEX MATCHALL "(Error|printf)\\(\"([^\"\\\\]|\\\\.)*\"" calls "${text}")
  foreach(call ${calls})
    string(REGEX REPLACE "^(Error|printf)\\(" "" literal "${call}")
    math(EXPR seen "${seen} + 1")
    if(literal STREQUAL "\"%s\"" OR literal STREQUAL "\"\\n\"")
      continue()  # a separator or banner printed as it is; the newline after a message
    endif()
    string(FIND "${table}" "${literal}" at)
    if(at EQUAL -1)
      list(APPEND missing "${source}: ${literal}")
    endif()
  endforeach()
endforeach()
if(seen LESS 20)
  message(FATAL_ERROR "found only ${seen} formats in the sources: the pattern no longer matches them")
endif()
if(missing)
  list(JOIN missing "\n  " lines)
  message(FATAL_ERROR "formats printed but missing from lumpstat/outputbound.h:\n  ${lines}")
endif()
message(STATUS "all ${seen} formats of the editions' sources are in the output bound's table")
