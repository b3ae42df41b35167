#!/usr/bin/env bash
# Runs one statically linked Linux x86-64 program on an emulated processor
# with AVX-512 (BW, VBMI, VBMI2), for the kernels that this machine's
# processor cannot run: Bochs emulates an Intel Tiger Lake, boots Debian's
# cloud kernel from a small ISO image, and an init of ours
# (scripts/bochs_init.cpp) runs the program and switches the machine off.
#
#   scripts/bochs_run.sh [OPTION...] PROGRAM [ARG...]
#
#   --timeout SECONDS  stop the emulated machine after this long (1800)
#   --boot-timeout SECONDS
#                      give up when the program has not started after this
#                      long (600): a boot that went wrong waits for ever
#   --env NAME=VALUE   set a variable for the program; --env NAME passes the
#                      value it has here. The program otherwise gets only
#                      PATH=/usr/bin:/bin and HOME=/
#   --file PATH        also put this file or folder into the machine, at the
#                      same absolute path (the program always is)
#   --cwd DIR          the folder the program starts in (/)
#   --cpu MODEL        Bochs's processor: tigerlake (the default) or
#                      corei7_icelake_u have AVX-512 VBMI2; corei7_skylake_x
#                      has AVX-512 F and BW only
#   --memory MIB       the machine's memory (512); /tmp is in it
#   --kernel BZIMAGE   boot this kernel, not the cached Debian one
#   --kernel-args ARGS add to the kernel's command line (ignore_loglevel
#                      shows all its messages with --verbose)
#   --verbose          show the machine's console and the times it took
#   --keep             keep the work folder, and say where it is
#
# The program's standard output and standard error come out here, each on
# its own stream, byte for byte (no terminal in between: line ends stay as
# the program wrote them). Its standard input is /dev/null. The script exits
# with the program's status (128+N if signal N killed it), or else:
#   124  the run took longer than --timeout
#   125  this script or the emulated machine failed: a missing tool, a
#        boot that did not reach the program, a kernel panic, Bochs gone
#   126  the program could not be started in the machine
#   127  the program was not found in the machine
# Whenever the status is not the program's own, a line on standard error
# starting "bochs_run:" says why.
#
# What it needs, all Debian packages: bochs and bochsbios (the emulator and
# its BIOS), vgabios, bochs-term (the one display Debian builds that needs
# no window or network port), isolinux and syslinux-common (the boot loader),
# xorriso (the ISO image), cpio (the initramfs), g++ with libc6-dev (the
# init, built static), and apt to fetch the kernel package once into
# build/bochs/ (linux-image-cloud-amd64; BOCHS_RUN_CACHE moves that folder).
set -euo pipefail

script_dir=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$script_dir/.." && pwd)
cache=${BOCHS_RUN_CACHE:-$repo/build/bochs}

die() {
  echo "bochs_run: $*" >&2
  exit 125
}

# The options, from the comment above; --help prints them and succeeds, a
# wrong command line prints them and fails.
usage() {
  if [ "${1-}" = ok ]; then
    sed -n '/^#   scripts/,/^#   --keep/p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
  fi
  sed -n '/^#   scripts/,/^#   --keep/p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 125
}

timeout_seconds=1800
boot_timeout_seconds=600
cpu_model=tigerlake
memory_mib=512
kernel=
kernel_args=
verbose=0
keep=0
guest_cwd=/
extra_files=()
# The program's environment: nothing of this machine's unless asked for.
guest_env=(PATH=/usr/bin:/bin HOME=/)
# A variable set again replaces the one before.
set_guest_env() {
  local kept=() entry
  for entry in "${guest_env[@]}"; do
    [[ $entry == "$1="* ]] || kept+=("$entry")
  done
  guest_env=("${kept[@]}" "$1=$2")
}

