#!/usr/bin/env python3
"""Measures riganda against the common tools, corpus by corpus, and reports.

Builds the release preset with the kernel harness and the I/O floor, makes
the corpora under bench/corpus/ (bench/corpora.py), and for each corpus:

- runs every command several times in turn (A B C ... A B C ...), each
  reading the input file and piped into `cat > /dev/null`, so that each
  pays for one pipe and one reader alike; the figure for each command is
  the median over the rounds of its time divided by the I/O floor's time
  in the same round (bench/io_floor.cpp: riganda's reads and writes, with
  its block sizes and as many output bytes, and a plain copy in place of
  the layout), with the median MiB/s beside it, and riganda's peak memory;
- counts the instructions per input byte of the program and of every kernel
  (bench/counts.py, which is what the checks run);
- with --kernel-times, times every kernel this processor runs through the
  harness in the same alternating way, with the I/O floor in the same
  rounds, as a ratio to the program's own kernel, to avx2-bmi2 (the kernel
  of the processors without AVX-512) and to the floor.

Then it draws docs/performance.png with gnuplot. (The bounds that the
checks hold the counts to are in scripts/stages/speed.sh and
cmake/processors.txt.)

    bench/bench.py [--rounds N] [--size-mib N] [--no-build] [--only NAME]
                   [--baseline PROGRAM] [--windows EXE] [--instructions-only]
                   [--kernel-times]

--baseline adds another build of riganda to the timed commands (to compare
a change with what it replaces, as a ratio in the same rounds); --windows
adds the Windows build, run under Wine (with WINEPREFIX and a running
wineserver set up as scripts/stages/windows.sh does, so that Wine's
start-up is not what is timed); --instructions-only skips the timings.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

import corpora
import counts
from corpora import CORPUS, MIB, ROOT

BUILD = ROOT / "build" / "release"
PROGRAM = BUILD / "riganda"
HARNESS = BUILD / "bench" / "riganda_kernel"
FLOOR = BUILD / "bench" / "riganda_floor"
DRAIN = bytearray(MIB)  # reused for every read of every timed command: the drain costs next to nothing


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
    listed = [("riganda", quoted([str(PROGRAM), p])), ("I/O floor", quoted([str(FLOOR), p, str(floor_bytes)]))]
    if baseline:
        listed.append(("baseline", quoted([baseline, p])))
    if windows:
        # Wine shows the Unix root as drive Z:.
        wine = subprocess.run([str(ROOT / "scripts" / "wine_loader.sh")], stdout=subprocess.PIPE, text=True,
                              check=True).stdout.strip()
        listed.append(("riganda.exe (Wine)", quoted([wine, windows, "Z:" + str(Path(p).resolve()).replace("/", "\\")])))
    return listed + [
        ("cat | cat", f"cat '{p}' | cat"),
        ("tr -s", f"tr -s '\\t\\n\\v\\f\\r ' ' ' < '{p}'"),
        ("wc -w", f"wc -w '{p}'"),
        ("fmt", f"fmt '{p}'"),
        ("fold -s", f"fold -s '{p}'"),
    ]


def timed_run(command):
    """Wall time of a shell command line, run once, piped into `cat > /dev/null`."""
    env = dict(os.environ, LC_ALL="C")
    start = time.perf_counter()
    subprocess.run(["sh", "-c", f"{command} | cat > /dev/null"], stderr=subprocess.DEVNULL, env=env, check=False)
    return time.perf_counter() - start


def alternate(cmds, rounds):
    """Runs the commands in turn, `rounds` rounds after one to warm up; each one's times, round by round."""
    for _, command in cmds:  # warm-up: page cache, first-time costs
        timed_run(command)
    times = {name: [] for name, _ in cmds}
    for _ in range(rounds):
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


def measure(path, rounds, baseline, windows):
    """Each command's times, round by round."""
    return alternate(commands(path, baseline, windows), rounds)


