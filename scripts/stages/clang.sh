#!/usr/bin/env bash
# The program and its tests built by a second compiler, clang, with GCC's
# C++ library as Debian pairs them; from the sources alone, as a source
# tarball holds them (scripts/lib/common.sh's sources_to), so that the
# tarball is shown to build and pass its tests on its own
# (cmake --workflow --preset clang in the copy). The copy's build folder is
# kept from one run to the next: the copied files keep their times, and
# only what changed is built again.
#
# packages: git cmake ninja-build clang libgtest-dev
# shellcheck source=scripts/lib/common.sh
source "$(dirname "$0")/../lib/common.sh"

banner "clang: the sources alone, built and tested with the clang preset"
copy=build/clang-sources
mkdir -p "$copy"
find "$copy" -mindepth 1 -maxdepth 1 ! -name build -exec rm -rf {} +
sources_to "$copy"
cd "$copy" || exit
workflow clang
