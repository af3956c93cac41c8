# Helpers for the build-time scripts that carry files inside the program byte for byte.

# Reads `path` and sets `<prefix>_bytes` ("0x..,0x..,...") and `<prefix>_size` in the caller.
function(kes_file_bytes path prefix)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(${prefix}_bytes "${bytes}" PARENT_SCOPE)
  set(${prefix}_size "${size}" PARENT_SCOPE)
endfunction()

# Writes `body` to `out` only when it differs, so dependants are not rebuilt needlessly.
function(kes_write_if_changed out body)
  if(EXISTS "${out}")
    file(READ "${out}" old)
    if(old STREQUAL body)
      return()
    endif()
  endif()
  file(WRITE "${out}" "${body}")
endfunction()

# Writes to `out` a C++ source in namespace `ns` (after including `header`) with one function
# `std::string_view <name>()` per "name=path" entry of the "|"-separated `inputs`, giving that
# file's bytes. `origin` names where the files come from, for the generated file's first line.
function(kes_embed_files out header ns origin inputs)
  set(body "// Generated from ${origin} at build time; do not edit.\n")
  string(APPEND body "#include \"${header}\"\n\nnamespace ${ns} {\nnamespace {\n")
  set(accessors "")
  string(REPLACE "|" ";" entries "${inputs}")
  foreach(entry IN LISTS entries)
    string(FIND "${entry}" "=" eq)
    string(SUBSTRING "${entry}" 0 ${eq} name)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${entry}" ${from} -1 path)
    kes_file_bytes("${path}" text)
    string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${text_bytes}")
    string(APPEND body "constexpr unsigned char k_${name}[${text_size} + 1] = {\n${bytes}0};\n")
    string(APPEND accessors "std::string_view ${name}() {\n  return {reinterpret_cast<const char*>(k_${name}), ${text_size}};\n}\n")
  endforeach()
  string(APPEND body "}  // namespace\n\n${accessors}}  // namespace ${ns}\n")
  kes_write_if_changed("${out}" "${body}")
endfunction()

# At configure time: the build rule that writes `out` (see kes_embed_files) from the "name=path"
# entries given after `comment`, run again whenever one of those files changes.
function(kes_embed_rule out header ns origin comment)
  set(files)
  foreach(entry IN LISTS ARGN)
    string(REGEX REPLACE "^[^=]*=" "" file ${entry})
    list(APPEND files ${file})
  endforeach()
  string(REPLACE ";" "|" inputs "${ARGN}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DHEADER=${header} -DNS=${ns} -DORIGIN=${origin}
            -DINPUTS=${inputs} -P ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
            ${CMAKE_SOURCE_DIR}/cmake/KesEmbedBytes.cmake
    COMMENT "${comment}"
    VERBATIM)
endfunction()
