# shellcheck shell=bash
# Sourced by the stages that run a build on emulated processors (the cross
# builds' and oldx86): each processor is a row of cmake/processors.txt, read
# through cmake/processor.sh.
# shellcheck source=scripts/lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

processor() { cmake/processor.sh "$@"; }

# Every row of a workflow's build in cmake/processors.txt is a test step of
# the workflow, and every test step a row: else a new row would go
# untested, or a test preset would run on no processor of the table.
tests_each_processor() {
  local workflow=$1 steps tests rows
  steps=$(workflow_steps "$workflow")
  tests=$(sed -n 's/^test //p' <<<"$steps")
  rows=$(processor --of "$(sed -n 's/^configure //p' <<<"$steps")")
  if [ "$tests" != "$rows" ]; then
    echo "the test steps of the $workflow workflow (CMakePresets.json): $(tr '\n' ' ' <<<"$tests")" >&2
    echo "are not the rows of its build in cmake/processors.txt: $(tr '\n' ' ' <<<"$rows")" >&2
    return 1
  fi
}

# The test programs of a build start as ctest starts them there: through
# tests/launcher.sh with the build's own processor (a cross build's
# toolchain file names the row of the build's name; a native build none),
# which the test preset's RIGANDA_PROCESSOR replaces. Through it, the
# kernel harness takes the row's kernel: the tests ran on that processor.
launched_on() {
  local build=$1 row=$2 own=() best
  [ "$(processor "$build" build 2>/dev/null)" != "$build" ] || own=("$build")
  best=$(RIGANDA_PROCESSOR=$row tests/launcher.sh ${own[@]+"${own[@]}"} -- "build/$build/bench/riganda_kernel" --best)
  if [ "$best" != "$(processor "$row" kernel)" ]; then
    echo "the tests' launcher, told $row, runs a processor that takes $best" >&2
    return 1
  fi
  echo "the tests' launcher runs $row, which takes $best"
}

# The checks that CMake cannot state, of a build on each of its processors,
# after its workflow has run its tests there: that they ran there, on a
# processor where the program takes the row's kernel; where the row says
# so, this machine's end-to-end tests driving the program there and the
# same bytes as here; where the row has a bound, its instructions per byte
# (bench/counts.py --processor).
on_each_processor() {
  local build=$1 row
  locked "build/$build" cmake --build --preset "$build" -j "$jobs" --target riganda_kernel >/dev/null
  for row in $(processor --of "$build"); do
    banner "$build on $row: $(processor "$row" run)"
    launched_on "$build" "$row"
    if [ "$(processor "$row" e2e)" = yes ]; then
      e2e_through "$(processor "$row" run)" "$PWD/build/$build/riganda" \
        RIGANDA_IO_SHIM="$PWD/build/$build/tests/libriganda_io_shim.so"
      same_bytes_as_here "$(processor "$row" run)" "build/$build/riganda"
    fi
    if [ "$(processor "$row" bound)" != - ]; then
      python3 bench/counts.py --only prose --size-mib 1 --processor "$row"
    fi
  done
}

# Linux on another processor, cross-built with Debian's compiler and run
# under qemu-user: its workflow (its unit and reflow tests on each of its
# processors: the kernel tests know the kernels of each), what kind of
# program the compiler made (word size, byte order, processor), the
# libraries it loads, no call into libgcc for a bit count, the checks of
# on_each_processor and, with "package", its Debian package.
#
#   emulated_linux PRESET KIND [package]
#
# KIND is a pattern for what `file` says of the program.
emulated_linux() {
  local preset=$1 kind=$2 package=${3:-} kind_seen
  tests_each_processor "$preset"
  workflow "$preset"
  kind_seen=$(file -b "build/$preset/riganda")
  echo "riganda: $kind_seen"
  grep -q "$kind" <<<"$kind_seen"
  needs_the_c_library_alone "build/$preset/riganda"
  no_bit_count_calls "build/$preset/riganda"
  on_each_processor "$preset"
  if [ "$package" = package ]; then
    cross_package "$preset" "$kind"
  fi
}

# The Debian package of a cross build: named for Debian's architecture (the
# preset's name), the program in it of the right kind, the C library it
# needs, and lintian clean at error level.
cross_package() {
  local preset=$1 kind=$2 architecture=$1 version deb
  version=$(release_version)
  banner "$preset Debian package"
  packed "build/$preset" DEB
  deb=build/$preset/riganda_${version}_${architecture}.deb
  dpkg-deb --info "$deb"
  test "$(dpkg-deb --field "$deb" Architecture)" = "$architecture"
  dpkg-deb --field "$deb" Depends | grep -q 'libc6 (>= '
  deb_has_its_files "$deb"
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/riganda | file - | grep -q "$kind"
  lintian --fail-on error "$deb"
}
