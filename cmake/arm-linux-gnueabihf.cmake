# 32-bit ARM Linux with hardware floating point (Debian's armhf, what
# Raspberry Pi OS runs in 32 bits). Its baseline (ARMv7 with VFPv3-D16)
# guarantees no NEON, so the program has the portable kernel only.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(RIGANDA_DEBIAN_ARCHITECTURE armhf)
set(riganda_cross_triple arm-linux-gnueabihf)
set(riganda_cross_qemu qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
