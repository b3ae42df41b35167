#!/usr/bin/env bash
# The speed rules, guarded: instructions per input byte of the release
# program on 16 MiB of prose under callgrind (a count that the machine's
# load does not move), and of every kernel that runs under callgrind,
# through the harness (bench/counts.py). Each bound sits a little above what
# the kernel measures today, so that a change that loses speed fails here;
# the program is held to the bound of the kernel it picks under callgrind.
# (Each emulated processor's bound is in its row of cmake/processors.txt.)
#
# packages: cmake ninja-build g++ valgrind python3 fortunes
# shellcheck source=scripts/lib/common.sh
source "$(dirname "$0")/../lib/common.sh"

banner "speed: instructions per byte under callgrind"
built build/release release riganda riganda_kernel
python3 bench/counts.py --only prose \
  --fail-above avx2-bmi2=1.95 --fail-above avx2=3.15 --fail-above sse2-popcnt=4.6 --fail-above sse2=4.9
