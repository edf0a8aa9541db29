# Run at build time (cmake -P) by function_service_add_function: packs DIR/bootstrap alone
# into the zip file ZIP. The mode is set here because the zip keeps the file's own, and the
# service needs it executable whatever the builder's umask was.
if(NOT DIR OR NOT ZIP OR NOT EXISTS "${DIR}/bootstrap")
  message(FATAL_ERROR "usage: cmake -D DIR=<folder with bootstrap> -D ZIP=<zip file> -P ${CMAKE_SCRIPT_MODE_FILE}")
endif()
file(CHMOD "${DIR}/bootstrap" PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(REMOVE "${ZIP}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E tar cf "${ZIP}" --format=zip bootstrap
  WORKING_DIRECTORY "${DIR}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "packing ${ZIP} failed: ${status}")
endif()
