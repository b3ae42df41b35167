#!/usr/bin/env bash
# The release build, what users build, and its unit, reflow and end-to-end
# tests, as `cmake --workflow --preset release` runs them; then what the
# program loads: the C library alone (a libstdc++ routine called from the
# run, such as a clock's, would bring in its shared library), and no call
# into GCC's support library for a bit count.
#
# packages: cmake ninja-build g++ libgtest-dev binutils
# shellcheck source=scripts/lib/common.sh
source "$(dirname "$0")/../lib/common.sh"

workflow release
needs_the_c_library_alone build/release/riganda
no_bit_count_calls build/release/riganda
