# 32-bit x86 Linux (Debian's i386), with Debian's i686 cross compiler. Its
# baseline guarantees no SSE2, so the program takes its SSE2 kernels only
# where CPUID says the processor has it. The tests run on an emulated Atom
# N270, which has SSE2 and no POPCNT, and are given its flags as Linux would
# list them in /proc/cpuinfo (which qemu-user shows as this machine's), for
# the kernel tests to know what to expect. scripts/check.sh runs them on a
# processor without SSE2 too.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(RIGANDA_DEBIAN_ARCHITECTURE i386)
set(riganda_cross_triple i686-linux-gnu)
set(riganda_cross_qemu qemu-i386 -cpu n270)
set(riganda_cross_cpuinfo "flags: fpu tsc cx8 cmov mmx fxsr sse sse2 pni ssse3 movbe")
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
