# Brings the release tree's tools up to date (configuring the tree from the preset the first
# time): the test tree runs them in its process tables. Called with -DSOURCE=<source root>
# -DBINARY=<release tree>.
if(NOT EXISTS "${BINARY}/build.ninja")
  execute_process(COMMAND "${CMAKE_COMMAND}" --preset release WORKING_DIRECTORY "${SOURCE}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot configure the release tree ${BINARY}")
  endif()
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BINARY}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot build the release tree ${BINARY}")
endif()
