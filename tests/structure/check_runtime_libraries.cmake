# The daemon is executed once per connection, so every library it needs is loaded and
# relocated on every connection: it needs the C library alone. A stray use of the C++
# runtime (an exception thrown by the standard library, say) adds libstdc++, libm and
# libgcc_s, about 0.6 ms to the first byte of every session.
#   cmake -DREADELF=... -DBINARY=... -P check_runtime_libraries.cmake
execute_process(COMMAND ${READELF} -d ${BINARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d ${BINARY} failed")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[([^]\n]*)\\]" entries "${dynamic}")
set(needed "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE ".*\\[([^]]*)\\].*" "\\1" name "${entry}")
  list(APPEND needed ${name})
endforeach()
if(NOT needed STREQUAL "libc.so.6")
  message(FATAL_ERROR "${BINARY} needs: ${needed}; only libc.so.6 is expected")
endif()
message(STATUS "${BINARY} needs libc.so.6 only")
