#!/usr/bin/env python3
"""Measures riganda against the common tools, corpus by corpus.

Builds the release preset, makes the corpora under bench/corpus/, runs every
command several times in turn (A B C ... A B C ...) reading the input file
and writing into a pipe that this script drains, and prints a table per
corpus: median MiB/s, and each command's time as a ratio to riganda's. It
also counts riganda's instructions per input byte with callgrind on a 16 MiB
cut of each corpus (a figure that machine noise does not move), and draws
docs/performance.png with gnuplot.

    bench/bench.py [--runs N] [--size-mib N] [--no-build] [--only NAME]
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
PROGRAM = ROOT / "build" / "release" / "riganda"
MIB = 1 << 20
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
        "random-bytes": lambda: b"".join(rng.randbytes(MIB) for _ in range(size // MIB)),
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


def commands(path):
    """Each command reads the file and writes to standard output."""
    p = str(path)
    return [
        ("riganda", [str(PROGRAM), p]),
        ("cat | cat", ["sh", "-c", f"cat '{p}' | cat"]),
        ("tr -s", ["sh", "-c", f"tr -s '\\t\\n\\v\\f\\r ' ' ' < '{p}'"]),
        ("wc -w", ["wc", "-w", p]),
        ("fmt", ["fmt", p]),
        ("fold -s", ["fold", "-s", p]),
    ]


def timed_run(argv):
    """Wall time of one run whose output goes into a pipe we drain."""
    env = dict(os.environ, LC_ALL="C")
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, bufsize=0)
    sink = memoryview(DRAIN)
    while child.stdout.readinto(sink):
        pass
    child.wait()
    return time.perf_counter() - start


def measure(path, runs):
    cmds = commands(path)
    times = {name: [] for name, _ in cmds}
    for name, argv in cmds:  # warm-up: page cache, first-run costs
        timed_run(argv)
    for _ in range(runs):
        for name, argv in cmds:
            times[name].append(timed_run(argv))
    return {name: statistics.median(t) for name, t in times.items()}


def instructions_per_byte(path):
    """Instructions of the whole riganda process per input byte, on 16 MiB."""
    if shutil.which("valgrind") is None:
        return None
    cut = CORPUS / (path.stem + "-16MiB-cut.txt")
    if not cut.exists():
        with open(path, "rb") as f:
            cut.write_bytes(f.read(16 * MIB))
    out = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", str(PROGRAM), str(cut)],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True).stderr
    refs = int(re.search(r"refs:\s+([\d,]+)", out).group(1).replace(",", ""))
    return refs / cut.stat().st_size


def chart(results, png):
    """A bar chart of MiB/s per corpus and command (log scale)."""
    if shutil.which("gnuplot") is None:
        print("gnuplot not found: no chart", file=sys.stderr)
        return
    names = [name for name, _ in commands(Path("x"))]
    data = CORPUS / "chart.dat"
    with open(data, "w") as f:
        f.write("corpus " + " ".join(f'"{n}"' for n in names) + "\n")
        for corpus, (size, medians, _) in results.items():
            f.write(f'"{corpus}" ' + " ".join(f"{size / MIB / medians[n]:.1f}" for n in names) + "\n")
    columns = ", ".join(f"'{data}' using {i + 2}:xtic(1) title columnheader" for i in range(len(names)))
    script = f"""
set terminal pngcairo size 1100,560 font ',10'
set output '{png}'
set title 'Throughput, reading a file and writing into a pipe (median MiB/s, higher is better)'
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


# The performance targets, on prose: riganda's time at most these multiples
# of the others' times, and at most this many instructions per input byte.
TARGETS = (("cat | cat", 2.0), ("tr -s", 0.25))
MOST_INSTRUCTIONS_PER_BYTE = 4.0


def print_targets(medians, ipb):
    print("\n| target | measured | met |")
    print("|---|---:|---|")
    for name, most in TARGETS:
        ratio = medians["riganda"] / medians[name]
        shown = name.replace("|", "\\|")
        print(f"| time at most {most:.2f} × `{shown}`'s | {ratio:.2f} × | {'yes' if ratio <= most else 'no'} |")
    if ipb is not None:
        met = "yes" if ipb <= MOST_INSTRUCTIONS_PER_BYTE else "no"
        print(f"| at most {MOST_INSTRUCTIONS_PER_BYTE:.0f} instructions per input byte | {ipb:.2f} | {met} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--no-build", action="store_true")
    parser.add_argument("--only", help="one corpus, by name")
    parser.add_argument("--chart", default=str(ROOT / "docs" / "performance.png"))
    args = parser.parse_args()

    if not args.no_build:
        subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "--preset", "release", "--target", "riganda"], cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)

    size = args.size_mib * MIB
    corpora = make_corpora(size, args.only)
    results = {}
    for corpus, path in corpora.items():
        medians = measure(path, args.runs)
        ipb = instructions_per_byte(path)
        results[corpus] = (size, medians, ipb)
        base = medians["riganda"]
        print(f"\n## {corpus} ({args.size_mib} MiB, median of {args.runs} alternating runs)\n")
        print("| command | MiB/s | time / riganda's |")
        print("|---|---:|---:|")
        for name, seconds in medians.items():
            shown = name.replace("|", "\\|")
            print(f"| {shown} | {size / MIB / seconds:.0f} | {seconds / base:.2f} |")
        if ipb is not None:
            print(f"\nriganda: {ipb:.2f} instructions per input byte (callgrind, whole process, 16 MiB)")
        if corpus == "prose":
            print_targets(medians, ipb)
        sys.stdout.flush()
    if not args.only:
        chart(results, args.chart)
        print(f"\nchart: {args.chart}")


if __name__ == "__main__":
    main()
