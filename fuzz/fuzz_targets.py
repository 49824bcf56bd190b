"""Mutation fuzzing of every parser that takes untrusted input, one target at
a time, at the interpreter level (the library as the host loads it).

Targets:
  der_signature   jwt_es256._der_ecdsa_signature_to_raw64(bytes)
  b64url_decode   jwt_es256._b64url_decode(str)
  verify_token    jwt_es256.verify_es256_jwt(token text, public point)
  read_tlv        decodekey._read_tlv(bytes, position)
  parse_oid       decodekey._parse_oid(bytes)
  spki            decodekey.der_spki_ec_to_jwk(bytes)
  private_der     decodekey.der_ec_private_key_to_jwk(bytes)
  pem_public      decodekey.pem_public_key_to_der(text), then der_spki_ec_to_jwk
  pem_private     decodekey.pem_private_key_to_jwk(text)
  encrypted_pem   decodekey.pem_encrypted_private_key_to_pem(text, passphrase)

Each target starts from a corpus of valid inputs and mutates them (byte
edits, DER length rewrites, splices, and for tokens and PEM, edits of the
decoded contents re-encoded).  An input whose outcome (result, or exception
type and message) has not been seen before joins the corpus, a cheap stand-in
for coverage feedback.

A finding is an exception of a type the function does not document, or an
outcome that differs from an independent reference: the written algorithm in
plain Python (test_codec_model.py, test_ecdsa.py, pbes2_model.py), the interpreter's own
Base64 decoder, or, for tokens, the module itself with every module-level
name replaced so that no native path is taken.  Findings are saved under the
regressions directory as <target>-<hash>.bin (replayed by
tests/python/test_fuzz_regressions.py) and make the run fail.  If the
interpreter dies (a crash, a sanitizer report), the input is left in the
memory-mapped --last-input record.

  fuzz_targets.py [--executions N] [--seed S] [--only TARGET ...]
"""

import argparse
import base64
import contextlib
import functools
import hashlib
import json
import random
import re
import struct
import sys
import time
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
sys.path.insert(0, str(ROOT / "fuzz"))

from cryptography.hazmat.primitives import hashes  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature  # noqa: E402

import brelmorpro.decodekey as decodekey  # noqa: E402
import brelmorpro.jwt_es256 as jwt_es256  # noqa: E402
import test_codec_model as codec_model  # noqa: E402
import pbes2_model  # noqa: E402
from encrypted_seeds import PASSPHRASE  # noqa: E402
from encrypted_seeds import seeds as encrypted_seeds  # noqa: E402
from fuzz_codec import LastInput, mutate_bytes, mutate_text  # noqa: E402
from test_ecdsa import ref_der_to_raw64  # noqa: E402

NOW = 1_700_000_000
JSON_PIECES = [b'"alg"', b'"ES256"', b'"exp"', b'"nbf"', b'"iat"', b'"iss"', b'"aud"', b"null", b"true", b"1e400",
               b"-1", b"1.5", b'"1"', b"[", b"]", b"{", b"}", b",", b":", b'"', b"\\u0000", b"\xff", b"\xef\xbb\xbf",
               b"9" * 30, b"[" * 50]
TOKEN_PIECES = [".", "..", "=", "-", "_", "+", "/", " ", "\n", "\u00e9", "\ud800", "A", "eyJ"]


# ---------------------------------------------------------------- outcomes

def outcome(fn, *args):
    try:
        result = fn(*args)
    except RecursionError:
        # Its message counts the stack used, which differs between routes.
        return ("raised", RecursionError, "")
    except Exception as exc:  # noqa: BLE001 - every exception is part of the outcome
        return ("raised", type(exc), str(exc))
    return ("value", result)


def lenient_b64url_decode(text: str) -> bytes:
    return base64.urlsafe_b64decode(text.encode("ascii", "ignore") + b"===")


