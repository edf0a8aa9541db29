# cmake -D DEST=<new folder> [-D REPOSITORY=<git url>] [-D TAG=<ref>] -P function_service_new_project.cmake
#
# Makes a function project in DEST, named after the folder: CMakeLists.txt, main.cpp, events/
# with a sample event and a README. It takes the runtime by find_package when it finds one,
# else fetches REPOSITORY at TAG.
if(NOT DEST)
  message(FATAL_ERROR "usage: cmake -D DEST=<new folder> [-D REPOSITORY=<git url>] [-D TAG=<ref>] -P ${CMAKE_SCRIPT_MODE_FILE}")
endif()
get_filename_component(DEST "${DEST}" ABSOLUTE)
get_filename_component(NAME "${DEST}" NAME)
if(NOT NAME MATCHES "^[A-Za-z][A-Za-z0-9_-]*$")
  message(FATAL_ERROR "the folder's name, \"${NAME}\", names the function: a letter, then letters, digits, '_' or '-'")
endif()
if(EXISTS "${DEST}")
  file(GLOB present "${DEST}/*" "${DEST}/.*")
  if(present)
    message(FATAL_ERROR "${DEST} exists and is not empty")
  endif()
endif()
if(NOT REPOSITORY OR NOT TAG)
  message(FATAL_ERROR "REPOSITORY and TAG name where the runtime is fetched from when it is not installed")
endif()

set(template "${CMAKE_CURRENT_LIST_DIR}/template")
configure_file("${template}/CMakeLists.txt.in" "${DEST}/CMakeLists.txt" @ONLY)
configure_file("${template}/main.cpp.in" "${DEST}/main.cpp" @ONLY)
configure_file("${template}/handler_test.cpp.in" "${DEST}/handler_test.cpp" @ONLY)
configure_file("${template}/README.md.in" "${DEST}/README.md" @ONLY)
configure_file("${template}/events/hello.json" "${DEST}/events/hello.json" COPYONLY)
message(STATUS "made ${DEST}: cmake -S ${DEST} -B ${DEST}/build && cmake --build ${DEST}/build")
