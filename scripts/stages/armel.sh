#!/usr/bin/env bash
# 32-bit ARM Linux without an FPU, cross-built and run under qemu-arm on a
# processor of Debian's baseline (scripts/lib/emulated.sh says what is
# checked): told apart from armhf by its loader, and files past 4 GiB read
# with 64-bit offsets as the other 32-bit builds do.
#
# packages: cmake ninja-build g++ libgtest-dev g++-arm-linux-gnueabi libc6-dev-armel-cross qemu-user python3 fortunes file binutils
# shellcheck source=scripts/lib/emulated.sh
source "$(dirname "$0")/../lib/emulated.sh"

emulated_linux armel 'ELF 32-bit LSB .*ARM, EABI5 .*interpreter /lib/ld-linux\.so\.3'
