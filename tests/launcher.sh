#!/usr/bin/env bash
# Starts a test program through the command that runs it on its processor:
#
#   launcher.sh [COMMAND WORDS...] -- PROGRAM [ARGUMENTS...]
#
# The build names the command: none for a native build, the emulator for a
# cross build (cmake/linux-cross.cmake). RIGANDA_TEST_LAUNCHER, when set,
# replaces it, its words separated by blanks: the check script runs a
# build's unit and reflow tests on other processors that way, each emulated
# by its qemu model, through ctest, which then names a test that hangs or
# dies and shows what the emulator printed. The environment reaches the
# program, under qemu-user too.
set -euo pipefail
command=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  command+=("$1")
  shift
done
shift
if [ -n "${RIGANDA_TEST_LAUNCHER:-}" ]; then
  read -ra command <<<"$RIGANDA_TEST_LAUNCHER"
fi
exec ${command[@]+"${command[@]}"} "$@"
