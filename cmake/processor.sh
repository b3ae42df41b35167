#!/usr/bin/env bash
# Reads a row of cmake/processors.txt, the one place where each emulated
# processor is described:
#
#   processor.sh NAME FIELD   one field of the row: build, qemu, cpu,
#                             libraries, kernel, bound, e2e, runs or
#                             report
#   processor.sh NAME run     the command that runs a program of its build
#                             there: qemu, its -cpu, and the build's C
#                             library as its root
#   processor.sh NAME static  the same for a static program, which needs no
#                             root of libraries
#   processor.sh --of BUILD   the emulated rows of one build, one name a
#                             line, in the table's order (not those whose
#                             qemu is -, which no stage runs a program on)
#   processor.sh --builds     the builds, each once, in the order of their
#                             first rows
#
# The loader of a dynamic program is pointed at the root's libraries first:
# otherwise it takes what this machine's own library cache lists for the
# processor, which for i386 is the C library of libc6-i386, another build
# than the cross loader's (the two mismatched hang in the first
# pthread_create).
set -euo pipefail
table="$(dirname "$0")/processors.txt"
fields=(name build qemu cpu libraries kernel bound e2e runs report)

rows() { grep -vE '^[[:space:]]*(#|$)' "$table"; }

if [ "${1:-}" = --builds ]; then
  rows | awk '!seen[$2]++ { print $2 }'
  exit 0
fi
if [ "${1:-}" = --of ]; then
  rows | awk -v build="${2:?a build}" '$2 == build && $3 != "-" { print $1 }'
  exit 0
fi

asked=${1:?usage: processor.sh NAME FIELD|run|static, or processor.sh --of BUILD, or processor.sh --builds}
what=${2:?usage: processor.sh NAME FIELD|run|static}
# shellcheck disable=SC2154 # read names the fields
while read -r "${fields[@]}"; do
  [ "$name" = "$asked" ] || continue
  case $what in
    run | static)
      command=("$qemu")
      [ "$cpu" = - ] || command+=(-cpu "$cpu")
      if [ "$what" = run ] && [ "$libraries" != - ]; then
        command+=(-L "$libraries" -E "LD_LIBRARY_PATH=$libraries/lib")
      fi
      echo "${command[*]}"
      ;;
    *)
      [[ " ${fields[*]} " == *" $what "* ]] || { echo "processor.sh: no field $what" >&2; exit 2; }
      echo "${!what}"
      ;;
  esac
  exit 0
done < <(rows)
echo "processor.sh: no processor $asked in $table" >&2
exit 2
