#!/usr/bin/env bash
# Builds riganda every way it ships and runs every check: the one command
# that CI runs and that a contributor runs before pushing, on a working tree
# with changes or without.
#
#   scripts/check.sh [--keep-going]            every stage
#   scripts/check.sh [--keep-going] STAGE...   only those stages
#   scripts/check.sh --list                    the stages, in their order
#
# Each stage is a script of its own, scripts/stages/STAGE.sh, which says at
# its head what it checks, which Debian packages it needs and, on an
# "# after:" line, which stages of the same run it starts after; but for
# the stage of each architecture with rows in cmake/processors.txt other
# than this machine's (arm64, i386, ...): that is scripts/stages/emulated.sh
# run with the architecture's name. This script runs each in a process of
# its own, so that a stage stands alone, in any order, and nothing it sets
# outlives it. What several stages use (this
# machine's release program to compare with, the sources as a tarball holds
# them) is made on demand by the helpers of scripts/lib/, one stage at a
# time for each build folder. Where the tree has changes, the release
# stages make their files from a snapshot of it, marked as not a release
# (VERSION+dirty).
#
# Several stages run side by side (the schedule is below, at run_stages),
# each with its output in build/check/STAGE.log, which is printed whole
# when the stage ends; the first that fails stops the others, or with
# --keep-going (or RIGANDA_CHECK_KEEP_GOING=1) every stage runs whatever
# fails. The run ends with each stage's outcome and seconds.
#
# Before any stage it checks that this machine has what the stages need: the
# packages at their heads, each shown installed as scripts/packages.txt
# says. As root it installs what is missing, as .ci/run does; otherwise, or
# with RIGANDA_CHECK_NO_INSTALL=1, it stops with the one apt-get line that
# installs it.
set -euo pipefail
cd "$(dirname "$0")/.."

# Where the stages are, and where their output goes: the check script's own
# tests run stages of theirs.
stage_dir=${RIGANDA_CHECK_STAGE_DIR:-scripts/stages}
logs=${RIGANDA_CHECK_LOGS:-build/check}

# The architectures with rows in cmake/processors.txt, but this machine's
# (the release build's): each is a stage of its name, the one emulated
# stage run for it.
architectures=$(cmake/processor.sh --builds | grep -vx release)
is_architecture() { grep -qx -- "$1" <<<"$architectures"; }
# A stage's script, then the arguments it is run with, one a line.
stage_command() {
  if is_architecture "$1"; then
    printf '%s\n' "$stage_dir/emulated.sh" "$1"
  else
    echo "$stage_dir/$1.sh"
  fi
}
stage_script() { stage_command "$1" | head -1; }

# Every stage, in the order in which they are started: the release build
# first, which most stages compare with, then the longest, so that the
# short ones fill in around them. An architecture that the list does not
# name yet runs too, after those it does.
all_stages=(format release i386 armhf asan arm64 mips64el armel s390x ppc64el windows riscv64 oldx86 fuzz tidy debug
  clang speed package source dist reproducible)
for architecture in $architectures; do
  [[ " ${all_stages[*]} " == *" $architecture "* ]] || all_stages+=("$architecture")
done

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

# The packages that a stage names at its head, one a line. An
# architecture's are those of the emulated stage's "packages:" line, of its
# "packages ARCH:" line, with ARCH the architecture's name and TRIPLET the
# last part of the root of libraries of its first row (the names of
# Debian's cross compiler and C library), and of a line "packages NAME:"
# with its own name.
packages_of() {
  local stage=$1 triplet
  if is_architecture "$stage"; then
    triplet=$(basename "$(cmake/processor.sh "$stage" libraries)")
    sed -n -e 's/^# packages: //p' -e "s/^# packages \(ARCH\|$stage\): //p" "$(stage_script "$stage")" |
      sed -e "s/ARCH/$stage/g" -e "s/TRIPLET/$triplet/g"
  else
    sed -n 's/^# packages: //p' "$(stage_script "$stage")"
  fi | tr ' ' '\n'
}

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

# The packages that the given stages name but scripts/packages.txt does
# not, each with a line to standard error: nothing could show them
# installed, so a fresh machine would never install them.
unlisted_packages() {
  local stage package
  for stage in "$@"; do
    for package in $(packages_of "$stage"); do
      if ! awk -v package="$package" '$1 == package { found = 1 } END { exit !found }' scripts/packages.txt; then
        echo "unlisted: $package, which stage $stage needs, has no line in scripts/packages.txt" >&2
        echo "$package"
      fi
    done
  done
}

