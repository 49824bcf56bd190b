"""`make bench`: the performance report of brelmorpro, printed and written to
bench/RESULTS.md in one run.

Sections of the report:
  1. keys, signatures, tokens and the key codec: per-call times of our
     modules beside pyca/cryptography (OpenSSL underneath), PyJWT (on top of
     pyca) and python-ecdsa (pure Python), each peer doing the same job on the
     same inputs, with the ratios ours / peer (below 1: ours is faster);
  2. the P-256 arithmetic helpers beside the same libraries and a naive
     pure-Python affine implementation (the textbook double-and-add with one
     modular inversion per step, which is what those helpers compute);
  3. the C++ core's own throughput (the `core_bench` program) beside
     `openssl speed ecdsap256`, the two run in alternating rounds;
  4. the verifier that `brelmor build` puts into programs beside its plain
     affine form and the library (bench/verifier_bench.py, run as a
     subprocess: it builds two executables and takes a while);
  5. built programs beside the interpreter: pyperformance's benchmark
     scripts, start-up, folder sizes and build times
     (bench/built_programs.py; it builds some twenty programs), and two
     applications of bench/apps/ (Flask; pandas + openpyxl) built against a
     crowded environment (bench/app_builds.py).  Either part runs alone:
     `python bench/built_programs.py --only runtime [PROGRAM ...]` or
     `--only apps`.
The "Targets" section at the top gathers the speed targets: each with its
same-run ratio, the limit and whether it is met.

Before timing, every peer's output is compared with ours on all the inputs
(the notes under table 1 say what matched), so that no row compares
different work.  Times are the best of several repetitions after a warm-up
(time.perf_counter); within a repetition the columns of a row are timed one
after the other, so that a burst of other work on a shared machine does not
land on one column only.  python-ecdsa is a peer for comparison only; the
package never imports it.

Usage: python bench/bench.py --core-bench PATH [--output FILE]
                             [--verifier-seconds S | --no-verifier] [--no-built-programs]
Exits 1 when the verifier benchmark reports a disagreement or fails.
"""

from __future__ import annotations

import argparse
import base64
import datetime
import hashlib
import importlib.metadata
import itertools
import json
import os
import platform
import re
import secrets
import shutil
import subprocess
import sys
import time
from pathlib import Path

import built_programs
import brelmorpro.decodekey as decodekey
import brelmorpro.jwt_es256 as jwt_es256

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent

# The peers: a missing one leaves its column empty ("n/a").
try:
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature
except ImportError:
    ec = None
try:
    import jwt as pyjwt
except ImportError:
    pyjwt = None
try:
    import ecdsa as pyecdsa
    from ecdsa import ellipticcurve as pyecdsa_curve
except ImportError:
    pyecdsa = None

P = jwt_es256._P256_P
A = jwt_es256._P256_A
N = jwt_es256._P256_N
G = (jwt_es256._P256_GX, jwt_es256._P256_GY)
INF = (None, None)

INPUTS = 16          # keys, messages, tokens, PEM texts: each timed call takes the next one
REPEAT = 7           # timed repetitions; the best one counts
BUDGET = 0.2         # seconds per repetition
MISSING = "n/a"


# ---------------------------------------------------------------- naive affine arithmetic

def naive_point_add(p1, p2):
    if p1 == INF:
        return p2
    if p2 == INF:
        return p1
    x1, y1 = p1
    x2, y2 = p2
    if x1 == x2 and (y1 + y2) % P == 0:
        return INF
    if p1 == p2:
        lam = (3 * x1 * x1 + A) * pow((2 * y1) % P, -1, P) % P
    else:
        lam = (y2 - y1) * pow((x2 - x1) % P, -1, P) % P
    x3 = (lam * lam - x1 - x2) % P
    return (x3, (lam * (x1 - x3) - y1) % P)


def naive_scalar_mult(k, point):
    result, addend = INF, point
    while k:
        if k & 1:
            result = naive_point_add(result, addend)
        addend = naive_point_add(addend, addend)
        k >>= 1
    return result


# ---------------------------------------------------------------- timing

def per_call_us(fn, budget=BUDGET, repeat=REPEAT, max_calls=None):
    """Best per-call time in µs of fn(i), i cycling over the input indices,
    over `repeat` runs of about `budget` seconds each, after a warm-up."""
    index = itertools.cycle(range(INPUTS)).__next__
    for _ in range(INPUTS if max_calls is None else 1):  # warm-up, every input once
        fn(index())
    start = time.perf_counter()
    fn(index())
    once = max(time.perf_counter() - start, 1e-7)
    number = max(1, int(budget / once))
    if max_calls is not None:
        number = min(number, max_calls)
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn(index())
        best = min(best, (time.perf_counter() - start) / number)
    return best * 1e6


def time_together(fns, budget=BUDGET, repeat=REPEAT):
    """Best per-call time in µs of each fn(i) of `fns` (name -> function).
    Each repetition times every function in turn, so a disturbance of the
    shared machine falls on all columns of a row alike rather than on one."""
    index = itertools.cycle(range(INPUTS)).__next__
    numbers = {}
    for name, fn in fns.items():
        for _ in range(INPUTS):  # warm-up, every input once
            fn(index())
        start = time.perf_counter()
        fn(index())
        numbers[name] = max(1, int(budget / max(time.perf_counter() - start, 1e-7)))
    best = dict.fromkeys(fns, float("inf"))
    for _ in range(repeat):
        for name, fn in fns.items():
            number = numbers[name]
            start = time.perf_counter()
            for _ in range(number):
                fn(index())
            best[name] = min(best[name], (time.perf_counter() - start) / number)
    return {name: t * 1e6 for name, t in best.items()}


def fmt_us(us):
    if us is None:
        return MISSING
    return f"{us:,.2f}" if us < 100 else f"{us:,.0f}"


def fmt_ratio(ours, peer):
    return MISSING if peer is None else f"{ours / peer:,.2f}"


