# Each module exposes its own folder only. A library's include path is not src/ but a staging
# folder of its module in the build tree that holds one link, <folder> -> src/<folder>, so that
# `#include "folder/header.h"` reads as before and finds the headers of the libraries a target
# links (directly, or through their PUBLIC links) and of its own folder, and nothing else: a
# header of a module that is not linked fails to compile instead of compiling by luck.

set(KES_MODULE_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/module_include)

# kes_module_includes(<target> [FOLDER <folder under src>])
# Gives <target> the staging folder of the module whose list it is called from (FOLDER: of another
# module) as its include path, PUBLIC for a library that others link, PRIVATE for a program, a
# loadable module or an object library.
function(kes_module_includes target)
  cmake_parse_arguments(arg "" "FOLDER" "" ${ARGN})
  if(arg_FOLDER)
    set(folder ${arg_FOLDER})
  else()
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
    string(REGEX REPLACE "/.*" "" folder "${rel}")
  endif()
  if(folder STREQUAL "" OR folder MATCHES "^\\.\\." OR NOT IS_DIRECTORY ${CMAKE_SOURCE_DIR}/src/${folder})
    message(FATAL_ERROR "kes_module_includes(${target}): no module folder src/${folder}")
  endif()
  set(stage ${KES_MODULE_INCLUDE_ROOT}/${folder})
  set(link ${stage}/${folder})
  # A link left by a configuration of another source tree is replaced, not trusted.
  if(IS_SYMLINK ${link})
    file(READ_SYMLINK ${link} linked_to)
    if(NOT linked_to STREQUAL "${CMAKE_SOURCE_DIR}/src/${folder}")
      file(REMOVE ${link})
    endif()
  elseif(EXISTS ${link})
    message(FATAL_ERROR "kes_module_includes(${target}): ${link} is not the link it should be")
  endif()
  if(NOT IS_SYMLINK ${link})
    file(MAKE_DIRECTORY ${stage})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${link} SYMBOLIC)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${stage})
  elseif(type STREQUAL "OBJECT_LIBRARY" OR type STREQUAL "EXECUTABLE" OR type STREQUAL "MODULE_LIBRARY")
    target_include_directories(${target} PRIVATE ${stage})
  else()
    target_include_directories(${target} PUBLIC ${stage})
  endif()
endfunction()

# kes_module_headers(<target> <library>...)
# For code that is compiled with the headers of libraries it must not link (the shell module
# takes the program's own code from the browser module at load time): <target> sees what linking
# each <library> would let it include, without the link.
function(kes_module_headers target)
  foreach(library IN LISTS ARGN)
    target_include_directories(${target} PRIVATE
      $<TARGET_PROPERTY:${library},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(${target} PRIVATE
      $<TARGET_PROPERTY:${library},INTERFACE_COMPILE_DEFINITIONS>)
  endforeach()
endfunction()

# Run once every module list has been read: fails the configuration where a target of ours still
# puts all of src/ (or a folder above it) on its include path, which would let it include any
# module's headers again.
function(kes_check_module_includes)
  set(src ${CMAKE_SOURCE_DIR}/src)
  kes_collect_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(imported ${target} IMPORTED)
    if(imported)
      continue()
    endif()
    foreach(prop INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES)
      get_target_property(dirs ${target} ${prop})
      if(NOT dirs)
        continue()
      endif()
      foreach(dir IN LISTS dirs)
        cmake_path(NORMAL_PATH dir OUTPUT_VARIABLE normal)
        string(REGEX REPLACE "/$" "" normal "${normal}")
        cmake_path(IS_PREFIX normal ${src} NORMALIZE above_src)
        if(above_src)
          message(FATAL_ERROR "${target} puts all of src/ on its include path (${prop} ${dir}): give it "
                              "its own folder with kes_module_includes(${target}) and link the "
                              "libraries whose headers it includes")
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()