@contextlib.contextmanager
def general_token_paths():
    """The token engine with every module-level function wrapped and every
    imported module replaced by an equivalent namespace: no native path's
    identity test passes, so the step-by-step route runs."""
    saved = dict(vars(jwt_es256))
    try:
        for name, value in saved.items():
            if name.startswith("__"):
                continue
            if isinstance(value, types.ModuleType):
                setattr(jwt_es256, name, codec_model._namespace_like(value))
            elif callable(value) and not isinstance(value, type):
                setattr(jwt_es256, name, functools.partial(value))
        yield
    finally:
        for name, value in saved.items():
            setattr(jwt_es256, name, value)


# ---------------------------------------------------------------- targets

class Target:
    """One function under test: its seeds, how to mutate and run an input,
    which exception types it may raise, and its reference check."""

    name = ""
    allowed: tuple = ()
    reference_every = 1  # how often (in inputs) the reference is consulted

    def seeds(self):
        raise NotImplementedError

    def mutate(self, data, rng):
        return mutate_bytes(data, rng)

    def run(self, data):
        raise NotImplementedError

    def reference(self, data):
        """The outcome the input must have, or None when there is nothing to compare."""
        return None

    def to_bytes(self, data) -> bytes:
        return data if isinstance(data, bytes) else data.encode("utf-8", "surrogatepass")

    def from_bytes(self, raw: bytes):
        return raw


class TextTarget(Target):
    pieces = TOKEN_PIECES

    def to_bytes(self, data):
        return data.encode("utf-8", "surrogatepass")

    def from_bytes(self, raw):
        return raw.decode("utf-8", "surrogatepass")


def _signatures():
    rng = random.Random(7)
    out = []
    key = ec.derive_private_key(0xC9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721, ec.SECP256R1())
    for i in range(24):
        out.append(key.sign(b"message %d" % i, ec.ECDSA(hashes.SHA256())))
    # Small and boundary values of r and s: short INTEGERs, leading zeros.
    for r, s in [(1, 1), (0, 0), (2**255, 2**256 - 1), (jwt_es256._P256_N - 1, 127), (128, 2**248)]:
        out.append(encode_dss_signature(r, s))
    out.append(bytes(rng.randrange(256) for _ in range(72)))
    return out


class DerSignature(Target):
    name = "der_signature"
    allowed = (ValueError,)

    def seeds(self):
        return _signatures()

    def run(self, data):
        return outcome(jwt_es256._der_ecdsa_signature_to_raw64, data)

    def reference(self, data):
        return outcome(ref_der_to_raw64, data)


class B64UrlDecode(TextTarget):
    name = "b64url_decode"
    allowed = (ValueError,)

    def seeds(self):
        rng = random.Random(3)
        texts = [codec_model.b64u(bytes(rng.randrange(256) for _ in range(n))) for n in range(0, 70, 3)]
        return texts + ["QQ", "QQ=", "QQ==", "QQ===", "Q", "a+/b", "ab cd", "é", "=" * 5]

    def mutate(self, data, rng):
        return mutate_text(data, rng)

    def run(self, data):
        return outcome(jwt_es256._b64url_decode, data)

    def reference(self, data):
        return outcome(lambda t: base64.urlsafe_b64decode(t + "=" * (-len(t) % 4)), data)


