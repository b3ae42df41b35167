# shellcheck shell=bash
# Sourced by every stage of scripts/stages/, and by scripts/dist.sh: the
# settings each runs with and the steps that several take. scripts/check.sh
# starts each stage in a process of its own, so that nothing a stage sets
# (a variable, a trap) outlives it; what a stage needs from the builds of
# others, it makes here on demand, and says so.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

# The processors that this stage's builds and tests take: what
# scripts/check.sh gives it (RIGANDA_JOBS) where stages run side by side,
# else the machine's.
jobs=${RIGANDA_JOBS:-$(nproc 2>/dev/null || echo 2)}

banner() { printf '\n==== %s\n' "$*"; }

# A command, or a function of the caller's, run while no other stage or
# scripts/dist.sh uses a build folder: stages side by side may each want one
# built (this machine's release program, above all), two CMake or Ninja runs
# in one folder would write the same files at once, and scripts/dist.sh
# configures a folder with its version's mark for as long as it packs it.
# Every configure, build and pack of a preset's folder goes through here;
# the lock is a file beside the folder. A lock already held by this process
# is held on: a step under the lock may take further steps that take it.
locked() {
  local folder=$1 lock status
  shift
  if [[ " ${locks_held:-} " == *" $folder "* ]]; then
    "$@"
    return
  fi
  mkdir -p "$(dirname "$folder")"
  exec {lock}>"$folder.lock"
  flock "$lock"
  locks_held="${locks_held:-} $folder"
  # Under set -e a failure ends the process, and the lock with it; where
  # the caller tests the status instead, it is handed back.
  "$@"
  status=$?
  locks_held=${locks_held% "$folder"}
  exec {lock}>&-
  return $status
}

# A preset configured in a folder (build/PRESET for the stages': the
# preset's settings, then those given as -DNAME=VALUE) and the other
# arguments, targets, built: every target without any. Under the folder's
# lock.
#
#   built FOLDER PRESET [-DNAME=VALUE...] [TARGET...]
built() { locked "$1" configured_and_built "$@"; }
configured_and_built() {
  local folder=$1 preset=$2 argument settings=() targets=()
  shift 2
  for argument in "$@"; do
    if [[ $argument == -D* ]]; then settings+=("$argument"); else targets+=(--target "$argument"); fi
  done
  cmake --preset "$preset" -B "$folder" ${settings[@]+"${settings[@]}"} >/dev/null
  cmake --build "$folder" -j "$jobs" ${targets[@]+"${targets[@]}"}
}

