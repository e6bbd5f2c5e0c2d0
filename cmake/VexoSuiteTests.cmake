# vexo_add_suite_tests(target NAME_PREFIX prefix [ENVIRONMENT var=value...]):
# registers each GoogleTest suite of a test program as one CTest test,
# "<prefix>/<suite>", that runs the suite's cases in one process.
#
# One process per case (gtest_discover_tests) starts some 1,300 processes,
# and each start-up costs a tenth of a second under the sanitizers; a suite
# is also the unit whose fixtures (SetUpTestSuite, a program's environment)
# are meant to be shared. A failing case is still named: CTest shows the
# suite's output, whose closing lines list every failed case.
#
# The suites are listed after each link (--gtest_list_tests), as
# gtest_discover_tests does, so new test files need no registration.
set(VEXO_SUITE_TESTS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/VexoSuiteTestsList.cmake)

function(vexo_add_suite_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAME_PREFIX" "ENVIRONMENT")
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target})
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS ${base}_suites.cmake
    COMMAND ${CMAKE_COMMAND}
      -D "EXECUTABLE=$<TARGET_FILE:${target}>"
      -D "WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}"
      -D "NAME_PREFIX=${arg_NAME_PREFIX}"
      -D "ENVIRONMENT=${arg_ENVIRONMENT}"
      -D "CTEST_FILE=${base}_suites.cmake"
      -P ${VEXO_SUITE_TESTS_SCRIPT}
    VERBATIM)
  # A program that is not built yet shows up as a failing test, not as none.
  file(WRITE ${base}_include.cmake
    "if(EXISTS \"${base}_suites.cmake\")\n"
    "  include(\"${base}_suites.cmake\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()

# vexo_suite_costs(<prefix>/<suite>=<seconds>...): the suites that take long.
# Each figure becomes the test's COST, and CTest starts the costliest tests
# first, so that a long suite does not start late and run alone at the end
# of the run; a suite not listed costs 0 and starts after them. (CTest keeps
# its own measured costs in the build folder, but a fresh clone has none.)
# Call once, after every program is registered.
function(vexo_suite_costs)
  set(script "")
  foreach(entry IN LISTS ARGN)
    if(NOT entry MATCHES "^(.+)=([0-9.]+)$")
      message(FATAL_ERROR "vexo_suite_costs: ${entry} is not <prefix>/<suite>=<seconds>")
    endif()
    # A suite that no longer exists is passed over by CTest.
    string(APPEND script "set_tests_properties([==[${CMAKE_MATCH_1}]==] PROPERTIES COST ${CMAKE_MATCH_2})\n")
  endforeach()
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/vexo_suite_costs.cmake "${script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/vexo_suite_costs.cmake)
endfunction()
