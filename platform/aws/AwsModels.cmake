# The AWS service models are read at build time from Debian's python3-botocore, pruned to the
# operations listed in operations.txt and embedded into platform_aws as generated source.
# The top CMakeLists adds ORVIK_AWS_MODELS_SOURCE to platform_aws once that library exists.

find_program(ORVIK_AWS_MODEL_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT ORVIK_AWS_MODEL_PYTHON)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(ORVIK_AWS_MODEL_PYTHON "${Python3_EXECUTABLE}")
endif()

set(ORVIK_BOTOCORE_DATA "/usr/lib/python3/dist-packages/botocore/data"
  CACHE PATH "Folder of the botocore service models (python3-botocore)")
if(NOT EXISTS "${ORVIK_BOTOCORE_DATA}")
  message(FATAL_ERROR "AWS service models not found at ${ORVIK_BOTOCORE_DATA}: install python3-botocore")
endif()

set(ORVIK_AWS_MODELS_SOURCE "${CMAKE_BINARY_DIR}/generated/aws_models.cpp")
set(_aws_dir "${CMAKE_SOURCE_DIR}/platform/aws")

# Rebuild when the operation list, the generator or a listed service's model changes.
file(STRINGS "${_aws_dir}/operations.txt" _aws_ops_lines)
set(_aws_model_deps "")
foreach(_line ${_aws_ops_lines})
  if(_line MATCHES "^([a-z0-9-]+)[ \t]+[A-Za-z0-9]+")
    list(APPEND _aws_services "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES _aws_services)
foreach(_svc ${_aws_services})
  file(GLOB _svc_models "${ORVIK_BOTOCORE_DATA}/${_svc}/*/service-2.json*"
    "${ORVIK_BOTOCORE_DATA}/${_svc}/*/paginators-1.json*")
  list(APPEND _aws_model_deps ${_svc_models})
endforeach()

add_custom_command(
  OUTPUT "${ORVIK_AWS_MODELS_SOURCE}"
  COMMAND "${ORVIK_AWS_MODEL_PYTHON}" "${_aws_dir}/gen_models.py" "${ORVIK_BOTOCORE_DATA}"
          "${_aws_dir}/operations.txt" "${ORVIK_AWS_MODELS_SOURCE}"
  DEPENDS "${_aws_dir}/gen_models.py" "${_aws_dir}/operations.txt" ${_aws_model_deps}
  COMMENT "Embedding the AWS service models listed in operations.txt"
  VERBATIM)

# The embedded models are long string literals; both compilers read them, but a pedantic build
# warns that the standard only promises 65,536 characters.
set_source_files_properties("${ORVIK_AWS_MODELS_SOURCE}" PROPERTIES
  COMPILE_OPTIONS "-Wno-overlength-strings")
