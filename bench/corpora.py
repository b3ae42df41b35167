"""The inputs that riganda is measured on, made once and kept in bench/corpus/.

Each corpus is one shape of input at a given size: English prose (Debian's
fortunes and licences), one-letter words, words of a megabyte, random bytes,
whitespace-heavy text and text where every word ends a sentence. Shared by
bench/counts.py, bench/bench.py and scripts/check.sh.

A corpus is the same bytes whoever asks for it first: each that draws random
bytes has a generator of its own, seeded with its name. Beside each file
lies the SHA-256 of what was made, with the version of the recipes; a file
whose content or recipe no longer matches is made again.
"""

import hashlib
import os
import random
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CORPUS = ROOT / "bench" / "corpus"
MIB = 1 << 20
CUT = 16 * MIB
# Raised whenever a recipe below changes what it makes.
RECIPES = 2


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


def megabyte_runs(size):
    rng = random.Random("megabyte-runs")
    return repeat_to(bytes(rng.randrange(0x21, 0x7F) for _ in range(MIB + 17)) + b"\n", size)


def random_bytes(size):
    rng = random.Random("random-bytes")
    return b"".join(rng.randbytes(MIB) for _ in range(max(1, size // MIB)))[:size]


MAKERS = {
    "prose": lambda size: repeat_to(prose_source(), size),
    "one-letter-words": lambda size: repeat_to(b"a b c d e f g h i j k l m n o p q r s t u v w x y z\n", size),
    "megabyte-runs": megabyte_runs,
    "random-bytes": random_bytes,
    "whitespace-heavy": lambda size: repeat_to(b"word \t\t  \r\n\r\n      \x0b\x0c  next" + b" " * 40 + b"\n", size),
    "full-stops": lambda size: repeat_to(b"Go. Stop. A.B. Yes. e.g. ... End. No.\n", size),
}


def digest(data):
    return hashlib.sha256(data).hexdigest()


def stamp_of(path):
    return path.with_name(path.name + ".sha256")


def kept(path, recipe):
    """Whether the file at path holds what its stamp says was made by this recipe."""
    stamp = stamp_of(path)
    if not path.exists() or not stamp.exists():
        return False
    return stamp.read_text() == f"{recipe} {digest(path.read_bytes())}\n"


def keep(path, data, recipe):
    # Each file is written whole under another name and then renamed into
    # place: the checks' stages, side by side, may make the same corpus at
    # once, and one of them must never read another's file half written.
    for target, content in ((path, data), (stamp_of(path), f"{recipe} {digest(data)}\n".encode())):
        partial = target.with_name(f"{target.name}.{os.getpid()}.partial")
        partial.write_bytes(content)
        os.replace(partial, target)


def make_corpora(size, only=None):
    """Each shape of input at `size` bytes, made once and kept."""
    CORPUS.mkdir(parents=True, exist_ok=True)
    paths = {}
    for name, make in MAKERS.items():
        if only and name != only:
            continue
        path = CORPUS / f"{name}-{size // MIB}MiB.txt"
        recipe = f"recipes-{RECIPES}"
        if not kept(path, recipe):
            keep(path, make(size), recipe)
        paths[name] = path
    return paths


def cut_of(path):
    """The first 16 MiB of a corpus, for the instruction counts."""
    # Named after the corpus it came from, size and all: stages side by side
    # count cuts of the same shape at different sizes, and one cut's name
    # for every size let one stage count another's cut, 16 times longer
    # than the size it divided by.
    cut = CORPUS / f"{path.stem}-cut.txt"
    # The cut is kept for the corpus it came from, as that one is now.
    recipe = f"cut-of-{digest(path.read_bytes())}"
    if not kept(cut, recipe):
        with open(path, "rb") as f:
            keep(cut, f.read(CUT), recipe)
    return cut
