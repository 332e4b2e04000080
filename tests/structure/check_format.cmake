# Fails when a C++ source of the project differs from what clang-format makes of it with
# the root's .clang-format. Run as
#   cmake -DROOT=<source root> -DCLANG_FORMAT=<clang-format> -P check_format.cmake
# Build trees and the fuzz corpus are not sources.
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT)
  message(FATAL_ERROR "check_format: ROOT is required")
endif()
if(NOT CLANG_FORMAT)
  message(FATAL_ERROR "check_format: clang-format is not installed (scripts/setup-debian installs it)")
endif()

set(sources "")
foreach(folder src sessgate tests bench)
  file(GLOB_RECURSE found ${ROOT}/${folder}/*.cpp ${ROOT}/${folder}/*.h)
  list(APPEND sources ${found})
endforeach()
list(FILTER sources EXCLUDE REGEX "/tests/fuzz/corpus/")
list(LENGTH sources count)
if(count EQUAL 0)
  message(FATAL_ERROR "check_format: no sources found under ${ROOT}")
endif()

set(faults "")
foreach(source IN LISTS sources)
  execute_process(COMMAND ${CLANG_FORMAT} --dry-run --Werror --style=file ${source}
                  WORKING_DIRECTORY ${ROOT} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc EQUAL 0)
    file(RELATIVE_PATH shown ${ROOT} ${source})
    list(APPEND faults ${shown})
  endif()
endforeach()
if(faults)
  list(JOIN faults "\n  " shown)
  message(FATAL_ERROR "check_format: these differ from .clang-format (run clang-format -i on them):\n  ${shown}")
endif()
message(STATUS "check_format: ${count} sources follow .clang-format")
