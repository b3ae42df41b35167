# 64-bit RISC-V Linux (Debian's riscv64).
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(RIGANDA_DEBIAN_ARCHITECTURE riscv64)
set(riganda_cross_triple riscv64-linux-gnu)
set(riganda_processor riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
