#!/usr/bin/env bash
# The release program on x86-64 processors other than this machine's, under
# qemu-x86_64 (cmake/processors.txt has them and why): its unit and reflow
# tests, or on the processors with AVX2 its kernel table alone
# (cmake --workflow --preset oldx86); where the row says so, this machine's
# end-to-end tests and bytes; and the kernel it takes on each. An
# instruction the processor lacks ends a test with SIGILL, which ctest names
# and shows with what qemu printed.
#
# packages: cmake ninja-build g++ libgtest-dev qemu-user python3 fortunes
# shellcheck source=scripts/lib/emulated.sh
source "$(dirname "$0")/../lib/emulated.sh"

tests_each_processor oldx86
workflow oldx86
on_each_processor release
