#!/usr/bin/env bash
# Builds riganda every way it ships and runs every check: the one command
# that CI runs and that a contributor runs before pushing, on a working tree
# with changes or without.
#
#   scripts/check.sh            every stage, in order
#   scripts/check.sh STAGE...   only those stages, in the order given
#
# Each stage is a script of its own, scripts/stages/STAGE.sh, which says at
# its head what it checks and which Debian packages it needs; this one runs
# each in a process of its own, so that a stage stands alone, in any order,
# and nothing it sets outlives it. What several stages use (this machine's
# release program to compare with, the sources as a tarball holds them) is
# made on demand by the helpers of scripts/lib/. Where the tree has changes,
# the release stages make their files from a snapshot of it, marked as not a
# release (VERSION+dirty).
#
# Before any stage it checks that this machine has what the stages need: the
# packages at their heads, each shown installed as scripts/packages.txt
# says. As root it installs what is missing, as .ci/run does; otherwise, or
# with RIGANDA_CHECK_NO_INSTALL=1, it stops with the one apt-get line that
# installs it.
set -euo pipefail
cd "$(dirname "$0")/.."

all_stages=(format tidy release speed debug asan fuzz package windows arm64 i386 armhf s390x riscv64 armel mips64el ppc64el oldx86
  source clang dist reproducible)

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
packages_of() { sed -n 's/^# packages: //p' "scripts/stages/$1.sh" | tr ' ' '\n'; }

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

stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=("${all_stages[@]}")
for stage in "${stages[@]}"; do
  if [[ " ${all_stages[*]} " != *" $stage "* ]]; then
    echo "no stage $stage; the stages are: ${all_stages[*]}" >&2
    exit 2
  fi
done
preflight "${stages[@]}"
# Each stage's seconds, printed at the end, so that a stage that grows is
# seen before the whole run nears CI's limit.
took=()
for stage in "${stages[@]}"; do
  started=$SECONDS
  bash "scripts/stages/$stage.sh"
  took+=("$stage $((SECONDS - started)) s")
done
printf '\n==== %s\n' "all checks passed: ${stages[*]}"
printf '%s\n' "${took[@]}"
