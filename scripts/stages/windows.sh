#!/usr/bin/env bash
# The Windows program, cross-built with mingw-w64: its unit tests under Wine
# (cmake --workflow --preset windows); the DLLs it imports, no aligned AVX
# move, the manifest inside it; the zip, whose program runs the sample; and
# this machine's end-to-end tests driving riganda.exe through Wine, with the
# same expected bytes as on Linux.
#
# packages: cmake ninja-build g++ libgtest-dev g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 unzip
# shellcheck source=scripts/lib/common.sh
source "$(dirname "$0")/../lib/common.sh"

banner "Windows build, tests under Wine"
wine=$(scripts/wine_loader.sh)
wineserver=$(command -v wineserver)
echo "Wine: $wine, $wineserver"
# The windows test preset's prefix and settings, for this stage's own runs
# of Wine too.
export WINEDEBUG=-all WINEPREFIX="$PWD/build/wineprefix"
# A prefix of our own, made once (wineboot complains of the 32-bit half
# that wine64 lacks; the prefix is made all the same). Then one wineserver
# for the whole stage, so that each program starts in about a second rather
# than three, and Wine's background services started with no pipe to hold
# open: a test, or whoever reads this script's output, would otherwise wait
# for them. The server goes when the stage ends, however it ends.
if [ ! -d "$WINEPREFIX" ]; then
  mkdir -p build # Wine makes the prefix's own folder alone
  "$wine" wineboot --init </dev/null >/dev/null 2>&1 || true
  "$wineserver" -w # the server that made it, gone: ours must be the one that stays
fi
test -d "$WINEPREFIX"
trap '"$wineserver" -k 2>/dev/null || true' EXIT
"$wineserver" -p </dev/null >/dev/null 2>&1 || true # already running is as good
"$wine" wineboot </dev/null >/dev/null 2>&1 || true
workflow windows
exe=build/windows/riganda.exe

# Self-contained: it needs no DLL that Windows does not ship.
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/.*DLL Name: //p' | tr '[:upper:]' '[:lower:]' | sort)
echo "riganda.exe imports: $(echo "$dlls" | tr '\n' ' ')"
test "$(echo "$dlls" | grep -cvE '^(kernel32|msvcrt)\.dll$')" -eq 0
no_bit_count_calls "$exe"

# Windows keeps the stack aligned to 16 bytes only: a 32-byte AVX value
# spilled with an aligned move would fault. The build makes the assembler
# turn every aligned vector move into an unaligned one; this holds the
# whole program to that (the other AVX instructions take any address).
aligned=$(x86_64-w64-mingw32-objdump -d "$exe" | grep -cE '\svmov(dqa|dqa32|dqa64|aps|apd|ntdq|ntdqa|ntps|ntpd)\s' || true)
echo "aligned AVX moves in riganda.exe: $aligned"
test "$aligned" -eq 0

# The manifest, inside the program: long paths and the UTF-8 code page.
scratch=$(mktemp -d)
trap '"$wineserver" -k 2>/dev/null || true; rm -rf "$scratch"' EXIT
x86_64-w64-mingw32-objcopy -O binary --only-section=.rsrc "$exe" "$scratch/resources"
grep -aq '<longPathAware[^>]*>true</longPathAware>' "$scratch/resources"
grep -aq '<activeCodePage[^>]*>UTF-8</activeCodePage>' "$scratch/resources"

# The zip: the program, README, licence and third-party notices in one
# folder; the program in it runs the sample.
name=riganda-$(release_version)-windows-x86_64
packed windows ZIP
unzip -l "build/windows/$name.zip"
unzip -Z1 "build/windows/$name.zip" | sort | holds "$name.zip" \
  "$name/LICENSE" "$name/README.md" "$name/THIRD-PARTY-NOTICES.txt" "$name/riganda.exe"
unzip -q "build/windows/$name.zip" -d "$scratch"
(cd examples && "$wine" "$scratch/$name/riganda.exe" sample.txt) | cmp - examples/sample.out

e2e_through "$wine" "$PWD/$exe" ||
  { echo "again, once, for Wine's start-up:"; e2e_through "$wine" "$PWD/$exe"; }
