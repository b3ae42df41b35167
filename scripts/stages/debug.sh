#!/usr/bin/env bash
# The debug build and its tests (cmake --workflow --preset debug).
#
# packages: cmake ninja-build g++ libgtest-dev
# shellcheck source=scripts/lib/common.sh
source "$(dirname "$0")/../lib/common.sh"

workflow debug
