#!/usr/bin/env bash
# Builds riganda every way it ships and runs every check: the one command
# that CI runs and that a contributor runs before pushing, on a working tree
# with changes or without.
#
#   scripts/check.sh            every stage
#   scripts/check.sh STAGE...   only those stages
#
# Each stage is a script of its own, scripts/stages/STAGE.sh, which says at
# its head what it checks, which Debian packages it needs and, on an
# "# after:" line, which stages of the same run it must follow; this one
# runs each in a process of its own, so that a stage stands alone, in any
# order, and nothing it sets outlives it. What several stages use (this
# machine's release program to compare with, the sources as a tarball holds
# them) is made on demand by the helpers of scripts/lib/, one stage at a
# time for each build folder. Where the tree has changes, the release
# stages make their files from a snapshot of it, marked as not a release
# (VERSION+dirty).
#
# Several stages run side by side (the schedule is below, at run_stages),
# each with its output in build/check/STAGE.log, which is printed whole
# when the stage ends; the first that fails stops the others.
#
# Before any stage it checks that this machine has what the stages need: the
# packages at their heads, each shown installed as scripts/packages.txt
# says. As root it installs what is missing, as .ci/run does; otherwise, or
# with RIGANDA_CHECK_NO_INSTALL=1, it stops with the one apt-get line that
# installs it.
set -euo pipefail
cd "$(dirname "$0")/.."

# Every stage, in the order in which they are started: the release build
# first, which most stages compare with, then the longest, so that the
# short ones fill in around them.
all_stages=(format release i386 armhf asan arm64 mips64el armel s390x ppc64el windows riscv64 oldx86 fuzz tidy debug
  clang speed package source dist reproducible)
# Where the stages are, and where their output goes: the check script's own
# tests run stages of theirs.
stage_dir=${RIGANDA_CHECK_STAGE_DIR:-scripts/stages}
logs=${RIGANDA_CHECK_LOGS:-build/check}

# libFuzzer's runtime for the clang on the PATH, wherever that clang's
# version keeps its runtime libraries.
fuzzer_runtime() {
  local resources
  resources=$(clang++ -print-resource-dir 2>/dev/null) || return 1
  compgen -G "$resources/lib/*/libclang_rt.fuzzer*.a"
}

# Wine's loader for 64-bit Windows programs (scripts/wine_loader.sh, which
# the benchmarks use too).
wine_loader() { scripts/wine_loader.sh; }