def kernel_times(path, rounds, here, references):
    """Each kernel's time through the harness, with the I/O floor in the same rounds: its ratio to each reference's.

    The references are kernels of `here`, or "I/O floor"; each kernel's figure
    is the median over the rounds of its time divided by the reference's
    time in the same round.
    """
    p = str(path)
    floor = [("I/O floor", quoted([str(FLOOR), p, str(output_size([str(PROGRAM), p]))]))]
    times = alternate([(kernel, quoted([str(HARNESS), kernel, p])) for kernel in here] + floor, rounds)
    return {reference: {kernel: ratio(times, kernel, reference) for kernel in here} for reference in references}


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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--only", help="one corpus, by name")
    parser.add_argument("--baseline", help="another riganda program to time beside this one")
    parser.add_argument("--windows", help="riganda.exe, to time under Wine beside this machine's program")
    parser.add_argument("--instructions-only", action="store_true")
    parser.add_argument("--kernel-times", action="store_true", help="time every kernel here through the harness")
    parser.add_argument("--chart", default=str(ROOT / "docs" / "performance.png"))
    args = parser.parse_args()

    if not args.no_build:
        subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "--preset", "release", "--target", "riganda", "riganda_kernel",
                        "riganda_floor"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)

    # The kernels timed are those of this processor; those counted, those
    # that run under callgrind.
    here = subprocess.run([str(HARNESS), "--list"], stdout=subprocess.PIPE, text=True, check=True).stdout.split()
    best = subprocess.run([str(HARNESS), "--best"], stdout=subprocess.PIPE, text=True, check=True).stdout.strip()
    counter = counts.Counter(BUILD)
    counted, counted_best = counter.kernels()
    print(f"kernels on this processor, fastest first: {', '.join(here)}; the program uses {best}")
    print(f"under callgrind: {', '.join(counted)}; the program uses {counted_best}")
    size = args.size_mib * MIB
    results, ratios = {}, {}
    for corpus, path in corpora.make_corpora(size, args.only).items():
        print(f"\n## {corpus} ({args.size_mib} MiB)\n")
        if not args.instructions_only:
            times = measure(path, args.rounds, args.baseline, args.windows)
            medians = {name: statistics.median(t) for name, t in times.items()}
            per_floor = {name: ratio(times, name, "I/O floor") for name in times}
            results[corpus] = (size, medians)
            ratios[corpus] = {"x floor": per_floor["riganda"]}
            if args.baseline:
                ratios[corpus]["x baseline"] = ratio(times, "riganda", "baseline")
            print(f"{args.rounds} alternating rounds, each command piped into `cat > /dev/null`:\n")
            print("| command | median MiB/s | time × the I/O floor's (median of the rounds) |")
            print("|---|---:|---:|")
            for name, seconds in medians.items():
                print(f"| {name.replace('|', chr(92) + '|')} | {size / MIB / seconds:.0f} | {per_floor[name]:.2f} |")
            peak = peak_memory_mib([str(PROGRAM), str(path)])
            if peak is not None:
                print(f"\nriganda's peak memory: {peak:.1f} MiB")
            if args.baseline:
                print(f"\nriganda's time × the baseline's (median of the rounds): {ratios[corpus]['x baseline']:.2f}")
            if args.kernel_times:
                # The program's kernel, the AVX2 kernel that the processors
                # without AVX-512 take, and the floor.
                references = list(dict.fromkeys([best] + [k for k in ["avx2-bmi2"] if k in here] + ["I/O floor"]))
                kernel_ratios = kernel_times(path, args.rounds, here, references)
                print("\nEach kernel's time through the harness, in the same alternating rounds with the I/O floor,"
                      " × each reference's (median of the rounds):\n")
                print("| × | " + " | ".join(here) + " |")
                print("|---|" + "---:|" * len(here))
                for reference in references:
                    print(f"| {reference} | " + " | ".join(f"{kernel_ratios[reference][k]:.2f}" for k in here) + " |")
        counts.count_corpus(counter, corpora.cut_of(path), counted + ["word-by-word"], counted_best)
    if results and not args.only:
        chart(results, args.chart)
        print(f"\nchart: {args.chart}")


if __name__ == "__main__":
    main()
