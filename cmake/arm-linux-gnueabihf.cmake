# 32-bit ARM Linux with hardware floating point (Debian's armhf, what
# Raspberry Pi OS runs in 32 bits). Its baseline (ARMv7 with VFPv3-D16)
# guarantees no NEON, so the program takes its NEON kernel only where the
# processor says it has NEON. The tests run on a processor with NEON, and
# the armhf stage runs them on one without it too (cmake/processors.txt).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(RIGANDA_DEBIAN_ARCHITECTURE armhf)
set(riganda_cross_triple arm-linux-gnueabihf)
set(riganda_processor armhf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
