#!/usr/bin/env bash
# scripts/check.sh --keep-going, over stages of this test's own: every stage
# runs whatever fails, a stage "after: all" too, and the run ends with each
# stage's outcome and seconds and fails; an architecture of
# cmake/processors.txt is a stage by its name, the emulated stage run for
# it, and every one of them is among the whole check's stages.
# shellcheck source=tests/check_script_stages.sh
source "$(dirname "$0")/check_script_stages.sh"

# Two failures in two stages, one of them an architecture's (the emulated
# stage, given the name), and two stages that pass, one after all.
stage one "" "exit 3"
stage two "" ""
stage emulated "" "exit 4"
stage last all ""
for how in --keep-going RIGANDA_CHECK_KEEP_GOING=1; do
  : >"$EVENTS"
  status=0
  if [ "$how" = --keep-going ]; then
    output=$(RIGANDA_CHECK_STAGES_AT_ONCE=2 check --keep-going one s390x two last 2>&1) || status=$?
  else
    output=$(RIGANDA_CHECK_STAGES_AT_ONCE=2 RIGANDA_CHECK_KEEP_GOING=1 check one s390x two last 2>&1) || status=$?
  fi
  echo "$output"
  [ "$status" -ne 0 ] || fail "$how: the run passed with two stages failed"
  for name in one s390x two last; do
    grep -qx "start $name" "$EVENTS" || fail "$how: $name did not run"
    grep -qx "the output of $name" <<<"$output" || fail "$how: the output of $name is not shown"
  done
  for name in one s390x; do
    before "end $name" 'start last' || fail "$how: last, after all, started before $name, which failed, had ended"
  done
  grep -qx '==== 2 of 4 stages FAILED: one s390x' <<<"$output" || fail "$how: no closing line naming the failures"
  while read -r name outcome; do
    summed_up "$output" "$name" "$outcome" || fail "$how: $name is not summed up as $outcome"
  done <<<"one FAILED, status 3
s390x FAILED, status 4
two passed
last passed"
  grep -qE '^in all [0-9]+ s$' <<<"$output" || fail "$how: no time of the whole run"
done

# Every architecture with rows in cmake/processors.txt, but this machine's,
# is a stage of the whole check.
listed=$(check --list)
while read -r build; do
  grep -qx "$build" <<<"$listed" || fail "the rows of $build in cmake/processors.txt are in no stage of the whole check"
done < <(awk '!/^[[:space:]]*(#|$)/ && $2 != "release" { print $2 }' "$root/cmake/processors.txt" | sort -u)
echo "every stage ran, and each is summed up"
