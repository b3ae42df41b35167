#!/usr/bin/env bash
# scripts/check.sh with a stage that names a package which
# scripts/packages.txt has no line for: nothing could show that package
# installed, so a fresh machine would never install it, and the stage would
# fail there alone. The script must stop before any stage and name it.
# shellcheck source=tests/check_script_stages.sh
source "$(dirname "$0")/check_script_stages.sh"

stage lone "" "true"
sed -i '2i # packages: git no-such-package-anywhere' "$stages/lone.sh"
status=0
output=$(RIGANDA_CHECK_NO_INSTALL=1 check lone 2>&1) || status=$?
echo "$output"

[ "$status" -ne 0 ] || fail "the script went on"
grep -q '^unlisted: no-such-package-anywhere, which stage lone needs' <<<"$output" ||
  fail "the unlisted package is not named"
if [ -s "$EVENTS" ]; then
  fail "a stage began before the check"
fi
echo "stopped before any stage, naming the unlisted package"
