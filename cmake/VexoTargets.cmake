# Flags every target of ours carries: strict warnings, and the sanitizers in
# the sanitizer and fuzzing builds. Third-party headers come in as system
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

# With VEXO_FUZZ the same build also carries libFuzzer's coverage, so one
# clang build runs the whole test suite and the fuzz targets.
if(VEXO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VEXO_FUZZ needs clang (CXX=clang++)")
  endif()
  target_compile_options(vexo_flags INTERFACE -fsanitize=fuzzer-no-link)
endif()

# Build tools and test-data writers (tools/): strict warnings but no
# instrumentation of their own in the checking build. They are checked
# through their output, and instrumented they cost minutes of build and test
# time. They still link the sanitizer runtime, since the libraries they call
# are instrumented.
add_library(vexo_tool_flags INTERFACE)
target_compile_options(vexo_tool_flags INTERFACE -Wall -Wextra -Werror)
if(VEXO_SANITIZE OR VEXO_FUZZ)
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
