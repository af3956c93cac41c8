# Writes the seven file and folder icons into a C++ source, byte for byte.
# Run as: cmake -DOUT=<file.cpp> -DICONS=<folder> -P embed_icons.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/KesEmbedBytes.cmake)
set(names folder-fill file-earmark file-image-fill file-play-fill file-music-fill file-pdf-fill
    file-zip-fill)
set(body "// Generated from the bootstrap-icons package at build time; do not edit.\n")
string(APPEND body "#include <string_view>\n\n#include \"tab/pages.h\"\n\nnamespace kes::tab {\nnamespace {\n")
set(lookup "")
set(i 0)
foreach(name IN LISTS names)
  kes_file_bytes("${ICONS}/${name}.svg" icon)
  set(bytes "${icon_bytes}")
  set(size "${icon_size}")
  string(APPEND body "constexpr unsigned char k_icon_${i}[${size} + 1] = {\n${bytes}0};\n")
  string(APPEND lookup "  if (name == \"${name}\") return {reinterpret_cast<const char*>(k_icon_${i}), ${size}};\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nstd::string_view icon_svg(std::string_view name) {\n${lookup}  return {};\n}\n\n}  // namespace kes::tab\n")
kes_write_if_changed("${OUT}" "${body}")