# Whether a command is on the PATH, or a file (an absolute path, perhaps
# with a wildcard) is there, or a function of this script, named with "()",
# finds the thing.
present() {
  if [[ $1 == /* ]]; then
    compgen -G "$1" >/dev/null
  elif [[ $1 == *"()" ]]; then
    "${1%()}" >/dev/null
  else
    command -v "$1" >/dev/null
  fi
}

# The packages that a stage names at its head, one a line.
packages_of() { sed -n 's/^# packages: //p' "$stage_dir/$1.sh" | tr ' ' '\n'; }

# The packages, each named once, of which something that the given stages
# use is not there; a line for each such thing goes to standard error.
missing_packages() {
  local package shows stage needed=() seen=" "
  for stage in "$@"; do
    mapfile -t -O "${#needed[@]}" needed < <(packages_of "$stage" | sed "s/\$/ $stage/")
  done
  while read -r package shows; do
    [[ -z $package || $package == \#* ]] && continue
    stage=$(printf '%s\n' "${needed[@]}" | awk -v package="$package" '$1 == package { print $2; exit }')
    if [ -n "$stage" ] && ! present "$shows"; then
      echo "missing: $shows, from the package $package (stage $stage)" >&2
      [[ $seen == *" $package "* ]] || echo "$package"
      seen+="$package "
    fi
  done <scripts/packages.txt
}

# Stops in its first second if anything the stages need is missing, rather
# than minutes in, at the stage that needs it.
preflight() {
  local missing packages
  missing=$(missing_packages "$@" | tr '\n' ' ')
  missing=${missing% }
  [ -n "$missing" ] || return 0
  if [ "$(id -u)" -ne 0 ] || [ -n "${RIGANDA_CHECK_NO_INSTALL:-}" ]; then
    echo "to install what is missing:" >&2
    echo "sudo apt-get install -y $missing" >&2
    exit 1
  fi
  read -ra packages <<<"$missing"
  echo "installing: $missing"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${packages[@]}"
  missing=$(missing_packages "$@")
  if [ -n "$missing" ]; then
    echo "still missing after the install; is the PATH right?" >&2
    exit 1
  fi
}

# How many stages run at once, and how many processors the builds and
# tests of each take (RIGANDA_JOBS, which scripts/lib/common.sh reads). A
# stage spends long stretches on one processor (a program under an
# emulator, the fuzzer, callgrind, lintian), so that stages side by side
# keep a machine busy that one alone leaves idle; the processors are shared
# out among them so that the compilers running at once, up to half a GiB
# each, number about the machine's processors, not a multiple of them.
processors=$(nproc 2>/dev/null || echo 2)
at_once=${RIGANDA_CHECK_STAGES_AT_ONCE:-$((processors > 3 ? processors / 2 : 2))}
jobs_each=$(((processors + at_once - 1) / at_once))

# The stages of this run that a stage must follow: those on its
# "# after:" line. "after: all" is every other stage of the run that does
# not say so, and every earlier one that does: such stages come last, one
# after another, in the order of the run.
after_of() {
  local stage=$1 named other earlier=yes
  shift
  named=$(after_line "$stage")
  for other in "$@"; do
    if [ "$other" = "$stage" ]; then
      earlier=no
    elif [ "$named" = all ]; then
      if [ $earlier = yes ] || [ "$(after_line "$other")" != all ]; then
        echo "$other"
      fi
    elif [[ " $named " == *" $other "* ]]; then
      echo "$other"
    fi
  done
}
after_line() { sed -n 's/^# after: //p' "$stage_dir/$1.sh"; }

# The stages running, by the process that runs each.
declare -A running=()

# Stops every stage still running, with whatever it started, waits until
# each has ended, and says where its output so far is.
stop_running() {
  local pid
  for pid in "${!running[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    echo "---- ${running[$pid]}: stopped; its output so far is in $logs/${running[$pid]}.log"
    unset "running[$pid]"
  done
}

# Runs the stages given, up to $at_once at a time: each starts, in the
# order given, once a place is free and the stages it must follow have
# passed. Each runs in a session of its own (setsid), so that the whole of
# a stage, whatever it started, can be stopped; standard input is none, as
# in CI. The first stage that fails stops the others, whose output so far
# stays in their logs. At the end, each stage's seconds, so that a stage
# that grows is seen before the whole run nears CI's limit.
run_stages() {
  local stage pid status waiting other started_all=$SECONDS
  local -a pending=("$@") still=()
  local -A after=() started=() passed=() took=()
  for stage in "$@"; do
    after[$stage]=$(after_of "$stage" "$@")
  done
  mkdir -p "$logs"
  trap stop_running EXIT
  echo "---- ${#pending[@]} stages, up to $at_once at a time, each with $jobs_each processors"
  while [ ${#pending[@]} -gt 0 ] || [ ${#running[@]} -gt 0 ]; do
    still=()
    for stage in "${pending[@]}"; do
      waiting=no
      for other in ${after[$stage]}; do
        [ -n "${passed[$other]:-}" ] || waiting=yes
      done
      if [ $waiting = yes ] || [ ${#running[@]} -ge "$at_once" ]; then
        still+=("$stage")
        continue
      fi
      RIGANDA_JOBS=$jobs_each setsid bash "$stage_dir/$stage.sh" </dev/null >"$logs/$stage.log" 2>&1 &
      running[$!]=$stage
      started[$stage]=$SECONDS
      echo "---- $stage: started (its output goes to $logs/$stage.log)"
    done
    pending=(${still[@]+"${still[@]}"})
    if [ ${#running[@]} -eq 0 ]; then
      echo "the stages left wait for each other: ${pending[*]}" >&2
      return 1
    fi
    status=0
    wait -n -p pid || status=$?
    stage=${running[$pid]}
    unset "running[$pid]"
    took[$stage]=$((SECONDS - started[$stage]))
    printf '\n'
    cat "$logs/$stage.log"
    if [ $status -ne 0 ]; then
      echo "---- $stage: FAILED, status $status, after ${took[$stage]} s"
      return 1
    fi
    passed[$stage]=yes
    echo "---- $stage: passed in ${took[$stage]} s"
  done
  trap - EXIT
  printf '\n==== %s\n' "all checks passed: $*"
  for stage in "$@"; do
    echo "$stage ${took[$stage]} s"
  done
  echo "in all $((SECONDS - started_all)) s"
}

stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=("${all_stages[@]}")
for stage in "${stages[@]}"; do
  if [ ! -f "$stage_dir/$stage.sh" ]; then
    echo "no stage $stage; the stages are: ${all_stages[*]}" >&2
    exit 2
  fi
done
preflight "${stages[@]}"
run_stages "${stages[@]}"
