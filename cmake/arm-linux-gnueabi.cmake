# 32-bit ARM Linux without hardware floating point (Debian's armel, as older
# and smaller ARM boards run). Its baseline is ARMv5TE with no FPU, so the
# program has the scalar kernel only. The tests run on a processor of that
# baseline (its row in cmake/processors.txt), where an ARMv6 or later
# instruction or a floating-point one would end them with SIGILL: qemu's
# default processor has them all.
set(CMAKE_SYSTEM_PROCESSOR armv5tel)
set(RIGANDA_DEBIAN_ARCHITECTURE armel)
set(riganda_cross_triple arm-linux-gnueabi)
set(riganda_processor armel)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
