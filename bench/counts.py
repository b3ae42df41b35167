#!/usr/bin/env python3
"""Counts the instructions per input byte of riganda and of each of its kernels.

The count is the whole process's, on the first 16 MiB of each corpus, under
callgrind for this machine's build, or under a qemu-user emulator for a
cross build: a figure that the machine's load does not move. The program is
counted as it ships, taking the kernel it picks; each kernel, and the
word-by-word path, through the kernel harness (bench/kernel_harness.cpp).

The kernels listed, and the one the program picks, are asked of the harness
under the same counter that counts them: valgrind hides instructions from
the program it runs (AVX-512 among them), and the processor an emulator
shows is not this one. A kernel that does not run under the counter all the
same is skipped, with a line that says so.

    bench/counts.py [--size-mib N] [--only NAME] [--kernels NAME,...]
                    [--fail-above KERNEL=BOUND ...]
                    [--build DIR --emulator COMMAND | --processor NAME]

--fail-above makes the script exit with status 1 when a kernel takes more
instructions per byte than BOUND on any corpus counted; the program as
shipped is held to the bound of the kernel it picks. --build and --emulator
count a cross build, built beforehand, under a qemu-user command such as
"qemu-aarch64 -L /usr/aarch64-linux-gnu". qemu logs each block of code it
translates, with its instructions, and each time it runs one ("-d
in_asm,exec,nochain": unchained, so that no block runs without being
logged); the count is the sum over the blocks run. --kernels counts only the
kernels named (and the program), for a quicker count.

--processor NAME takes all of that from a row of cmake/processors.txt: the
build of that row, counted under its qemu command, the kernel that the row
says the program must take there, which it must, and the row's bound for
it (no count where the row has none). scripts/check.sh runs this in its
speed stage and, with --processor, for every emulated processor;
bench/bench.py prints the same table in its report.
"""

import argparse
import re
import subprocess
import sys
from pathlib import Path

import corpora

BUILD = corpora.ROOT / "build" / "release"


class Counter:
    """Runs a command of a build under callgrind, or under an emulator, and counts its instructions."""

    def __init__(self, build=BUILD, emulator=()):
        self.program = Path(build).resolve() / "riganda"
        self.harness = Path(build).resolve() / "bench" / "riganda_kernel"
        self.emulator = tuple(emulator)
        self.name = self.emulator[0] if self.emulator else "callgrind"

    def under(self, argv):
        """The command line that runs argv as it is counted, without counting."""
        if self.emulator:
            return [*self.emulator, *argv]
        return ["valgrind", "--tool=none", "-q", *argv]

    def kernels(self):
        """The kernels that run under the counter, fastest first, and the one the program picks there."""
        here = subprocess.run(self.under([str(self.harness), "--list"]), stdout=subprocess.PIPE, text=True,
                              check=True).stdout.split()
        best = subprocess.run(self.under([str(self.harness), "--best"]), stdout=subprocess.PIPE, text=True,
                              check=True).stdout.strip()
        return here, best

    def instructions(self, argv):
        """Instructions of the whole process, or None when the command fails."""
        if self.emulator:
            return emulated_instructions(self.emulator, argv)
        run = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + argv,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=False)
        if run.returncode != 0:
            return None
        return int(re.search(r"refs:\s+([\d,]+)", run.stderr).group(1).replace(",", ""))


def emulated_instructions(emulator, argv):
    """Instructions that a qemu-user emulator runs for the whole process, or None when it fails.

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
    return total if child.wait() == 0 else None


def count_corpus(counter, cut, counted, best):
    """Instructions per byte of the program and of each kernel counted, on one cut; a skipped kernel is left out."""
    size = cut.stat().st_size
    per_byte = {"program": counter.instructions([str(counter.program), str(cut)]) / size}
    for kernel in counted:
        total = counter.instructions([str(counter.harness), kernel, str(cut)])
        if total is None:
            print(f"skipped {kernel}: it does not run under {counter.name}", file=sys.stderr)
            continue
        per_byte[kernel] = total / size
    print(f"\nInstructions per input byte ({counter.name}, whole process, {size // corpora.MIB} MiB):\n")
    names = [k for k in counted if k in per_byte]
    print("| program (" + best + ") | " + " | ".join(names) + " |")
    print("|---:|" + "---:|" * len(names))
    print("| " + " | ".join(f"{per_byte[k]:.2f}" for k in ["program"] + names) + " |")
    sys.stdout.flush()
    return per_byte


def exceeded_bounds(per_byte, bounds, best, corpus):
    """The bounds that the counts of one corpus exceed; the program is held to its kernel's."""
    exceeded = []
    for kernel, bound in bounds.items():
        for measured in ([kernel] if kernel != best else [kernel, "program"]):
            if measured in per_byte and per_byte[measured] > bound:
                exceeded.append(f"{measured} on {corpus}: {per_byte[measured]:.2f} > {bound}")
    return exceeded


def processor_row(name):
    """The build, the qemu command, the kernel and the bound of a row of cmake/processors.txt."""
    def field(what):
        return subprocess.run([str(corpora.ROOT / "cmake" / "processor.sh"), name, what], stdout=subprocess.PIPE,
                              text=True, check=True).stdout.strip()
    return {what: field(what) for what in ("build", "run", "kernel", "bound")}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size-mib", type=int, default=16)
    parser.add_argument("--only", help="one corpus, by name")
    parser.add_argument("--kernels", help="count only these kernels (comma-separated) beside the program")
    parser.add_argument("--fail-above", action="append", default=[], metavar="KERNEL=BOUND")
    parser.add_argument("--build", default=str(BUILD), help="the build folder to count (default: build/release)")
    parser.add_argument("--emulator", help="a qemu-user command to count a cross build's instructions with")
    parser.add_argument("--processor", help="a row of cmake/processors.txt: its build, emulator, kernel and bound")
    args = parser.parse_args()

    if args.processor:
        row = processor_row(args.processor)
        args.build = str(corpora.ROOT / "build" / row["build"])
        args.emulator = row["run"]
        args.kernels = row["kernel"]
        if row["bound"] != "-":
            args.fail_above.append(f"{row['kernel']}={row['bound']}")
    counter = Counter(args.build, args.emulator.split() if args.emulator else ())
    bounds = {k: float(v) for k, v in (item.split("=") for item in args.fail_above)}
    here, best = counter.kernels()
    counted = [k for k in here + ["word-by-word"] if not args.kernels or k in args.kernels.split(",")]
    print(f"kernels under {counter.name}, fastest first: {', '.join(here)}; the program picks {best}")
    if args.processor:
        if best != row["kernel"]:
            print(f"on {args.processor} the program picks {best}, not {row['kernel']}", file=sys.stderr)
            sys.exit(1)
        if row["bound"] == "-":
            print(f"{args.processor} has no bound: not counted")
            return
    exceeded = []
    for corpus, path in corpora.make_corpora(args.size_mib * corpora.MIB, args.only).items():
        print(f"\n## {corpus}")
        per_byte = count_corpus(counter, corpora.cut_of(path), counted, best)
        exceeded += exceeded_bounds(per_byte, bounds, best, corpus)
    if exceeded:
        print("\ninstruction bounds exceeded:\n  " + "\n  ".join(exceeded), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