# Stops in its first second if anything the stages need is missing, rather
# than minutes in, at the stage that needs it.
preflight() {
  local missing packages
  if [ -n "$(unlisted_packages "$@")" ]; then
    exit 1
  fi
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

# The stages of this run that a stage starts after: those on its
# "# after:" line. "after: all" is every other stage of the run that does
# not say so, and every earlier one that does: such stages come last, one
# after another, in the order of the run. (That is a matter of time alone:
# dist and reproducible pack the builds that the others made rather than
# make them again. Each stands alone.)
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
after_line() { sed -n 's/^# after: //p' "$(stage_script "$1")"; }

# The stages running, by the process that runs each; what became of each
# stage that has ended or been stopped, and its seconds.
declare -A running=() outcome=() took=() started=()

# Stops every stage still running, with whatever it started, waits until
# each has ended, and says where its output so far is.
stop_running() {
  local pid stage
  for pid in "${!running[@]}"; do
    stage=${running[$pid]}
    kill -TERM -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    outcome[$stage]=stopped
    took[$stage]=$((SECONDS - started[$stage]))
    echo "---- $stage: stopped; its output so far is in $logs/$stage.log"
    unset "running[$pid]"
  done
}

# The closing lines: whether every stage passed, then each stage of the
# run, in its order, with its outcome and seconds, so that a stage that
# grows is seen before the whole run nears CI's limit, and the whole run's
# seconds.
summary() {
  local stage failed=()
  for stage in "$@"; do
    [[ ${outcome[$stage]:-} != FAILED* ]] || failed+=("$stage")
  done
  if [ ${#failed[@]} -eq 0 ]; then
    printf '\n==== %s\n' "all checks passed: $*"
  else
    printf '\n==== %s\n' "${#failed[@]} of $# stages FAILED: ${failed[*]}"
  fi
  for stage in "$@"; do
    if [ -n "${took[$stage]:-}" ]; then
      printf '%-14s %-20s %5s s\n' "$stage" "${outcome[$stage]}" "${took[$stage]}"
    else
      printf '%-14s %s\n' "$stage" "not started"
    fi
  done
  echo "in all $((SECONDS - started_all)) s"
}

# Runs the stages given, up to $at_once at a time: each starts, in the
# order given, once a place is free and the stages it starts after have
# ended. Each runs in a session of its own (setsid), so that the whole of
# a stage, whatever it started, can be stopped; standard input is none, as
# in CI. The first stage that fails stops the others, whose output so far
# stays in their logs; with keep_going, every stage runs whatever fails,
# and the run fails at the end.
run_stages() {
  local stage pid status waiting other jobs
  local -a pending=("$@") still=() command=()
  local -A after=() ended=()
  started_all=$SECONDS
  for stage in "$@"; do
    after[$stage]=$(after_of "$stage" "$@")
  done
  mkdir -p "$logs"
  trap stop_running EXIT
  echo "---- ${#pending[@]} stages, up to $at_once at a time, each with $jobs_each processors${keep_going:+, every stage whatever fails}"
  while [ ${#pending[@]} -gt 0 ] || [ ${#running[@]} -gt 0 ]; do
    still=()
    for stage in "${pending[@]}"; do
      waiting=no
      for other in ${after[$stage]}; do
        [ -n "${ended[$other]:-}" ] || waiting=yes
      done
      if [ $waiting = yes ] || [ ${#running[@]} -ge "$at_once" ]; then
        still+=("$stage")
        continue
      fi
      mapfile -t command < <(stage_command "$stage")
      # A stage after all the others runs alone: it has every processor.
      jobs=$jobs_each
      [ "$(after_line "$stage")" != all ] || jobs=$processors
      RIGANDA_JOBS=$jobs setsid bash "${command[@]}" </dev/null >"$logs/$stage.log" 2>&1 &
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
    ended[$stage]=yes
    printf '\n'
    cat "$logs/$stage.log"
    if [ $status -ne 0 ]; then
      outcome[$stage]="FAILED, status $status"
      echo "---- $stage: FAILED, status $status, after ${took[$stage]} s"
      if [ -z "$keep_going" ]; then
        stop_running
        trap - EXIT
        summary "$@"
        return 1
      fi
    else
      outcome[$stage]=passed
      echo "---- $stage: passed in ${took[$stage]} s"
    fi
  done
  trap - EXIT
  summary "$@"
  for stage in "$@"; do
    [ "${outcome[$stage]}" = passed ] || return 1
  done
}

keep_going=${RIGANDA_CHECK_KEEP_GOING:+yes}
[ "${RIGANDA_CHECK_KEEP_GOING:-}" != 0 ] || keep_going=
while [ $# -gt 0 ]; do
  case $1 in
    --keep-going) keep_going=yes; shift ;;
    --list) printf '%s\n' "${all_stages[@]}"; exit 0 ;;
    -h | --help) sed -n 's/^#   scripts/scripts/p' "$0"; exit 0 ;;
    -*) echo "no option $1" >&2; sed -n 's/^#   scripts/scripts/p' "$0" >&2; exit 2 ;;
    *) break ;;
  esac
done
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=("${all_stages[@]}")
for stage in "${stages[@]}"; do
  if [ "$stage" = emulated ] || [ ! -f "$(stage_script "$stage")" ]; then
    echo "no stage $stage; the stages are: ${all_stages[*]}" >&2
    exit 2
  fi
done
preflight "${stages[@]}"
run_stages "${stages[@]}"