def markdown_table(header, rows, align):
    """`align` has one letter per column: "l" left, "r" right."""
    marks = {"l": "---", "r": "---:"}
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join(marks[a] for a in align) + "|"]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


# ---------------------------------------------------------------- shared inputs

def b64u(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def b64u_int(value: int) -> str:
    return b64u(value.to_bytes(32, "big"))


def int_b64u(text: str) -> int:
    return int.from_bytes(base64.urlsafe_b64decode(text + "=" * (-len(text) % 4)), "big")


def low_s_raw(r: int, s: int, order: int = N) -> bytes:
    """r||s with s in the lower half, the form ours emits ((r, s) and
    (r, n - s) are both valid)."""
    return r.to_bytes(32, "big") + min(s, order - s).to_bytes(32, "big")


def raw_signature(der: bytes) -> bytes:
    return low_s_raw(*decode_dss_signature(der))


class Inputs:
    """What every peer works on: INPUTS keys (d, Q), messages, signatures,
    tokens, JWKs and PEM texts, all made by our modules."""

    def __init__(self):
        self.d = [secrets.randbelow(N - 1) + 1 for _ in range(INPUTS)]
        self.q = [jwt_es256._scalar_mult(d, G) for d in self.d]
        self.messages = [secrets.token_bytes(100) for _ in range(INPUTS)]
        self.signatures = [jwt_es256._sign_ecdsa_p256_sha256(m, d) for m, d in zip(self.messages, self.d)]
        exp = int(time.time()) + 86400
        self.claims = [{"sub": f"licensee {i}", "iss": "vendor", "features": ["a", "b"], "exp": exp}
                       for i in range(INPUTS)]
        self.tokens = [jwt_es256.sign_es256_jwt(c, d) for c, d in zip(self.claims, self.d)]
        self.public_jwks = [{"kty": "EC", "crv": "P-256", "x": b64u_int(x), "y": b64u_int(y)} for x, y in self.q]
        self.private_jwks = [{**pub, "d": b64u_int(d)} for pub, d in zip(self.public_jwks, self.d)]
        self.private_pems = [decodekey.jwk_private_key_to_pem(j) for j in self.private_jwks]
        self.public_pems = [decodekey.jwk_public_key_to_pem(j) for j in self.public_jwks]
        # the arithmetic rows: scalars and points other than the keys
        self.k = [secrets.randbelow(N - 1) + 1 for _ in range(INPUTS)]
        self.point_q = jwt_es256._scalar_mult(secrets.randbelow(N - 1) + 1, G)
        self.pairs = list(zip(self.q, self.q[1:] + self.q[:1]))


# ---------------------------------------------------------------- table 1

class Row:
    """One operation: the functions of each column (fn(i) on input i),
    then, once timed, the µs per call of ours and of each peer."""

    def __init__(self, operation, ours):
        self.operation = operation
        self.fns = {"ours": ours}
        self.ours, self.peers = None, {}

    def timed(self):
        times = time_together(self.fns)
        self.ours = times.pop("ours")
        self.peers = times
        return self


def compare(ours_outputs, peer_outputs, same=lambda a, b: a == b):
    return all(same(a, b) for a, b in zip(ours_outputs, peer_outputs, strict=True))


def library_rows(data: Inputs, notes: list[str]):
    """Rows of table 1 and, in `notes`, what each peer measures and whether
    its outputs matched ours on every input."""
    rows = []
    checks = []  # (row, peer, verdict)

    def check(operation, peer, ok, detail="identical output"):
        checks.append(f"{operation} / {peer}: {detail if ok else 'OUTPUT DIFFERS from ours'}")

    curve = ec.SECP256R1() if ec else None
    pyca_keys = [ec.derive_private_key(d, curve) for d in data.d] if ec else None
    pyca_public = [k.public_key() for k in pyca_keys] if ec else None
    det_ecdsa = ec.ECDSA(hashes.SHA256(), deterministic_signing=True) if ec else None
    verify_ecdsa = ec.ECDSA(hashes.SHA256()) if ec else None
    if pyecdsa:
        p256 = pyecdsa.NIST256p
        ecdsa_keys = [pyecdsa.SigningKey.from_secret_exponent(d, p256, hashfunc=hashlib.sha256) for d in data.d]
        ecdsa_public = [k.verifying_key for k in ecdsa_keys]

    # ---- key generation (no input: each call draws a fresh key)
    row = Row("key generation: `generate_es256_keypair()`", lambda i: jwt_es256.generate_es256_keypair())
    if ec:
        def pyca_generate(_i):
            numbers = ec.generate_private_key(curve).private_numbers()
            return numbers.private_value, (numbers.public_numbers.x, numbers.public_numbers.y)
        d, q = pyca_generate(0)
        check("key generation", "pyca", ec.derive_private_key(d, curve).public_key().public_numbers().x == q[0],
              "the pair is consistent")
        row.fns["pyca"] = pyca_generate
    if pyecdsa:
        def ecdsa_generate(_i):
            key = pyecdsa.SigningKey.generate(curve=p256)
            point = key.verifying_key.pubkey.point
            return key.privkey.secret_multiplier, (point.x(), point.y())
        d, q = ecdsa_generate(0)
        check("key generation", "python-ecdsa", jwt_es256._scalar_mult(d, G) == q, "the pair is consistent")
        row.fns["python-ecdsa"] = ecdsa_generate
    rows.append(row.timed())

    # ---- ECDSA sign: RFC 6979 nonces everywhere, so the signatures must be equal
    row = Row("ECDSA sign: `_sign_ecdsa_p256_sha256`",
              lambda i: jwt_es256._sign_ecdsa_p256_sha256(data.messages[i], data.d[i]))
    if ec:
        def pyca_sign(i):
            return raw_signature(pyca_keys[i].sign(data.messages[i], det_ecdsa))
        check("ECDSA sign", "pyca", compare(data.signatures, map(pyca_sign, range(INPUTS))))
        row.fns["pyca"] = pyca_sign
    if pyecdsa:
        def ecdsa_sign(i):
            return ecdsa_keys[i].sign_deterministic(data.messages[i], hashfunc=hashlib.sha256,
                                                    sigencode=low_s_raw)
        check("ECDSA sign", "python-ecdsa", compare(data.signatures, map(ecdsa_sign, range(INPUTS))))
        row.fns["python-ecdsa"] = ecdsa_sign
    rows.append(row.timed())

    # ---- ECDSA verify: everyone verifies our raw r||s signatures
    row = Row("ECDSA verify: `_verify_ecdsa_p256_sha256`",
              lambda i: jwt_es256._verify_ecdsa_p256_sha256(data.messages[i], data.signatures[i],
                                                                        data.q[i]))
    if ec:
        def pyca_verify(i):
            sig = data.signatures[i]
            der = encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))
            pyca_public[i].verify(der, data.messages[i], verify_ecdsa)  # raises when invalid
            return True
        check("ECDSA verify", "pyca", all(map(pyca_verify, range(INPUTS))), "every signature accepted")
        row.fns["pyca"] = pyca_verify
    if pyecdsa:
        def ecdsa_verify(i):
            return ecdsa_public[i].verify(data.signatures[i], data.messages[i], hashfunc=hashlib.sha256)
        check("ECDSA verify", "python-ecdsa", all(map(ecdsa_verify, range(INPUTS))), "every signature accepted")
        row.fns["python-ecdsa"] = ecdsa_verify
    rows.append(row.timed())

    # ---- tokens (PyJWT on pyca key objects)
    row = Row("token sign: `sign_es256_jwt`",
              lambda i: jwt_es256.sign_es256_jwt(data.claims[i], data.d[i]))
    if pyjwt and ec:
        def pyjwt_sign(i):
            return pyjwt.encode(data.claims[i], pyca_keys[i], algorithm="ES256")
        check("token sign", "PyJWT",
              all(jwt_es256.verify_es256_jwt(pyjwt_sign(i), data.q[i]) == data.claims[i] for i in range(INPUTS)),
              "our verifier accepts every token, same claims")
        row.fns["PyJWT"] = pyjwt_sign
    rows.append(row.timed())

    row = Row("token verify: `verify_es256_jwt`",
              lambda i: jwt_es256.verify_es256_jwt(data.tokens[i], data.q[i]))
    if pyjwt and ec:
        def pyjwt_verify(i):
            return pyjwt.decode(data.tokens[i], pyca_public[i], algorithms=["ES256"], leeway=30)
        check("token verify", "PyJWT", compare(data.claims, map(pyjwt_verify, range(INPUTS))),
              "same claims from our tokens")
        row.fns["PyJWT"] = pyjwt_verify
    rows.append(row.timed())

    # ---- PEM -> JWK
    ours_private_jwk = [decodekey.pem_private_key_to_jwk(p) for p in data.private_pems]
    row = Row("PEM→JWK private: `pem_private_key_to_jwk`",
              lambda i: decodekey.pem_private_key_to_jwk(data.private_pems[i]))
    if ec:
        def pyca_pem_private(i):
            numbers = serialization.load_pem_private_key(data.private_pems[i].encode(), None).private_numbers()
            public = numbers.public_numbers
            return {"kty": "EC", "crv": "P-256", "d": b64u_int(numbers.private_value),
                    "x": b64u_int(public.x), "y": b64u_int(public.y)}
        check("PEM→JWK private", "pyca", compare(ours_private_jwk, map(pyca_pem_private, range(INPUTS))))
        row.fns["pyca"] = pyca_pem_private
    if pyecdsa:
        def ecdsa_pem_private(i):
            key = pyecdsa.SigningKey.from_pem(data.private_pems[i])
            point = key.verifying_key.pubkey.point
            return {"kty": "EC", "crv": "P-256", "d": b64u_int(key.privkey.secret_multiplier),
                    "x": b64u_int(point.x()), "y": b64u_int(point.y())}
        check("PEM→JWK private", "python-ecdsa", compare(ours_private_jwk, map(ecdsa_pem_private, range(INPUTS))))
        row.fns["python-ecdsa"] = ecdsa_pem_private
    rows.append(row.timed())

    ours_public_jwk = [decodekey.der_spki_ec_to_jwk(decodekey.pem_public_key_to_der(p)) for p in data.public_pems]
    row = Row("PEM→JWK public: `der_spki_ec_to_jwk(pem_public_key_to_der())`",
              lambda i: decodekey.der_spki_ec_to_jwk(decodekey.pem_public_key_to_der(data.public_pems[i])))
    if ec:
        def pyca_pem_public(i):
            numbers = serialization.load_pem_public_key(data.public_pems[i].encode()).public_numbers()
            return {"kty": "EC", "crv": "P-256", "x": b64u_int(numbers.x), "y": b64u_int(numbers.y)}
        check("PEM→JWK public", "pyca", compare(ours_public_jwk, map(pyca_pem_public, range(INPUTS))))
        row.fns["pyca"] = pyca_pem_public
    if pyecdsa:
        def ecdsa_pem_public(i):
            point = pyecdsa.VerifyingKey.from_pem(data.public_pems[i]).pubkey.point
            return {"kty": "EC", "crv": "P-256", "x": b64u_int(point.x()), "y": b64u_int(point.y())}
        check("PEM→JWK public", "python-ecdsa", compare(ours_public_jwk, map(ecdsa_pem_public, range(INPUTS))))
        row.fns["python-ecdsa"] = ecdsa_pem_public
    rows.append(row.timed())

    # ---- JWK -> PEM (ours: PKCS#8 "PRIVATE KEY" with the public point; SubjectPublicKeyInfo)
    def same_private_key(ours_pem, peer_pem):
        return decodekey.pem_private_key_to_jwk(peer_pem) == decodekey.pem_private_key_to_jwk(ours_pem)

    def same_public_key(ours_pem, peer_pem):
        return (decodekey.der_spki_ec_to_jwk(decodekey.pem_public_key_to_der(peer_pem))
                == decodekey.der_spki_ec_to_jwk(decodekey.pem_public_key_to_der(ours_pem)))

    row = Row("JWK→PEM private: `jwk_private_key_to_pem`",
              lambda i: decodekey.jwk_private_key_to_pem(data.private_jwks[i]))
    if ec:
        def pyca_jwk_private(i):
            jwk = data.private_jwks[i]
            public = ec.EllipticCurvePublicNumbers(int_b64u(jwk["x"]), int_b64u(jwk["y"]), curve)
            key = ec.EllipticCurvePrivateNumbers(int_b64u(jwk["d"]), public).private_key()
            return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                     serialization.NoEncryption()).decode()
        check("JWK→PEM private", "pyca", compare(data.private_pems, map(pyca_jwk_private, range(INPUTS))),
              "identical PEM text")
        row.fns["pyca"] = pyca_jwk_private
    if pyecdsa:
        def ecdsa_jwk_private(i):
            key = pyecdsa.SigningKey.from_string(base64.urlsafe_b64decode(data.private_jwks[i]["d"] + "="), p256)
            return key.to_pem(format="pkcs8").decode()
        check("JWK→PEM private", "python-ecdsa",
              compare(data.private_pems, map(ecdsa_jwk_private, range(INPUTS)), same_private_key),
              "same key and fields; its PKCS#8 says version 1 and its lines are 76 columns wide")
        row.fns["python-ecdsa"] = ecdsa_jwk_private
    rows.append(row.timed())

    row = Row("JWK→PEM public: `jwk_public_key_to_pem`",
              lambda i: decodekey.jwk_public_key_to_pem(data.public_jwks[i]))
    if ec:
        def pyca_jwk_public(i):
            jwk = data.public_jwks[i]
            key = ec.EllipticCurvePublicNumbers(int_b64u(jwk["x"]), int_b64u(jwk["y"]), curve).public_key()
            return key.public_bytes(serialization.Encoding.PEM,
                                    serialization.PublicFormat.SubjectPublicKeyInfo).decode()
        check("JWK→PEM public", "pyca", compare(data.public_pems, map(pyca_jwk_public, range(INPUTS))),
              "identical PEM text")
        row.fns["pyca"] = pyca_jwk_public
    if pyecdsa:
        def ecdsa_jwk_public(i):
            jwk = data.public_jwks[i]
            raw = base64.urlsafe_b64decode(jwk["x"] + "=") + base64.urlsafe_b64decode(jwk["y"] + "=")
            return pyecdsa.VerifyingKey.from_string(raw, p256).to_pem().decode()
        check("JWK→PEM public", "python-ecdsa",
              compare(data.public_pems, map(ecdsa_jwk_public, range(INPUTS)), same_public_key),
              "same key; its lines are 76 columns wide")
        row.fns["python-ecdsa"] = ecdsa_jwk_public
    rows.append(row.timed())

    notes.extend(checks)
    return rows


