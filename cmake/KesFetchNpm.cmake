# kes_fetch_npm(<name> PACKAGE <spec> SHA512 <hex> EXTRACT <path-in-tarball> OUT <var>)
#
# Fetches a third-party source package that Debian lacks from the npm registry at configure time:
# `npm pack <spec>` into the build tree, checks the tarball against the pinned SHA-512, and extracts
# only <path-in-tarball>. <var> receives the extracted folder. Once extracted, reconfiguring and
# rebuilding never contact the registry again. Nothing fetched lands in the source tree.
function(kes_fetch_npm name)
  cmake_parse_arguments(arg "" "PACKAGE;SHA512;EXTRACT;OUT" "" ${ARGN})
  set(root ${CMAKE_BINARY_DIR}/_deps/${name})
  set(stamp ${root}/.extracted-${arg_SHA512})
  set(out_dir ${root}/${arg_EXTRACT})
  if(NOT EXISTS ${stamp})
    find_program(KES_NPM npm REQUIRED)
    file(REMOVE_RECURSE ${root})
    file(MAKE_DIRECTORY ${root})
    message(STATUS "Fetching ${arg_PACKAGE} from the npm registry")
    execute_process(
      COMMAND ${KES_NPM} pack ${arg_PACKAGE} --silent --pack-destination ${root}
      WORKING_DIRECTORY ${root}
      RESULT_VARIABLE rc OUTPUT_VARIABLE packed ERROR_VARIABLE err
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "npm pack ${arg_PACKAGE} failed (${rc}): ${err}")
    endif()
    string(REGEX REPLACE ".*\n" "" packed "${packed}")
    set(tarball ${root}/${packed})
    if(NOT EXISTS ${tarball})
      message(FATAL_ERROR "npm pack ${arg_PACKAGE} produced no tarball (${packed})")
    endif()
    file(SHA512 ${tarball} actual)
    if(NOT actual STREQUAL arg_SHA512)
      file(REMOVE ${tarball})
      message(FATAL_ERROR "${arg_PACKAGE}: SHA-512 mismatch\n  expected ${arg_SHA512}\n  got      ${actual}")
    endif()
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E tar xzf ${tarball} -- ${arg_EXTRACT}
      WORKING_DIRECTORY ${root} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR NOT EXISTS ${out_dir})
      message(FATAL_ERROR "${arg_PACKAGE}: could not extract ${arg_EXTRACT}")
    endif()
    file(REMOVE ${tarball})
    file(TOUCH ${stamp})
  endif()
  set(${arg_OUT} ${out_dir} PARENT_SCOPE)
endfunction()
