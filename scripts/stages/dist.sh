#!/usr/bin/env bash
# The files of a release, as scripts/dist.sh makes them from the builds in
# build/ (those the other stages make and test; what is not built yet is
# built here), each checked as a user gets it: from the commit checked out
# where the tree is clean, else from a snapshot of the working tree, marked
# VERSION+dirty (scripts/dist.sh --snapshot).
#
# The static programs run under qemu-user with no root of the target's
# libraries, on the processor of their architecture's row in
# cmake/processors.txt, and give the expected bytes on every case of
# tests/cases and this machine's program's bytes on prose, random bytes and
# megabyte runs; x86-64's, here, as many instructions as the dynamic
# program, for it takes the same kernel. Each static tarball and the zip
# carry the third-party notices of what their program links in, naming the
# Debian packages and versions that the build linked. The Debian packages
# hold what the package stage checks of this machine's, with the copyright
# file as it is and the C library alone, and are lintian clean at error
# level. No file holds the path of this checkout.
#
# It runs after every other stage of the run, so as to pack their builds
# rather than make them again; scripts/dist.sh configures each folder with
# the version's mark under the folder's lock, for as long as it packs it.
#
# after: all
# packages: git cmake ninja-build g++ libgtest-dev valgrind python3 fortunes lintian dpkg-dev file binutils zip unzip
# packages: g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 qemu-user
# packages: g++-aarch64-linux-gnu libc6-dev-arm64-cross g++-i686-linux-gnu libc6-dev-i386-cross
# packages: g++-arm-linux-gnueabihf libc6-dev-armhf-cross g++-s390x-linux-gnu libc6-dev-s390x-cross
# packages: g++-riscv64-linux-gnu libc6-dev-riscv64-cross clang-19 g++-arm-linux-gnueabi libc6-dev-armel-cross
# packages: g++-mips64el-linux-gnuabi64 libc6-dev-mips64el-cross g++-powerpc64le-linux-gnu libc6-dev-ppc64el-cross
# shellcheck source=scripts/lib/common.sh
source "$(dirname "$0")/../lib/common.sh"

# Instructions of a program on a file under callgrind.
instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null | sed -n 's/.*refs: *//p' | tr -d ,
}

# The packages that the notices list, as "PACKAGE VERSION" lines: the lines
# indented by two spaces after the one that introduces them.
listed_packages() {
  awk '/^that built it:$/ { listing = 1; next } listing && /^$/ && seen { exit }
    listing && /^  [^ ]+ [^ ]+$/ { print substr($0, 3); seen = 1 }' "$1"
}

