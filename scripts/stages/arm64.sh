#!/usr/bin/env bash
# 64-bit ARM Linux, cross-built and run under qemu-aarch64, with NEON
# (scripts/lib/emulated.sh says what is checked), and its Debian package.
#
# packages: cmake ninja-build g++ libgtest-dev g++-aarch64-linux-gnu libc6-dev-arm64-cross qemu-user python3 fortunes file binutils lintian dpkg-dev
# shellcheck source=scripts/lib/emulated.sh
source "$(dirname "$0")/../lib/emulated.sh"

emulated_linux arm64 'ELF 64-bit LSB .*ARM aarch64' package
