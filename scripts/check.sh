#!/usr/bin/env bash
# Builds riganda every way it ships and runs every check: the one command
# that CI runs and that a contributor runs before pushing.
#
#   scripts/check.sh            every stage, in order
#   scripts/check.sh STAGE...   only those stages
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)

banner() { printf '\n==== %s\n' "$*"; }

# Configures, builds (warnings are errors) and tests one preset.
build_and_test() {
  local preset=$1
  banner "build and test: $preset"
  cmake --preset "$preset" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
}

stage_release() { build_and_test release; }
stage_debug() { build_and_test debug; }

all_stages=(release debug)
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=("${all_stages[@]}")
for stage in "${stages[@]}"; do
  "stage_$stage"
done
banner "all checks passed: ${stages[*]}"
