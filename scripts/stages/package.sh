#!/usr/bin/env bash
# What a user gets: `cmake --install`, the manual page, and the Debian
# package, unpacked into a scratch root and run there on the bundled sample;
# lintian clean at error level.
#
# packages: cmake ninja-build g++ mandoc bsdextrautils lintian dpkg-dev
# shellcheck source=scripts/lib/common.sh
source "$(dirname "$0")/../lib/common.sh"

banner "install, man page and Debian package"
built release
version=$(release_version)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install build/release --prefix "$scratch/prefix" >/dev/null
test -x "$scratch/prefix/bin/riganda"
test -f "$scratch/prefix/share/man/man1/riganda.1"

mandoc -T lint -W warning build/release/riganda.1
mandoc -T utf8 build/release/riganda.1 | col -b >"$scratch/page.txt"
grep -q "riganda $version" "$scratch/page.txt"
sed -n '1,12p' "$scratch/page.txt"

packed build/release DEB
deb=build/release/riganda_${version}_$(dpkg --print-architecture).deb
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"
deb_has_its_files "$deb"
test "$(dpkg-deb --field "$deb" Version)" = "$version"
test "$(dpkg-deb --field "$deb" Section)" = utils
dpkg-deb --field "$deb" Depends | grep -q libc6

dpkg-deb --extract "$deb" "$scratch/root"
"$scratch/root/usr/bin/riganda" examples/sample.txt >"$scratch/sample.out"
cmp "$scratch/sample.out" examples/sample.out
zcat "$scratch/root/usr/share/man/man1/riganda.1.gz" | mandoc -T lint -W warning
lintian --fail-on error "$deb"
