#!/usr/bin/env bash
# clang-format --dry-run --Werror on every C++ file of the sources
# (.clang-format is the style).
#
# packages: git clang-format
# shellcheck source=scripts/lib/common.sh
source "$(dirname "$0")/../lib/common.sh"

banner "format"
sources | grep -E '\.(cpp|hpp)$' | xargs clang-format --dry-run --Werror
