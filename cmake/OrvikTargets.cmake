# Target helpers: sources are found by folder, so adding a module needs no edit here.

# Sources are compiled in batches (a unity build): the sources of one batch share their headers
# and the value type's templates, which otherwise each of them compiles again; that is most of
# the build's time. A name defined at namespace scope (anonymous namespaces included) is
# therefore unique within a folder of a target. Batches never mix folders: each folder is a
# namespace of its own, and a name one folder's headers declare could otherwise change what a
# name means in another's sources. The batch files name their sources relative to the source
# root, so that a second clone of the same commit shares the compiler cache's objects. A test
# source keeps its names in a namespace named after the file (e.g. `basekit_test`, or
# `orvik::basekit_test` when its tests live in `orvik`), so that its helpers and using-directives
# do not meet those of the next source of its batch.
option(ORVIK_UNITY "Compile the sources of each target in batches" ON)
set(ORVIK_UNITY_BATCH 8 CACHE STRING "Sources per batch")
function(orvik_unity target)
  if(NOT ORVIK_UNITY)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  set(folders "")
  foreach(src ${srcs})
    if(NOT IS_ABSOLUTE "${src}")
      get_target_property(dir ${target} SOURCE_DIR)
      set(src "${dir}/${src}")
    endif()
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    string(FIND "${src}" "${CMAKE_BINARY_DIR}/" inBuild)
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${src}")
    if(inBuild EQUAL 0 OR rel MATCHES "^\\.\\.")
      continue()  # generated in the build tree: compiled as it is
    endif()
    get_filename_component(folder "${rel}" DIRECTORY)
    string(MAKE_C_IDENTIFIER "${folder}" id)
    if(NOT DEFINED count_${id})
      set(count_${id} 0)
      list(APPEND folders ${id})
    endif()
    math(EXPR batch "${count_${id}} / ${ORVIK_UNITY_BATCH}")
    math(EXPR count_${id} "${count_${id}} + 1")
    string(APPEND content_${id}_${batch} "#include \"${rel}\"\n")
    list(APPEND batches_${id} ${batch})
    set_source_files_properties("${src}" TARGET_DIRECTORY ${target}
                                PROPERTIES HEADER_FILE_ONLY ON)
  endforeach()
  foreach(id ${folders})
    list(REMOVE_DUPLICATES batches_${id})
    foreach(batch ${batches_${id}})
      set(file "${CMAKE_BINARY_DIR}/batches/${target}/${id}_${batch}.cpp")
      file(CONFIGURE OUTPUT "${file}" CONTENT "${content_${id}_${batch}}")
      target_sources(${target} PRIVATE "${file}")
    endforeach()
  endforeach()
endfunction()

function(orvik_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(ORVIK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# The precompiled headers are made once per build (one for the system, one for the tests) and
# reused by every target, instead of once per target: each costs as much as a large source file.
function(orvik_pch_target name)
  cmake_parse_arguments(A "" "" "HEADERS;DEPS" ${ARGN})
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/${name}.cpp" CONTENT "")
  add_library(${name} OBJECT "${CMAKE_BINARY_DIR}/${name}.cpp")
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  orvik_warnings(${name})
  target_precompile_headers(${name} PRIVATE ${A_HEADERS})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Without this, clang's header holds the time it was made, so no object that uses it would
    # ever come from the compiler cache of an earlier build.
    target_compile_options(${name} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
endfunction()

function(orvik_json_pch target)
  if(NOT TARGET orvik_pch)
    orvik_pch_target(orvik_pch HEADERS "${CMAKE_SOURCE_DIR}/platform/value/json.h" <string>
      <vector> <map> DEPS nlohmann_json::nlohmann_json)
  endif()
  target_precompile_headers(${target} REUSE_FROM orvik_pch)
endfunction()

# A static library of the .cpp files directly in one folder; an interface library while it has none.
function(orvik_folder_library name dir)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*.cpp")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC ${A_DEPS})
    orvik_warnings(${name})
    orvik_json_pch(${name})
    orvik_unity(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# A static library of every .cpp below a folder.
function(orvik_tree_library name dir)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*.cpp")
  if(NOT srcs)
    file(WRITE "${CMAKE_BINARY_DIR}/empty_${name}.cpp" "")
    set(srcs "${CMAKE_BINARY_DIR}/empty_${name}.cpp")
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  orvik_warnings(${name})
  orvik_json_pch(${name})
  orvik_unity(${name})
endfunction()

# One executable per tools/<command>.cpp, named by the command (dots kept).
function(orvik_tools dir)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB mains CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*.cpp")
  foreach(main ${mains})
    get_filename_component(cmd "${main}" NAME_WLE)
    string(REPLACE "." "_" target "tool_${cmd}")
    add_executable(${target} "${main}")
    set_target_properties(${target} PROPERTIES OUTPUT_NAME "${cmd}"
      RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
    target_link_libraries(${target} PRIVATE ${A_DEPS})
    orvik_warnings(${target})
    install(TARGETS ${target} RUNTIME DESTINATION bin)
    set_property(GLOBAL APPEND PROPERTY ORVIK_TOOL_TARGETS ${target})
  endforeach()
endfunction()