LIBRARY_NOTES = """\
What each peer does (the same {n} inputs for everyone, made by our modules; each timed call takes the next one):
- key generation: pyca `generate_private_key(SECP256R1())` then `private_numbers()` to the ints (d, (x, y)) that ours returns; python-ecdsa `SigningKey.generate(NIST256p)`, then d and the public point's x, y.
- ECDSA sign: a 100-byte message and the key; RFC 6979 nonces on every side (pyca `ECDSA(SHA256(), deterministic_signing=True)`, python-ecdsa `sign_deterministic`), and ours emits s in the lower half, so each peer's (r, s) goes to the same low-s 64-byte r‖s inside the timed call (pyca: DER decoded, then s or n − s; python-ecdsa: a `sigencode` doing the same) and all three signatures are equal. Peer key objects are built beforehand (ours takes the int d).
- ECDSA verify: our 64-byte r‖s signatures; pyca converts each to DER inside the timed call, then `public_key.verify`; python-ecdsa `VerifyingKey.verify`. Peer key objects are built beforehand (ours takes the (x, y) ints).
- token sign / verify: PyJWT `encode(claims, key, algorithm="ES256")` / `decode(token, key, algorithms=["ES256"], leeway=30)` with pyca key objects built beforehand; the tokens verified are ours, the claims carry `exp`. pyca and python-ecdsa have no token layer: their cells are empty.
- PEM→JWK: the PEM text (PKCS#8 with the public point; SubjectPublicKeyInfo) to the JWK dict of base64url fields. pyca `load_pem_private_key` / `load_pem_public_key` then `private_numbers()` / `public_numbers()` to the fields; python-ecdsa `SigningKey.from_pem` / `VerifyingKey.from_pem` then the fields. Both peers check the point against the curve, and python-ecdsa recomputes the public point from d (a scalar multiplication in Python), work our codec does not do: it converts formats and leaves key checks to the signing and verification paths.
- JWK→PEM: the JWK dict to PEM text. pyca `EllipticCurvePrivateNumbers(d, EllipticCurvePublicNumbers(x, y)).private_key().private_bytes(PEM, PKCS8)` (ours also emits PKCS#8) / `EllipticCurvePublicNumbers(x, y).public_key().public_bytes(PEM, SubjectPublicKeyInfo)`; python-ecdsa `SigningKey.from_string(d).to_pem(format="pkcs8")` (it recomputes the public point from d) / `VerifyingKey.from_string(x‖y).to_pem()`. pyca checks that d and (x, y) belong together, python-ecdsa that the point is on the curve; ours checks sizes and encodings only.

Outputs checked against ours on every input before timing:"""


