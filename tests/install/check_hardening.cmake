# Installs the build as `cmake --install --strip` does into a scratch root and checks the
# installed korvind and sessgate: position-independent, relocations read-only from start
# (RELRO with BIND_NOW), a stack protector and, in fortified builds, glibc's checked calls.
#   cmake -DBUILD_DIR=... -DSCRATCH=... -DREADELF=... -DNM=... -DFORTIFIED=ON|OFF
#         -DCHECKED_PRINTF=1|0 -DKORVIND=<installed path> -DSESSGATE=<installed path>
#         -P check_hardening.cmake
# sessgate's one call with a checked variant is fprintf, which glibc checks in C++ only
# with g++ (its checked printf family needs __builtin_va_arg_pack, which clang lacks):
# CHECKED_PRINTF=0 looks for checked calls in korvind alone.
file(REMOVE_RECURSE "${SCRATCH}")
set(ENV{DESTDIR} "${SCRATCH}")
# A component of its own name keeps the build's install_manifest.txt, which lists a real
# install to undo, from being overwritten with the scratch paths.
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --strip --component Unspecified
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${out}")
endif()

set(failures "")
foreach(binary "${KORVIND}" "${SESSGATE}")
  set(file "${SCRATCH}${binary}")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "not installed: ${file}\n${out}")
  endif()
  execute_process(COMMAND ${READELF} -hldW "${file}" OUTPUT_VARIABLE elf RESULT_VARIABLE s1)
  execute_process(COMMAND ${NM} -D "${file}" OUTPUT_VARIABLE symbols RESULT_VARIABLE s2)
  if(NOT s1 EQUAL 0 OR NOT s2 EQUAL 0)
    message(FATAL_ERROR "readelf or nm failed on ${file}")
  endif()
  set(missing "")
  if(NOT elf MATCHES "Type: +DYN ")
    list(APPEND missing "PIE (ELF type DYN)")
  endif()
  if(NOT elf MATCHES "GNU_RELRO")
    list(APPEND missing "GNU_RELRO segment")
  endif()
  if(NOT elf MATCHES "\\(FLAGS\\)[^\n]*BIND_NOW" AND NOT elf MATCHES "\\(FLAGS_1\\)[^\n]* NOW")
    list(APPEND missing "BIND_NOW")
  endif()
  if(NOT symbols MATCHES " U __stack_chk_fail")
    list(APPEND missing "stack protector (__stack_chk_fail)")
  endif()
  string(REGEX REPLACE " U __stack_chk_fail[^\n]*" "" checked "${symbols}")
  if(FORTIFIED AND (CHECKED_PRINTF OR binary STREQUAL KORVIND)
     AND NOT checked MATCHES " U __[a-z_]+_chk")
    list(APPEND missing "fortified calls (__*_chk)")
  endif()
  if(missing)
    string(APPEND failures "${file} lacks: ${missing}\n")
  endif()
endforeach()
file(REMOVE_RECURSE "${SCRATCH}")
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