while [ $# -gt 0 ]; do
  case $1 in
  --timeout)
    [[ ${2-} =~ ^[0-9]+$ ]] && [ "$2" -gt 0 ] || die "--timeout wants a number of seconds"
    timeout_seconds=$2
    shift 2
    ;;
  --boot-timeout)
    [[ ${2-} =~ ^[0-9]+$ ]] && [ "$2" -gt 0 ] || die "--boot-timeout wants a number of seconds"
    boot_timeout_seconds=$2
    shift 2
    ;;
  --env)
    [ $# -ge 2 ] || usage
    if [[ $2 == *=* ]]; then
      set_guest_env "${2%%=*}" "${2#*=}"
    elif [[ $2 =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]] && [ -n "${!2+set}" ]; then
      set_guest_env "$2" "${!2}"
    else
      die "--env $2: no such variable here"
    fi
    shift 2
    ;;
  --file)
    [ $# -ge 2 ] && [ -e "$2" ] || die "--file ${2-}: no such file or folder"
    extra_files+=("$(realpath "$2")")
    shift 2
    ;;
  --cwd)
    [ $# -ge 2 ] || usage
    guest_cwd=$2
    shift 2
    ;;
  --cpu)
    [ $# -ge 2 ] || usage
    cpu_model=$2
    shift 2
    ;;
  --memory)
    [[ ${2-} =~ ^[0-9]+$ ]] && [ "$2" -ge 128 ] && [ "$2" -le 3072 ] || die "--memory wants 128 to 3072 MiB"
    memory_mib=$2
    shift 2
    ;;
  --kernel)
    [ $# -ge 2 ] && [ -f "$2" ] || die "--kernel ${2-}: no such file"
    kernel=$(realpath "$2")
    shift 2
    ;;
  --kernel-args)
    [ $# -ge 2 ] || usage
    kernel_args=$2
    shift 2
    ;;
  --verbose)
    verbose=1
    shift
    ;;
  --keep)
    keep=1
    shift
    ;;
  -h | --help) usage ok ;;
  --)
    shift
    break
    ;;
  -*) die "unknown option $1 (see --help)" ;;
  *) break ;;
  esac
