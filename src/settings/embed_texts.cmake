# Turns the built-in texts into a C++ source file of byte arrays, so the program carries them
# byte for byte. Run as: cmake -DOUT=<file.cpp> -DINPUTS="name=path|..." -P embed_texts.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/KesEmbedBytes.cmake)
kes_embed_files("${OUT}" "settings/builtin_texts.h" "kes::settings::builtin" "src/settings/defaults" "${INPUTS}")
