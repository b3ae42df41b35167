# shellcheck shell=bash
# Sourced by the check script's own tests: a scratch folder of stages of
# their own for scripts/check.sh to run, each noting its start and its end
# in $EVENTS.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
stages=$scratch/stages
mkdir "$stages"
export EVENTS=$scratch/events

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# A stage that notes its start and its end, however it ends, in $EVENTS,
# and prints a line of its own; its body runs in between. It goes by the
# name it is given, or as the emulated stage by the architecture it is run
# for.
#
#   stage NAME AFTER BODY
stage() {
  local name=$1 after=$2 body=$3
  {
    echo '#!/usr/bin/env bash'
    [ -z "$after" ] || echo "# after: $after"
    echo 'set -euo pipefail'
    echo "echo \"start \${1:-$name}\" >>\"\$EVENTS\""
    echo "trap 'echo \"end \${1:-$name}\" >>\"\$EVENTS\"' EXIT"
    echo "echo \"the output of \${1:-$name}\""
    echo "$body"
  } >"$stages/$name.sh"
}

check() { RIGANDA_CHECK_STAGE_DIR="$stages" RIGANDA_CHECK_LOGS="$scratch/logs" "$root/scripts/check.sh" "$@"; }
# Whether event $1 comes before event $2.
before() { [ "$(grep -nx "$1" "$EVENTS" | cut -d: -f1)" -lt "$(grep -nx "$2" "$EVENTS" | cut -d: -f1)" ]; }
# Whether the closing lines of a run's output give a stage the outcome
# given, and its seconds.
summed_up() { grep -qE "^$2 +$3 +[0-9]+ s\$" <<<"$1"; }
