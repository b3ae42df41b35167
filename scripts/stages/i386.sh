#!/usr/bin/env bash
# 32-bit x86 Linux, cross-built and run under qemu-i386 (scripts/lib/emulated.sh
# says what is checked): the word size, and files past 4 GiB read with
# 64-bit offsets (the end-to-end tests have one), on processors with and
# without SSE2, which Debian's baseline lacks (cmake/processors.txt).
#
# packages: cmake ninja-build g++ libgtest-dev g++-i686-linux-gnu libc6-dev-i386-cross qemu-user python3 fortunes file binutils
# shellcheck source=scripts/lib/emulated.sh
source "$(dirname "$0")/../lib/emulated.sh"

emulated_linux i386 'ELF 32-bit LSB .*Intel 80386'
