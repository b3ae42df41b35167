# 64-bit ARM Linux (Debian's arm64), with Debian's aarch64 cross compiler.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(RIGANDA_DEBIAN_ARCHITECTURE arm64)
set(riganda_cross_triple aarch64-linux-gnu)
set(riganda_processor arm64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
