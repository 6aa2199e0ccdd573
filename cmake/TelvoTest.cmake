# telvo_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [OWN_MAIN])
# One GoogleTest executable, registered with ctest as TELVO_TEST_SHARDS shards (GoogleTest's own
# sharding), each running its part of the cases in one process. A process per case would start
# the sanitizer runtime, the program's statics and, for GUI tests, an X server some 2,000 times;
# shards keep ctest's parallelism over the long programs without that cost. Nothing is executed
# at build time.
set(TELVO_TEST_SHARDS 2 CACHE STRING "ctest entries per test program")
function(telvo_add_test name)
  cmake_parse_arguments(T "OWN_MAIN" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  telvo_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  if(NOT T_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  math(EXPR last "${TELVO_TEST_SHARDS} - 1")
  foreach(shard RANGE 0 ${last})
    add_test(NAME ${name}.${shard} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${name}.${shard} PROPERTIES LABELS "${T_LABELS}"
                         ENVIRONMENT "GTEST_TOTAL_SHARDS=${TELVO_TEST_SHARDS};GTEST_SHARD_INDEX=${shard}")
  endforeach()
endfunction()

# telvo_race_check(<name> [FILTER <gtest filter>] [ENVIRONMENT_MODIFICATION ...])
# Marks a test program as race-checked: in a ThreadSanitizer tree (build type Tsan) it gets one
# more ctest entry, <name>.race, labelled race, running the cases FILTER names (default all) in
# one process. The test command builds and runs what `ctest -L race` lists there; other trees
# are unchanged.
function(telvo_race_check name)
  cmake_parse_arguments(R "" "FILTER" "ENVIRONMENT_MODIFICATION" ${ARGN})
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Tsan")
    return()
  endif()
  if(NOT R_FILTER)
    set(R_FILTER "*")
  endif()
  add_test(NAME ${name}.race COMMAND ${name} --gtest_brief=1 --gtest_filter=${R_FILTER})
  set_tests_properties(${name}.race PROPERTIES LABELS race)
  if(R_ENVIRONMENT_MODIFICATION)
    set_tests_properties(${name}.race PROPERTIES ENVIRONMENT_MODIFICATION "${R_ENVIRONMENT_MODIFICATION}")
  endif()
endfunction()
