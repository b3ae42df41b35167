"""The inputs that riganda is measured on, made once and kept in bench/corpus/.

Each corpus is one shape of input at a given size: English prose (Debian's
fortunes and licences), one-letter words, runs of a megabyte, random bytes,
whitespace-heavy text and text where every word ends a sentence. Shared by
bench/counts.py, bench/bench.py and scripts/check.sh.
"""

import random
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CORPUS = ROOT / "bench" / "corpus"
MIB = 1 << 20
CUT = 16 * MIB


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


def cut_of(path):
    """The first 16 MiB of a corpus, for the instruction counts."""
    cut = CORPUS / (path.stem.rsplit("-", 1)[0] + "-16MiB-cut.txt")
    if not cut.exists() or cut.stat().st_size != min(CUT, path.stat().st_size):
        with open(path, "rb") as f:
            cut.write_bytes(f.read(CUT))
    return cut