class VerifyToken(TextTarget):
    name = "verify_token"
    # Beyond the engine's ValueError: a header or payload that is not a JSON
    # object (AttributeError), time claims that int() cannot take (TypeError,
    # ValueError, OverflowError for an infinite float), and the JSON reader's
    # RecursionError for absurdly nested text.
    allowed = (ValueError, TypeError, AttributeError, OverflowError, RecursionError)
    reference_every = 16

    def __init__(self):
        # A fixed key, so that kept inputs with a valid signature replay.
        self.private = 0xC9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721
        self.point = jwt_es256._scalar_mult(self.private, (jwt_es256._P256_GX, jwt_es256._P256_GY))
        self.clock = types.SimpleNamespace(time=lambda: NOW)

    def seeds(self):
        payloads = [{}, {"sub": "a"}, {"exp": NOW + 60, "nbf": NOW - 60, "iat": NOW}, {"exp": "1700000100"},
                    {"iss": "me", "aud": ["you", "them"]}, {"exp": NOW - 1000}, {"nbf": 1.5e9}, {"x": [1, {"y": None}]}]
        tokens = [jwt_es256.sign_es256_jwt(p, self.private) for p in payloads]
        tokens.append(jwt_es256.sign_es256_jwt({"k": 1}, self.private, {"kid": "1", "typ": "at+jwt"}))
        return tokens + ["a.b.c", "..", "e30.e30.", "eyJhbGciOiJFUzI1NiJ9.e30." + "A" * 86]

    def mutate(self, token, rng):
        parts = token.split(".")
        if len(parts) == 3 and rng.random() < 0.6:
            # Edit the contents of one segment and encode it again.
            k = rng.randrange(3)
            try:
                raw = lenient_b64url_decode(parts[k])
            except ValueError:
                raw = b""
            if k < 2 and rng.random() < 0.7:
                raw = self.mutate_json(raw, rng)
            else:
                raw = mutate_bytes(raw, rng)
            parts[k] = codec_model.b64u(raw)
            return ".".join(parts)
        return mutate_text(token, rng) if rng.random() < 0.5 else self.splice(token, rng)

    @staticmethod
    def mutate_json(raw, rng):
        buf = bytearray(raw)
        for _ in range(rng.choice((1, 1, 2, 3))):
            pos = rng.randrange(len(buf) + 1)
            op = rng.randrange(3)
            if op == 0:
                buf[pos:pos] = rng.choice(JSON_PIECES)
            elif op == 1:
                del buf[pos:pos + rng.randrange(1, 12)]
            else:
                buf[pos:pos + rng.randrange(1, 8)] = rng.choice(JSON_PIECES)
        return bytes(buf)

    @staticmethod
    def splice(token, rng):
        pos = rng.randrange(len(token) + 1)
        return token[:pos] + rng.choice(TOKEN_PIECES) * rng.choice((1, 1, 2, 50)) + token[pos:]

    def run(self, token):
        saved = jwt_es256.time
        jwt_es256.time = self.clock
        try:
            return outcome(jwt_es256.verify_es256_jwt, token, self.point)
        finally:
            jwt_es256.time = saved

    def reference(self, token):
        with general_token_paths():
            return self.run(token)


class CodecTarget(Target):
    """A reader of the key codec, compared with the written algorithm."""

    function = ""
    allowed = (ValueError, IndexError)
    reference_every = 16

    def seeds(self):
        return list(codec_model.DER_CORPUS.values())

    def call(self, module, data):
        return getattr(module, self.function)(data)

    def run(self, data):
        return codec_model.outcome(self.call, decodekey, data)

    def reference(self, data):
        return codec_model.outcome(self.call, codec_model.model, data)


class ReadTlv(CodecTarget):
    name = "read_tlv"
    allowed = (IndexError,)

    def seeds(self):
        # The first octet picks the position to read from.
        return [bytes([pos]) + der for der in super().seeds() for pos in (0, 2, 4)]

    def call(self, module, data):
        if not data:
            return None
        return module._read_tlv(data[1:], data[0] % (len(data) + 2))


class ParseOid(CodecTarget):
    name = "parse_oid"
    allowed = (ValueError,)

    def seeds(self):
        return [oid for oid in codec_model.CURVE_OIDS.values()] + [codec_model.OID_EC, b"\x2a\x86\x48", b"\x81\x80\x80\x00"]

    def call(self, module, data):
        return module._parse_oid(data)


class Spki(CodecTarget):
    name = "spki"
    function = "der_spki_ec_to_jwk"


class PrivateDer(CodecTarget):
    name = "private_der"
    function = "der_ec_private_key_to_jwk"


