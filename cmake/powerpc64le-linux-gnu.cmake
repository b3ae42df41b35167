# 64-bit little-endian POWER Linux (Debian's ppc64el). The tests run on a
# processor of its baseline: qemu's default processor is a later one, on
# which an instruction that the baseline lacks would pass unnoticed.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(RIGANDA_DEBIAN_ARCHITECTURE ppc64el)
set(riganda_cross_triple powerpc64le-linux-gnu)
set(riganda_processor ppc64el)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
