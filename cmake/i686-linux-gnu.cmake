# 32-bit x86 Linux (Debian's i386), with Debian's i686 cross compiler. Its
# baseline guarantees no SSE2, so the program takes its SSE2 kernels only
# where CPUID says the processor has it. The tests run on a processor with
# SSE2 and no POPCNT, and the i386 stage runs them on one without SSE2 and
# one with POPCNT too (cmake/processors.txt).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(RIGANDA_DEBIAN_ARCHITECTURE i386)
set(riganda_cross_triple i686-linux-gnu)
set(riganda_processor i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
