# function_service_add_function(<name> SOURCES <file>... [LIBRARIES <target>...])
#
# Builds <name>/bootstrap under the current binary folder: the executable AWS Lambda's custom
# runtimes start, linked with function_service::runtime. Unless the runtime was built with
# sanitizers it is static (provided.al2023 offers no C++ libraries to load) and stripped, with
# the unstripped <name>/bootstrap.debug beside it for reading abnormal-end offsets. The target
# <name>_zip (part of the default build) packs bootstrap alone, mode 0755, into <name>.zip.
function(function_service_add_function name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBRARIES")
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "function_service_add_function(${name}): no SOURCES given")
  endif()
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${name}")
  set(pack "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/function_service_pack.cmake")
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE function_service::runtime ${arg_LIBRARIES})
  # A single-configuration build without CMAKE_BUILD_TYPE compiles with no optimisation at all;
  # a function is shipped, so it is optimised as a release build would be.
  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  if(NOT multi_config AND NOT CMAKE_BUILD_TYPE)
    target_compile_options(${name} PRIVATE -O2)
    target_compile_definitions(${name} PRIVATE NDEBUG)
    message(STATUS "function ${name}: no CMAKE_BUILD_TYPE, built with -O2 -DNDEBUG")
  endif()
  set_target_properties(${name} PROPERTIES OUTPUT_NAME bootstrap RUNTIME_OUTPUT_DIRECTORY "${dir}")
  # Multi-configuration generators would otherwise add a folder per configuration.
  foreach(config ${CMAKE_CONFIGURATION_TYPES})
    string(TOUPPER "${config}" config)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY_${config} "${dir}")
  endforeach()

  get_target_property(static function_service::runtime FUNCTION_SERVICE_STATIC)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy "${dir}/bootstrap" "${dir}/bootstrap.debug"
    VERBATIM)
  if(static)
    target_link_options(${name} PRIVATE -static)
    if(NOT CMAKE_STRIP)
      message(FATAL_ERROR "function_service_add_function(${name}): no strip tool found")
    endif()
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_STRIP} --strip-all "${dir}/bootstrap"
      VERBATIM)
  endif()

  add_custom_command(OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/${name}.zip"
    COMMAND ${CMAKE_COMMAND} -D "DIR=${dir}" -D "ZIP=${CMAKE_CURRENT_BINARY_DIR}/${name}.zip"
      -P "${pack}"
    DEPENDS ${name} "${pack}"
    COMMENT "Packing ${name}.zip"
    VERBATIM)
  add_custom_target(${name}_zip ALL DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/${name}.zip")
endfunction()