# A preset's package of one cpack generator (DEB, ZIP), made afresh in its
# folder, build/PRESET, under the folder's lock: cpack builds the folder's
# targets first. A folder that scripts/dist.sh left with its version's mark
# is configured as the preset says again first, so that the package
# carries the version the stage expects.
packed() {
  local preset=$1 generator=$2 folder=build/$1
  locked "$folder" packed_in "$preset" "$generator"
}
packed_in() {
  local preset=$1 generator=$2 folder=build/$1
  grep -qx 'RIGANDA_VERSION_MARK:STRING=' "$folder/CMakeCache.txt" || cmake --preset "$preset" >/dev/null
  rm -f "$folder"/*."${generator,,}"
  cpack -G "$generator" --config "$folder/CPackConfig.cmake" -B "$folder" >/dev/null
}

# The steps of a workflow preset, one a line: its type, then its preset.
workflow_steps() {
  python3 -c 'import json, sys
workflow = next(w for w in json.load(open("CMakePresets.json"))["workflowPresets"] if w["name"] == sys.argv[1])
print("\n".join(step["type"] + " " + step["name"] for step in workflow["steps"]))' "$1"
}

# A preset's workflow (CMakePresets.json), as a CMake user runs it with
# `cmake --workflow --preset NAME`, step by step: its configure and build
# while no other stage writes the folder, then its tests, with as many at
# once as this stage has processors. (The folder of every configure preset
# is build/NAME.)
workflow() {
  local type name
  banner "cmake --workflow --preset $1, step by step"
  while read -r type name; do
    case $type in
      configure) locked "build/$name" cmake --preset "$name" ;;
      build) locked "build/$name" cmake --build --preset "$name" -j "$jobs" ;;
      test) CTEST_PARALLEL_LEVEL=$jobs ctest --preset "$name" ;;
      *) echo "workflow $1: no such step as $type" >&2 && return 1 ;;
    esac
  done < <(workflow_steps "$1")
}

# This machine's release program and its end-to-end tests, which the stages
# that check another build's program compare it with and drive it by: built
# on demand by whichever stage asks first, and found up to date after.
native_for_comparison() {
  [ -f build/release/build.ninja ] || locked build/release cmake --preset release >/dev/null
  echo "-- this machine's release program and end-to-end tests, to compare with (built on demand):"
  locked build/release cmake --build --preset release -j "$jobs" --target riganda riganda_e2e_tests
}

# Whether the working tree has no change, staged or not, and no untracked
# file that git does not ignore.
tree_is_clean() { [ -z "$(git status --porcelain)" ]; }
# scripts/dist.sh's option for the files of this tree: none on a clean
# tree, whose files are the commit's release; --snapshot where it has
# changes.
snapshot_option() { tree_is_clean || echo --snapshot; }
# The version that the files of this tree carry: the release's, or a
# snapshot's (VERSION+dirty).
files_version() {
  local option
  option=$(snapshot_option)
  scripts/dist.sh ${option:+"$option"} --version
}
# The version that the presets' own builds carry: what project() in
# CMakeLists.txt states, the one place it is.
release_version() { sed -n '/^project(/,/)/s/^ *VERSION \([0-9.]*\)$/\1/p' CMakeLists.txt; }

# The commit whose files this run builds: HEAD, or where the tree has
# changes a snapshot of it (scripts/snapshot.sh).
sources_commit() {
  if tree_is_clean; then git rev-parse HEAD; else scripts/snapshot.sh; fi
}

# The files of the sources, one a line.
sources() { git ls-tree -r --name-only "$(sources_commit)"; }

# The sources as a source tarball holds them, copied into a folder from the
# working tree, without what a build or an editor left beside them; each
# file keeps its time, so that a build kept in the copy from one run to the
# next builds again only what changed.
sources_to() {
  mkdir -p "$1"
  git ls-tree -r -z --name-only "$(sources_commit)" |
    tar --create --null --files-from=- --file=- | tar --extract --file=- -C "$1"
}

# A corpus of bench/corpora.py's, 16 MiB, made once and kept in bench/corpus.
corpus() {
  python3 -c 'import sys; sys.path.insert(0, "bench"); import corpora
print(corpora.make_corpora(16 * corpora.MIB, sys.argv[1])[sys.argv[1]])' "$1"
}

# A program run under an emulator outside ctest: one that hangs is ended
# after five minutes, with a line that names it, rather than at CI's limit.
limited() { timeout --verbose 300 "$@"; }

# The program under a launcher gives the same bytes as this machine's
# release program on prose, random bytes and runs of a megabyte, and ends as
# well as it does (set -e stops the stage on a failed status).
same_bytes_as_here() {
  local launcher=$1 program=$2 name file scratch
  native_for_comparison >/dev/null
  scratch=$(mktemp -d)
  for name in prose random-bytes megabyte-runs; do
    file=$(corpus "$name")
    # shellcheck disable=SC2086 # the launcher is a command with arguments
    limited $launcher "$program" "$file" >"$scratch/there"
    build/release/riganda "$file" >"$scratch/here"
    cmp "$scratch/there" "$scratch/here"
    echo "same bytes as here: $name"
  done
  rm -rf "$scratch"
}

# Runs the end-to-end tests of this machine's build against a program
# started through a launcher; further arguments are NAME=VALUE settings.
# Through ctest, as the emulated presets run their own tests: a test that
# hangs fails on its own, under its name.
e2e_through() {
  local launcher=$1 program=$2
  shift 2
  native_for_comparison
  env "$@" RIGANDA_LAUNCHER="$launcher" RIGANDA_PROGRAM="$program" \
    ctest --test-dir build/release --label-regex '^e2e$' -j "$jobs" --timeout 120 --output-on-failure --no-tests=error
}

# No program calls GCC's support library to count bits (__popcountdi2,
# __ctzdi2, __clzdi2): src/bits.hpp counts them with an instruction or with
# inline arithmetic on every processor. Read from the program's own symbol
# table, which names such a routine whether libgcc was linked in or is
# loaded; a table without main (wmain on Windows) would say nothing.
no_bit_count_calls() {
  local program=$1 symbols
  if [[ $program == *.exe ]]; then
    symbols=$(x86_64-w64-mingw32-nm "$program")
  else
    symbols=$(readelf -sW "$program")
  fi
  grep -qwE 'w?main' <<<"$symbols"
  if grep -E '__(ctz|clz|popcount)[sd]i2' <<<"$symbols"; then
    echo "$program calls libgcc to count bits" >&2
    return 1
  fi
  echo "no library call for a bit count in $program"
}

# The ELF header's facts that tell one processor and ABI from another: the
# class, byte order, machine and flags (armhf and armel differ in the last
# alone).
elf_kind() { readelf --file-header "$1" | grep -E '^ *(Class|Data|Machine|Flags):'; }

# A static program, as a release tarball holds it: no program interpreter
# and no shared library, so that it runs on any Linux of its processor as
# it is; given another program, one of that program's kind (elf_kind).
standalone() {
  local program=$1 like=${2:-} interpreters needed
  interpreters=$(readelf --program-headers --wide "$program" | grep -c 'INTERP' || true)
  needed=$(readelf --dynamic "$program" | grep -c '(NEEDED)' || true)
  echo "$program: $interpreters program interpreter, $needed shared libraries"
  if [ "$interpreters" -ne 0 ] || [ "$needed" -ne 0 ]; then
    echo "$program is not a static program" >&2
    return 1
  fi
  [ -z "$like" ] || cmp <(elf_kind "$program") <(elf_kind "$like")
}

# The shared libraries a program loads: the C library alone, which is all
# that its Debian package names.
needs_the_c_library_alone() {
  local needed
  needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  echo "$1 needs: $needed"
  test "$needed" = "libc.so.6 "
}

# The Debian package's entries that a user gets from every package.
deb_has_its_files() {
  local deb=$1 contents entry
  contents=$(dpkg-deb --contents "$deb")
  for entry in ./usr/bin/riganda ./usr/share/man/man1/riganda.1.gz ./usr/share/doc/riganda/copyright \
    ./usr/share/doc/riganda/changelog.gz; do
    grep -q " $entry\$" <<<"$contents"
  done
}

# An archive holds exactly the entries given, in that order: its listing
# on standard input.
holds() {
  local archive=$1 listed
  shift
  listed=$(tr '\n' ' ')
  if [ "$listed" != "$* " ]; then
    echo "$archive holds: $listed" >&2
    echo "rather than:  $* " >&2
    return 1
  fi
}
