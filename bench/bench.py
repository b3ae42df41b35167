#!/usr/bin/env python3
"""Measures riganda against the common tools, corpus by corpus and kernel by kernel.

Builds the release preset with the kernel harness and the I/O floor, makes
the corpora under bench/corpus/, and for each corpus:

- runs every command several times in turn (A B C ... A B C ...), each
  reading the input file and piped into `cat > /dev/null`, so that each
  pays for one pipe and one reader alike; the figure for each command is
  the median over the rounds of its time divided by the I/O floor's time
  in the same round (bench/io_floor.cpp: riganda's reads and writes, with
  its block sizes and as many output bytes, and a plain copy in place of
  the layout), with the median MiB/s beside it, and riganda's time against
  the same floor with a writer thread (`--writer`) too, and riganda's peak
  memory;
- counts the instructions per input byte of the whole process under
  callgrind on a 16 MiB cut (a figure that machine noise does not move), for
  the program and for every kernel this processor runs, forced through the
  harness (bench/kernel_harness.cpp), and for the word-by-word path;
- with --kernel-times, times every kernel this processor runs through the
  harness in the same alternating way, as a ratio to the program's own.

Then it prints the performance targets and whether each is met, and draws
docs/performance.png with gnuplot.

    bench/bench.py [--runs N] [--size-mib N] [--no-build] [--only NAME]
                   [--baseline PROGRAM] [--windows EXE] [--instructions-only]
                   [--kernel-times] [--fail-above KERNEL=BOUND ...]
                   [--build DIR --emulator COMMAND] [--kernels NAME,...]

--baseline adds another build of riganda to the timed commands (to compare
a change with what it replaces, as a ratio in the same rounds); --windows
adds the Windows build, run under Wine (with WINEPREFIX and a running
wineserver set up as scripts/check.sh does, so that Wine's start-up is not
what is timed); --instructions-only skips the timings; --fail-above makes
the script exit with status 1 when a kernel takes more instructions per
byte than BOUND on any corpus measured; the program as shipped is held to
the bound of the kernel it uses.

--build and --emulator count the instructions of a cross build, built
beforehand, under a qemu-user command such as "qemu-aarch64 -L
/usr/aarch64-linux-gnu", instead of callgrind, which runs only this
machine's programs; they only count, since an emulator's timings say
nothing of the processor's. qemu logs each block of code it translates,
with its instructions, and each time it runs one ("-d in_asm,exec,nochain":
unchained, so that no block runs without being logged); the count is the
sum over the blocks run. --kernels counts only the kernels named (and
the program), for a quicker run.
"""

import argparse
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CORPUS = ROOT / "bench" / "corpus"
BUILD = ROOT / "build" / "release"
PROGRAM = BUILD / "riganda"
HARNESS = BUILD / "bench" / "riganda_kernel"
FLOOR = BUILD / "bench" / "riganda_floor"
MIB = 1 << 20
CUT = 16 * MIB
DRAIN = bytearray(MIB)  # reused for every read of every run: the drain costs next to nothing


def prose_source():
    """Real English prose shipped by Debian: the fortunes and the licences."""
    parts = []
    fortunes = Path("/usr/share/games/fortunes")
    if fortunes.is_dir():
        parts += sorted(p for p in fortunes.iterdir() if p.is_file() and p.suffix not in (".dat", ".u8"))
    parts += sorted(p for p in Path("/usr/share/common-licenses").iterdir() if p.is_file())
    return b"".join(p.read_bytes() for p in parts)


