#!/bin/sh
# Starts a test program of a native build: as it is, or through the command
# that RIGANDA_TEST_LAUNCHER gives, its words separated by blanks. The check
# script runs the unit and reflow tests this way on older x86-64 processors,
# each emulated by qemu-x86_64, through ctest, which then names a test that
# hangs or dies and shows what the emulator printed.
# shellcheck disable=SC2086 # the launcher is a command with its arguments
exec ${RIGANDA_TEST_LAUNCHER:-} "$@"
