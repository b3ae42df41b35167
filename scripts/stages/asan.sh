#!/usr/bin/env bash
# The build with AddressSanitizer, UndefinedBehaviorSanitizer and
# LeakSanitizer, and its tests (cmake --workflow --preset asan).
#
# packages: cmake ninja-build g++ libgtest-dev
# shellcheck source=scripts/lib/common.sh
source "$(dirname "$0")/../lib/common.sh"

workflow asan
