#!/usr/bin/env bash
# Builds riganda every way it ships and runs every check: the one command
# that CI runs and that a contributor runs before pushing.
#
#   scripts/check.sh            every stage, in order
#   scripts/check.sh STAGE...   only those stages
#
# Before any stage it checks that this machine has what the stages need
# (scripts/packages.txt). As root it installs what is missing, as .ci/run
# does; otherwise, or with RIGANDA_CHECK_NO_INSTALL=1, it stops with the one
# apt-get line that installs it.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)

banner() { printf '\n==== %s\n' "$*"; }

# Configures and builds one preset, warnings as errors; further -D
# arguments go to the configuration, the rest to the build (a --target, say).
build() {
  local preset=$1
  shift
  local defines=()
  while [ $# -gt 0 ] && [[ $1 == -D* ]]; do
    defines+=("$1")
    shift
  done
  # The release preset builds the tests where GoogleTest is found, for
  # users; the checks need them, so that no stage passes for want of them.
  [ "$preset" != release ] || defines+=(-DRIGANDA_BUILD_TESTS=ON)
  cmake --preset "$preset" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "${defines[@]}" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" "$@"
}

# The tests asked for: the release preset, which users build, leaves them
# out where GoogleTest is missing; here configuring stops, and says why.
build_and_test() {
  banner "build and test: $1"
  build "$1"
  ctest --preset "$1" -j "$jobs"
}

stage_release() {
  build_and_test release
  no_bit_count_calls build/release/riganda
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

# The speed rules, guarded: instructions per input byte of the release
# program on 16 MiB of prose under callgrind (a count that the machine's
# load does not move), and of every kernel that runs under callgrind,
# through the harness. Each bound sits a little above what the kernel
# measures today, so that a change that loses speed fails here; the program
# is held to the bound of the kernel it picks under callgrind.
speed_bounds=(--fail-above avx2-bmi2=1.95 --fail-above avx2=3.15 --fail-above sse2-popcnt=4.6 --fail-above sse2=4.9)
stage_speed() {
  banner "speed: instructions per byte under callgrind"
  build release --target riganda riganda_kernel
  python3 bench/counts.py --only prose "${speed_bounds[@]}"
}
stage_debug() { build_and_test debug; }
stage_asan() { build_and_test asan; }

# Every C++ file of ours, for the formatter.
sources() { git ls-files '*.cpp' '*.hpp'; }

stage_format() {
  banner "format"
  sources | xargs clang-format --dry-run --Werror
}

stage_tidy() {
  banner "clang-tidy and cppcheck"
  cmake --preset debug >/dev/null # the compilation database
  git ls-files 'src/*.cpp' | grep -vE '_win32|_neon' | xargs clang-tidy -p build/debug --quiet
  # The kernels that this machine's build compiles to nothing, as the cross
  # builds compile them: NEON for 64-bit ARM, SSE2 for 32-bit x86, and the
  # word-at-a-time one for POWER (clang does not know GCC's link-time
  # optimisation flags, which are no concern of the checks; and it compiles
  # NEON for 32-bit ARM only for a whole program, kernels.hpp).
  local preset source
  for preset in arm64:src/kernel_neon.cpp i386:src/kernel_sse2.cpp ppc64el:src/kernel_swar.cpp; do
    source=${preset#*:}
    preset=${preset%%:*}
    cmake --preset "$preset" >/dev/null
    clang-tidy -p "build/$preset" --quiet --extra-arg=-Wno-ignored-optimization-argument "$source"
  done
  cppcheck --enable=warning,performance,portability,style --std=c++20 --error-exitcode=1 --inline-suppr --quiet \
    -I src -I tests src fuzz
}

# About a minute of coverage-guided fuzzing from the checked-in seeds; any
# finding fails the stage and leaves the input that caused it in build/fuzz.
stage_fuzz() {
  banner "fuzz"
  build fuzz
  local corpus=build/fuzz/corpus
  mkdir -p "$corpus"
  build/fuzz/riganda_fuzz -max_total_time="${RIGANDA_FUZZ_SECONDS:-60}" -artifact_prefix=build/fuzz/ \
    -print_final_stats=1 "$corpus" fuzz/corpus
}

# The version of the release, as CMakeLists.txt states it.
release_version() { scripts/dist.sh --version; }

# What a user gets: `cmake --install`, the man page, and the Debian package,
# unpacked into a scratch root and run there on the bundled sample.
stage_package() {
  banner "install, man page and Debian package"
  build release
  local version scratch deb
  version=$(release_version)
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' RETURN

  cmake --install build/release --prefix "$scratch/prefix" >/dev/null
  test -x "$scratch/prefix/bin/riganda"
  test -f "$scratch/prefix/share/man/man1/riganda.1"

  mandoc -T lint -W warning build/release/riganda.1
  mandoc -T utf8 build/release/riganda.1 | col -b >"$scratch/page.txt"
  grep -q "riganda $version" "$scratch/page.txt"
  sed -n '1,12p' "$scratch/page.txt"

  (cd build/release && rm -f ./*.deb && cpack -G DEB >/dev/null)
  deb=build/release/riganda_${version}_$(dpkg --print-architecture).deb
  dpkg-deb --info "$deb"
  dpkg-deb --contents "$deb" | tee "$scratch/contents.txt"
  for entry in ./usr/bin/riganda ./usr/share/man/man1/riganda.1.gz ./usr/share/doc/riganda/copyright \
    ./usr/share/doc/riganda/changelog.gz; do
    grep -q " $entry\$" "$scratch/contents.txt"
  done
  test "$(dpkg-deb --field "$deb" Version)" = "$version"
  test "$(dpkg-deb --field "$deb" Section)" = utils
  dpkg-deb --field "$deb" Depends | grep -q libc6

  dpkg-deb --extract "$deb" "$scratch/root"
  "$scratch/root/usr/bin/riganda" examples/sample.txt >"$scratch/sample.out"
  cmp "$scratch/sample.out" examples/sample.out
  zcat "$scratch/root/usr/share/man/man1/riganda.1.gz" | mandoc -T lint -W warning
  lintian --fail-on error "$deb"
}

# This processor's report, as Linux gives it in /proc/cpuinfo, as far as the
# kernels look at it: for the kernel tests where they cannot read it
# themselves (under Wine), which work out from it the kernels to expect.
processor_report() { grep -m3 -E '^(vendor_id|cpu family|flags)\s*:' /proc/cpuinfo; }

# The Windows program, cross-built with mingw-w64: its unit tests run under
# Wine, and the end-to-end tests drive riganda.exe through Wine with the same
# expected bytes as on Linux.
stage_windows() {
  banner "Windows build, tests under Wine"
  local wine wineserver
  wine=$(wine_loader)
  wineserver=$(command -v wineserver)
  echo "Wine: $wine, $wineserver"
  export WINEDEBUG=-all WINEPREFIX="$PWD/build/wineprefix"
  RIGANDA_CPUINFO=$(processor_report)
  export RIGANDA_CPUINFO
  # A prefix of our own, made once (wineboot complains of the 32-bit half
  # that wine64 lacks; the prefix is made all the same). Then one wineserver
  # for the whole stage, so that each program starts in about a second rather
  # than three, and Wine's background services started with no pipe to hold
  # open: a test, or whoever reads this script's output, would otherwise wait
  # for them. The server goes when the script ends, however it ends.
  if [ ! -d "$WINEPREFIX" ]; then
    "$wine" wineboot --init </dev/null >/dev/null 2>&1 || true
    "$wineserver" -w # the server that made it, gone: ours must be the one that stays
  fi
  test -d "$WINEPREFIX"
  # shellcheck disable=SC2064 # the server's path, as it is now
  trap "'$wineserver' -k 2>/dev/null || true" EXIT
  "$wineserver" -p </dev/null >/dev/null 2>&1 || true # already running is as good
  "$wine" wineboot </dev/null >/dev/null 2>&1 || true
  build windows -DRIGANDA_WINE="$wine"
  # A program under Wine once failed to start right after a new prefix was
  # made; one more try for what fails tells that apart from a failing test,
  # which fails both times.
  ctest --preset windows -j "$jobs" --repeat until-pass:2

  # Self-contained: it needs no DLL that Windows does not ship.
  local dlls
  dlls=$(x86_64-w64-mingw32-objdump -p build/windows/riganda.exe | sed -n 's/.*DLL Name: //p' | tr 'A-Z' 'a-z' | sort)
  echo "riganda.exe imports: $(echo "$dlls" | tr '\n' ' ')"
  test "$(echo "$dlls" | grep -cvE '^(kernel32|msvcrt)\.dll$')" -eq 0
  no_bit_count_calls build/windows/riganda.exe

  # Windows keeps the stack aligned to 16 bytes only: a 32-byte AVX value
  # spilled with an aligned move would fault. The build makes the assembler
  # turn every aligned vector move into an unaligned one; this holds the
  # whole program to that (the other AVX instructions take any address).
  local aligned
  aligned=$(x86_64-w64-mingw32-objdump -d build/windows/riganda.exe | grep -cE '\svmov(dqa|dqa32|dqa64|aps|apd|ntdq|ntdqa|ntps|ntpd)\s' || true)
  echo "aligned AVX moves in riganda.exe: $aligned"
  test "$aligned" -eq 0

  # The manifest, inside the program: long paths and the UTF-8 code page.
  local resources
  resources=$(mktemp)
  x86_64-w64-mingw32-objcopy -O binary --only-section=.rsrc build/windows/riganda.exe "$resources"
  grep -aq '<longPathAware[^>]*>true</longPathAware>' "$resources"
  grep -aq '<activeCodePage[^>]*>UTF-8</activeCodePage>' "$resources"
  rm -f "$resources"

  # The zip: the program, README and licence in one folder; the program in
  # it runs the sample.
  local version zip unpacked
  version=$(release_version)
  (cd build/windows && rm -f ./*.zip && cpack -G ZIP >/dev/null)
  zip=build/windows/riganda-${version}-windows-x86_64.zip
  unzip -l "$zip"
  test "$(unzip -Z1 "$zip" | sort | tr '\n' ' ')" = \
    "riganda-${version}-windows-x86_64/LICENSE riganda-${version}-windows-x86_64/README.md riganda-${version}-windows-x86_64/riganda.exe "
  unpacked=$(mktemp -d)
  unzip -q "$zip" -d "$unpacked"
  (cd examples && "$wine" "$unpacked/riganda-${version}-windows-x86_64/riganda.exe" sample.txt) | cmp - examples/sample.out
  rm -rf "$unpacked"

  native_for_comparison
  e2e_through "$wine" "$PWD/build/windows/riganda.exe" ||
    { echo "again, once, for Wine's start-up:"; e2e_through "$wine" "$PWD/build/windows/riganda.exe"; }
}

# Wine's loader for 64-bit Windows programs (scripts/wine_loader.sh, which
# the benchmarks use too).
wine_loader() { scripts/wine_loader.sh; }

# libFuzzer's runtime for the clang on the PATH, wherever that clang's
# version keeps its runtime libraries.
fuzzer_runtime() {
  local resources
  resources=$(clang++ -print-resource-dir 2>/dev/null) || return 1
  compgen -G "$resources/lib/*/libclang_rt.fuzzer*.a"
}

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

# The packages, each named once, of which something that the given stages
# use is not there; a line for each such thing goes to standard error.
missing_packages() {
  local package shows needed_by stage seen=" "
  while read -r package shows needed_by; do
    [[ -z $package || $package == \#* ]] && continue
    for stage in "$@"; do
      if [[ " $needed_by " == *" $stage "* ]] && ! present "$shows"; then
        echo "missing: $shows, from the package $package (stage $stage)" >&2
        [[ $seen == *" $package "* ]] || echo "$package"
        seen+="$package "
        break
      fi
    done
  done <scripts/packages.txt
}

# Stops in its first second if anything the stages need is missing, rather
# than minutes in, at the stage that needs it.
preflight() {
  local missing
  missing=$(missing_packages "$@" | tr '\n' ' ')
  missing=${missing% }
  [ -n "$missing" ] || return 0
  if [ "$(id -u)" -ne 0 ] || [ -n "${RIGANDA_CHECK_NO_INSTALL:-}" ]; then
    echo "to install what is missing:" >&2
    echo "sudo apt-get install -y $missing" >&2
    exit 1
  fi
  local packages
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


# A corpus of bench/corpora.py's, 16 MiB, made once and kept in bench/corpus.
corpus() {
  python3 -c 'import sys; sys.path.insert(0, "bench"); import corpora
print(corpora.make_corpora(16 * corpora.MIB, sys.argv[1])[sys.argv[1]])' "$1"
}

# A program run under an emulator outside ctest: one that hangs is ended
# after five minutes, with a line that names it, rather than at CI's limit.
limited() { timeout --verbose 300 "$@"; }

# The program under an emulator gives the same bytes as this machine's
# release program on prose, random bytes and runs of a megabyte, and ends
# as well as it does (set -e stops the stage on a failed status).
same_bytes_as_here() {
  local launcher=$1 program=$2 name file scratch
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
# Through ctest, as the emulated presets run their own tests: one at a time
# per processor, and a test that hangs fails on its own, under its name.
e2e_through() {
  local launcher=$1 program=$2
  shift 2
  env "$@" RIGANDA_LAUNCHER="$launcher" RIGANDA_PROGRAM="$program" \
    ctest --test-dir build/release --label-regex '^e2e$' -j "$jobs" --timeout 120 --output-on-failure --no-tests=error
}

# This machine's release program and its end-to-end tests, built once for
# every stage that runs them against another build.
native_for_comparison() {
  if [ -z "${native_built:-}" ]; then
    build release --target riganda riganda_e2e_tests
    native_built=1
  fi
}

# The command that runs a program cross-built for the given triple under
# the given qemu-user: the target's libraries as its root, and its loader
# pointed at them (cmake/linux-cross.cmake says why).
emulator() { echo "$1 -L /usr/$2 -E LD_LIBRARY_PATH=/usr/$2/lib"; }

# The shared libraries a program loads: the C library alone, which is all
# that its Debian package names.
needs_the_c_library_alone() {
  local needed
  needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  echo "$1 needs: $needed"
  test "$needed" = "libc.so.6 "
}

# The Debian package of a cross build: named for Debian's architecture, the
# program in it of the right kind, the C library it needs, and lintian clean
# at error level.
cross_package() {
  local preset=$1 architecture=$2 kind=$3 version deb
  version=$(release_version)
  (cd "build/$preset" && rm -f ./*.deb && cpack -G DEB >/dev/null)
  deb=build/$preset/riganda_${version}_${architecture}.deb
  dpkg-deb --info "$deb"
  test "$(dpkg-deb --field "$deb" Architecture)" = "$architecture"
  dpkg-deb --field "$deb" Depends | grep -q 'libc6 (>= '
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/riganda | file - | grep -q "$kind"
  lintian --fail-on error "$deb"
}

# Linux on another processor, cross-built with Debian's compiler and run
# under qemu-user: what kind of program the compiler made (word size, byte
# order, processor), its unit and reflow tests (the kernel tests know the
# kernels of each processor), the end-to-end tests driving it, the same
# bytes as here, and, where asked, its Debian package.
#
#   emulated_linux PRESET TRIPLE QEMU KIND ARCHITECTURE [NAME=VALUE...]
#
# QEMU is the qemu-user command, with the processor to emulate where the
# preset's toolchain file names one; KIND is a pattern for what `file` says
# of the program; ARCHITECTURE is Debian's name for the processor, for the
# package, or - for none; the settings go to the end-to-end tests.
emulated_linux() {
  local preset=$1 triple=$2 qemu_name=$3 kind=$4 architecture=$5 qemu kind_seen
  shift 5
  qemu=$(emulator "$qemu_name" "$triple")
  banner "$preset Linux build, tests under $qemu_name"
  build "$preset"
  kind_seen=$(file -b "build/$preset/riganda")
  echo "riganda: $kind_seen"
  grep -q "$kind" <<<"$kind_seen"
  needs_the_c_library_alone "build/$preset/riganda"
  no_bit_count_calls "build/$preset/riganda"
  ctest --preset "$preset" -j "$jobs"
  native_for_comparison
  e2e_through "$qemu" "$PWD/build/$preset/riganda" RIGANDA_IO_SHIM="$PWD/build/$preset/tests/libriganda_io_shim.so" "$@"
  same_bytes_as_here "$qemu" "build/$preset/riganda"
  if [ "$architecture" != - ]; then
    cross_package "$preset" "$architecture" "$kind"
  fi
}

# 64-bit ARM, with NEON; its instructions per byte on prose, as the
# emulator counts them, are held to a bound, as the speed stage holds this
# machine's kernels.
arm64_bounds=(--fail-above neon=3.06)
stage_arm64() {
  emulated_linux arm64 aarch64-linux-gnu qemu-aarch64 'ELF 64-bit LSB .*ARM aarch64' arm64
  build arm64 --target riganda_kernel
  python3 bench/counts.py --only prose --build build/arm64 \
    --emulator "$(emulator qemu-aarch64 aarch64-linux-gnu)" --kernels neon "${arm64_bounds[@]}"
}


# A cross build's unit and reflow tests on a processor other than its
# toolchain file's, through ctest (tests/launcher.sh starts them under the
# emulator that RIGANDA_TEST_LAUNCHER names), given that processor's report
# as /proc/cpuinfo would give it (the kernel tests work out from it which
# kernels must run there: qemu-user shows this machine's); then the
# end-to-end tests driving its program there, and the same bytes as here.
# An instruction that the processor lacks ends a test with SIGILL. With
# "tests", the unit and reflow tests alone: for a processor that only adds a
# kernel to those that the stage's other processors run.
#
#   on_processor PRESET TRIPLE QEMU REPORT [tests]
on_processor() {
  local preset=$1 triple=$2 qemu_name=$3 report=$4 scope=${5:-all} qemu
  qemu=$(emulator "$qemu_name" "$triple")
  banner "$preset Linux build, tests under $qemu_name"
  RIGANDA_TEST_LAUNCHER=$qemu RIGANDA_CPUINFO=$report ctest --preset "$preset" -j "$jobs"
  if [ "$scope" = tests ]; then
    return 0
  fi
  e2e_through "$qemu" "$PWD/build/$preset/riganda" RIGANDA_IO_SHIM="$PWD/build/$preset/tests/libriganda_io_shim.so"
  same_bytes_as_here "$qemu" "build/$preset/riganda"
}

# Instructions per byte on 1 MiB of prose of a cross build's program on one
# emulated processor, and of the kernel it takes there through the harness,
# held to a bound for that kernel.
#
#   counted_on PRESET TRIPLE QEMU KERNEL=BOUND
counted_on() {
  local preset=$1 triple=$2 qemu_name=$3 bound=$4
  build "$preset" --target riganda_kernel
  python3 bench/counts.py --only prose --size-mib 1 --build "build/$preset" \
    --emulator "$(emulator "$qemu_name" "$triple")" --kernels "${bound%%=*}" --fail-above "$bound"
}

# 32-bit x86 and 32-bit ARM: the word size, and files past 4 GiB read with
# 64-bit offsets (the end-to-end tests have one). Each runs on a processor
# with the vector unit that its Debian baseline lacks, where the program
# takes its vector kernel, and on one without, where it takes the portable
# one: SSE2 on an Atom N270 (and with POPCNT on a Nehalem) and none on a
# Pentium II; NEON on a Cortex-A15 and none on a Cortex-R5F, which has the
# baseline's VFPv3-D16. (qemu-i386 runs SSE2 on any processor model with
# SSE, a Pentium III's included, so only one without SSE, of Debian's i686
# baseline, ends a stray SSE2 instruction with SIGILL.) armhf, what
# Raspberry Pi OS runs in 32 bits, has a Debian package too.
stage_i386() {
  emulated_linux i386 i686-linux-gnu 'qemu-i386 -cpu n270' 'ELF 32-bit LSB .*Intel 80386' -
  on_processor i386 i686-linux-gnu 'qemu-i386 -cpu pentium2' 'flags: fpu tsc cx8 cmov mmx'
  # POPCNT too, on a Nehalem: the kernel with the two 32-bit POPCNTs runs the
  # kernel and reflow tests (qemu warns of the model's 64-bit features).
  on_processor i386 i686-linux-gnu 'qemu-i386 -cpu Nehalem' \
    'flags: fpu tsc cx8 cmov mmx fxsr sse sse2 pni ssse3 sse4_1 sse4_2 popcnt' tests
  counted_on i386 i686-linux-gnu 'qemu-i386 -cpu n270' sse2=8.6
  counted_on i386 i686-linux-gnu 'qemu-i386 -cpu pentium2' scalar=33.8
}
stage_armhf() {
  emulated_linux armhf arm-linux-gnueabihf 'qemu-arm -cpu cortex-a15' 'ELF 32-bit LSB .*ARM, EABI5' armhf
  on_processor armhf arm-linux-gnueabihf 'qemu-arm -cpu cortex-r5f' \
    'Features: swp half thumb fastmult vfp edsp vfpv3 vfpv3d16 tls idiva idivt'
  counted_on armhf arm-linux-gnueabihf 'qemu-arm -cpu cortex-a15' neon=7.25
  counted_on armhf arm-linux-gnueabihf 'qemu-arm -cpu cortex-r5f' scalar=32.2
}

# Big-endian s390x and RISC-V, 64-bit both: the byte order, and a processor
# unlike any other here. s390x, like MIPS and POWER below, takes the
# word-at-a-time kernel, whose count on prose is held to a bound as the
# vector kernels' are.
stage_s390x() {
  emulated_linux s390x s390x-linux-gnu qemu-s390x 'ELF 64-bit MSB .*IBM S/390' -
  counted_on s390x s390x-linux-gnu qemu-s390x swar=13.2
}
stage_riscv64() { emulated_linux riscv64 riscv64-linux-gnu qemu-riscv64 'ELF 64-bit LSB .*RISC-V' -; }

# The other three of Debian's release architectures, each run on an
# emulated processor of its Debian baseline (the toolchain files say which),
# where an instruction beyond that baseline ends a test with SIGILL. armel,
# 32-bit ARM without an FPU, is told apart from armhf by its loader, and
# reads the file past 4 GiB with 64-bit offsets as the other 32-bit builds
# do; mips64el and ppc64el are 64-bit and little-endian.
stage_armel() {
  emulated_linux armel arm-linux-gnueabi 'qemu-arm -cpu pxa270' \
    'ELF 32-bit LSB .*ARM, EABI5 .*interpreter /lib/ld-linux\.so\.3' -
}
stage_mips64el() {
  emulated_linux mips64el mips64el-linux-gnuabi64 'qemu-mips64el -cpu MIPS64R2-generic' \
    'ELF 64-bit LSB .*MIPS, MIPS64 rel2' -
  counted_on mips64el mips64el-linux-gnuabi64 'qemu-mips64el -cpu MIPS64R2-generic' swar=15.8
}
stage_ppc64el() {
  emulated_linux ppc64el powerpc64le-linux-gnu 'qemu-ppc64le -cpu power8' \
    'ELF 64-bit LSB .*64-bit PowerPC.*OpenPOWER ELF V2 ABI' -
  counted_on ppc64el powerpc64le-linux-gnu 'qemu-ppc64le -cpu power8' swar=8.9
}

# Other x86-64 processors, emulated, each by its qemu model and its report
# as /proc/cpuinfo would give it, as far as the kernels look at it: from
# the report the kernel tests work out which kernels must run there and
# which the program must take. On processors older than this machine's,
# with SSE2 alone and with POPCNT, the release build's unit, reflow and
# end-to-end tests all run, and its program gives the same bytes as here:
# an instruction the processor lacks would end a test with SIGILL, which
# ctest names and shows with what qemu printed. On processors with AVX2,
# whose kernels this machine's own stages test, the kernel table alone is
# checked: PDEP taken, no BMI2, and PDEP too slow to take (Zen 1).
oldx86_processors=(
  # model       vendor       family flags                       tests
  "qemu64        AuthenticAMD 15     sse2                        all"
  "Nehalem       GenuineIntel 6      sse2,popcnt                 all"
  "Haswell       GenuineIntel 6      sse2,popcnt,avx2,bmi1,bmi2  table"
  "Haswell,-bmi2 GenuineIntel 6      sse2,popcnt,avx2,bmi1       table"
  "EPYC          AuthenticAMD 23     sse2,popcnt,avx2,bmi1,bmi2  table"
)
stage_oldx86() {
  banner "other x86-64 processors under qemu-x86_64"
  build release
  native_for_comparison
  local processor model vendor family flags tests qemu only
  for processor in "${oldx86_processors[@]}"; do
    read -r model vendor family flags tests <<<"$processor"
    echo "-- $model"
    qemu="qemu-x86_64 -cpu $model"
    export RIGANDA_CPUINFO=$'vendor_id\t: '"$vendor"$'\ncpu family\t: '"$family"$'\nflags\t\t: '"${flags//,/ }"
    # The unit and reflow tests (tests/launcher.sh starts them under qemu);
    # not the end-to-end tests, which run this machine's test program
    # against the emulated one below, nor the check script's own test.
    only=()
    [ "$tests" = table ] && only=(--tests-regex '^KernelTable\.')
    RIGANDA_TEST_LAUNCHER=$qemu ctest --test-dir build/release --label-exclude '^e2e$' --exclude-regex '^CheckScript\.' \
      "${only[@]}" -j "$jobs" --timeout 120 --output-on-failure --no-tests=error
    if [ "$tests" = all ]; then
      e2e_through "$qemu" "$PWD/build/release/riganda"
      same_bytes_as_here "$qemu" build/release/riganda
    fi
  done
  unset RIGANDA_CPUINFO
}

# The files that git tracks, as they are in the work tree, copied into a
# folder: the sources as a source tarball holds them, without what a
# build or an editor left beside them.
tracked_files_to() {
  mkdir -p "$1"
  git ls-files -z | tar --create --null --files-from=- --ignore-failed-read --file=- | tar --extract --file=- -C "$1"
}

# What a user with CMake and a C++ compiler alone gets from the README's
# command: the sources on their own, built with `cmake -B build && cmake
# --build build` where GoogleTest cannot be found. Configuring says in one
# line that the tests are off and why; the program and its manual page are
# built, and the program reflows the sample.
stage_source() {
  banner "the sources alone, built without GoogleTest"
  local sources=build/source/riganda
  rm -rf build/source
  tracked_files_to "$sources"
  (cd "$sources" && cmake -B build -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON) |
    tee build/source/configure.txt
  grep -q '^-- Tests off: ' build/source/configure.txt
  (cd "$sources" && cmake --build build -j "$jobs")
  mandoc -T lint -W warning "$sources/build/riganda.1"
  "$sources/build/riganda" examples/sample.txt | cmp - examples/sample.out
  echo "the sample reflowed to examples/sample.out's bytes"
}

# The program and its tests built by a second compiler, clang, with GCC's
# C++ library as Debian pairs them; from the sources alone, as a source
# tarball holds them, so that the tarball is shown to build and pass its
# tests on its own. The copy's build folder is kept from one run to the
# next: the copied files keep their times, and only what changed is built
# again.
stage_clang() {
  banner "clang: the sources alone, built and tested with the clang preset"
  local sources=build/clang-sources
  mkdir -p "$sources"
  find "$sources" -mindepth 1 -maxdepth 1 ! -name build -exec rm -rf {} +
  tracked_files_to "$sources"
  (cd "$sources" && build_and_test clang)
}

# A static program of a release tarball: no program interpreter and no
# shared library, and a program for the same processor and ABI as the one
# of the Debian package beside it (the ELF header's class, byte order,
# machine and flags: armhf and armel differ in the last alone).
static_program() {
  local program=$1 packaged=$2 interpreter needed
  interpreter=$(readelf --program-headers --wide "$program" | grep -c 'INTERP' || true)
  needed=$(readelf --dynamic "$program" | grep -c '(NEEDED)' || true)
  echo "$program: $interpreter program interpreter, $needed shared libraries"
  if [ "$interpreter" -ne 0 ] || [ "$needed" -ne 0 ]; then
    echo "$program is not a static program" >&2
    return 1
  fi
  cmp <(elf_kind "$program") <(elf_kind "$packaged")
}
elf_kind() { readelf --file-header "$1" | grep -E '^ *(Class|Data|Machine|Flags):'; }

# The processor that a static x86-64 program runs on under qemu: x86-64's
# baseline, SSE2 alone, where an AVX2 kernel taken without asking the
# processor would end it with SIGILL.
x86_64_baseline="qemu-x86_64 -cpu qemu64"

# Instructions of a program on a file under callgrind.
instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null | sed -n 's/.*refs: *//p' | tr -d ,
}

# The files of a release, as scripts/dist.sh makes them from the builds
# that the stages before have made and tested, each checked as a user gets
# it. The static programs run under qemu-user with no root of the target's
# libraries, and give the expected bytes on every case of tests/cases and
# this machine's program's bytes on prose, random bytes and megabyte runs;
# x86-64's, on its baseline processor, and here with as many instructions
# as the dynamic program, for it takes the same kernel. The Debian
# packages hold what the package stage checks of this machine's, with
# the C library alone, and are lintian clean at error level. No file holds
# the path of this checkout.
stage_dist() {
  banner "release files: scripts/dist.sh, each file checked"
  scripts/dist.sh --build build
  (cd dist && sha256sum --check --quiet SHA256SUMS)
  local version architecture preset deb name scratch expected=() case_input qemu static dynamic
  version=$(release_version)
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' RETURN

  while read -r architecture preset; do
    expected+=("riganda-$version-linux-$architecture.tar.gz" "riganda_${version}_$architecture.deb")
  done < <(scripts/dist.sh --architectures)
  expected+=("riganda-$version-windows-x86_64.zip" "riganda-$version.tar.gz" SHA256SUMS)
  cmp <(printf '%s\n' "${expected[@]}" | LC_ALL=C sort) <(cd dist && LC_ALL=C ls)
  echo "dist holds the ${#expected[@]} files of a release"

  lintian --fail-on error dist/*.deb
  while read -r architecture preset; do
    echo "-- $architecture"
    deb=dist/riganda_${version}_$architecture.deb
    test "$(dpkg-deb --field "$deb" Architecture)" = "$architecture"
    test "$(dpkg-deb --field "$deb" Version)" = "$version"
    dpkg-deb --field "$deb" Depends | grep -qE '^libc6 \(>= [0-9.]+\)$'
    dpkg-deb --contents "$deb" >"$scratch/contents.txt"
    for entry in ./usr/bin/riganda ./usr/share/man/man1/riganda.1.gz ./usr/share/doc/riganda/copyright \
      ./usr/share/doc/riganda/changelog.gz; do
      grep -q " $entry\$" "$scratch/contents.txt"
    done
    dpkg-deb --extract "$deb" "$scratch/deb-$architecture"
    needs_the_c_library_alone "$scratch/deb-$architecture/usr/bin/riganda"

    name=riganda-$version-linux-$architecture
    test "$(tar --list --file="dist/$name.tar.gz" | tr '\n' ' ')" = \
      "$name/ $name/LICENSE $name/README.md $name/riganda $name/riganda.1 "
    tar --extract --file="dist/$name.tar.gz" -C "$scratch"
    static=$scratch/$name/riganda
    static_program "$static" "$scratch/deb-$architecture/usr/bin/riganda"
    if [ "$preset" = release ]; then
      qemu=$x86_64_baseline
    else
      qemu=$(sed -n 's/^RIGANDA_EMULATOR:INTERNAL=//p' "build/$preset/CMakeCache.txt" | tr ';' ' ')
    fi
    for case_input in tests/cases/*.in; do
      # shellcheck disable=SC2086 # the emulator is a command with arguments
      limited $qemu "$static" "$case_input" | cmp - "${case_input%.in}.out"
    done
    echo "the expected bytes under $qemu: every case of tests/cases"
    same_bytes_as_here "$qemu" "$static"
  done < <(scripts/dist.sh --architectures)

  # x86-64's static program takes the kernel the dynamic one takes here: as
  # many instructions, to a few in a thousand (the loader's work).
  static=$(instructions "$scratch/riganda-$version-linux-amd64/riganda" "$(corpus prose)")
  dynamic=$(instructions build/release/riganda "$(corpus prose)")
  echo "instructions on prose: static $static, dynamic $dynamic"
  test "$static" -le $((dynamic + dynamic / 100))
  test "$dynamic" -le $((static + static / 100))

  name=riganda-$version-windows-x86_64
  test "$(unzip -Z1 "dist/$name.zip" | tr '\n' ' ')" = "$name/LICENSE $name/README.md $name/riganda.exe "
  unzip -q "dist/$name.zip" -d "$scratch"
  file -b "$scratch/$name/riganda.exe" | grep -q 'PE32+ executable (console) x86-64'

  # The source tarball holds the tracked files, as the source and clang
  # stages build them.
  name=riganda-$version
  cmp <(tar --list --file="dist/$name.tar.gz" | grep -v '/$' | sed "s|^$name/||" | LC_ALL=C sort) \
    <(git ls-files | LC_ALL=C sort)

  # Everything built, unpacked, and every .gz in it: no path of this
  # checkout, where the sources and the builds are.
  find "$scratch" -name '*.gz' -exec gunzip {} +
  if grep -rlF "$PWD/" "$scratch"; then
    echo "the files above hold the path of this checkout, $PWD" >&2
    return 1
  fi
  echo "no file holds $PWD/"
  dist_made=1
}

# The release files that the reproducible stage makes a second time, from
# builds of its own: a full second build of all nine architectures would
# add minutes to every run of the checks.
reproduced=(amd64 windows source)

# The same commit gives the same release files from another checkout,
# made later, afresh, and under another umask, time zone and locale: those
# of the dist stage (or, where it has not run, those made here from this
# checkout's builds) and those made in a clone elsewhere have the same
# SHA-256.
stage_reproducible() {
  banner "reproducible: ${reproduced[*]} made again elsewhere, the same bytes"
  local here=dist elsewhere
  if [ -z "${dist_made:-}" ]; then
    here=build/reproducible
    scripts/dist.sh --build build --out "$here" "${reproduced[@]}"
  fi
  elsewhere=$(mktemp -d)/riganda
  trap 'rm -rf "${elsewhere%/riganda}"' RETURN
  git clone --quiet --shared --no-checkout . "$elsewhere"
  git -C "$elsewhere" checkout --quiet --detach "$(git rev-parse HEAD)"
  (cd "$elsewhere" && umask 0002 && TZ=Pacific/Chatham LC_ALL=C.UTF-8 scripts/dist.sh "${reproduced[@]}")
  echo "-- made here ($here) and in $elsewhere:"
  (cd "$here" && sha256sum --check "$elsewhere/dist/SHA256SUMS")
}

all_stages=(format tidy release speed debug asan fuzz package windows arm64 i386 armhf s390x riscv64 armel mips64el ppc64el oldx86
  source clang dist reproducible)
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=("${all_stages[@]}")
for stage in "${stages[@]}"; do
  if ! declare -F "stage_$stage" >/dev/null; then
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
  "stage_$stage"
  took+=("$stage $((SECONDS - started)) s")
done
banner "all checks passed: ${stages[*]}"
printf '%s\n' "${took[@]}"
