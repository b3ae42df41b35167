# 32-bit ARM Linux with hardware floating point (Debian's armhf, what
# Raspberry Pi OS runs in 32 bits). Its baseline (ARMv7 with VFPv3-D16)
# guarantees no NEON, so the program takes its NEON kernel only where the
# processor says it has NEON. The tests run on an emulated Cortex-A15,
# which has it, and are given the processor's features as Linux would list
# them in /proc/cpuinfo (which qemu-user shows as this machine's), for the
# kernel tests to know what to expect. scripts/check.sh runs them on a
# processor without NEON too.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(RIGANDA_DEBIAN_ARCHITECTURE armhf)
set(riganda_cross_triple arm-linux-gnueabihf)
set(riganda_cross_qemu qemu-arm -cpu cortex-a15)
set(riganda_cross_cpuinfo "Features: swp half thumb fastmult vfp edsp thumbee neon vfpv3 tls vfpv4 idiva idivt vfpd32 lpae")
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
