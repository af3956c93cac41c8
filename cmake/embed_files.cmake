# Turns files into a C++ source file of byte arrays, so the program carries them byte for byte.
# Run as: cmake -DOUT=<file.cpp> -DHEADER=<header> -DNS=<namespace> -DORIGIN=<folder>
#         -DINPUTS="name=path|..." -P embed_files.cmake
include(${CMAKE_CURRENT_LIST_DIR}/KesEmbedBytes.cmake)
kes_embed_files("${OUT}" "${HEADER}" "${NS}" "${ORIGIN}" "${INPUTS}")
