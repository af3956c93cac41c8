# Turns the page scripts of scripts/ into a C++ source file of byte arrays, so the program carries
# them byte for byte. Run as: cmake -DOUT=<file.cpp> -DINPUTS="name=path|..." -P embed_scripts.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/KesEmbedBytes.cmake)
kes_embed_files("${OUT}" "webview/scripts.h" "kes::webview::scripts" "src/webview/scripts" "${INPUTS}")
