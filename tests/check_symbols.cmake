# Checks that each edition's executable defines only the functions of the
# modules its row of the module sets gives, and that edition 1.1 imports
# only the calls its own list gives.
#
#   cmake -DNM=nm -DREF=lumpstat -DE10=lumpstat-1.0 -DE11=lumpstat-1.1 -P check_symbols.cmake
# checks the three editions, failing on the first that breaks its row;
#   cmake -DNM=nm -DPLANTED=exe -DAS=1.1 -DNAMES=a,b -P check_symbols.cmake
# checks that exe, taken as the edition AS, is refused, and that the refusal
# names each of NAMES: the check's own test, on an edition with a helper
# planted.
#
# An executable's own functions are its defined C++ functions outside the
# C++ library's namespaces (std, __gnu_cxx, __cxxabiv1), named without their
# namespace, parameters or clone suffix; the C library's and the start-up
# code's are C names, and never counted. Inline functions appear only where
# the compiler kept a copy (unoptimised builds), so each group lists what
# its sources may define, and each row names a few functions that every
# build must hold.

cmake_policy(SET CMP0057 NEW)  # IN_LIST
cmake_policy(SET CMP0007 NEW)  # lists keep their empty elements

# ---- What each source defines ------------------------------------------------
# Every function of the project that an edition may carry, each in one
# group: the names of the tool's parts and the helpers they are built from.

# The core helpers (cmdlib/core.cpp, cmdlib/platform.cpp), and of the
# byte-order functions LittleLong.
set(group_core Error SafeOpenRead SafeRead filelength LoadFile OpenRegularRead HasExtension
    DefaultExtension)
set(group_platform OpenFileRead OpenLookedFile Failed CheckOpened ProcReopens
    OpenLeasedThroughProc OpenLeasedByName OpenLeased ReadFileOnce ReadFileBytes CloseFile
    AllocFileBuffer KeepFileBuffersInHeap StandardOutputAsBytes FileSizeLimitFailsWrites
    StandardOutputIsTerminal StandardOutputPending CloseStandardOutput)
set(group_littlelong LittleLong SwapLongIf ByteSwap32)
# The other byte-order functions, which only the whole library carries.
set(group_byteorder LittleShort BigShort BigLong LittleFloat BigFloat SwapShortIf SwapFloatIf
    ByteSwap16)
# The write-side, file-name and text helpers (cmdlib/write.cpp, path.cpp, scan.cpp).
set(group_write SafeOpenWrite SafeWrite SafeClose SaveFile)
set(group_path DefaultPath StripFilename StripExtension ExtractFilePath ExtractFileBase
    ExtractFileExtension LastComponent)
set(group_text COM_Parse Q_strncasecmp Q_strcasecmp strupr strlower CheckParm ParseHex ParseNum
    I_FloatTime IsSingleCharToken TokenAppend)
# The header, counts and report (bspfile/header.cpp, report.cpp,
# with cmdlib/decimal.h), the counting loader (countload.cpp) and
# LoadBSPFile, which each edition's loader module defines once.
set(group_header ResetBSPCounts ConvertHeader GetLumpSize LoadBSPHeader FreeBSPData
    AbandonBSPLoad CheckBSPVersion CheckTextureCountWord LumpInFile TextureDirectoryFits LumpSize)
set(group_report ReportLineCount ReportLineSize PutField PutInField FormatFittedReport
    FormatBSPFileSizes PrintBSPFileSizes DecimalMagnitude DecimalDigits PutDigits PutDigitsBefore)
set(group_counting CountLump CountLumps LoadBSPCounts)
set(group_loadbspfile LoadBSPFile)
# The store, the full loader, the conversion and the
# writer (bspfile/fullload.cpp, swap.cpp, writer.cpp).
set(group_store CopyLump LoadBSPStore SwapBSPFile SwapBSPStore SwapLongs SwapShorts SwapFloats
    TextureDirectoryCount AddLump WriteBSPFile)
# The driver (lumpstat/main.cpp, outputbound.h).
set(group_driver main FlushOutput OutputBound WidthOf WordBound)

# Functions that the C library's headers define inline with C++ linkage
# (Windows' stdio.h its printf family): the library's, wherever they are.
set(library_inline printf vprintf snprintf vsnprintf fprintf vfprintf sprintf vsprintf)

set(project_functions "")
get_cmake_property(vars VARIABLES)
foreach(var ${vars})
  if(var MATCHES "^group_")
    list(APPEND project_functions ${${var}})
  endif()
