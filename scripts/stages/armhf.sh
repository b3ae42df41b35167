#!/usr/bin/env bash
# 32-bit ARM Linux with hardware floating point, what Raspberry Pi OS runs in
# 32 bits, cross-built and run under qemu-arm (scripts/lib/emulated.sh says
# what is checked): the word size and files past 4 GiB, on processors with
# and without NEON, which Debian's baseline lacks (cmake/processors.txt);
# and its Debian package.
#
# packages: cmake ninja-build g++ libgtest-dev g++-arm-linux-gnueabihf libc6-dev-armhf-cross qemu-user python3 fortunes file binutils lintian dpkg-dev
# shellcheck source=scripts/lib/emulated.sh
source "$(dirname "$0")/../lib/emulated.sh"

emulated_linux armhf 'ELF 32-bit LSB .*ARM, EABI5' package
