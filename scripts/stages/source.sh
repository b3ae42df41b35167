#!/usr/bin/env bash
# What a user with CMake and a C++ compiler alone gets from the README's
# command: the sources on their own (scripts/lib/common.sh's sources_to),
# built with `cmake -B build && cmake --build build` where GoogleTest cannot
# be found. Configuring says in one line that the tests are off and why; the
# program and its manual page are built, and the program reflows the sample.
#
# packages: git cmake make g++ mandoc
# shellcheck source=scripts/lib/common.sh
source "$(dirname "$0")/../lib/common.sh"

banner "the sources alone, built without GoogleTest"
copy=build/source/riganda
rm -rf build/source
sources_to "$copy"
(cd "$copy" && cmake -B build -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON) |
  tee build/source/configure.txt
grep -q '^-- Tests off: ' build/source/configure.txt
(cd "$copy" && cmake --build build -j "$jobs")
mandoc -T lint -W warning "$copy/build/riganda.1"
"$copy/build/riganda" examples/sample.txt | cmp - examples/sample.out
echo "the sample reflowed to examples/sample.out's bytes"
