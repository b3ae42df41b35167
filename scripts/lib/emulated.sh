# shellcheck shell=bash
# Sourced by the stages that run a build on emulated processors (emulated,
# for each cross build, and oldx86): each processor is a row of
# cmake/processors.txt, read through cmake/processor.sh.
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