endforeach()

# ---- Each edition's row ------------------------------------------------------

set(row_ref core platform littlelong byteorder write path text header report loadbspfile store
    driver)
set(row_1.0 core platform littlelong byteorder write path text header report counting
    loadbspfile driver)
set(row_1.1 core platform littlelong header report counting loadbspfile driver)

# Functions that every build of the edition holds: the tool's own names of
# its parts that are never inline.
set(required_ref Error SafeOpenRead SafeRead filelength LoadFile DefaultExtension SafeOpenWrite
    SafeWrite SaveFile DefaultPath StripFilename StripExtension ExtractFilePath ExtractFileBase
    ExtractFileExtension COM_Parse Q_strncasecmp Q_strcasecmp strupr strlower CheckParm ParseHex
    ParseNum I_FloatTime GetLumpSize LoadBSPFile PrintBSPFileSizes CopyLump SwapBSPFile
    WriteBSPFile main)
set(required_1.0 Error SafeOpenRead SafeRead filelength LoadFile DefaultExtension SafeOpenWrite
    SafeWrite SaveFile DefaultPath StripFilename StripExtension ExtractFilePath ExtractFileBase
    ExtractFileExtension COM_Parse Q_strncasecmp Q_strcasecmp strupr strlower CheckParm ParseHex
    ParseNum I_FloatTime GetLumpSize LoadBSPFile PrintBSPFileSizes main)
set(required_1.1 Error SafeOpenRead SafeRead filelength LoadFile DefaultExtension GetLumpSize
    LoadBSPFile PrintBSPFileSizes main)

# The calls edition 1.1 imports (ELF hosts with a dynamic C library), named
# without their version and without the "64" of the large-file forms: the
# start-up code's, then the code's own. A sanitizer's runtime calls are not
# counted.
set(imports_1.1
    __libc_start_main __cxa_finalize __cxa_atexit __gmon_start__ _ITM_deregisterTMCloneTable
    _ITM_registerTMCloneTable __stack_chk_fail __stack_chk_guard __errno_location __assert_fail
    abort __aeabi_unwind_cpp_pr0 __aeabi_unwind_cpp_pr1 __gxx_personality_v0 _Unwind_Resume
    # The compiler's runtime: division where the processor has none (32-bit ARM).
    __aeabi_idiv __aeabi_idivmod __aeabi_uidiv __aeabi_uidivmod __aeabi_ldivmod __aeabi_uldivmod
    # Memory and strings.
    malloc free aligned_alloc mallopt madvise memcpy memmove memset strlen strcpy strcat strerror
    # Streams.
    printf vprintf vfprintf fprintf snprintf puts putchar fputs fputc putc fwrite fflush ferror fclose fileno fopen
    fread fseek ftell setvbuf __fpending stdout
    # Files and the process.
    stat fstat statfs open read close isatty nanosleep signal exit)

# ---- The check ---------------------------------------------------------------