# The speed targets. Rows of tables 1 and 2: (what, our rows, peer, peer
# rows, limit of ours / peer); the rows are named by the text before the
# colon of their operation.
LIBRARY_TARGETS = [
    ("ECDSA sign: `_sign_ecdsa_p256_sha256`", ["ECDSA sign"], "pyca", ["ECDSA sign"], 0.6),
    ("ECDSA verify: `_verify_ecdsa_p256_sha256`", ["ECDSA verify"], "pyca", ["ECDSA verify"], 0.75),
    ("key generation: `generate_es256_keypair()`", ["key generation"], "pyca", ["key generation"], 0.6),
    ("token sign + verify: `sign_es256_jwt` + `verify_es256_jwt`", ["token sign", "token verify"], "PyJWT",
     ["token sign", "token verify"], 0.5),
]
KQ_TARGET = 0.85          # `_scalar_mult(k, Q)` / pyca ECDH
VERIFIER_PER_CALL = 2.0   # built program's verifier per call / library `verify_es256_jwt`
VERIFIER_FIRST_CALL = 5.0  # the same, first call in a fresh process
CORE_SIGN_TARGET = 1.5    # core ops/s / `openssl speed` ops/s, at least
CORE_VERIFY_TARGET = 1.4


def fmt_limit(limit):
    return f"{limit:.1f}" if round(limit, 1) == limit else f"{limit:.2f}"


