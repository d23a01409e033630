# ctest entries for a GoogleTest executable: its tests grouped by suite, at most `per` tests an
# entry, each entry one process. A process per test costs a sanitized start-up (a second or two)
# for every test, which for most tests is far more than the test; a process per suite keeps the
# entries short and a failure's name close to the test.
#
# orvik_test_groups(<target> LABEL <label> TIMEOUT <seconds> PER <tests> WORKING_DIRECTORY <dir>
#                   [ALONE <suite prefix>...])
# Tests whose suite starts with an ALONE prefix (data-driven tables of hundreds of quick cases)
# run as one entry however many they are. The tests are listed when ctest starts, after the
# executable was built (as gtest_discover_tests does in PRE_TEST mode), and listed again only
# when the executable changes.

function(orvik_test_groups target)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT;PER;WORKING_DIRECTORY" "ALONE" ${ARGN})
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_groups.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(exe \"$<TARGET_FILE:${target}>\")
if(NOT EXISTS \"${ctest_file}\" OR \"\${exe}\" IS_NEWER_THAN \"${ctest_file}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/TestGroupsWrite.cmake\")
  orvik_write_test_groups(\"${target}\" \"\${exe}\" \"${ctest_file}\" \"${A_LABEL}\"
    \"${A_TIMEOUT}\" \"${A_PER}\" \"${A_WORKING_DIRECTORY}\" \"${A_ALONE}\")
endif()
include(\"${ctest_file}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