class PemPublic(CodecTarget, TextTarget):
    name = "pem_public"

    def seeds(self):
        return [key.spki_pem for key in codec_model.KEYS.values()]

    def mutate(self, text, rng):
        if rng.random() < 0.5:
            return mutate_text(text, rng)
        try:
            der = self.body(text)
        except ValueError:
            return mutate_text(text, rng)
        label = rng.choice(["PUBLIC KEY", "PRIVATE KEY", "EC PRIVATE KEY"])
        return codec_model.pem(label, mutate_bytes(der, rng), line=rng.choice((64, 76, 3)),
                               newline=rng.choice(("\n", "\r\n")))

    @staticmethod
    def body(text):
        lines = [line for line in text.splitlines() if line and not line.startswith("-----")]
        return base64.b64decode("".join(lines))

    def call(self, module, text):
        return module.der_spki_ec_to_jwk(module.pem_public_key_to_der(text))


class PemPrivate(PemPublic):
    name = "pem_private"

    def seeds(self):
        return [pem for key in codec_model.KEYS.values() for pem in (key.pkcs8_pem, key.sec1_pem)]

    def call(self, module, text):
        return module.pem_private_key_to_jwk(text)


class EncryptedPem(PemPublic):
    """The encrypted-key reader, with the passphrase its seeds were made
    with, against the written PBES2 reader: the same plaintext, or a refusal
    of the same kind.  Inputs whose iteration count lies between CAP and the
    reader's limit are not run (they would only spend the time in PBKDF2);
    larger counts are, since the reader refuses them before deriving."""

    name = "encrypted_pem"
    allowed = (ValueError,)
    reference_every = 4
    CAP = 16

    def seeds(self):
        return [codec_model.pem("ENCRYPTED PRIVATE KEY", der) for der in encrypted_seeds()]

    def mutate(self, text, rng):
        if rng.random() < 0.2:
            return mutate_text(text, rng)
        try:
            der = self.body(text)
        except ValueError:
            return mutate_text(text, rng)
        return codec_model.pem(rng.choice(["ENCRYPTED PRIVATE KEY"] * 7 + ["PRIVATE KEY"]), mutate_bytes(der, rng),
                               line=rng.choice((64, 76, 3)), newline=rng.choice(("\n", "\r\n")))

    def model(self, text, derive=True):
        """("value", DER) or ("raised", Refused) by the written reader, or
        None where it does not apply (no block, no Base64), or "skip" for a
        count over the cap; without `derive`, None in place of a value or a
        wrong passphrase (only the parameters are read)."""
        try:
            text.encode("utf-8")
        except UnicodeEncodeError:  # the reader cannot take the text at all
            return None
        match = re.search(r"-----BEGIN ENCRYPTED PRIVATE KEY-----(.*?)-----END ENCRYPTED PRIVATE KEY-----", text,
                          re.S)
        if match is None or not match[1].isascii():
            return None
        try:
            der = base64.b64decode("".join(match[1].split()), validate=True)
        except ValueError:
            return None
        try:
            if self.CAP < pbes2_model.parameters(der)["iterations"]:
                return "skip"
            return ("value", pbes2_model.decrypt(der, PASSPHRASE)) if derive else None
        except pbes2_model.Refused as refusal:
            return ("raised", refusal)

    def run(self, text):
        if self.model(text, derive=False) == "skip":
            got = ("skipped", None)
        else:
            got = outcome(decodekey.pem_encrypted_private_key_to_pem, text, PASSPHRASE)
        self.last = (text, got)  # for reference(), which follows on the same input
        return got

    def reference(self, text):
        """The library's outcome when it agrees with the written reader (so
        that the comparison in check_reference passes), else what the reader
        says."""
        got = self.last[1] if getattr(self, "last", (None,))[0] == text else self.run(text)
        expected = self.model(text)
        if expected in (None, "skip"):
            return None
        if expected[0] == "value":
            if got[0] == "value" and got[1].startswith("-----BEGIN PRIVATE KEY-----\n") and \
                    self.body(got[1]) == expected[1]:
                return got
            return ("value", "the PRIVATE KEY block of " + expected[1].hex())
        if got[0] == "raised" and got[1] is ValueError and pbes2_model.message_matches(expected[1], got[2]):
            return got
        return ("raised", ValueError, f"a refusal: {expected[1]}")


