#!/usr/bin/env python3
"""Where a cross build's instructions go: by function, and inside the layout by step.

The program runs under a qemu-user emulator, as bench/counts.py counts it,
and each instruction of qemu's log ("-d in_asm,exec,nochain") is counted at
its own address. Those in the program are put to the function that holds
them and, inside a kernel's layout, to the step of bulk_layout.hpp and the
routine that GCC inlined them from, as the build's line tables say
(addr2line -i). So the build must carry them: configure it with -g, which
changes no instruction of the program, beside the one that ships:

    cmake --preset arm64 -B build/arm64-profile -DCMAKE_CXX_FLAGS=-g
    cmake --build build/arm64-profile -j2 --target riganda
    bench/profile.py --build build/arm64-profile --tools aarch64-linux-gnu- \\
        --emulator "qemu-aarch64 -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib"

The figures are instructions per input byte on 1 MiB of each corpus (prose,
one-letter words and full stops unless --only names others). An
optimising compiler mixes the instructions of neighbouring lines, so a
routine's share is close, not exact; the totals are exact, and match
bench/counts.py's.
"""

import argparse
import collections
import re
import subprocess
from pathlib import Path

import corpora

# The steps of the layout, by the function of bulk_layout.hpp that makes
# each; an instruction of the layout inlined from none of them is its loop
# over chunks and windows. (The classifier, step 1, is a function of its own.)
STEPS = {
    "drop_after_zeros": "2. texts",
    "find_separators": "3. words",
    "find_lines": "4. lines",
    "lines_a_sentence_at_a_time": "4. lines",
    "find_runs": "5. runs",
    "copy_window": "6. copy",
    "handover_point": "7. hand over",
}


# The project's own sources, by file name: an instruction inlined from a
# library header is put to the routine of ours that called it.
SOURCES = {path.name for path in (corpora.ROOT / "src").iterdir()}


def simple_name(name):
    """A function's name without its namespaces, template arguments, parameters and clone suffix."""
    name = re.sub(r" \[clone [^]]*\]$", "", name)
    depth, kept = 0, []
    for char in name:
        if char in "<(":
            depth += 1
        elif char in ">)":
            depth -= 1
        elif depth == 0:
            kept.append(char)
    return "".join(kept).split("::")[-1].split(" ")[-1] or name