done
[ $# -ge 1 ] || usage
[ -f "$1" ] || die "$1: no such file"
program=$(realpath "$1")
shift

# Every tool first, so that a missing one stops the run before anything
# is made, with the line that installs them all.
missing=()
need() {
  if ! command -v "$1" >/dev/null 2>&1 && [ ! -e "$1" ]; then
    missing+=("$2")
  fi
}
need bochs bochs
need bochs-bin bochs
need /usr/share/bochs/BIOS-bochs-latest bochsbios
need /usr/share/vgabios/vgabios.bin vgabios
need /usr/lib/x86_64-linux-gnu/bochs/plugins/libbx_term_gui.so bochs-term
need /usr/lib/ISOLINUX/isolinux.bin isolinux
need /usr/lib/syslinux/modules/bios/ldlinux.c32 syslinux-common
need xorriso xorriso
need cpio cpio
need g++ g++
need readelf binutils
if [ ${#missing[@]} -gt 0 ]; then
  die "missing packages; install them with: apt-get install -y $(printf '%s\n' "${missing[@]}" | sort -u | tr '\n' ' ')"
fi

# A dynamically linked program would need its loader and libraries in the
# machine; say so here rather than as a puzzling "not found" from inside.
if ! head -c 4 "$program" | grep -q $'^\x7fELF'; then
  die "$program is not an ELF program"
fi
if readelf -l "$program" 2>/dev/null | grep -q 'program interpreter'; then
  die "$program is dynamically linked; link it with -static"
fi

mkdir -p "$cache"

# The kernel: Debian's cloud kernel, fetched once. It has what this needs
# built in (serial console, initramfs, ACPI power-off), is compressed with
# LZ4, which the emulated processor unpacks in a moment, and boots faster
# than the generic kernel with its many drivers.
fetch_kernel() {
  local package deb_dir
  package=$(apt-cache depends linux-image-cloud-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[^ ]*-cloud-amd64\)$/\1/p' | head -n 1)
  [ -n "$package" ] || die "cannot find Debian's cloud kernel package (run apt-get update?)"
  deb_dir=$(mktemp -d "$cache/deb.XXXXXX")
  echo "bochs_run: fetching $package into $cache (once)" >&2
  if ! (cd "$deb_dir" && apt-get download -q "$package" >"$deb_dir/apt.log" 2>&1); then
    local reason
    reason=$(grep -E '^E:' "$deb_dir/apt.log" | head -n 1)
    rm -rf "$deb_dir"
    die "cannot download $package: ${reason:-apt-get download failed}"
  fi
  dpkg-deb --fsys-tarfile "$deb_dir"/*.deb | tar -x -C "$deb_dir" --wildcards './boot/vmlinuz-*'
  mv "$deb_dir"/boot/vmlinuz-* "$cache/vmlinuz"
  echo "$package" >"$cache/vmlinuz.package"
  rm -rf "$deb_dir"
}
if [ -z "$kernel" ]; then
  [ -f "$cache/vmlinuz" ] || fetch_kernel
  kernel=$cache/vmlinuz
fi

# The init, rebuilt when its source is newer; built under a name of its own
# and then renamed, so that runs side by side never see half of it.
init_binary=$cache/init
if [ ! -x "$init_binary" ] || [ "$script_dir/bochs_init.cpp" -nt "$init_binary" ]; then
  g++ -std=c++20 -O2 -static -o "$init_binary.$$" "$script_dir/bochs_init.cpp" || die "cannot build the init"
  mv "$init_binary.$$" "$init_binary"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/bochs_run.XXXXXX")
bochs_pid=
helper_pids=()
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  if [ -n "$bochs_pid" ]; then
    kill -KILL "$bochs_pid" 2>/dev/null || true
    wait "$bochs_pid" 2>/dev/null || true
  fi
  for pid in "${helper_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ "$keep" = 1 ]; then
    echo "bochs_run: work folder kept: $work" >&2
  else
    rm -rf "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 125' INT TERM HUP

# The initramfs: our init, what to run, the program and the extra files,
# each at its own absolute path.
root=$work/root
mkdir -p "$root/bochs-run"
cp "$init_binary" "$root/init"
place() {
  mkdir -p "$root$(dirname "$1")"
  cp -a "$1" "$root$1"
}
place "$program"
for f in "${extra_files[@]}"; do
  place "$f"
done
printf '%s\0' "$program" "$@" >"$root/bochs-run/argv"
printf '%s\0' "${guest_env[@]}" >"$root/bochs-run/envp"
printf '%s\0' "$guest_cwd" >"$root/bochs-run/cwd"

iso=$work/iso
mkdir -p "$iso/isolinux"
(cd "$root" && find . -print0 | cpio --null -o -H newc -R 0:0 --quiet) >"$iso/initrd"
cp "$kernel" "$iso/vmlinuz"
cp /usr/lib/ISOLINUX/isolinux.bin /usr/lib/syslinux/modules/bios/ldlinux.c32 "$iso/isolinux/"

# The kernel's command line, and why each part:
#   console=ttyS0 quiet   the console on the serial port, which Bochs
#                         writes to a file; errors and panics only
#   clearcpuid=...        features Bochs 2.7 gets wrong, kept from the
#                         kernel (the program's CPUID still shows them):
#                         pku and xsaves/xsavec, whose XSAVE layout Bochs
#                         reports inconsistently, so that Linux would turn
#                         XSAVE, and with it AVX, off altogether; fsrm,
#                         which Bochs reports while it turns fast strings
#                         off, and Linux 6.1's memmove then copies short
#                         blocks wrongly and the boot hangs
#   mitigations=off       nothing to protect, and fewer instructions
#   edd=off               no disk probing through the BIOS
#   cryptomgr.notests     no self-tests of every crypto algorithm, which
#                         took more than half of the boot
cmdline="console=ttyS0,115200 quiet clearcpuid=pku,xsaves,xsavec,fsrm mitigations=off edd=off cryptomgr.notests panic=0"
cmdline+=" $kernel_args"
cat >"$iso/isolinux/isolinux.cfg" <<EOF
DEFAULT run
PROMPT 0
TIMEOUT 0
NOESCAPE 1
LABEL run
  KERNEL /vmlinuz
  INITRD /initrd
  APPEND $cmdline
EOF
xorriso -as mkisofs -quiet -o "$work/run.iso" -b isolinux/isolinux.bin -c isolinux/boot.cat \
  -no-emul-boot -boot-load-size 4 -boot-info-table "$iso" 2>"$work/xorriso.err" ||
  die "cannot make the ISO image: $(cat "$work/xorriso.err")"
rm -rf "$iso" "$root"

# The program's two streams come out of the machine's parallel ports, which
# Bochs writes to these pipes byte by byte; a reader on each passes them on
# as they come.
mkfifo "$work/stdout.fifo" "$work/stderr.fifo"
cat "$work/stdout.fifo" &
helper_pids+=($!)
stdout_reader=$!
cat "$work/stderr.fifo" >&2 &
helper_pids+=($!)
stderr_reader=$!

# Bochs's whole configuration, nothing from ~/.bochsrc.
#   clock sync=none       the emulated clock follows the instructions run,
#                         not this machine's clock: nothing is slowed down,
#                         and an idle machine jumps to its next timer
#   ips                   only sets how fast device time (the serial port,
#                         the timers) runs against the instructions
#   display term          Debian's only display without a window or a
#                         network port; it draws on a private terminal,
#                         which is read and thrown away below
#   panic fatal           Bochs stops rather than asks; the init's write to
#                         its shutdown port, and an ACPI power-off, end it
#                         this way too
cat >"$work/bochsrc" <<EOF
config_interface: textconfig
display_library: term
romimage: file=/usr/share/bochs/BIOS-bochs-latest
vgaromimage: file=/usr/share/vgabios/vgabios.bin
cpu: model=$cpu_model, count=1, ips=100000000, reset_on_triple_fault=0, ignore_bad_msrs=1
memory: guest=$memory_mib, host=$memory_mib
clock: sync=none, time0=utc
pci: enabled=1, chipset=i440fx
ata0-master: type=cdrom, path="$work/run.iso", status=inserted
boot: cdrom
floppy_bootsig_check: disabled=1
com1: enabled=1, mode=file, dev="$work/console.log"
parport1: enabled=1, file="$work/stdout.fifo"
parport2: enabled=1, file="$work/stderr.fifo"
mouse: enabled=0
speaker: enabled=0
log: $work/bochs.log
panic: action=fatal
error: action=report
info: action=report
debug: action=ignore
EOF
# Debian builds Bochs with its debugger, which waits for a command first.
echo c >"$work/debugger.rc"

# Milliseconds since Bochs started, in $now: no process started for it, as
# the watch below asks several times a second.
start=${EPOCHREALTIME//[!0-9]/}
tick() { now=$(((${EPOCHREALTIME//[!0-9]/} - start) / 1000)); }
seconds() { printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)); }

: >"$work/console.log"
bochs -f "$work/bochsrc" -rc "$work/debugger.rc" </dev/null >"$work/bochs.out" 2>&1 &
bochs_pid=$!
if [ "$verbose" = 1 ]; then
  # Each line with the time it came, from the start of Bochs.
  tail -n +1 -f --pid="$bochs_pid" "$work/console.log" | while IFS= read -r line; do
    tick
    echo "bochs_run console $(seconds "$now"): ${line%$'\r'}"
    # A short program can be over before the watch below looks.
    [[ $line != "bochs-run-init: starting"* ]] || echo "$now" >"$work/started_ms"
  done >&2 &
  helper_pids+=($!)
  console_reader=$!
fi

# Watches the run: the time limit, a kernel panic (the machine would idle
# forever), when the program starts, and Bochs's private terminal, whose
# output must be read or Bochs would block once it is full.
outcome=
program_started_ms=
status_seen_ms=
screen=
while kill -0 "$bochs_pid" 2>/dev/null; do
  tick
  if [ -z "$screen" ]; then
    screen=$(sed -n 's/^Bochs connected to screen "\(.*\)"$/\1/p' "$work/bochs.out" | head -n 1)
    if [ -n "$screen" ]; then
      # No echo: it would come back to Bochs as key presses.
      stty -F "$screen" raw -echo 2>/dev/null || true
      cat "$screen" >/dev/null 2>&1 &
      helper_pids+=($!)
    fi
  fi
  if [ -z "$program_started_ms" ] && grep -q 'bochs-run-init: starting' "$work/console.log"; then
    program_started_ms=$now
  fi
  # The init stops Bochs right after the status; should that not take,
  # the status is all that was still to come.
  if [ -z "$status_seen_ms" ] && grep -q '^bochs-run-status:' "$work/console.log"; then
    status_seen_ms=$now
  fi
  if [ -n "$status_seen_ms" ] && [ "$now" -ge $((status_seen_ms + 10000)) ]; then
    outcome=finished
    break
  fi
  if grep -q 'Kernel panic' "$work/console.log"; then
    outcome=panic
    break
  fi
  if [ "$now" -ge $((timeout_seconds * 1000)) ]; then
    outcome=timeout
    break
  fi
  if [ -z "$program_started_ms" ] && [ "$now" -ge $((boot_timeout_seconds * 1000)) ]; then
    outcome=no-start
    break
  fi
  sleep 0.2
done
if [ -n "$outcome" ]; then
  kill -KILL "$bochs_pid" 2>/dev/null || true
fi
[ "$outcome" != finished ] || outcome=
wait "$bochs_pid" 2>/dev/null || true
bochs_pid=
tick
total_ms=$now

# A reader whose pipe Bochs never opened would wait for ever: opening a
# pipe for reading and writing never blocks, and closing it gives the
# reader its end of file.
for fifo in "$work/stdout.fifo" "$work/stderr.fifo"; do
  : 1<>"$fifo"
done
wait "$stdout_reader" "$stderr_reader" 2>/dev/null || true

status=$(tr -d '\r' <"$work/console.log" | sed -n 's/^bochs-run-status: \([0-9]*\)$/\1/p' | tail -n 1)

if [ "$verbose" = 1 ]; then
  wait "$console_reader" 2>/dev/null || true
  [ ! -s "$work/started_ms" ] || program_started_ms=$(cat "$work/started_ms")
  if [ -n "$program_started_ms" ]; then
    echo "bochs_run: the program started $(seconds "$program_started_ms") s after Bochs" >&2
  fi
  echo "bochs_run: the whole run took $(seconds "$total_ms") s" >&2
fi

# What went wrong, when the machine did not report the program's status.
explain() {
  echo "bochs_run: $1" >&2
  if [ -s "$work/console.log" ]; then
    echo "bochs_run: the end of the machine's console:" >&2
    tr -d '\r' <"$work/console.log" | tail -n 15 | sed 's/^/bochs_run:   /' >&2
  else
    echo "bochs_run: the kernel wrote nothing: the BIOS, ISOLINUX or the kernel did not get that far" >&2
  fi
  # Bochs's own panics and errors, less the unknown model registers that
  # Linux probes at every boot.
  local said
  said=$(grep -E '^[0-9]+[pe]\[' "$work/bochs.log" 2>/dev/null | grep -v 'MSR' | tail -n 5 || true)
  if [ -n "$said" ]; then
    echo "bochs_run: Bochs said:" >&2
    sed 's/^/bochs_run:   /' <<<"$said" >&2
  fi
}
case $outcome in
timeout)
  explain "stopped after $timeout_seconds s (--timeout)"
  exit 124
  ;;
panic)
  explain "the emulated machine's kernel panicked"
  exit 125
  ;;
no-start)
  explain "the program had not started after $boot_timeout_seconds s (--boot-timeout)"
  exit 125
  ;;
esac
if [ -z "$status" ]; then
  explain "the machine stopped without reporting the program's status"
  exit 125
fi
# A signal's end is the program's own status too (128+N), but which signal
# is worth a line.
tr -d '\r' <"$work/console.log" | sed -n 's/^bochs-run-init: \(the program was killed by .*\)$/bochs_run: \1/p' >&2
exit "$status"