def verdict(ratio, limit, at_most=True):
    met = ratio <= limit if at_most else ratio >= limit
    return "met" if met else "NOT met"


def library_targets(rows) -> list[str]:
    """Target lines of the rows of table 1."""
    by_name = {r.operation.split(":")[0]: r for r in rows}
    lines = []
    for what, ours_rows, peer, peer_rows, limit in LIBRARY_TARGETS:
        try:
            ours = sum(by_name[name].ours for name in ours_rows)
            theirs = sum(by_name[name].peers[peer] for name in peer_rows)
        except KeyError:
            lines.append(f"- {what} against {peer}: not measured (target ≤ {fmt_limit(limit)})")
            continue
        ratio = ours / theirs
        lines.append(f"- {what}: {fmt_us(ours)} µs against {peer} {fmt_us(theirs)} µs, "
                     f"ratio {ratio:.2f} (target ≤ {fmt_limit(limit)}): {verdict(ratio, limit)}")
    return lines


def kq_target(times) -> list[str]:
    what = "k·Q: `_scalar_mult(k, Q)`"
    ours, peer = times.get("ours"), times.get("pyca")
    if ours is None or peer is None:
        return [f"- {what} against pyca ECDH: not measured (target ≤ {fmt_limit(KQ_TARGET)})"]
    ratio = ours / peer
    return [f"- {what}: {fmt_us(ours)} µs against pyca ECDH {fmt_us(peer)} µs, ratio {ratio:.2f} "
            f"(target ≤ {fmt_limit(KQ_TARGET)}): {verdict(ratio, KQ_TARGET)}"]


def verifier_targets(figures) -> list[str]:
    """Target lines of the built program's verifier against the library's
    `verify_es256_jwt`, from verifier_bench.py's figures (None: not measured)."""
    what = "verifier inside a built program against library `verify_es256_jwt`"
    lines = []
    for label, key, limit in (("per call", "per_call", VERIFIER_PER_CALL),
                              ("first call in a fresh process", "first_call", VERIFIER_FIRST_CALL)):
        ratio = (figures or {}).get(f"{key}_ratio")
        if ratio is None:
            lines.append(f"- {what}, {label}: not measured (target ≤ {fmt_limit(limit)}×)")
            continue
        detail = ""
        ours = (figures.get("generated") or {}).get("best_per_call" if key == "per_call" else "first_call")
        library = (figures.get("library") or {}).get("best_per_call")
        if ours is not None and library is not None:
            detail = f" {fmt_us(ours * 1e6)} µs against {fmt_us(library * 1e6)} µs,"
        lines.append(f"- {what}, {label}:{detail} {ratio:.2f}× (target ≤ {fmt_limit(limit)}×): {verdict(ratio, limit)}")
    return lines


def core_targets(fair) -> list[str]:
    lines = []
    for op, limit in (("sign", CORE_SIGN_TARGET), ("verify", CORE_VERIFY_TARGET)):
        what = f"C++ core against `openssl speed ecdsap256`, {op}"
        if not fair or op not in fair:
            lines.append(f"- {what}: not measured (target ≥ {fmt_limit(limit)}×)")
            continue
        core, openssl = fair[op]
        ratio = core / openssl
        lines.append(f"- {what}: {core:,.0f} ops/s against {openssl:,.0f} ops/s, {ratio:.2f}× "
                     f"(target ≥ {fmt_limit(limit)}×): {verdict(ratio, limit, at_most=False)}")
    return lines


def targets_section(lines) -> str:
    return "\n".join([
        "## Targets",
        "",
        "Each speed target with the ratio measured in this run (ours / peer: at most the limit; the core "
        "against `openssl speed`: ops/s, at least the limit). Details in the sections below.",
        "",
        *lines,
    ])


def library_section(data: Inputs) -> tuple[str, list[tuple[str, str, float]], list[Row]]:
    notes = []
    rows = library_rows(data, notes)
    peers = ("pyca", "PyJWT", "python-ecdsa")
    table = markdown_table(
        ("operation", "ours µs", "pyca µs", "PyJWT µs", "python-ecdsa µs",
         "ours/pyca", "ours/PyJWT", "ours/python-ecdsa"),
        [(r.operation, fmt_us(r.ours), *(fmt_us(r.peers.get(p)) for p in peers),
          *(fmt_ratio(r.ours, r.peers.get(p)) for p in peers)) for r in rows],
        "lrrrrrrr",
    )
    behind = [(r.operation, p, r.ours / r.peers[p]) for r in rows for p in peers
              if p in r.peers and r.ours > r.peers[p]]
    text = "\n".join([
        "## 1. Keys, signatures, tokens and the key codec",
        "",
        f"µs per call, best of {REPEAT} repetitions of about {BUDGET} s each after a warm-up, the columns "
        "of a row timed in turn within each repetition; ratio = ours / peer, below 1: ours is faster.",
        "",
        table,
        "",
        LIBRARY_NOTES.format(n=INPUTS),
        *(f"- {line}" for line in notes),
    ])
    return text, behind, rows


