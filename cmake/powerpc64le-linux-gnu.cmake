# 64-bit little-endian POWER Linux (Debian's ppc64el). Its baseline is
# POWER8, which the tests run on: qemu's default processor is a later one,
# on which an instruction that POWER8 lacks would pass unnoticed.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(RIGANDA_DEBIAN_ARCHITECTURE ppc64el)
set(riganda_cross_triple powerpc64le-linux-gnu)
set(riganda_cross_qemu qemu-ppc64le -cpu power8)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
