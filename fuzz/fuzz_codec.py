"""Fuzz driver for the key codec at the interpreter level.

Mutates valid keys of the three curves (SubjectPublicKeyInfo, PKCS#8 and SEC1
DER, and their PEM texts) and feeds every mutant to the readers.  A finding
is an exception other than ValueError or IndexError, or any difference from
the written algorithm (test_codec_model.py): result, message or traceback
entries.  Every eighth input is also run with all module-level names replaced
by equivalent objects, which must not change the outcome.  Findings are
saved under the regressions directory, which a pytest test replays.

Two engines:
  --iterations N     a seeded mutation loop of N inputs (the default, always
                     available, reproducible);
  --atheris SECONDS  coverage-guided mutation with atheris, when installed.

Before each call the input is written to a memory-mapped file (--last-input),
so that if the interpreter dies the input that killed it is still there.
"""

import argparse
import hashlib
import mmap
import random
import struct
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import pytest  # noqa: E402

import test_codec_model as m  # noqa: E402

LAST_INPUT_SIZE = 1 << 20


class LastInput:
    """A memory-mapped record of the input under test: kind octet, length, data."""

    def __init__(self, path):
        self.map = None
        if path:
            path = Path(path)
            path.parent.mkdir(parents=True, exist_ok=True)
            with open(path, "wb") as f:
                f.truncate(LAST_INPUT_SIZE + 5)
            self.file = open(path, "r+b")
            self.map = mmap.mmap(self.file.fileno(), LAST_INPUT_SIZE + 5)

    def record(self, kind: bytes, data: bytes):
        if self.map is None:
            return
        data = data[:LAST_INPUT_SIZE]
        self.map[0:5] = kind + struct.pack("<I", len(data))
        self.map[5:5 + len(data)] = data

    def clear(self):
        if self.map is not None:
            self.map[0:5] = b"\0\0\0\0\0"


def seeds():
    der = list(m.DER_CORPUS.values())
    texts = []
    for key in m.KEYS.values():
        texts += [key.spki_pem, key.pkcs8_pem, key.sec1_pem,
                  "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n" + key.sec1_pem]
    return der, texts


INTERESTING = m.INTERESTING_OCTETS
TEXT_PIECES = ["-----BEGIN ", "-----END ", "PRIVATE KEY", "EC PRIVATE KEY", "PUBLIC KEY", "-----", "\n", "\r\n",
               " ", "=", "==", "A", "/", "+", "-", "_", "\u3000", "\u00e9", "\x1c"]


def mutate_bytes(data: bytes, rng: random.Random) -> bytes:
    buf = bytearray(data)
    for _ in range(rng.choice((1, 1, 2, 3, 4))):
        if not buf:
            buf.append(rng.choice(INTERESTING))
            continue
        pos = rng.randrange(len(buf))
        op = rng.randrange(8)
        if op == 0:
            buf[pos] = rng.choice(INTERESTING)
        elif op == 1:
            buf[pos] ^= 1 << rng.randrange(8)
        elif op == 2:
            buf.insert(pos, rng.choice(INTERESTING))
        elif op == 3:
            del buf[pos:pos + rng.randrange(1, 4)]
        elif op == 4:  # rewrite a length: long forms, overlong, huge
            buf[pos:pos + 1] = bytes([0x80 | rng.randrange(0, 12)]) + bytes(rng.randrange(256) for _ in range(rng.randrange(4)))
        elif op == 5:
            del buf[pos:]
        elif op == 6:  # duplicate a slice (nested elements, repeated [0]/[1])
            end = min(len(buf), pos + rng.randrange(1, 80))
            buf[pos:pos] = buf[pos:end]
        else:
            buf[pos] = rng.randrange(256)
    return bytes(buf)


def mutate_text(text: str, rng: random.Random) -> str:
    chars = list(text)
    for _ in range(rng.choice((1, 1, 2, 3))):
        if not chars:
            chars.append(rng.choice(TEXT_PIECES))
            continue
        pos = rng.randrange(len(chars))
        op = rng.randrange(5)
        if op == 0:
            chars.insert(pos, rng.choice(TEXT_PIECES))
        elif op == 1:
            del chars[pos:pos + rng.randrange(1, 30)]
        elif op == 2:
            chars[pos] = chr(rng.choice((rng.randrange(128), rng.randrange(0x110000))))
        elif op == 3:
            chars = chars[:pos]
        else:
            chars[pos:pos] = chars[:rng.randrange(1, 60)]
    return "".join(chars).encode("utf-8", "surrogatepass").decode("utf-8", "replace")