# ---------------------------------------------------------------- table 2

def arithmetic_section(data: Inputs) -> tuple[str, list[tuple[str, str, float]], dict]:
    k, q, pairs, points = data.k, data.point_q, data.pairs, data.q
    rows = []

    fns = {
        "kG": {"ours": lambda i: jwt_es256._scalar_mult(k[i], G)},
        "kQ": {"ours": lambda i: jwt_es256._scalar_mult(k[i], q)},
        "add": {"ours": lambda i: jwt_es256._point_add(*pairs[i])},
        "dbl": {"ours": lambda i: jwt_es256._point_add(points[i], points[i])},
    }
    if ec:
        curve = ec.SECP256R1()

        def pyca_kg(i):
            numbers = ec.derive_private_key(k[i], curve).public_key().public_numbers()
            return numbers.x, numbers.y
        peer_key = ec.EllipticCurvePublicNumbers(q[0], q[1], curve).public_key()
        private_keys = [ec.derive_private_key(s, curve) for s in k]
        fns["kG"]["pyca"] = pyca_kg
        fns["kQ"]["pyca"] = lambda i: private_keys[i].exchange(ec.ECDH(), peer_key)

    if pyecdsa:
        generator = pyecdsa.NIST256p.generator  # a PointJacobi with its precomputed table

        def ecdsa_mult(base):
            def run(i):
                point = base * k[i]
                return point.x(), point.y()
            return run
        jacobian_q = pyecdsa_curve.PointJacobi.from_affine(
            pyecdsa_curve.Point(pyecdsa.NIST256p.curve, q[0], q[1]))
        affine = [pyecdsa_curve.Point(pyecdsa.NIST256p.curve, x, y) for x, y in points]
        affine_pairs = list(zip(affine, affine[1:] + affine[:1]))

        def ecdsa_add(i):
            point = affine_pairs[i][0] + affine_pairs[i][1]
            return point.x(), point.y()

        def ecdsa_double(i):
            point = affine[i].double()
            return point.x(), point.y()
        fns["kG"]["python-ecdsa"] = ecdsa_mult(generator)
        fns["kQ"]["python-ecdsa"] = ecdsa_mult(jacobian_q)
        fns["add"]["python-ecdsa"] = ecdsa_add
        fns["dbl"]["python-ecdsa"] = ecdsa_double
    fns["add"]["naive affine"] = lambda i: naive_point_add(*pairs[i])
    fns["dbl"]["naive affine"] = lambda i: naive_point_add(points[i], points[i])
    times = {key: time_together(row) for key, row in fns.items()}

    # the naive scalar multiplication takes milliseconds: a few calls only
    times["kG"]["naive affine"] = per_call_us(lambda i: naive_scalar_mult(k[i], G), budget=0.05, repeat=3,
                                              max_calls=5)
    times["kQ"]["naive affine"] = per_call_us(lambda i: naive_scalar_mult(k[i], q), budget=0.05, repeat=3,
                                              max_calls=5)
    names = {"kG": "k·G: `_scalar_mult(k, G)`", "kQ": "k·Q: `_scalar_mult(k, Q)`",
             "add": "P+Q: `_point_add(P, Q)`", "dbl": "P+P: `_point_add(P, P)`"}
    behind = []
    kq_times = {"ours": times["kQ"]["ours"], "pyca": times["kQ"].get("pyca")}
    for key, name in names.items():
        ours = times[key].pop("ours")
        peer_times = {p: times[key].get(p) for p in ("pyca", "python-ecdsa", "naive affine")}
        rows.append((name, fmt_us(ours), *(fmt_us(t) for t in peer_times.values()),
                     *(fmt_ratio(ours, t) for t in peer_times.values())))
        behind += [(name, p, ours / t) for p, t in peer_times.items() if t is not None and ours > t]
    table = markdown_table(
        ("operation", "ours µs", "pyca µs", "python-ecdsa µs", "naive affine µs",
         "ours/pyca", "ours/python-ecdsa", "ours/naive"),
        rows, "lrrrrrrr")
    text = "\n".join([
        "## 2. P-256 arithmetic helpers",
        "",
        "µs per call, as in table 1; the scalars k are the same for every column, Q is one fixed point, "
        f"P and Q run over {INPUTS} points.",
        "",
        table,
        "",
        "- pyca k·G: `derive_private_key(k).public_key().public_numbers()` to (x, y). "
        "pyca k·Q: `ECDH().exchange` with the private key objects built beforehand (it returns x only); "
        "pyca exposes no point addition.",
        "- python-ecdsa k·G: the curve's generator (a `PointJacobi` with its precomputed table) times k, "
        "then x(), y(); k·Q: `PointJacobi.from_affine(Q) * k`, then x(), y(); P+Q and P+P: its affine "
        "`Point` `+` and `double()` (one modular inversion each, like ours).",
        "- naive affine: the textbook double-and-add on Python ints with one inversion per step "
        "(best of 3 runs of at most 5 calls for the scalar multiplications).",
    ])
    return text, behind, kq_times


# ---------------------------------------------------------------- section 3: the C++ core

CORE_LINE = re.compile(r"^\s*(?P<name>\S.*?)\s+(?P<rate>\d+(?:\.\d+)?)(?:\s+ops/s\b.*)?\s*$")
OPENSSL_LINE = re.compile(r"nistp256\)\s+\S+s\s+\S+s\s+(?P<sign>\d+(?:\.\d+)?)\s+(?P<verify>\d+(?:\.\d+)?)")


