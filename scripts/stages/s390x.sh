#!/usr/bin/env bash
# IBM Z Linux, 64-bit and big-endian, cross-built and run under qemu-s390x
# (scripts/lib/emulated.sh says what is checked): the byte order, and the
# swar kernel.
#
# packages: cmake ninja-build g++ libgtest-dev g++-s390x-linux-gnu libc6-dev-s390x-cross qemu-user python3 fortunes file binutils
# shellcheck source=scripts/lib/emulated.sh
source "$(dirname "$0")/../lib/emulated.sh"

emulated_linux s390x 'ELF 64-bit MSB .*IBM S/390'
