# Flags every target of ours carries: strict warnings, and the sanitizers in
# the sanitizer, fuzzing and ThreadSanitizer builds. Third-party headers come in as system
# includes, so -Werror applies to our code only.
add_library(vexo_flags INTERFACE)
target_compile_options(vexo_flags INTERFACE -Wall -Wextra -Werror)

# The checking build: AddressSanitizer and UndefinedBehaviorSanitizer, with
# gcc or clang.
if(VEXO_SANITIZE OR VEXO_FUZZ)
  set(VEXO_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_compile_options(vexo_flags INTERFACE ${VEXO_SANITIZER_FLAGS})
  target_link_options(vexo_flags INTERFACE ${VEXO_SANITIZER_FLAGS})
endif()

# The thread-checking build: ThreadSanitizer, for the test programs of the
# code that runs on several threads. Its runtime cannot share a process with
# AddressSanitizer's.
if(VEXO_TSAN)
  if(VEXO_SANITIZE OR VEXO_FUZZ)
    message(FATAL_ERROR "VEXO_TSAN cannot be combined with VEXO_SANITIZE or VEXO_FUZZ")
  endif()
  set(VEXO_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  target_compile_options(vexo_flags INTERFACE ${VEXO_SANITIZER_FLAGS})
  target_link_options(vexo_flags INTERFACE ${VEXO_SANITIZER_FLAGS})
endif()

# With VEXO_FUZZ the same clang build runs the whole test suite and the fuzz
# targets. libFuzzer's coverage goes only into the code the fuzz targets
# exercise (vexo_fuzz_coverage, from tests/fuzz/): everywhere else it would
# only make the build and the tests slower.
if(VEXO_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VEXO_FUZZ needs clang (CXX=clang++)")
endif()

# vexo_fuzz_coverage(target): libFuzzer's coverage for the target's own code
# in the fuzzing build.
function(vexo_fuzz_coverage target)
  if(VEXO_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# Build tools and test-data writers (tools/): strict warnings but no
# instrumentation of their own in the checking build. They are checked
# through their output, and instrumented they cost minutes of build and test
# time. They still link the sanitizer runtime, since the libraries they call
# are instrumented.
add_library(vexo_tool_flags INTERFACE)
target_compile_options(vexo_tool_flags INTERFACE -Wall -Wextra -Werror)
if(VEXO_SANITIZE OR VEXO_FUZZ OR VEXO_TSAN)
  target_link_options(vexo_tool_flags INTERFACE ${VEXO_SANITIZER_FLAGS})
endif()

# vexo_library(name SOURCES...): a static library of ours, included as
# "<folder>/<File>.h" from the vexo_companion folder.
function(vexo_library name)
  set(sources ${ARGN})
  if(NOT sources)
    # A folder whose sources have not landed yet still links.
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/vexo_companion)
  target_link_libraries(${name} PUBLIC vexo_flags)
endfunction()

# vexo_hot_code(target): the code whose speed users feel, at -O3 in the
# optimised build.
function(vexo_hot_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O3>)
endfunction()
