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
