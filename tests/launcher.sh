#!/usr/bin/env bash
# Starts a test program on the processor it is for:
#
#   launcher.sh [PROCESSOR] -- PROGRAM [ARGUMENTS...]
#
# The build names the processor: none for a native build (the program runs
# here), a row of cmake/processors.txt for a cross build (its toolchain
# file's). RIGANDA_PROCESSOR, when set, names the row instead: each test
# preset of an emulated processor sets it, so that `ctest --preset
# i386-nosse2` runs the i386 build's tests on a Pentium II, and ctest names
# a test that hangs or dies there and shows what the emulator printed.
#
# The program runs under the row's qemu-user command (cmake/processor.sh),
# and is told the row's name in RIGANDA_PROCESSOR, from which the kernel
# tests take the kernels that must run there and the one to take (qemu-user
# shows the program this machine's /proc/cpuinfo). The rest of the
# environment reaches the program, under qemu-user too.
set -euo pipefail
processor=
if [ "${1:-}" != -- ]; then
  processor=$1
  shift
fi
[ "${1:-}" = -- ] || { echo "usage: launcher.sh [PROCESSOR] -- PROGRAM [ARGUMENTS...]" >&2; exit 2; }
shift
processor=${RIGANDA_PROCESSOR:-$processor}

command=()
if [ -n "$processor" ]; then
  rows="$(dirname "$0")/../cmake/processor.sh"
  read -ra command <<<"$("$rows" "$processor" run)"
  export RIGANDA_PROCESSOR="$processor"
fi
exec ${command[@]+"${command[@]}"} "$@"
