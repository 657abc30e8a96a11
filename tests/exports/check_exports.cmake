# Checks that a built engine library exports exactly the functions of playout.h and
# playout_strerror. Usage:
#   cmake -DLIBRARY=<libplayout.so or playout.dll> -DDUMP=<nm or objdump> -P check_exports.cmake
set(expected
  BASS_ChannelGetLength BASS_ChannelIsActive BASS_ChannelPlay BASS_ChannelSeconds2Bytes
  BASS_ChannelSetPosition BASS_ChannelSetSync BASS_ErrorGetCode BASS_Init BASS_StreamCreateFile
  BASS_StreamFree playout_strerror)

if(LIBRARY MATCHES "\\.dll$")
  # The export table's name list: lines "[   n] name" after "[Ordinal/Name Pointer] Table".
  execute_process(COMMAND ${DUMP} -p ${LIBRARY} OUTPUT_VARIABLE text RESULT_VARIABLE status)
  string(FIND "${text}" "[Ordinal/Name Pointer] Table" start)
  set(found)
  if(start GREATER -1)
    string(SUBSTRING "${text}" ${start} -1 table)
    string(REGEX MATCHALL "[^\n]+" lines "${table}")
    list(POP_FRONT lines)
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "^[ \t]*[[] *[0-9]+[]] (.+)$")
        break()
      endif()
      list(APPEND found "${CMAKE_MATCH_1}")
    endforeach()
  endif()
else()
  # Defined dynamic symbols: "address type name", the version node's absolute symbol left out.
  execute_process(COMMAND ${DUMP} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE text
                  RESULT_VARIABLE status)
  string(REGEX MATCHALL "[^\n]+" lines "${text}")
  set(found)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) (.+)$" AND NOT CMAKE_MATCH_1 STREQUAL "A")
      list(APPEND found "${CMAKE_MATCH_2}")
    endif()
  endforeach()
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${DUMP} failed on ${LIBRARY}")
endif()
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "${LIBRARY} exports:\n  ${found}\nexpected:\n  ${expected}")
endif()
message(STATUS "${LIBRARY} exports exactly the interface")