def core_rates(command):
    """The core benchmark's (name, ops/s) lines and its other lines (the
    implementations it chose)."""
    out = subprocess.run(command, capture_output=True, text=True, timeout=300, check=True).stdout
    rates, other = [], []
    for line in out.splitlines():
        match = CORE_LINE.match(line)
        if match:
            rates.append((match["name"], float(match["rate"])))
        elif line.strip():
            other.append(line.strip())
    return rates, other


def openssl_command():
    openssl = shutil.which("openssl")
    if openssl is None:
        return None, None
    try:
        version = subprocess.run([openssl, "version"], capture_output=True, text=True, timeout=10).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        version = None
    return openssl, version


def openssl_rates(seconds=1):
    openssl, _ = openssl_command()
    if openssl is None:
        return None, "openssl not found"
    try:
        result = subprocess.run([openssl, "speed", "-seconds", str(seconds), "ecdsap256"],
                                capture_output=True, text=True, timeout=120)
    except (OSError, subprocess.SubprocessError) as exc:
        return None, f"openssl speed failed: {exc}"
    match = OPENSSL_LINE.search(result.stdout)
    if match is None:
        return None, "no ecdsa (nistp256) line in the output of openssl speed"
    return {"sign": float(match["sign"]), "verify": float(match["verify"])}, None


FAIR_ROUNDS = 3  # alternating rounds of the core and of openssl; the best of each counts
FAIR_SECONDS = 1  # per operation and round, on both sides


def fair_rates(path):
    """Sign and verify ops/s of the core and of `openssl speed`, measured in
    alternating rounds (core, openssl, core, ...) so that both see the same
    load on a shared machine; the best round of each side counts. Returns
    ({"sign": (core, openssl), "verify": ...} or None, note)."""
    core_best, openssl_best, note = {}, {}, None
    command = [path, "--rounds", "1", "--seconds", str(FAIR_SECONDS), "--cpu-time", "sign", "verify"]
    for _ in range(FAIR_ROUNDS):
        rates, _ = core_rates(command)
        for name, rate in rates:
            op = "verify" if "verify" in name.lower() else "sign" if "sign" in name.lower() else None
            if op:
                core_best[op] = max(core_best.get(op, 0.0), rate)
        peer, note = openssl_rates(FAIR_SECONDS)
        if peer is None:
            return None, note
        for op, rate in peer.items():
            openssl_best[op] = max(openssl_best.get(op, 0.0), rate)
    fair = {op: (core_best[op], openssl_best[op]) for op in ("sign", "verify")
            if op in core_best and op in openssl_best}
    return fair or None, note


def core_section(path):
    """Section 3 and the fair sign / verify comparison with openssl (None
    when it could not be measured)."""
    title = "## 3. The C++ core beside `openssl speed ecdsap256`"
    if not path or not os.path.exists(path):
        return f"{title}\n\nskipped: no benchmark program at {path!r}", None
    try:
        rates, other = core_rates([path])
        fair, note = fair_rates(path)
    except (OSError, subprocess.SubprocessError) as exc:
        return f"{title}\n\nskipped: {path} failed: {exc}", None
    rows = [(name, f"{rate:,.0f}", f"{1e6 / rate:,.2f}") for name, rate in rates]
    lines = [title, "",
             "Operations per second of `core_bench` (best of 5 rounds of 0.25 s):", ""]
    lines += [f"core_bench: {line}" for line in other]
    lines += ["", markdown_table(("operation", "core ops/s", "core µs/op"), rows, "lrr"), ""]
    lines += [f"Sign and verify beside `openssl speed -seconds {FAIR_SECONDS} ecdsap256` (the system's command): "
              f"{FAIR_ROUNDS} rounds of each, alternating (`core_bench --rounds 1 --seconds {FAIR_SECONDS} "
              "--cpu-time sign verify`, then `openssl speed`, then again), so that both sides see the same load; "
              "the best round of each side counts. Both divide by the processor time the process used "
              "(`openssl speed` does so unless told `-elapsed`; `--cpu-time` makes `core_bench` do the same), "
              "so time spent waiting for a core on a shared machine counts on neither side. Ratio = core / "
              "openssl, above 1: the core is faster. The core's sign includes its RFC 6979 nonce; openssl draws "
              "a random nonce.", ""]
    if fair:
        lines.append(markdown_table(
            ("operation", "core ops/s", "openssl ops/s", "core/openssl"),
            [(op, f"{core:,.0f}", f"{peer:,.0f}", f"{core / peer:,.2f}") for op, (core, peer) in fair.items()],
            "lrrr"))
    else:
        lines.append(f"openssl: {note or 'no figures'}")
    return "\n".join(lines), fair


# ---------------------------------------------------------------- section 4: the built-program verifier

def verifier_figures(stdout):
    """The JSON object that verifier_bench.py --json prints, or None."""
    start = stdout.find("{")
    if start < 0:
        return None
    try:
        figures = json.loads(stdout[start:])
    except ValueError:
        return None
    return figures if isinstance(figures, dict) else None


RATIO_LINE = re.compile(r"(?P<what>per call|first call) / library per call:\s*(?P<ratio>\d+(?:\.\d+)?)x")


def verifier_text_figures(stdout):
    """The two ratios from verifier_bench.py's plain output (None when it
    prints none)."""
    figures = {}
    for match in RATIO_LINE.finditer(stdout):
        figures[match["what"].replace(" ", "_") + "_ratio"] = float(match["ratio"])
    return figures or None


