# Cross-compiling for Linux on another processor with one of Debian's cross
# compilers. Each processor's toolchain file names its compiler triple and
# its row of cmake/processors.txt (riganda_processor), then includes this
# file. The row says where the target's C library lives (Debian's cross
# packages put it in /usr/TRIPLE), which is where the build finds the
# target's libraries, and how the tests run: under qemu-user, through
# tests/launcher.sh, which reads the rest of the row (the emulator, its
# processor model and the processor's report).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${riganda_cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${riganda_cross_triple}-g++)

file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/processors.txt riganda_processor_row
     REGEX "^${riganda_processor}[ \t]")
if(NOT riganda_processor_row MATCHES "^[^ \t]+[ \t]+[^ \t]+[ \t]+[^ \t]+[ \t]+[^ \t]+[ \t]+(/[^ \t]+)")
  message(FATAL_ERROR "cmake/processors.txt has no row ${riganda_processor} with the root of its C library")
endif()
set(CMAKE_FIND_ROOT_PATH ${CMAKE_MATCH_1})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/launcher.sh ${riganda_processor} --)
