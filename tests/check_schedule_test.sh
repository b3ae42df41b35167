#!/usr/bin/env bash
# scripts/check.sh's schedule, over stages of this test's own: stages run
# side by side, a stage waits for those on its "# after:" line, one that
# says "after: all" comes last, each stage's output is shown whole, and the
# first stage that fails stops the others and fails the run, whose closing
# lines say what became of each.
# shellcheck source=tests/check_script_stages.sh
source "$(dirname "$0")/check_script_stages.sh"

# Waits, ten seconds at most, until another stage has started: the two then
# run at once.
until_started() {
  echo "for i in \$(seq 200); do grep -qx 'start $1' \"\$EVENTS\" && break; sleep 0.05; done"
  echo "grep -qx 'start $1' \"\$EVENTS\""
}

stage first "" "$(until_started beside)"
stage second first ""
stage beside "" ""
stage last all ""
: >"$EVENTS"
output=$(RIGANDA_CHECK_STAGES_AT_ONCE=2 check last first second beside 2>&1) || fail "the run failed: $output"
echo "$output"
before 'start beside' 'end first' || fail "first and beside did not run side by side"
before 'end first' 'start second' || fail "second started before first, which it must follow, had ended"
for name in first second beside; do
  before "end $name" 'start last' || fail "last, after all, started before $name had ended"
  grep -qx "the output of $name" <<<"$output" || fail "the output of $name is not shown"
done
grep -q '^==== all checks passed: last first second beside$' <<<"$output" || fail "no closing line"

stage fails "" "echo 'the fault'; exit 3"
stage slow "" "echo \$\$ >'$scratch/slow.pid'; sleep 60"
: >"$EVENTS"
status=0
output=$(RIGANDA_CHECK_STAGES_AT_ONCE=2 check slow fails 2>&1) || status=$?
echo "$output"
[ "$status" -ne 0 ] || fail "a failed stage did not fail the run"
grep -qx 'the fault' <<<"$output" || fail "the failed stage's output is not shown"
grep -q '^---- fails: FAILED' <<<"$output" || fail "the failed stage is not named"
grep -q '^---- slow: stopped' <<<"$output" || fail "the stage still running is not said to be stopped"
grep -qx '==== 1 of 2 stages FAILED: fails' <<<"$output" || fail "no closing line naming the failure"
summed_up "$output" slow stopped || fail "the stopped stage is not summed up"
summed_up "$output" fails 'FAILED, status 3' || fail "the failed stage is not summed up"
if kill -0 "$(cat "$scratch/slow.pid")" 2>/dev/null; then
  fail "the stage still running was left running"
fi
if grep -q 'all checks passed' <<<"$output"; then
  fail "the run said it passed"
fi
echo "the schedule holds"
