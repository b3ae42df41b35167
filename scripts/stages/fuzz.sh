#!/usr/bin/env bash
# About a minute of coverage-guided fuzzing from the checked-in seeds
# (RIGANDA_FUZZ_SECONDS sets it); any finding fails the stage and leaves the
# input that caused it in build/fuzz.
#
# packages: cmake ninja-build clang libclang-rt-dev
# shellcheck source=scripts/lib/common.sh
source "$(dirname "$0")/../lib/common.sh"

banner "fuzz"
built build/fuzz fuzz
mkdir -p build/fuzz/corpus
build/fuzz/riganda_fuzz -max_total_time="${RIGANDA_FUZZ_SECONDS:-60}" -artifact_prefix=build/fuzz/ \
  -print_final_stats=1 build/fuzz/corpus fuzz/corpus
