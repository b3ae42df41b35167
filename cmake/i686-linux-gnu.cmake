# 32-bit x86 Linux (Debian's i386), with Debian's i686 cross compiler. Its
# baseline guarantees no SSE2, so the program has the portable kernel only.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(RIGANDA_DEBIAN_ARCHITECTURE i386)
set(riganda_cross_triple i686-linux-gnu)
set(riganda_cross_qemu qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
