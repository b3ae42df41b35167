#!/usr/bin/env bash
# scripts/check.sh on a machine that lacks commands its stages run: it must
# stop before any stage starts, name what is missing, and give the one line
# that installs it. The machine is played by a PATH that holds every command
# of this one but cmake and mandoc; without cmake, a stage that started
# anyway would fail at once rather than build.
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
rm -f "$bin/cmake" "$bin/mandoc"

status=0
output=$(PATH="$bin" RIGANDA_CHECK_NO_INSTALL=1 "$root/scripts/check.sh" format package 2>&1) || status=$?
echo "$output"

fail() {
  echo "FAILED: $*" >&2
  exit 1
}
[ "$status" -ne 0 ] || fail "the script went on"
grep -q '^missing: cmake' <<<"$output" || fail "cmake is not named as missing"
grep -q '^missing: mandoc' <<<"$output" || fail "mandoc is not named as missing"
grep -qx 'sudo apt-get install -y cmake mandoc' <<<"$output" || fail "no one line that installs both"
if grep -q '^====' <<<"$output"; then
  fail "a stage began before the check"
fi
echo "stopped before any stage, with the install line"
