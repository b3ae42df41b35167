# 64-bit little-endian MIPS Linux (Debian's mips64el), with the 64-bit ABI.
# Its baseline is MIPS64 release 2, the processor the tests run on; the
# program takes the swar kernel.
set(CMAKE_SYSTEM_PROCESSOR mips64)
set(RIGANDA_DEBIAN_ARCHITECTURE mips64el)
set(riganda_cross_triple mips64el-linux-gnuabi64)
set(riganda_processor mips64el)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
