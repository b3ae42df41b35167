#!/usr/bin/env bash
# scripts/check.sh on a machine that lacks commands its stages run: it must
# stop before any stage starts, name what is missing, and give the one line
# that installs it. The machine is played by a PATH that holds every command
# of this one but cmake, mandoc and clang++; without cmake, a stage that
# started anyway would fail at once rather than build. Without clang++ the
# script's own finding of libFuzzer's runtime, which asks clang++, finds
# nothing either, so that package is named too.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT

IFS=: read -ra dirs <<<"$PATH"
for dir in "${dirs[@]}"; do
  if [ -d "$dir" ]; then
    # Symbolic links; -n keeps the first of a name, as the PATH does.
    cp -sn "$dir"/* "$bin"/ 2>/dev/null || true
  fi
done
rm -f "$bin/cmake" "$bin/mandoc" "$bin/clang++"

status=0
output=$(PATH="$bin" RIGANDA_CHECK_NO_INSTALL=1 "$root/scripts/check.sh" format package fuzz 2>&1) || status=$?
echo "$output"

fail() {
  echo "FAILED: $*" >&2
  exit 1
}
[ "$status" -ne 0 ] || fail "the script went on"
grep -q '^missing: cmake' <<<"$output" || fail "cmake is not named as missing"
grep -q '^missing: mandoc' <<<"$output" || fail "mandoc is not named as missing"
grep -q '^missing: fuzzer_runtime()' <<<"$output" || fail "libFuzzer's runtime is not named as missing"
grep -qx 'sudo apt-get install -y cmake clang libclang-rt-dev mandoc' <<<"$output" ||
  fail "no one line that installs them all"
if grep -q '^====' <<<"$output"; then
  fail "a stage began before the check"
fi
echo "stopped before any stage, with the install line"
