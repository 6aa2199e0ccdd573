# Build-wide flags: warnings for our own targets and the sanitizer build type.

# "Sanitize": AddressSanitizer + UndefinedBehaviorSanitizer, what the test command builds. The
# sanitizer builds carry line tables only (-g1): that is all a report's stack needs, and full
# debug information of the Asio/Beast code costs about a third of the compile time.
set(_telvo_san_flags "-O1 -g1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined")
set(CMAKE_C_FLAGS_SANITIZE "${_telvo_san_flags}" CACHE STRING "" FORCE)
set(CMAKE_CXX_FLAGS_SANITIZE "${_telvo_san_flags}" CACHE STRING "" FORCE)
set(CMAKE_EXE_LINKER_FLAGS_SANITIZE "-fsanitize=address,undefined" CACHE STRING "" FORCE)
set(CMAKE_SHARED_LINKER_FLAGS_SANITIZE "-fsanitize=address,undefined" CACHE STRING "" FORCE)
# "Tsan": ThreadSanitizer, for the engine's threading tests.
set(CMAKE_C_FLAGS_TSAN "-O1 -g1 -fsanitize=thread -Wno-tsan" CACHE STRING "" FORCE)
set(CMAKE_CXX_FLAGS_TSAN "-O1 -g1 -fsanitize=thread -Wno-tsan" CACHE STRING "" FORCE)
set(CMAKE_EXE_LINKER_FLAGS_TSAN "-fsanitize=thread" CACHE STRING "" FORCE)
set(CMAKE_SHARED_LINKER_FLAGS_TSAN "-fsanitize=thread" CACHE STRING "" FORCE)
get_property(_multi GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
if(NOT _multi AND NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

# Warnings apply to our targets only, never to Debian's headers.
function(telvo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wpedantic $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
endfunction()