def render_verifier(figures):
    """verifier_bench.py's figures as the lines of a table."""
    def row(label, part):
        part = figures.get(part) or {}
        rate, per_call, first = part.get("rate"), part.get("best_per_call"), part.get("first_call")
        return (f"{label:<44}{'' if rate is None else f'{rate:,.1f}':>16}"
                f"{'' if per_call is None else f'{per_call * 1e6:,.1f} us':>15}"
                f"{'' if first is None else f'{first * 1e6:,.0f} us':>13}")
    lines = [f"{'verifier':<44}{'verifications/s':>16}{'best per call':>15}{'first call':>13}",
             row("generated", "generated"), row("plain affine, nothing cached", "affine"),
             row("library verify_es256_jwt (same token)", "library")]
    if "identical" in figures:
        lines.append(f"outcomes identical on the timed token and {figures.get('case_tokens', '?')} case tokens: "
                     f"{'yes' if figures['identical'] else 'NO'}")
    return "\n".join(lines)


def verifier_section(seconds) -> tuple[str, int, dict | None]:
    title = "## 4. The verifier inside a built program"
    if seconds is None:
        return f"{title}\n\nskipped (--no-verifier)", 0, None
    script = HERE / "verifier_bench.py"
    # Its figures as JSON where it offers that, else its table as printed.
    as_json = "--json" in script.read_text(encoding="utf-8")
    done = subprocess.run([sys.executable, str(script), "--seconds", str(seconds), *(["--json"] if as_json else [])],
                          capture_output=True, text=True)
    figures = verifier_figures(done.stdout) if as_json else verifier_text_figures(done.stdout)
    shown = render_verifier(figures) if as_json and figures else done.stdout.rstrip()
    lines = [title, "",
             "`bench/verifier_bench.py`: `brelmor build` makes the same program twice, with the generated "
             "verifier and with its plain affine form; each executable verifies one valid token for "
             f"{seconds:g} s, then both run the same case tokens and must agree on every outcome.", "",
             "```", shown, "```"]
    if done.returncode != 0:
        lines += ["", f"verifier_bench.py exited with status {done.returncode}"]
        if done.stderr.strip():
            lines += ["```", *done.stderr.strip().splitlines()[-20:], "```"]
    return "\n".join(lines), done.returncode, figures


# ---------------------------------------------------------------- header and report

def cpu_info():
    model, flags = "unknown", set()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            key, _, value = line.partition(":")
            key = key.strip()
            if key == "model name" and model == "unknown":
                model = value.strip()
            elif key == "flags" and not flags:
                flags = set(value.split())
    except OSError:
        pass
    return model, flags


def version_of(distribution):
    try:
        return importlib.metadata.version(distribution)
    except importlib.metadata.PackageNotFoundError:
        return "not installed"


def git_revision():
    try:
        done = subprocess.run(["git", "describe", "--always", "--dirty"], cwd=ROOT,
                              capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.SubprocessError):
        return None
    return done.stdout.strip() or None


def header():
    model, flags = cpu_info()
    flag_text = ", ".join(f"{f} {'yes' if f in flags else 'no'}" for f in ("adx", "bmi2", "sha_ni", "avx2"))
    pyca_openssl = ""
    if ec is not None:
        from cryptography.hazmat.backends.openssl.backend import backend
        pyca_openssl = f" ({backend.openssl_version_text()} inside)"
    _, openssl_version = openssl_command()
    revision = git_revision()
    lines = [
        "# brelmorpro benchmarks",
        "",
        "Written by `make bench` (bench/bench.py); regenerate it rather than editing it.",
        "",
        f"- date: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC"
        + (f", brelmorpro at `{revision}`" if revision else ""),
        f"- CPU: {model}, {os.cpu_count()} cores; flags: {flag_text}",
        f"- interpreter: {platform.python_implementation()} {platform.python_version()}",
        f"- peers: cryptography {version_of('cryptography')}{pyca_openssl}, PyJWT {version_of('PyJWT')}, "
        f"ecdsa {version_of('ecdsa')} (python-ecdsa, pure Python); `openssl` command: "
        f"{openssl_version or 'not found'}",
        "- The machine may be shared with other work: every figure is the best of several timed "
        "repetitions, the one least disturbed, and still varies from run to run.",
    ]
    return "\n".join(lines)


def behind_section(behind):
    lines = ["## Where a peer is faster", ""]
    if not behind:
        return "\n".join(lines + ["No row: ours is at least as fast as every peer in this run."])
    lines.append("Rows of tables 1 and 2 where ours / peer is above 1 in this run:")
    lines += [f"- {op} — {peer}: ours takes {ratio:.2f}× its time" for op, peer, ratio in behind]
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--core-bench", metavar="PATH", help="the compiled core benchmark program")
    parser.add_argument("--output", metavar="FILE", default=str(HERE / "RESULTS.md"),
                        help="where the report is written (default: bench/RESULTS.md)")
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--verifier-seconds", type=float, default=2.0,
                       help="time each built executable spends verifying (default 2)")
    group.add_argument("--no-verifier", action="store_true", help="skip the built-program verifier section")
    parser.add_argument("--no-built-programs", action="store_true", help="skip the built-programs section")
    args = parser.parse_args(argv)

    data = Inputs()
    library_text, behind_1, lib_rows = library_section(data)
    arithmetic_text, behind_2, kq_times = arithmetic_section(data)
    core_text, fair = core_section(args.core_bench)
    verifier_text, status, figures = verifier_section(None if args.no_verifier else args.verifier_seconds)
    built_text, built_targets = ("## 5. Built programs\n\nNot run (--no-built-programs).", []) \
        if args.no_built_programs else built_programs.section(ROOT / ".brelmor_build" / "bench_built")
    target_lines = (library_targets(lib_rows) + kq_target(kq_times) + verifier_targets(figures)
                    + core_targets(fair) + built_targets)

    report = "\n\n".join([header(), targets_section(target_lines), library_text, arithmetic_text,
                          behind_section(behind_1 + behind_2), core_text, verifier_text, built_text]) + "\n"
    print(report, end="")
    Path(args.output).write_text(report, encoding="utf-8")
    print(f"\n(written to {args.output})")
    return status


if __name__ == "__main__":
    sys.exit(main())
