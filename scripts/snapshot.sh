#!/usr/bin/env bash
# Prints a commit that holds the working tree as it is: every file that git
# tracks, with its changes, and every untracked file that it does not
# ignore; the sources, as the stages of scripts/check.sh build them and a
# snapshot's release files hold them (scripts/dist.sh --snapshot).
#
#   scripts/snapshot.sh
#
# Nothing of the checkout changes: not the index, not a branch, not the
# stash; the commit is only written into git's store, where no name points
# at it. The same files on the same HEAD give the same commit: it has no
# parent, and its author, message and dates (HEAD's) are fixed. So a clone
# checked out at it, which has the same files and that commit as its HEAD,
# gives that commit again.
set -euo pipefail
cd "$(dirname "$0")/.."

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The index as it is, then everything in the tree on top of it: tracked
# files keep their place even where an ignore rule would match them.
cp "$(git rev-parse --git-path index)" "$scratch/index"
GIT_INDEX_FILE=$scratch/index git add --all
tree=$(GIT_INDEX_FILE=$scratch/index git write-tree)

date="$(git log -1 --format=%ct HEAD) +0000"
GIT_AUTHOR_NAME="riganda snapshot" GIT_AUTHOR_EMAIL=riganda@users.noreply.github.com GIT_AUTHOR_DATE=$date \
  GIT_COMMITTER_NAME="riganda snapshot" GIT_COMMITTER_EMAIL=riganda@users.noreply.github.com \
  GIT_COMMITTER_DATE=$date git commit-tree --no-gpg-sign "$tree" -m "A snapshot of a working tree: not a release"
