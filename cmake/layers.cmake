# Layers the build enforces. No folder of the source tree is on any include
# path. Instead every library offers its own headers through a folder of the
# build tree, include/<library>/, that holds only links to them under the
# names the sources spell (include/zelk_updater/updater -> src/updater), and
# only the library and the targets that link it see that folder. A source
# file therefore reaches a header only when its target links the library
# that owns it, and an include that runs against the layers fails to build.
#
# The folder is made afresh at every configure, so a header that moved to
# another library is never found through its old one.
set(ZELK_INCLUDE_ROOT "${CMAKE_BINARY_DIR}/include")
file(REMOVE_RECURSE "${ZELK_INCLUDE_ROOT}")

# zelk_headers(TARGET NAME [SOURCE]): TARGET and every target that links it
# reach SOURCE as NAME, that is #include "NAME/x.hpp" for a folder or
# #include "NAME" for a single header. SOURCE is relative to the calling
# folder and is that folder itself when left out.
function(zelk_headers target name)
  if(ARGC GREATER 2)
    set(source "${ARGV2}")
  else()
    set(source "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
  if(NOT EXISTS "${source}")
    message(FATAL_ERROR "zelk_headers(${target} ${name}): ${source} does not exist")
  endif()
  zelk_include_folder(${target} folder)
  set(link "${folder}/${name}")
  cmake_path(GET link PARENT_PATH parent)
  file(MAKE_DIRECTORY "${parent}")
  file(CREATE_LINK "${source}" "${link}" SYMBOLIC)

  get_target_property(added ${target} ZELK_INCLUDE_FOLDER_ADDED)
  if(NOT added)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      target_include_directories(${target} INTERFACE "${folder}")
    else()
      target_include_directories(${target} PUBLIC "${folder}")
    endif()
    set_target_properties(${target} PROPERTIES ZELK_INCLUDE_FOLDER_ADDED ON)
  endif()
endfunction()

# zelk_include_folder(TARGET VAR): the folder of TARGET's header links, for a
# target that compiles against a library's headers without linking it (a
# module loaded into another process, a build-time tool).
function(zelk_include_folder target var)
  set(${var} "${ZELK_INCLUDE_ROOT}/${target}" PARENT_SCOPE)
endfunction()
