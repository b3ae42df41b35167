#!/usr/bin/env bash
# 64-bit little-endian MIPS Linux, cross-built and run under qemu-mips64el
# on a processor of Debian's baseline (scripts/lib/emulated.sh says what is
# checked), with the swar kernel.
#
# packages: cmake ninja-build g++ libgtest-dev g++-mips64el-linux-gnuabi64 libc6-dev-mips64el-cross qemu-user python3 fortunes file binutils
# shellcheck source=scripts/lib/emulated.sh
source "$(dirname "$0")/../lib/emulated.sh"

emulated_linux mips64el 'ELF 64-bit LSB .*MIPS, MIPS64 rel2'
