#!/usr/bin/env bash
# clang-tidy on src/ (.clang-tidy has the rules), over the debug preset's
# compilation database, and cppcheck on src/ and fuzz/.
#
# packages: git cmake ninja-build g++ libgtest-dev clang-tidy cppcheck g++-aarch64-linux-gnu libc6-dev-arm64-cross
# packages: g++-i686-linux-gnu libc6-dev-i386-cross g++-powerpc64le-linux-gnu libc6-dev-ppc64el-cross
# packages: clang-tidy-19 g++-riscv64-linux-gnu libc6-dev-riscv64-cross
# shellcheck source=scripts/lib/common.sh
source "$(dirname "$0")/../lib/common.sh"

banner "clang-tidy and cppcheck"
# Each compilation database in a folder of this stage's own, so that no
# other stage's build of the preset is touched; the files a few at a time,
# one clang-tidy each, as this stage has processors.
cmake --preset debug -B build/tidy/debug >/dev/null
sources | grep -E '^src/.*\.cpp$' | grep -vE '_win32|_neon' |
  xargs --max-procs="$jobs" --max-args=1 clang-tidy -p build/tidy/debug --quiet
# The kernels' code that this machine's build leaves out, as the cross
# builds compile it: NEON for 64-bit ARM, VSX for POWER8 and SSE2 for 32-bit
# x86 (clang does not know GCC's link-time optimisation flags, which are no
# concern of the checks; and it compiles NEON for 32-bit ARM only for a
# whole program, kernels.hpp). IBM Z's vector kernel is built by GCC alone
# (kernels.hpp). The swar kernel is in this machine's build.
for preset_source in arm64:src/kernel_neon.cpp ppc64el:src/kernel_vsx.cpp i386:src/kernel_sse2.cpp; do
  preset=${preset_source%%:*}
  cmake --preset "$preset" -B "build/tidy/$preset" >/dev/null
  clang-tidy -p "build/tidy/$preset" --quiet --extra-arg=-Wno-ignored-optimization-argument "${preset_source#*:}"
done
# The RVV kernel, as the riscv64 build compiles it, with clang 19
# (CMakeLists.txt), whose clang-tidy knows RVV's intrinsics, as version 14
# does not. The checks are the project's, but for three that version 14
# does not have and one that takes the intrinsics, which the compiler
# declares itself, for reserved names of the file's own; the headers are
# checked above.
clang-tidy-19 --quiet --header-filter=kernel_rvv \
  --checks=-bugprone-reserved-identifier,-readability-math-missing-parentheses,-modernize-use-designated-initializers,-performance-enum-size \
  src/kernel_rvv.cpp -- --target=riscv64-linux-gnu -march=rv64gc -mabi=lp64d -std=c++20 -D_FILE_OFFSET_BITS=64 \
  -DRIGANDA_RVV_BUILD -Isrc
cppcheck --enable=warning,performance,portability,style --std=c++20 --error-exitcode=1 --inline-suppr --quiet \
  -I src -I tests src fuzz
