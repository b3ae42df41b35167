#!/usr/bin/env bash
# 64-bit little-endian POWER Linux, cross-built and run under qemu-ppc64le
# on a processor of Debian's baseline (scripts/lib/emulated.sh says what is
# checked), with the swar kernel.
#
# packages: cmake ninja-build g++ libgtest-dev g++-powerpc64le-linux-gnu libc6-dev-ppc64el-cross qemu-user python3 fortunes file binutils
# shellcheck source=scripts/lib/emulated.sh
source "$(dirname "$0")/../lib/emulated.sh"

emulated_linux ppc64el 'ELF 64-bit LSB .*64-bit PowerPC.*OpenPOWER ELF V2 ABI'
