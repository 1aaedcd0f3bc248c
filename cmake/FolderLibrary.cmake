# updater_add_folder_library(<target> <name> [SOURCES_GLOB <pattern>...])
#
# One static library for the calling folder. Its headers are included as "<name>/Header.h" through
# an include root in the build tree that holds this one folder and nothing else, so a library
# finds the headers of the libraries it links and no others: an include that runs against the
# layers (download/ including "install/Installer.h") stops the build at "No such file".
function(updater_add_folder_library target name)
  cmake_parse_arguments(L "" "" "SOURCES_GLOB" ${ARGN})
  if(NOT L_SOURCES_GLOB)
    set(L_SOURCES_GLOB "*.cpp")
  endif()
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${name} SYMBOLIC)
  list(TRANSFORM L_SOURCES_GLOB PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  file(GLOB sources CONFIGURE_DEPENDS ${L_SOURCES_GLOB})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${root})
  target_link_libraries(${target} PRIVATE updater_warnings)
endfunction()