# An archive's third-party notices name the Debian package that installed
# each library given, as the build's compiler finds it, at the version
# installed here, which is the one the build linked; every version they
# name is the one installed; and they hold each text given.
#
#   notices_name NOTICES PRESET LIBRARY... -- TEXT...
notices_name() {
  local notices=$1 compiler library path package version text
  compiler=$(sed -n 's/^set(CMAKE_CXX_COMPILER "\(.*\)")$/\1/p' "build/$2"/CMakeFiles/*/CMakeCXXCompiler.cmake | head -1)
  shift 2
  while [ "$1" != -- ]; do
    library=$1
    shift
    path=$(realpath "$("$compiler" -print-file-name="$library")")
    package=$(dpkg-query --search "$path" | sed 's/[:,].*//')
    version=$(dpkg-query --show --showformat='${Version}' "$package")
    if ! listed_packages "$notices" | grep -qxF "$package $version"; then
      echo "$notices does not name $package $version, whose $library the build linked" >&2
      return 1
    fi
  done
  shift
  while read -r package version; do
    test "$(dpkg-query --show --showformat='${Version}' "$package")" = "$version"
  done < <(listed_packages "$notices")
  for text in "$@"; do
    if ! grep -qF -- "$text" "$notices"; then
      echo "$notices lacks \"$text\"" >&2
      return 1
    fi
  done
  echo "$notices: $(listed_packages "$notices" | tr '\n' ',' | sed 's/,$//; s/,/, /g')"
}

banner "release files: scripts/dist.sh, each file checked"
option=$(snapshot_option)
scripts/dist.sh ${option:+"$option"} --build build
(cd dist && sha256sum --check --quiet SHA256SUMS)
version=$(files_version)
native_for_comparison
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

expected=()
while read -r architecture preset; do
  expected+=("riganda-$version-linux-$architecture.tar.gz" "riganda_${version}_$architecture.deb")
done < <(scripts/dist.sh --architectures)
expected+=("riganda-$version-windows-x86_64.zip" "riganda-$version.tar.gz" SHA256SUMS)
cmp <(printf '%s\n' "${expected[@]}" | LC_ALL=C sort) <(cd dist && LC_ALL=C ls)
echo "dist holds the ${#expected[@]} files of ${option:+a snapshot, not }a release, $version"

lintian --fail-on error dist/*.deb
while read -r architecture preset; do
  banner "$architecture"
  deb=dist/riganda_${version}_$architecture.deb
  test "$(dpkg-deb --field "$deb" Architecture)" = "$architecture"
  test "$(dpkg-deb --field "$deb" Version)" = "$version"
  dpkg-deb --field "$deb" Depends | grep -qE '^libc6 \(>= [0-9.]+\)$'
  deb_has_its_files "$deb"
  dpkg-deb --extract "$deb" "$scratch/deb-$architecture"
  # The package links the C library dynamically: its copyright file is
  # riganda's own, as it is.
  cmp "$scratch/deb-$architecture/usr/share/doc/riganda/copyright" cmake/copyright.in
  needs_the_c_library_alone "$scratch/deb-$architecture/usr/bin/riganda"

  name=riganda-$version-linux-$architecture
  tar --list --file="dist/$name.tar.gz" | holds "$name.tar.gz" \
    "$name/" "$name/LICENSE" "$name/README.md" "$name/THIRD-PARTY-NOTICES.txt" "$name/riganda" "$name/riganda.1"
  tar --extract --file="dist/$name.tar.gz" -C "$scratch"
  notices_name "$scratch/$name/THIRD-PARTY-NOTICES.txt" "$preset" libc.a libgcc.a libstdc++.a -- \
    "GNU LESSER GENERAL PUBLIC LICENSE" "Version 2.1, February 1999" "GCC RUNTIME LIBRARY EXCEPTION" \
    "release's source tarball, riganda-$version.tar.gz," "cmake --preset $preset " \
    "cmake --build --preset $preset --target riganda_static"
  static=$scratch/$name/riganda
  # Static, and of the kind of the Debian package's program beside it.
  standalone "$static" "$scratch/deb-$architecture/usr/bin/riganda"
  qemu=$(cmake/processor.sh "$architecture" static)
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

banner "windows"
name=riganda-$version-windows-x86_64
unzip -Z1 "dist/$name.zip" | holds "$name.zip" \
  "$name/LICENSE" "$name/README.md" "$name/THIRD-PARTY-NOTICES.txt" "$name/riganda.exe"
unzip -q "dist/$name.zip" -d "$scratch"
file -b "$scratch/$name/riganda.exe" | grep -q 'PE32+ executable (console) x86-64'
notices_name "$scratch/$name/THIRD-PARTY-NOTICES.txt" windows libmingw32.a libwinpthread.a libgcc.a libstdc++.a -- \
  "mingw-w64-libraries/winpthreads/" "the mingw-w64 project" "GCC RUNTIME LIBRARY EXCEPTION"

# The source tarball holds the sources that every stage builds: the files of
# the working tree that git does not ignore, as they are (those of the
# commit, on a clean tree).
banner "source"
name=riganda-$version
git ls-files --cached --others --exclude-standard | while read -r file; do
  [ ! -e "$file" ] || echo "$file"
done | LC_ALL=C sort >"$scratch/tree.txt"
cmp <(tar --list --file="dist/$name.tar.gz" | grep -v '/$' | sed "s|^$name/||" | LC_ALL=C sort) "$scratch/tree.txt"
tar --extract --file="dist/$name.tar.gz" -C "$scratch"
while read -r file; do
  cmp "$scratch/$name/$file" "$file"
done <"$scratch/tree.txt"
echo "dist/$name.tar.gz holds the $(wc -l <"$scratch/tree.txt") files of the tree, as they are"

# Everything built, unpacked, and every .gz in it: no path of this
# checkout, where the sources and the builds are.
find "$scratch" -name '*.gz' -exec gunzip {} +
if grep -rlF "$PWD/" "$scratch"; then
  echo "the files above hold the path of this checkout, $PWD" >&2
  exit 1
fi
echo "no file holds $PWD/"
