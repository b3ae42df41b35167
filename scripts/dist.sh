#!/usr/bin/env bash
# Makes the files of a release of the commit checked out, in dist/:
#
#   riganda-VERSION-linux-ARCH.tar.gz   for each of Debian's nine release
#                                       architectures, the program linked
#                                       statically, with its manual page,
#                                       README.md, LICENSE and
#                                       THIRD-PARTY-NOTICES.txt, in one folder
#   riganda_VERSION_ARCH.deb            the Debian package for each, with
#                                       the program linked to the C library
#   riganda-VERSION-windows-x86_64.zip  riganda.exe, README.md, LICENSE and
#                                       THIRD-PARTY-NOTICES.txt
#   riganda-VERSION.tar.gz              the sources (git archive)
#   SHA256SUMS                          the SHA-256 of each of them
#
#   scripts/dist.sh [--snapshot] [--out DIR] [--build DIR] [TARGET...]
#   scripts/dist.sh [--snapshot] --version
#   scripts/dist.sh --architectures
#
# A TARGET is one of the architectures below, windows or source; without
# any, all of them. --out puts the files in DIR rather than dist/ (emptied
# first). Every build is made afresh in build/dist/, with the preset of its
# architecture; --build DIR builds in DIR/PRESET instead, onto what is there
# (scripts/check.sh passes build/, whose builds its stages have just made
# and tested). --architectures lists the architectures, each with its
# preset; --version prints the version that the files will carry.
#
# A release is made from a commit: the tree must be clean. --snapshot makes
# the files from the working tree as it is instead, changes and untracked
# files included (scripts/snapshot.sh, which the source tarball is made
# from), marked as not a release: VERSION+dirty. The same commit, or the
# same snapshot, gives the same bytes wherever it is checked out and
# whenever: every date in the files is the last commit's
# (SOURCE_DATE_EPOCH), no path of the machine goes into them, and the
# archives hold their files in name order, owned by root. docs/releasing.md
# tells how to check that.
#
# Each build folder is used under its lock, from its configure to its
# packages (scripts/lib/common.sh, locked): with --build build, the folders
# are the check's stages', which a stage may be building, testing or
# packing at the same time.
# shellcheck source=scripts/lib/common.sh
source "$(dirname "$0")/lib/common.sh"

# Debian's names for the architectures it releases for. This machine's,
# x86-64, is built by the release preset; each of the others by the preset
# of its name, with Debian's cross compiler.
architectures=(amd64 arm64 armhf i386 s390x riscv64 armel mips64el ppc64el)
native_architecture=amd64

preset_of() {
  case $1 in
    "$native_architecture") echo release ;;
    *) echo "$1" ;;
  esac
}

usage() {
  sed -n 's/^#   scripts/scripts/p' "$0" >&2
  echo "targets: ${architectures[*]} windows source" >&2
  exit 2
}

# A release holds exactly what was committed, so that its source tarball
# and its programs come from the same files.
require_a_clean_tree() {
  if [ -n "$(git status --porcelain)" ]; then
    git status --short >&2
    echo "dist.sh: the tree has changes; a release is made from a commit: commit or stash them first." >&2
    echo "dist.sh: scripts/dist.sh --snapshot makes the files of the tree as it is, marked as not a release" >&2
    echo "dist.sh: ($(release_version)+dirty)." >&2
    exit 1
  fi
}

# The targets of a preset built in its folder under the build root,
# configured with the version's mark; afresh, it builds no tests (what the
# release ships needs no GoogleTest).
built_here() {
  local preset=$1
  shift
  built "$build_root/$preset" "$preset" "-DRIGANDA_VERSION_MARK=$mark" ${fresh:+-DRIGANDA_BUILD_TESTS=OFF} "$@"
}

# A folder as a .tar.gz on standard output: its files in name order, owned
# by root, dated by the last commit, writable by their owner alone.
tar_gz() {
  local parent=$1 folder=$2
  tar --create --format=ustar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
    --mode=u+rw,go-w,go+rX -C "$parent" "$folder" | gzip -9n
}

# A folder as a zip: the files alone, in name order, dated by the last
# commit, without the owner and the other times that zip keeps on Unix.
zipped() {
  local parent=$1 folder=$2 zip=$3
  find "$parent/$folder" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  (cd "$parent" && find "$folder" -type f | sort | zip -X -D -9 -q "$zip" -@)
}

