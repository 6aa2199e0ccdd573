# telvo_add_fuzzer(<name> SOURCES ... [LIBS ...] [SECONDS n])
# Builds a libFuzzer target (clang only) and a ctest case labelled "fuzz" that runs it for a
# bounded time over its seed corpus in fuzz/corpus/<name>. New inputs go to a scratch copy so
# the checked-in seeds stay small; a crash fails the test and leaves its input in the build tree.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "TELVO_FUZZ needs clang (configure with CXX=clang++ CC=clang)")
endif()
set(TELVO_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs under ctest")

# Everything in the fuzz build is instrumented for coverage and checked by ASan and UBSan. UBSan's
# function-type check is left out: clang 14 cannot emit it for coroutine frames.
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                    -fno-sanitize-recover=undefined -g1 -O1)
add_link_options(-fsanitize=address,undefined)

function(telvo_add_fuzzer name)
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS ${TELVO_FUZZ_SECONDS})
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_property(GLOBAL APPEND PROPERTY TELVO_FUZZERS ${name})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(seeds "${PROJECT_SOURCE_DIR}/fuzz/corpus/${name}")
  set(work "${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus")
  set(artifacts "${CMAKE_CURRENT_BINARY_DIR}/${name}.artifacts/")
  add_test(NAME fuzz.${name}
    COMMAND ${CMAKE_COMMAND}
      -DFUZZER=$<TARGET_FILE:${name}> -DSEEDS=${seeds} -DWORK=${work}
      -DARTIFACTS=${artifacts} -DSECONDS=${F_SECONDS}
      -P ${PROJECT_SOURCE_DIR}/cmake/RunFuzzer.cmake)
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()
