#!/usr/bin/env bash
# The same sources give the same release files from another checkout, made
# later, afresh, and under another umask, time zone and locale: some of the
# files, made here from the builds in build/ (those the other stages make
# and test) and made again in a clone elsewhere of the commit, or of the
# snapshot of a tree with changes (scripts/snapshot.sh), have the same
# SHA-256. A full second build of all nine architectures would add minutes
# to every run of the checks: the x86-64 files, the Windows zip and the
# source tarball are made again (docs/releasing.md has the whole check).
#
# It runs after every other stage, dist among them, so as to reuse their
# builds of this machine's release and Windows folders, which
# scripts/dist.sh configures with the version's mark under their locks.
#
# after: all
# packages: git cmake ninja-build g++ libgtest-dev dpkg-dev zip g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
# shellcheck source=scripts/lib/common.sh
source "$(dirname "$0")/../lib/common.sh"

reproduced=(amd64 windows source)
banner "reproducible: ${reproduced[*]} made again elsewhere, the same bytes"
option=$(snapshot_option)
commit=$(sources_commit)
here=build/reproducible
scripts/dist.sh ${option:+"$option"} --build build --out "$here" "${reproduced[@]}"

elsewhere=$(mktemp -d)/riganda
trap 'rm -rf "${elsewhere%/riganda}"' EXIT
git clone --quiet --shared --no-checkout . "$elsewhere"
git -C "$elsewhere" checkout --quiet --detach "$commit"
(cd "$elsewhere" && umask 0002 && TZ=Pacific/Chatham LC_ALL=C.UTF-8 scripts/dist.sh ${option:+"$option"} "${reproduced[@]}")
echo "-- made here ($here) and in $elsewhere, from $commit:"
(cd "$here" && sha256sum --check "$elsewhere/dist/SHA256SUMS")