# An architecture's static tarball and Debian package, made under its
# folder's lock.
linux_files() {
  local architecture=$1 preset folder name deb
  preset=$(preset_of "$architecture")
  echo "-- $architecture ($preset)"
  built_here "$preset" riganda riganda_static riganda_notices riganda_deb_extras
  name=riganda-$version-linux-$architecture
  folder=$scratch/$name
  cmake --install "$build_root/$preset" --component static --prefix "$folder" --strip >/dev/null
  standalone "$folder/riganda" >/dev/null
  tar_gz "$scratch" "$name" >"$files/$name.tar.gz"

  cpack -G DEB --config "$build_root/$preset/CPackConfig.cmake" -B "$scratch/deb-$architecture" >/dev/null
  deb=$scratch/deb-$architecture/riganda_${version}_$architecture.deb
  test "$(dpkg-deb --field "$deb" Architecture)" = "$architecture"
  mv "$deb" "$files/"
}

windows_zip() {
  local name
  echo "-- windows"
  built_here windows riganda riganda_notices
  name=$(sed -n 's/^set(CPACK_PACKAGE_FILE_NAME "\(.*\)")$/\1/p' "$build_root/windows/CPackConfig.cmake")
  cmake --install "$build_root/windows" --prefix "$scratch/$name" --strip >/dev/null
  zipped "$scratch" "$name" "$files/$name.zip"
}

source_tarball() {
  echo "-- source"
  # Whatever git's settings here: no line ends changed, and the files'
  # permissions as git keeps them, writable by their owner alone.
  git -c core.autocrlf=false -c tar.umask=022 archive --format=tar --prefix="riganda-$version/" "$commit" |
    gzip -9n >"$files/riganda-$version.tar.gz"
}

main() {
  local target
  out=dist
  build_root=build/dist
  fresh=1
  mark=
  while [ $# -gt 0 ]; do
    case $1 in
      --snapshot) mark=+dirty; shift ;;
      --out) out=${2:?}; shift 2 ;;
      --build) build_root=${2:?}; fresh=; shift 2 ;;
      --architectures)
        for target in "${architectures[@]}"; do echo "$target $(preset_of "$target")"; done
        exit 0
        ;;
      --version)
        echo "$(release_version)$mark"
        exit 0
        ;;
      -h | --help) usage ;;
      -*) usage ;;
      *) break ;;
    esac
  done
  local targets=("$@")
  [ ${#targets[@]} -gt 0 ] || targets=("${architectures[@]}" windows source)
  for target in "${targets[@]}"; do
    [[ " ${architectures[*]} windows source " == *" $target "* ]] || usage
  done
  if [ "$(dpkg --print-architecture)" != "$native_architecture" ]; then
    echo "dist.sh: the presets cross-build from $native_architecture; this machine is $(dpkg --print-architecture)" >&2
    exit 1
  fi
  # The commit whose files the release holds: HEAD, or a snapshot of the
  # tree, which is dated as HEAD is.
  if [ -n "$mark" ]; then
    commit=$(scripts/snapshot.sh)
  else
    require_a_clean_tree
    commit=$(git rev-parse HEAD)
  fi

  # Every date is the last commit's; the zip keeps local times, the
  # archives the permissions that files are made with.
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct "$commit")
  export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C
  umask 022

  [ -z "$fresh" ] || rm -rf "$build_root"
  version=$(release_version)$mark

  # The files are gathered aside and take the place of the folder's only
  # once all are made: a run that fails leaves no part of a release.
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  files=$scratch/files
  mkdir "$files"
  for target in "${targets[@]}"; do
    case $target in
      source) source_tarball ;;
      windows) locked "$build_root/windows" windows_zip ;;
      *) locked "$build_root/$(preset_of "$target")" linux_files "$target" ;;
    esac
  done

  (cd "$files" && made=(*) && sha256sum -- "${made[@]}" >SHA256SUMS)
  rm -rf "$out"
  mkdir -p "$(dirname "$out")"
  mv "$files" "$out"
  echo "-- $out"
  (cd "$out" && ls -l)
}

main "$@"
