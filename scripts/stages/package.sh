#!/usr/bin/env bash
# What a user gets: `cmake --install`, the manual page, and the Debian
# package, unpacked into a scratch root and run there on the bundled sample;
# lintian clean at error level.
#
# packages: cmake ninja-build g++ mandoc bsdextrautils lintian dpkg-dev
# shellcheck source=scripts/lib/common.sh
source "$(dirname "$0")/../lib/common.sh"

banner "install, man page and Debian package"
version=$(release_version)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Installed from the folder configured as the preset says, under its lock:
# scripts/dist.sh may configure it with its version's mark.
installed() {
  built build/release release
  cmake --install build/release --prefix "$1" >/dev/null
}
locked build/release installed "$scratch/prefix"
page=$scratch/prefix/share/man/man1/riganda.1
test -x "$scratch/prefix/bin/riganda"
test -f "$page"

mandoc -T lint -W warning "$page"
mandoc -T utf8 "$page" | col -b >"$scratch/page.txt"
grep -q "riganda $version" "$scratch/page.txt"
sed -n '1,12p' "$scratch/page.txt"

packed release DEB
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