def repeat_to(block, size):
    return (block * (size // len(block) + 1))[:size]


def make_corpora(size, only=None):
    """Each shape of input at `size` bytes, made once and kept."""
    rng = random.Random(2026)
    makers = {
        "prose": lambda: repeat_to(prose_source(), size),
        "one-letter-words": lambda: repeat_to(b"a b c d e f g h i j k l m n o p q r s t u v w x y z\n", size),
        "megabyte-runs": lambda: repeat_to(bytes(rng.randrange(0x21, 0x7F) for _ in range(MIB + 17)) + b"\n", size),
        "random-bytes": lambda: b"".join(rng.randbytes(MIB) for _ in range(max(1, size // MIB)))[:size],
        "whitespace-heavy": lambda: repeat_to(b"word \t\t  \r\n\r\n      \x0b\x0c  next" + b" " * 40 + b"\n", size),
        "full-stops": lambda: repeat_to(b"Go. Stop. A.B. Yes. e.g. ... End. No.\n", size),
    }
    CORPUS.mkdir(parents=True, exist_ok=True)
    paths = {}
    for name, make in makers.items():
        if only and name != only:
            continue
        path = CORPUS / f"{name}-{size // MIB}MiB.txt"
        if not path.exists() or path.stat().st_size != size:
            path.write_bytes(make())
        paths[name] = path
    return paths


def wine_loader():
    """Wine's 64-bit loader, found as scripts/check.sh finds it: on the PATH, where the wine64 package put it, or wine."""
    found = shutil.which("wine64")
    if found:
        return found
    listed = subprocess.run(["dpkg-query", "-L", "wine64"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True).stdout.split()
    for path in listed:
        if path.endswith("/wine64") and os.access(path, os.X_OK) and Path(path).is_file():
            return path
    return shutil.which("wine") or "wine"


def quoted(argv):
    return " ".join("'" + a.replace("'", "'\\''") + "'" for a in argv)


def output_size(argv):
    """How many bytes a command writes."""
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
    sink = memoryview(DRAIN)
    total = 0
    while True:
        got = child.stdout.readinto(sink)
        if not got:
            break
        total += got
    child.wait()
    return total


def commands(path, baseline=None, windows=None):
    """Each command reads the file and writes to standard output, as a shell command line."""
    p = str(path)
    floor_bytes = output_size([str(PROGRAM), p])
    listed = [("riganda", quoted([str(PROGRAM), p])), ("I/O floor", quoted([str(FLOOR), p, str(floor_bytes)])),
              ("I/O floor, writer", quoted([str(FLOOR), "--writer", p, str(floor_bytes)]))]
    if baseline:
        listed.append(("baseline", quoted([baseline, p])))
    if windows:
        # Wine shows the Unix root as drive Z:.
        listed.append(("riganda.exe (Wine)", quoted([wine_loader(), windows, "Z:" + str(Path(p).resolve()).replace("/", "\\")])))
    return listed + [
        ("cat | cat", f"cat '{p}' | cat"),
        ("tr -s", f"tr -s '\\t\\n\\v\\f\\r ' ' ' < '{p}'"),
        ("wc -w", f"wc -w '{p}'"),
        ("fmt", f"fmt '{p}'"),
        ("fold -s", f"fold -s '{p}'"),
    ]


def timed_run(command):
    """Wall time of one run of a shell command line piped into `cat > /dev/null`."""
    env = dict(os.environ, LC_ALL="C")
    start = time.perf_counter()
    subprocess.run(["sh", "-c", f"{command} | cat > /dev/null"], stderr=subprocess.DEVNULL, env=env, check=False)
    return time.perf_counter() - start


def alternate(cmds, runs):
    """Runs the commands in turn, `runs` rounds after one to warm up; each one's times, round by round."""
    for _, command in cmds:  # warm-up: page cache, first-run costs
        timed_run(command)
    times = {name: [] for name, _ in cmds}
    for _ in range(runs):
        for name, command in cmds:
            times[name].append(timed_run(command))
    return times


def ratio(times, name, reference):
    """The median over the rounds of one command's time divided by another's in the same round."""
    return statistics.median(t / r for t, r in zip(times[name], times[reference]))


def peak_memory_mib(argv):
    """The program's peak resident memory, writing into a pipe, as GNU time reports it.

    A child of this script would count the script's own memory as well
    (the kernel carries the parent's figure over the exec), so the program
    runs as a child of time(1).
    """
    if not Path("/usr/bin/time").exists():
        return None
    child = subprocess.Popen(["/usr/bin/time", "-f", "%M"] + argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    sink = memoryview(DRAIN)
    while child.stdout.readinto(sink):
        pass
    return int(child.stderr.read().split()[-1]) / 1024


def measure(path, runs, baseline, windows):
    """Each command's times, round by round."""
    return alternate(commands(path, baseline, windows), runs)


def kernel_times(path, runs, here, best):
    """Each kernel's time through the harness, per round, as a ratio to the program's kernel's."""
    p = str(path)
    times = alternate([(kernel, quoted([str(HARNESS), kernel, p])) for kernel in here], runs)
    return {kernel: ratio(times, kernel, best) for kernel in here}


def kernels(emulator=()):
    """The kernels the processor runs, fastest first, and the program's own."""
    here = subprocess.run([*emulator, str(HARNESS), "--list"], stdout=subprocess.PIPE, text=True,
                          check=True).stdout.split()
    best = subprocess.run([*emulator, str(HARNESS), "--best"], stdout=subprocess.PIPE, text=True,
                          check=True).stdout.strip()
    return here, best


def emulated_instructions(emulator, argv):
    """Instructions that a qemu-user emulator runs for the whole process.

    The log goes to standard error (the program writes nothing there) and
    is read as it comes: a line "IN:" starts a translated block, one line
    per instruction follows, then a blank line; "Trace N: HOST [x/PC/...]"
    says that the block at PC ran once more. A block translated again at
    the same address replaces the old one.
    """
    child = subprocess.Popen([emulator[0], "-d", "in_asm,exec,nochain", "-D", "/dev/stderr", *emulator[1:], *argv],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    sizes, total, start, count = {}, 0, None, 0
    for line in child.stderr:
        if line.startswith(b"Trace "):
            total += sizes[int(line.split(b"[", 1)[1].split(b"/", 2)[1], 16)]
        elif line.startswith(b"0x"):
            if start is None:
                start = int(line.split(b":", 1)[0], 16)
            count += 1
        elif start is not None and not line.strip():
            sizes[start], start, count = count, None, 0
    if child.wait() != 0:
        raise subprocess.CalledProcessError(child.returncode, argv)
    return total


def instructions_per_byte(argv, cut, emulator=()):
    """Instructions of the whole process per input byte."""
    if emulator:
        return emulated_instructions(emulator, argv) / cut.stat().st_size
    out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + argv,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True).stderr
    refs = int(re.search(r"refs:\s+([\d,]+)", out).group(1).replace(",", ""))
    return refs / cut.stat().st_size


def cut_of(path):
    cut = CORPUS / (path.stem.rsplit("-", 1)[0] + "-16MiB-cut.txt")
    if not cut.exists() or cut.stat().st_size != min(CUT, path.stat().st_size):
        with open(path, "rb") as f:
            cut.write_bytes(f.read(CUT))
    return cut


def chart(results, png):
    """A bar chart of MiB/s per corpus and command (log scale)."""
    if shutil.which("gnuplot") is None:
        print("gnuplot not found: no chart", file=sys.stderr)
        return
    names = list(next(iter(results.values()))[1])
    data = CORPUS / "chart.dat"
    with open(data, "w") as f:
        f.write("corpus " + " ".join(f'"{n}"' for n in names) + "\n")
        for corpus, (size, medians) in results.items():
            f.write(f'"{corpus}" ' + " ".join(f"{size / MIB / medians[n]:.1f}" for n in names) + "\n")
    columns = ", ".join(f"'{data}' using {i + 2}:xtic(1) title columnheader" for i in range(len(names)))
    script = f"""
set terminal pngcairo size 1100,560 font ',10'
set output '{png}'
set title 'Throughput, reading a file, piped into cat > /dev/null (median MiB/s, higher is better)'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set logscale y
set ylabel 'MiB/s (log scale)'
set grid ytics
set key outside right top
set xtics rotate by -20
plot {columns}
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


# The targets: (corpus, what, bound). "x floor" and "x baseline" are riganda's
# time as a ratio to the I/O floor's and to the baseline's in the same
# rounds; "x KERNEL" is the AVX-512 kernel's time through the harness as a
# ratio to that kernel's; "program" and a kernel's name are instructions per
# input byte; "peak MiB" is the program's peak memory.
TARGETS = (
    ("prose", "x floor", 1.45),
    ("one-letter-words", "x floor", 1.3),
    ("full-stops", "x floor", 1.5),
    ("prose", "x baseline", 0.8),
    ("one-letter-words", "x baseline", 0.9),
    ("full-stops", "x baseline", 1.0),
    ("prose", "program", 2.0),
    ("one-letter-words", "program", 2.3),
    ("full-stops", "program", 4.2),
    ("prose", "sse2-popcnt", 3.84),
    ("prose", "neon", 3.17),
    ("prose", "avx512 x avx2-bmi2", 0.85),
    ("one-letter-words", "avx512 x avx2-bmi2", 0.85),
    ("full-stops", "avx512 x avx2-bmi2", 1.0),
    ("any", "peak MiB", 2.0),
)


def print_targets(ratios, ipbs, kernel_ratios, peaks, native):
    """The targets met or not; the program's own are those of this machine's build."""
    print("\n## Targets\n")
    print("| corpus | target | measured | met |")
    print("|---|---|---:|---|")
    for corpus, what, bound in TARGETS:
        if what == "peak MiB":
            value = max(peaks.values()) if peaks else None
            label = f"peak memory below {bound} MiB"
            shown = None if value is None else f"{value:.1f} MiB"
        elif what.startswith("x "):
            value = ratios.get(corpus, {}).get(what)
            label = f"time at most {bound:.2f} × the {what[2:].replace('floor', 'I/O floor')}'s"
            shown = None if value is None else f"{value:.2f} ×"
        elif " x " in what:
            kernel, reference = what.split(" x ")
            times = kernel_ratios.get(corpus, {})
            value = times[kernel] / times[reference] if kernel in times and reference in times else None
            label = f"{kernel} time at most {bound:.2f} × {reference}'s"
            shown = None if value is None else f"{value:.2f} ×"
        elif what == "program" and not native:
            continue
        else:
            value = ipbs.get(corpus, {}).get(what)
            label = f"{what}: at most {bound} instructions per byte"
            shown = None if value is None else f"{value:.2f}"
        if value is None:
            continue
        print(f"| {corpus} | {label} | {shown} | {'yes' if value <= bound else 'no'} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--only", help="one corpus, by name")
    parser.add_argument("--baseline", help="another riganda program to time beside this one")
    parser.add_argument("--windows", help="riganda.exe, to time under Wine beside this machine's program")
    parser.add_argument("--instructions-only", action="store_true")
    parser.add_argument("--kernel-times", action="store_true", help="time every kernel here through the harness")
    parser.add_argument("--fail-above", action="append", default=[], metavar="KERNEL=BOUND")
    parser.add_argument("--chart", default=str(ROOT / "docs" / "performance.png"))
    parser.add_argument("--build", help="the build folder to measure (default: build/release)")
    parser.add_argument("--emulator", help="a qemu-user command to count a cross build's instructions with")
    parser.add_argument("--kernels", help="count only these kernels (comma-separated) beside the program")
    args = parser.parse_args()

    global PROGRAM, HARNESS, FLOOR
    if args.build:
        PROGRAM = Path(args.build).resolve() / "riganda"
        HARNESS = Path(args.build).resolve() / "bench" / "riganda_kernel"
        FLOOR = Path(args.build).resolve() / "bench" / "riganda_floor"
    emulator = tuple(args.emulator.split()) if args.emulator else ()
    if emulator:
        args.instructions_only = True

    if not args.no_build and not args.build:
        subprocess.run(["cmake", "--preset", "release", "-DRIGANDA_BUILD_BENCHMARKS=ON"], cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "--preset", "release", "--target", "riganda", "riganda_kernel",
                        "riganda_floor"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)

    bounds = {k: float(v) for k, v in (item.split("=") for item in args.fail_above)}
    here, best = kernels(emulator)
    counted = [k for k in here + ["word-by-word"] if not args.kernels or k in args.kernels.split(",")]
    print(f"kernels on this processor, fastest first: {', '.join(here)}; the program uses {best}")
    size = args.size_mib * MIB
    corpora = make_corpora(size, args.only)
    results, ratios, ipbs, kernel_ratios, peaks = {}, {}, {}, {}, {}
    exceeded = []
    for corpus, path in corpora.items():
        print(f"\n## {corpus} ({args.size_mib} MiB)\n")
        if not args.instructions_only:
            times = measure(path, args.runs, args.baseline, args.windows)
            medians = {name: statistics.median(t) for name, t in times.items()}
            per_floor = {name: ratio(times, name, "I/O floor") for name in times}
            results[corpus] = (size, medians)
            ratios[corpus] = {"x floor": per_floor["riganda"],
                              "x writer floor": ratio(times, "riganda", "I/O floor, writer")}
            if args.baseline:
                ratios[corpus]["x baseline"] = ratio(times, "riganda", "baseline")
            print(f"{args.runs} alternating rounds, each command piped into `cat > /dev/null`:\n")
            print("| command | median MiB/s | time × the I/O floor's (median of the rounds) |")
            print("|---|---:|---:|")
            for name, seconds in medians.items():
                print(f"| {name.replace('|', chr(92) + '|')} | {size / MIB / seconds:.0f} | {per_floor[name]:.2f} |")
            print(f"\nriganda's time × the I/O floor's with a writer (median of the rounds): "
                  f"{ratios[corpus]['x writer floor']:.2f}")
            peak = peak_memory_mib([str(PROGRAM), str(path)])
            if peak is not None:
                peaks[corpus] = peak
                print(f"\nriganda's peak memory: {peak:.1f} MiB")
            if args.baseline:
                print(f"\nriganda's time × the baseline's (median of the rounds): {ratios[corpus]['x baseline']:.2f}")
            if args.kernel_times:
                kernel_ratios[corpus] = kernel_times(path, args.runs, here, best)
                print(f"\nEach kernel's time through the harness × {best}'s (median of the rounds):\n")
                print("| " + " | ".join(here) + " |")
                print("|" + "---:|" * len(here))
                print("| " + " | ".join(f"{kernel_ratios[corpus][k]:.2f}" for k in here) + " |")
        cut = cut_of(path)
        ipbs[corpus] = {"program": instructions_per_byte([str(PROGRAM), str(cut)], cut, emulator)}
        for kernel in counted:
            ipbs[corpus][kernel] = instructions_per_byte([str(HARNESS), kernel, str(cut)], cut, emulator)
        counter = emulator[0] if emulator else "callgrind"
        print(f"\nInstructions per input byte ({counter}, whole process, {cut.stat().st_size // MIB} MiB):\n")
        print("| program (" + best + ") | " + " | ".join(counted) + " |")
        print("|---:|" + "---:|" * len(counted))
        print("| " + " | ".join(f"{ipbs[corpus][k]:.2f}" for k in ["program"] + counted) + " |")
        for kernel, bound in bounds.items():
            for measured in ([kernel] if kernel != best else [kernel, "program"]):
                if measured in ipbs[corpus] and ipbs[corpus][measured] > bound:
                    exceeded.append(f"{measured} on {corpus}: {ipbs[corpus][measured]:.2f} > {bound}")
        sys.stdout.flush()
    print_targets(ratios, ipbs, kernel_ratios, peaks, native=not emulator)
    if results and not args.only:
        chart(results, args.chart)
        print(f"\nchart: {args.chart}")
    if exceeded:
        print("\ninstruction bounds exceeded:\n  " + "\n  ".join(exceeded), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