def executed(emulator, argv):
    """How many times each instruction address ran, over the whole process."""
    child = subprocess.Popen([emulator[0], "-d", "in_asm,exec,nochain", "-D", "/dev/stderr", *emulator[1:], *argv],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    blocks, runs, per_address = {}, collections.Counter(), collections.Counter()
    main_blocks, start, addresses, label = [], None, [], b""

    def retire(block):
        for address in blocks.get(block, ()):
            per_address[address] += runs[block]
        runs[block] = 0

    for line in child.stderr:
        if line.startswith(b"Trace "):
            runs[int(line.split(b"[", 1)[1].split(b"/", 2)[1], 16)] += 1
        elif line.startswith(b"IN:"):
            label = line[3:].strip()
        elif line.startswith(b"0x"):
            address = int(line.split(b":", 1)[0], 16)
            if start is None:
                start = address
            addresses.append(address)
        elif start is not None and not line.strip():
            # A block translated again at the same address replaces the old one.
            retire(start)
            blocks[start] = addresses
            if label == b"main":
                main_blocks.append(start)
            start, addresses = None, []
    if child.wait() != 0:
        raise SystemExit(f"{' '.join(argv)} failed under {emulator[0]}")
    for block in list(blocks):
        retire(block)
    return per_address, min(main_blocks)


def frames_of(tools, program, addresses):
    """The inlined frames at each address of the program, innermost first, as (function, file) pairs."""
    text = subprocess.run([f"{tools}addr2line", "-a", "-f", "-i", "-C", "-e", str(program)],
                          input="\n".join(f"{a:#x}" for a in addresses), stdout=subprocess.PIPE, text=True,
                          check=True).stdout.splitlines()
    frames, current, i = {}, None, 0
    while i < len(text):
        if re.fullmatch(r"0x[0-9a-f]+", text[i]):
            current = int(text[i], 16)
            frames[current] = []
            i += 1
        else:
            frames[current].append((simple_name(text[i]), text[i + 1].rsplit("/", 1)[-1].split(":")[0]))
            i += 2
    return frames


def place(frames):
    """Where an instruction counts: its function, and in the layout its step and routine."""
    if not frames or frames[-1][0] == "??":
        return "C library and loader", None, None
    function = frames[-1][0]
    if function.startswith("lay_out_"):
        step = next((STEPS[name] for name, _ in reversed(frames) if name in STEPS), "the loop over chunks and windows")
    elif function in STEPS:
        step = STEPS[function]
    else:
        return function, None, None
    # The innermost function of the project's own sources: a bit routine of
    # bits.hpp, one of the kernel's traits, or the step's own code.
    routine = next((name for name, source in frames if source in SOURCES), function)
    return "the layout", step, "its own code" if routine in STEPS or routine.startswith("lay_out") else routine


def profile(emulator, tools, program, path):
    """Instructions per byte of each row, on one file: functions, the layout's steps, and their routines."""
    per_address, main_runtime = executed(emulator, [str(program), str(path)])
    symbols = subprocess.run([f"{tools}nm", str(program)], stdout=subprocess.PIPE, text=True, check=True).stdout
    main_file = next(int(f.split()[0], 16) for f in symbols.splitlines() if f.split()[-1] == "main")
    base = main_runtime - main_file
    inside = sorted(a - base for a in per_address if 0 <= a - base < 1 << 32)
    frames = frames_of(tools, program, inside)
    rows = collections.Counter()
    size = path.stat().st_size
    for address, count in per_address.items():
        function, step, routine = place(frames.get(address - base, []))
        rows[(function,)] += count / size
        if step:
            rows[(function, step)] += count / size
            rows[(function, step, routine)] += count / size
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="a build folder whose program has line tables (-g)")
    parser.add_argument("--emulator", required=True, help="the qemu-user command, as for bench/counts.py")
    parser.add_argument("--tools", required=True, help="the prefix of the target's binutils, e.g. aarch64-linux-gnu-")
    parser.add_argument("--size-mib", type=int, default=1)
    parser.add_argument("--only", action="append", help="a corpus, by name (again for more)")
    args = parser.parse_args()

    program = Path(args.build).resolve() / "riganda"
    names = args.only or ["prose", "one-letter-words", "full-stops"]
    columns = {}
    for name in names:
        path = corpora.make_corpora(args.size_mib * corpora.MIB, name)[name]
        columns[name] = profile(args.emulator.split(), args.tools, program, path)
    rows = {row for column in columns.values() for row in column}
    # Functions and routines that take under 0.001 a byte on every corpus
    # go into one row.
    small = {row for row in rows if len(row) != 2 and max(c.get(row, 0) for c in columns.values()) < 0.001}
    for column in columns.values():
        for row in small:
            rest = ("the rest",) if len(row) == 1 else (*row[:2], "the rest")
            column[rest] = column.get(rest, 0) + column.pop(row, 0)
    rows = sorted({row for column in columns.values() for row in column},
                  key=lambda row: (row[0] == "the rest", row[0], row[1:2], row[2:] == ("the rest",), row[2:]))
    print("| where | " + " | ".join(names) + " |")
    print("|---|" + "---:|" * len(names))
    for row in (row for row in rows if max(c.get(row, 0) for c in columns.values()) >= 0.0005):
        label = row[0] if len(row) == 1 else f"&nbsp;&nbsp;{row[1]}" if len(row) == 2 else f"&nbsp;&nbsp;&nbsp;&nbsp;{row[2]}"
        print(f"| {label} | " + " | ".join(f"{columns[n].get(row, 0):.3f}" for n in names) + " |")
    totals = [sum(v for k, v in columns[n].items() if len(k) == 1) for n in names]
    print("| **total** | " + " | ".join(f"**{t:.2f}**" for t in totals) + " |")


if __name__ == "__main__":
    main()