TARGETS = {t.name: t for t in (DerSignature, B64UrlDecode, VerifyToken, ReadTlv, ParseOid, Spki, PrivateDer,
                               PemPublic, PemPrivate, EncryptedPem)}
ORDER = list(TARGETS)  # position + 1 is the kind octet of the --last-input record (0: none)


# ---------------------------------------------------------------- the loop

def check(target: Target, data):
    """Runs one input; returns (outcome, what is wrong with it or None)."""
    got = target.run(data)
    if got[0] == "raised" and not issubclass(got[1], target.allowed):
        return got, f"{got[1].__name__}: {got[2]}"
    return got, None


def check_reference(target: Target, data, got):
    expected = target.reference(data)
    if expected is not None and expected != got:
        return f"differs from the reference: {got!r} != {expected!r}"
    return None


def regression_path(regressions: Path, target: Target, raw: bytes, prefix=""):
    return regressions / f"{target.name}-{prefix}{hashlib.sha1(raw).hexdigest()[:16]}.bin"


def fuzz(target: Target, executions: int, seed: int, regressions: Path, last: LastInput):
    rng = random.Random(seed)
    corpus = list(target.seeds())
    seen = set()
    findings = []

    def finding(data, why):
        raw = target.to_bytes(data)
        path = regression_path(regressions, target, raw)
        regressions.mkdir(parents=True, exist_ok=True)
        path.write_bytes(raw)
        findings.append(path)
        print(f"finding: {path.name}: {why}", file=sys.stderr)

    start = time.perf_counter()
    for i in range(executions):
        data = corpus[i] if i < len(corpus) else target.mutate(rng.choice(corpus), rng)
        last.record(bytes([ORDER.index(target.name) + 1]), target.to_bytes(data))
        got, wrong = check(target, data)
        if wrong is None and (i < len(corpus) or i % target.reference_every == 0):
            wrong = check_reference(target, data, got)
        if wrong is not None:
            finding(data, wrong)
            continue
        # A new kind of outcome keeps its input for further mutation (numbers
        # in messages, such as JSON error positions, do not make a new kind).
        key = (got[1], re.sub(r"\d+", "#", got[2])[:60]) if got[0] == "raised" else ("value", type(got[1]))
        if key not in seen and len(corpus) < 4000:
            seen.add(key)
            corpus.append(data)
    elapsed = time.perf_counter() - start
    print(f"{target.name:14} {executions:>9} executions  {elapsed:7.1f} s  {executions / elapsed:9.0f}/s  "
          f"{len(seen):4} outcomes  {len(findings)} findings", flush=True)
    return findings


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--executions", type=int, default=1_000_000, help="inputs per target (default 10^6)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--only", nargs="*", choices=sorted(TARGETS), help="run only these targets")
    parser.add_argument("--regressions", type=Path, default=ROOT / "tests" / "fuzz_regressions")
    parser.add_argument("--last-input", type=Path)
    parser.add_argument("--recover", type=Path, metavar="RECORD",
                        help="keep the input of a --last-input record (after a crash) as a regression case")
    args = parser.parse_args()

    if args.recover:
        raw = args.recover.read_bytes()
        kind, length = raw[0], struct.unpack("<I", raw[1:5])[0]
        if kind == 0:
            print("the record is empty: the last run ended normally")
            return 0
        target = TARGETS[ORDER[kind - 1]]()
        data = raw[5:5 + length]
        path = regression_path(args.regressions, target, data, prefix="crash-")
        path.write_bytes(data)
        print(f"kept {path}")
        return 0

    last = LastInput(args.last_input)
    findings = []
    for name in args.only or TARGETS:
        findings += fuzz(TARGETS[name](), args.executions, args.seed, args.regressions, last)
    last.clear()
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
