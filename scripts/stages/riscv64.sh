#!/usr/bin/env bash
# 64-bit RISC-V Linux, cross-built and run under qemu-riscv64
# (scripts/lib/emulated.sh says what is checked): a processor unlike any
# other here.
#
# packages: cmake ninja-build g++ libgtest-dev g++-riscv64-linux-gnu libc6-dev-riscv64-cross clang-19 qemu-user python3 fortunes file binutils
# shellcheck source=scripts/lib/emulated.sh
source "$(dirname "$0")/../lib/emulated.sh"

emulated_linux riscv64 'ELF 64-bit LSB .*RISC-V'
