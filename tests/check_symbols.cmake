# Checks which tool-library helpers each edition's executable holds.
set(extra_helpers SafeOpenWrite SaveFile DefaultPath StripFilename StripExtension
    ExtractFilePath ExtractFileBase ExtractFileExtension COM_Parse Q_strncasecmp
    Q_strcasecmp strupr strlower CheckParm ParseHex ParseNum I_FloatTime com_token)

function(symbols_of exe out)
  execute_process(COMMAND ${NM} -C ${exe} OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${exe}")
  endif()
  set(${out} "${syms}" PARENT_SCOPE)
endfunction()

function(defines syms name out)
  # A defined symbol: an address, a type letter other than U, then the name.
  string(REGEX MATCH "[0-9a-fA-F]+ [TtDdBbRr] ${name}[ (\n]" hit "${syms}")
  if(hit)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

foreach(exe ${REF} ${E10})
  symbols_of(${exe} syms)
  foreach(name ${extra_helpers} LoadFile GetLumpSize)
    defines("${syms}" ${name} found)
    if(NOT found)
      message(FATAL_ERROR "${exe} lacks ${name}")
    endif()
  endforeach()
endforeach()

symbols_of(${E11} syms)
foreach(name ${extra_helpers})
  defines("${syms}" ${name} found)
  if(found)
    message(FATAL_ERROR "${E11} holds ${name}, which edition 1.1 must not carry")
  endif()
endforeach()
# The BSP module's lump count, which every edition's module set carries.
foreach(name LoadFile GetLumpSize)
  defines("${syms}" ${name} found)
  if(NOT found)
    message(FATAL_ERROR "${E11} lacks ${name}")
  endif()
endforeach()
message(STATUS "every edition carries the helpers it should")
