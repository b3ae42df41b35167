# Cross-compiling for Linux on another processor with one of Debian's cross
# compilers. Each processor's toolchain file names its compiler triple and
# the qemu-user command for the processor (with a processor model, where
# qemu's default one has instructions that Debian's baseline for that
# architecture lacks), then includes this file. The programs run under
# qemu-user, with the target's libraries from Debian's cross packages (in
# /usr/TRIPLE) as their root: the tests do, through CTest.
# The loader is pointed at those libraries first: otherwise it takes what
# this machine's own library cache lists for the processor, which for i386
# is the C library of libc6-i386, another build than the cross loader's
# (the two mismatched hang in the first pthread_create).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${riganda_cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${riganda_cross_triple}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${riganda_cross_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Where a toolchain file gives the emulated processor's report, as Linux
# would list it in /proc/cpuinfo (riganda_cross_cpuinfo: qemu-user shows
# this machine's), the tests get it, for the kernel tests to know what that
# processor runs; qemu's -E takes no comma in it.
set(riganda_cross_report)
if(DEFINED riganda_cross_cpuinfo)
  set(riganda_cross_report -E "RIGANDA_CPUINFO=${riganda_cross_cpuinfo}")
endif()
# Through tests/launcher.sh, so that the check script can run the same tests
# on another processor model.
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/../tests/launcher.sh ${riganda_cross_qemu} ${riganda_cross_report} -L
    /usr/${riganda_cross_triple} -E LD_LIBRARY_PATH=/usr/${riganda_cross_triple}/lib --)
# The same command without the target's libraries, for the static program
# of the release tarballs, which needs none: scripts/check.sh reads it here.
set(RIGANDA_EMULATOR
    ${riganda_cross_qemu}
    CACHE INTERNAL "The qemu-user command that runs a static program of this build")
