#!/usr/bin/env bash
# scripts/check.sh --keep-going, over stages of this test's own: every stage
# runs whatever fails, a stage "after: all" too, and the run ends with each
# stage's outcome and seconds and fails; an architecture of
# cmake/processors.txt is a stage by its name, the emulated stage run for
# it, and every one of them is among the whole check's stages.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
stages=$scratch/stages
mkdir "$stages"
export EVENTS=$scratch/events

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# A stage that notes its start and end in $EVENTS, prints a line of its own
# and ends with the status given.
stage() {
  local name=$1 after=$2 status=$3
  {
    echo '#!/usr/bin/env bash'
    [ -z "$after" ] || echo "# after: $after"
    echo "echo \"start \${1:-$name}\" >>\"\$EVENTS\""
    echo "echo \"the output of \${1:-$name}\""
    echo "echo \"end \${1:-$name}\" >>\"\$EVENTS\""
    echo "exit $status"
  } >"$stages/$name.sh"
}
check() { RIGANDA_CHECK_STAGE_DIR="$stages" RIGANDA_CHECK_LOGS="$scratch/logs" "$root/scripts/check.sh" "$@"; }
before() { [ "$(grep -nx "$1" "$EVENTS" | cut -d: -f1)" -lt "$(grep -nx "$2" "$EVENTS" | cut -d: -f1)" ]; }

# Two failures in two stages, one of them an architecture's (the emulated
# stage, given the name), and two stages that pass, one after all.
stage one "" 3
stage two "" 0
stage emulated "" 4
stage last all 0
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
  grep -qE '^one +FAILED, status 3 +[0-9]+ s$' <<<"$output" || fail "$how: one's outcome is not summed up"
  grep -qE '^s390x +FAILED, status 4 +[0-9]+ s$' <<<"$output" || fail "$how: s390x's outcome is not summed up"
  grep -qE '^two +passed +[0-9]+ s$' <<<"$output" || fail "$how: two's outcome is not summed up"
  grep -qE '^last +passed +[0-9]+ s$' <<<"$output" || fail "$how: last's outcome is not summed up"
  grep -qE '^in all [0-9]+ s$' <<<"$output" || fail "$how: no time of the whole run"
done

# Every architecture with rows in cmake/processors.txt, but this machine's,
# is a stage of the whole check.
listed=$(check --list)
while read -r build; do
  grep -qx "$build" <<<"$listed" || fail "the rows of $build in cmake/processors.txt are in no stage of the whole check"
done < <(awk '!/^[[:space:]]*(#|$)/ && $2 != "release" { print $2 }' "$root/cmake/processors.txt" | sort -u)
echo "every stage ran, and each is summed up"