# The names of the functions exe defines itself, in out.
function(own_functions exe out)
  execute_process(COMMAND ${NM} --defined-only -p ${exe} OUTPUT_VARIABLE raw RESULT_VARIABLE rc1)
  execute_process(COMMAND ${NM} --defined-only -p -C ${exe} OUTPUT_VARIABLE demangled
                  RESULT_VARIABLE rc2)
  if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${exe}")
  endif()
  # One list element a line: the characters a list treats as its own
  # (';' and the brackets) are taken out first.
  foreach(var raw demangled)
    string(REGEX REPLACE "[][;]" "_" ${var} "${${var}}")
    string(REGEX REPLACE "\n" ";" ${var} "${${var}}")
  endforeach()
  list(LENGTH raw count)
  list(LENGTH demangled count2)
  if(NOT count EQUAL count2)
    message(FATAL_ERROR "${NM} lists ${exe}'s symbols in two orders")
  endif()
  set(names "")
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      list(GET raw ${i} line)
      # A function: an address, a code type letter, a C++ name, or a C name
      # of the project's (main, and a name the C library's headers declare
      # with C linkage, as strupr on Windows).
      if(NOT line MATCHES "^[0-9a-fA-F]+ [TtWwi] ([^ ]+)$")
        continue()
      endif()
      set(symbol "${CMAKE_MATCH_1}")
      if(NOT symbol MATCHES "^_Z" AND NOT symbol IN_LIST project_functions)
        continue()
      endif()
      list(GET demangled ${i} name)
      string(REGEX REPLACE "^[0-9a-fA-F]+ [A-Za-z] " "" name "${name}")
      # The C++ library's own, even where its name follows a return type.
      string(REGEX REPLACE "\\(.*" "" qualified "${name}")
      if(qualified MATCHES "(^|[ <])(std|__gnu_cxx|__cxxabiv1)::" OR name MATCHES "^operator (new|delete)")
        continue()
      endif()
      string(REPLACE "(anonymous namespace)::" "" name "${name}")
      # A lambda belongs to the function or variable it is in.
      string(REGEX REPLACE "::\\{lambda.*" "" name "${name}")
      # Parameters, clone suffixes, the namespaces of the project's own.
      string(REGEX REPLACE "\\(.*" "" name "${name}")
      string(REGEX REPLACE "^.* " "" name "${name}")
      string(REGEX REPLACE "^(byteorder_host|byteorder_swapped)::" "" name "${name}")
      string(REGEX REPLACE "<.*" "" name "${name}")
      if(NOT name IN_LIST library_inline)
        list(APPEND names "${name}")
      endif()
    endforeach()
  endif()
  list(REMOVE_DUPLICATES names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# The calls exe imports, in out; empty where it imports nothing or is not an
# ELF executable with dynamic symbols.
function(imported_calls exe out)
  execute_process(COMMAND ${NM} -D --undefined-only ${exe} OUTPUT_VARIABLE syms
                  RESULT_VARIABLE rc ERROR_QUIET)
  set(names "")
  if(rc EQUAL 0)
    string(REGEX MATCHALL "[^ \n]+\n" lines "${syms}")
    foreach(line ${lines})
      string(STRIP "${line}" name)
      string(REGEX REPLACE "@.*" "" name "${name}")
      string(REGEX REPLACE "64$" "" name "${name}")
      if(name MATCHES "^__(asan|ubsan|sanitizer|lsan)")
        continue()
      endif()
      list(APPEND names "${name}")
    endforeach()
  endif()
  list(REMOVE_DUPLICATES names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# The problems of exe taken as edition, one per line in out ("" when none).
function(check_edition exe edition out)
  set(allowed "")
  foreach(group ${row_${edition}})
    list(APPEND allowed ${group_${group}})
  endforeach()
  own_functions(${exe} own)
  set(problems "")
  foreach(name ${own})
    if(NOT name IN_LIST allowed)
      string(APPEND problems "${exe} defines ${name}, which is not of edition ${edition}'s modules\n")
    endif()
  endforeach()
  foreach(name ${required_${edition}})
    if(NOT name IN_LIST own)
      string(APPEND problems "${exe} lacks ${name}, which edition ${edition} carries\n")
    endif()
  endforeach()
  if(DEFINED imports_${edition})
    imported_calls(${exe} imports)
    foreach(name ${imports})
      if(NOT name IN_LIST imports_${edition})
        string(APPEND problems "${exe} imports ${name}, which edition ${edition} does not call\n")
      endif()
    endforeach()
  endif()
  set(${out} "${problems}" PARENT_SCOPE)
endfunction()

if(DEFINED PLANTED)
  check_edition(${PLANTED} ${AS} problems)
  if(problems STREQUAL "")
    message(FATAL_ERROR "${PLANTED}, with a helper planted, passes as edition ${AS}")
  endif()
  string(REPLACE "," ";" names "${NAMES}")
  foreach(name ${names})
    if(NOT problems MATCHES " ${name},")
      message(FATAL_ERROR "the refusal of ${PLANTED} does not name ${name}:\n${problems}")
    endif()
  endforeach()
  message(STATUS "refused as it should be:\n${problems}")
  return()
endif()

foreach(edition_exe ref:${REF} 1.0:${E10} 1.1:${E11})
  string(REGEX MATCH "^[^:]+" edition "${edition_exe}")
  string(REGEX REPLACE "^[^:]+:" "" exe "${edition_exe}")
  check_edition(${exe} ${edition} problems)
  if(NOT problems STREQUAL "")
    message(FATAL_ERROR "${problems}")
  endif()
endforeach()
# The writer's output stream keeps its name.
execute_process(COMMAND ${NM} ${REF} OUTPUT_VARIABLE syms)
if(NOT syms MATCHES "( |L7)wadfile\n")
  message(FATAL_ERROR "${REF} has no wadfile")
endif()
message(STATUS "every edition carries its own modules and nothing else")
