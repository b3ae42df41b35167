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
stage_asan() { build_and_test asan; }

# Every C++ file of ours, for the formatter.
sources() { git ls-files '*.cpp' '*.hpp'; }

stage_format() {
  banner "format"
  sources | xargs clang-format --dry-run --Werror
}

stage_tidy() {
  banner "clang-tidy and cppcheck"
  cmake --preset debug >/dev/null # the compilation database
  git ls-files 'src/*.cpp' | grep -v '_win32' | xargs clang-tidy -p build/debug --quiet
  cppcheck --enable=warning,performance,portability,style --std=c++20 --error-exitcode=1 --inline-suppr --quiet \
    -I src -I tests src fuzz
}

# About a minute of coverage-guided fuzzing from the checked-in seeds; any
# finding fails the stage and leaves the input that caused it in build/fuzz.
stage_fuzz() {
  banner "fuzz"
  cmake --preset fuzz -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  local corpus=build/fuzz/corpus
  mkdir -p "$corpus"
  build/fuzz/riganda_fuzz -max_total_time="${RIGANDA_FUZZ_SECONDS:-60}" -artifact_prefix=build/fuzz/ \
    -print_final_stats=1 "$corpus" fuzz/corpus
}

all_stages=(format tidy release debug asan fuzz)
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=("${all_stages[@]}")
for stage in "${stages[@]}"; do
  "stage_$stage"
done
banner "all checks passed: ${stages[*]}"
