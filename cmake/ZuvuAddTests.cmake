# Run by ctest (cmake -P, through the include file zuvu_discover_tests
# writes) when the test executable is newer than the list it made: lists the
# executable's tests and writes one ctest entry per long test, per timed
# test, and per few others of one suite.
#
# A test process of the sanitizer build costs most of a second before and
# after its tests (loading, the leak check's scan at exit), more than most
# tests take. The short tests of a suite therefore share one process, up to
# CHUNK of them; a failure still names the test in the output. The long
# tables keep a process each, started first (their COST); the timed tests
# keep one each and run alone (RUN_SERIAL).
#
#   EXECUTABLE  the test executable         WORKDIR  where it runs
#   OUT         the ctest file written      CHUNK    short tests per process
#   LONGEST     filter of the longest tests (COST 2000)
#   LONG        filter of the other long tests (COST 1000)
#   TIMING      filter of the timed tests

# ctest includes this file under its own default policies.
cmake_policy(PUSH)
cmake_policy(VERSION 3.20)

function(zuvu_list_tests filter out)
  execute_process(COMMAND "${EXECUTABLE}" --gtest_list_tests "--gtest_filter=${filter}"
                  WORKING_DIRECTORY "${WORKDIR}" OUTPUT_VARIABLE listing RESULT_VARIABLE rc TIMEOUT 60)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests failed (${rc}):\n${listing}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(names "")
  set(suite "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "  #.*" "" line "${line}")
    if(line MATCHES "^([A-Za-z0-9_/]+\\.)$")
      set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  ([A-Za-z0-9_/]+)$")
      list(APPEND names "${suite}${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

zuvu_list_tests("*" all)
zuvu_list_tests("${TIMING}" timing)
zuvu_list_tests("${LONGEST}-${TIMING}" longest)
zuvu_list_tests("${LONG}-${TIMING}:${LONGEST}" long)

set(script "")
macro(zuvu_entry name filter properties)
  string(APPEND script "add_test([==[${name}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${filter}]==] "
                       "--gtest_also_run_disabled_tests)\n"
                       "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==] "
                       "${properties})\n")
endmacro()

foreach(name IN LISTS longest)
  zuvu_entry("${name}" "${name}" "COST 2000")
endforeach()
foreach(name IN LISTS long)
  zuvu_entry("${name}" "${name}" "COST 1000")
endforeach()
foreach(name IN LISTS timing)
  zuvu_entry("${name}" "${name}" "RUN_SERIAL TRUE")
endforeach()

# The rest, in the executable's order, a suite's tests CHUNK at a time: the
# entry is named by its suite and its first and last test.
set(alone ${longest} ${long} ${timing})
set(chunk "")
set(chunk_suite "")
macro(zuvu_flush_chunk)
  list(LENGTH chunk count)
  if(count GREATER 0)
    list(GET chunk 0 first)
    list(GET chunk -1 last)
    string(REGEX REPLACE "^.*\\." "" first_test "${first}")
    string(REGEX REPLACE "^.*\\." "" last_test "${last}")
    if(count EQUAL 1)
      set(entry "${first}")
    else()
      set(entry "${chunk_suite}${first_test}..${last_test}")
    endif()
    list(JOIN chunk ":" filter)
    zuvu_entry("${entry}" "${filter}" "COST ${count}")
  endif()
  set(chunk "")
endmacro()
foreach(name IN LISTS all)
  if(name IN_LIST alone)
    continue()
  endif()
  string(REGEX MATCH "^[^.]*\\." suite "${name}")
  list(LENGTH chunk count)
  if(NOT suite STREQUAL chunk_suite OR count GREATER_EQUAL CHUNK)
    zuvu_flush_chunk()
    set(chunk_suite "${suite}")
  endif()
  list(APPEND chunk "${name}")
endforeach()
zuvu_flush_chunk()

file(WRITE "${OUT}" "${script}")
cmake_policy(POP)