class Driver:
    def __init__(self, regressions: Path, last_input: LastInput):
        self.regressions = regressions
        self.last = last_input
        self.findings = []
        self.count = 0

    def save(self, kind: str, payload: bytes, why: str):
        self.regressions.mkdir(parents=True, exist_ok=True)
        name = f"py-{hashlib.sha1(payload).hexdigest()[:16]}.{kind}"
        (self.regressions / name).write_bytes(payload)
        self.findings.append((name, why))
        print(f"finding: {name}: {why}", file=sys.stderr)

    def run(self, check, value, kind: bytes, payload: bytes, general: bool):
        """Checks one input (`value`, kept as `payload` if it fails) on the
        native paths and, when `general`, on the general ones."""
        self.last.record(kind, payload)
        try:
            check(value)
            if general:
                with pytest.MonkeyPatch.context() as mp, m.general_paths(mp):
                    check(value)
        except AssertionError as error:
            self.save("pem" if kind == b"T" else "der", payload, str(error))
        self.count += 1

    def run_der(self, data: bytes, general: bool):
        self.run(m.check_der_input, data, b"D", data, general)

    def run_text(self, text: str, general: bool):
        self.run(m.check_pem_input, text, b"T", text.encode("utf-8", "surrogateescape"), general)

    def one(self, rng: random.Random, der_seeds, text_seeds, i: int):
        general = i % 8 == 0
        kind = rng.randrange(4)
        if kind < 2:
            self.run_der(mutate_bytes(rng.choice(der_seeds), rng), general)
        elif kind == 2:
            self.run_text(mutate_text(rng.choice(text_seeds), rng), general)
        else:
            # Mutated DER, armoured with a random label, line length and line end.
            der = mutate_bytes(rng.choice(der_seeds), rng)
            label = rng.choice(["PUBLIC KEY", "PRIVATE KEY", "EC PRIVATE KEY"])
            text = m.pem(label, der, line=rng.choice((64, 76, 3, 1000)), newline=rng.choice(("\n", "\r\n")))
            self.run_text(text, general)


def write_seeds(directory: Path):
    der, texts = seeds()
    python = [b"\x00" + d for d in der] + [b"\x01" + t.encode() for t in texts]  # see test_one
    for name, target in (("der_fuzz", der), ("text_fuzz", [t.encode() for t in texts]), ("python", python)):
        out = directory / name
        out.mkdir(parents=True, exist_ok=True)
        for payload in target:
            (out / hashlib.sha1(payload).hexdigest()).write_bytes(payload)
    print(f"seeds written to {directory}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--iterations", type=int, default=20000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--atheris", type=int, metavar="SECONDS", help="run atheris for SECONDS instead")
    parser.add_argument("--regressions", type=Path, default=ROOT / "tests" / "fuzz_regressions")
    parser.add_argument("--last-input", type=Path)
    parser.add_argument("--write-seeds", type=Path, metavar="DIR")
    parser.add_argument("--recover", type=Path, metavar="RECORD",
                        help="keep the input of a --last-input record (after a crash) as a regression case")
    args, rest = parser.parse_known_args()

    if args.write_seeds:
        write_seeds(args.write_seeds)
        return 0
    if args.recover:
        raw = args.recover.read_bytes()
        kind, length = raw[0:1], struct.unpack("<I", raw[1:5])[0]
        if kind == b"\0":
            print("the record is empty: the last run ended normally")
            return 0
        data = raw[5:5 + length]
        suffix = "pem" if kind == b"T" else "der"
        path = args.regressions / f"py-crash-{hashlib.sha1(data).hexdigest()[:16]}.{suffix}"
        path.write_bytes(data)
        print(f"kept {path}")
        return 0

    driver = Driver(args.regressions, LastInput(args.last_input))
    der_seeds, text_seeds = seeds()

    if args.atheris is not None:
        try:
            import atheris
        except ImportError:
            print("atheris is not installed: skipping the coverage-guided run", file=sys.stderr)
            return 0

        def test_one(data: bytes):
            # The first octet picks the reader family; the rest is the input.
            if not data:
                return
            found = len(driver.findings)
            if data[0] % 2 == 0:
                driver.run_der(data[1:], general=data[0] % 16 == 0)
            else:
                driver.run_text(data[1:].decode("utf-8", "replace"), general=data[0] % 16 == 1)
            if len(driver.findings) > found:
                raise RuntimeError(driver.findings[-1][1])

        # The written algorithm is plain Python and takes the same branches
        # as the library: its coverage guides the mutations.
        atheris.instrument_func(m._check_call)
        for name in m.FUNCTION_NAMES:
            atheris.instrument_func(getattr(m.model, name).__wrapped__)
        # libFuzzer ends the process itself when the time is up.
        atheris.Setup([sys.argv[0], f"-max_total_time={args.atheris}", *rest], test_one)
        atheris.Fuzz()
    else:
        rng = random.Random(args.seed)
        for seed in der_seeds:
            driver.run_der(seed, general=True)
        for text in text_seeds:
            driver.run_text(text, general=True)
        for i in range(args.iterations):
            driver.one(rng, der_seeds, text_seeds, i)
    driver.last.clear()
    print(f"python driver: {driver.count} inputs, {len(driver.findings)} findings")
    return 1 if driver.findings else 0


if __name__ == "__main__":
    sys.exit(main())
