#!/usr/bin/env bash
# Linux on another processor: the stage of each architecture with rows in
# cmake/processors.txt but this machine's, named after it
# (`scripts/check.sh arm64` runs `emulated.sh arm64`). Its build,
# cross-built with Debian's compiler: its workflow, which runs its unit and
# reflow tests under qemu-user on each of its rows (the kernel tests know
# the kernels of each); what kind of program the compiler made: that of
# the C library's loader under the root of libraries of its first row,
# which it names as its interpreter (the ELF header's class, byte order,
# machine and flags); the libraries it loads; no call into libgcc for a bit
# count; the checks of each row (on_each_processor, scripts/lib/emulated.sh);
# and, for the architectures that the "debian package:" line names, its
# Debian package.
#
# An architecture's packages are those of the "packages:" line, those of
# the "packages ARCH:" line with ARCH its name and TRIPLET the last part of
# its first row's root of libraries (Debian's cross compiler and C
# library), and those of a line "packages NAME:" with its own name.
#
# packages: cmake ninja-build g++ libgtest-dev qemu-user python3 fortunes file binutils
# packages ARCH: g++-TRIPLET libc6-dev-ARCH-cross
# packages arm64: lintian dpkg-dev
# packages armhf: lintian dpkg-dev
# packages riscv64: clang-19
# debian package: arm64 armhf
# shellcheck source=scripts/lib/emulated.sh
source "$(dirname "$0")/../lib/emulated.sh"

architecture=${1:?"usage: emulated.sh ARCHITECTURE, one of: $(processor --builds | grep -vx release | tr '\n' ' ')"}
if [ "$architecture" = release ] || [ -z "$(processor --of "$architecture")" ]; then
  echo "emulated.sh: no architecture $architecture in cmake/processors.txt" >&2
  exit 2
fi
program=build/$architecture/riganda

# The program is of its C library's kind: a program of the wrong word size,
# byte order, processor or ABI (armel's soft floating point for armhf's
# hard) would load under no loader of that library, and a loader that the
# library lacks would be found nowhere.
of_its_c_library_kind() {
  local root interpreter
  root=$(processor "$architecture" libraries)
  interpreter=$(readelf --program-headers --wide "$program" | sed -n 's/.*Requesting program interpreter: \(.*\)\]$/\1/p')
  echo "riganda: $(file -b "$program")"
  if [ -z "$interpreter" ] || [ ! -f "$root$interpreter" ]; then
    echo "$program names the interpreter '$interpreter', which is not under $root" >&2
    return 1
  fi
  cmp <(elf_kind "$program") <(elf_kind "$root$interpreter")
  echo "of the kind of $root$interpreter: $(elf_kind "$program" | sed 's/^ *//' | tr -s ' ' | paste -sd ';' | sed 's/;/; /g')"
}

# The Debian package: named for Debian's architecture (the preset's name),
# the program in it the one built, the C library it needs, and lintian
# clean at error level.
debian_package() {
  local version deb scratch
  version=$(release_version)
  banner "$architecture Debian package"
  packed "$architecture" DEB
  deb=build/$architecture/riganda_${version}_$architecture.deb
  dpkg-deb --info "$deb"
  test "$(dpkg-deb --field "$deb" Architecture)" = "$architecture"
  dpkg-deb --field "$deb" Depends | grep -q 'libc6 (>= '
  deb_has_its_files "$deb"
  scratch=$(mktemp -d)
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/riganda >"$scratch/riganda"
  cmp <(elf_kind "$scratch/riganda") <(elf_kind "$program")
  rm -rf "$scratch"
  lintian --fail-on error "$deb"
}

tests_each_processor "$architecture"
workflow "$architecture"
of_its_c_library_kind
needs_the_c_library_alone "$program"
no_bit_count_calls "$program"
on_each_processor "$architecture"
if [[ " $(sed -n 's/^# debian package: //p' "$0") " == *" $architecture "* ]]; then
  debian_package
fi
