# Test discovery by suite, at ctest time (included from the file qx_test()
# registers in TEST_INCLUDE_FILES). Each GoogleTest suite of a test program
# becomes one ctest test that runs the suite's cases in one process: starting
# a sanitizer-built test program costs about as much as a short test, so one
# process per case would spend most of the run starting programs.

# Writes LIST: one add_test() per suite of EXE, run in WORKDIR.
function(qx_write_suite_tests exe list workdir)
  execute_process(COMMAND "${exe}" --gtest_list_tests
                  WORKING_DIRECTORY "${workdir}"
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc
                  TIMEOUT 60)
  get_filename_component(name "${exe}" NAME)
  if(NOT rc EQUAL 0)
    string(REPLACE "\n" " " err "${err}")
    file(WRITE "${list}"
         "add_test([==[${name}_LISTING_FAILED]==] \"${CMAKE_COMMAND}\" -E echo [==[${name} --gtest_list_tests failed (${rc}): ${err}]==])\n"
         "set_tests_properties([==[${name}_LISTING_FAILED]==] PROPERTIES WILL_FAIL FALSE FAIL_REGULAR_EXPRESSION failed)\n")
    return()
  endif()
  string(REPLACE ";" "\\;" out "${out}")
  string(REPLACE "\n" ";" lines "${out}")
  set(content "")
  foreach(line IN LISTS lines)
    # Suite lines start in the first column and end with '.', before an
    # optional "  # TypeParam = ..." comment; case lines are indented.
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(suite "${CMAKE_MATCH_1}")
      string(APPEND content
             "add_test([==[${suite}]==] \"${exe}\" [==[--gtest_filter=${suite}.*]==])\n"
             "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY \"${workdir}\")\n")
    endif()
  endforeach()
  file(WRITE "${list}" "${content}")
endfunction()
