# Cross-compiling for 64-bit Windows with Debian's mingw-w64; the tests run
# under Wine. The posix flavour of the compiler brings std::thread, which
# the tests use.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Wine's loader for 64-bit programs runs the tests: `wine64` on the PATH,
# or in /usr/lib/wine, where Debian 12 keeps it; else `wine`, where one
# loader runs both kinds. (Wine shows a program this machine's files on
# drive Z:, /proc/cpuinfo among them, which the kernel tests read, and
# cmake/processors.txt.)
find_program(RIGANDA_WINE NAMES wine64 wine PATHS /usr/lib/wine DOC "Wine's loader for 64-bit Windows programs")
set(CMAKE_CROSSCOMPILING_EMULATOR ${RIGANDA_WINE})
