#!/usr/bin/env bash
# Prints the path of Wine's loader for 64-bit Windows programs, found rather
# than assumed: `wine64` where the PATH has it; else the one that the wine64
# package installed (Debian 12 keeps it in /usr/lib/wine, off the PATH); else
# `wine`, which is that loader where Wine has one for both kinds. Fails when
# there is none. scripts/check.sh and bench/bench.py both start Windows
# programs through it.
set -euo pipefail
command -v wine64 && exit 0
while read -r path; do
  if [[ $path == */wine64 && -f $path && -x $path ]]; then
    echo "$path"
    exit 0
  fi
done < <(dpkg-query -L wine64 2>/dev/null)
command -v wine
