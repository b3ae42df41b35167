# IBM Z Linux (Debian's s390x): 64-bit and big-endian, the one such
# processor Debian builds for.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(RIGANDA_DEBIAN_ARCHITECTURE s390x)
set(riganda_cross_triple s390x-linux-gnu)
set(riganda_processor s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
