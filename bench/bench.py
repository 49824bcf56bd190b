"""`make bench`: what the P-256 arithmetic of brelmorpro.jwt_es256 costs.

Table 1 times the module's functions per call against
  - pyca/cryptography (OpenSSL underneath) and PyJWT doing the same job,
  - a naive pure-Python affine implementation: the textbook double-and-add
    with one modular inversion per step, which is what the module's functions
    compute, done on Python ints.
The ratio is our time divided by the peer's: below 1 we are faster.
Table 2 puts the C++ core's own throughput (the `core_bench` program) beside
`openssl speed ecdsap256`.

Times are the best of several runs (time.perf_counter); nothing is asserted.
Usage: python bench/bench.py --core-bench PATH
"""

import argparse
import itertools
import os
import re
import secrets
import shutil
import subprocess
import sys
import time

import brelmorpro.jwt_es256 as jwt_es256

try:
    from cryptography.hazmat.primitives.asymmetric import ec
except ImportError:  # the table then shows the comparisons it can make
    ec = None

P = jwt_es256._P256_P
A = jwt_es256._P256_A
N = jwt_es256._P256_N
G = (jwt_es256._P256_GX, jwt_es256._P256_GY)
INF = (None, None)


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

def per_call_us(fn, budget=0.25, repeat=5, max_calls=None):
    """Best per-call time in µs over `repeat` runs of about `budget` seconds."""
    fn()  # warm-up
    start = time.perf_counter()
    fn()
    once = max(time.perf_counter() - start, 1e-7)
    number = max(1, int(budget / once))
    if max_calls is not None:
        number = min(number, max_calls)
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - start) / number)
    return best * 1e6


def cycling(values):
    """A zero-argument function returning the next of `values` on each call,
    so consecutive calls work on different inputs."""
    return itertools.cycle(values).__next__


def fmt_us(us):
    return f"{us:,.2f}" if us < 100 else f"{us:,.0f}"


def timing_row(operation, peer_name, ours, peer):
    """One table row: times in µs and ours / peer."""
    return (operation, peer_name, fmt_us(ours), fmt_us(peer), f"{ours / peer:,.2f}")


def print_table(title, header, rows, align):
    """`align` has one letter per column: "l" left, "r" right."""
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]

    def render(cells):
        return "  ".join(
            str(c).ljust(w) if a == "l" else str(c).rjust(w) for c, w, a in zip(cells, widths, align)
        ).rstrip()

    print(title)
    print(render(header))
    print("-" * len(render(header)))
    for row in rows:
        print(render(row))
    print()


# ---------------------------------------------------------------- table 1

def arithmetic_rows():
    scalars = [secrets.randbelow(N - 1) + 1 for _ in range(64)]
    q = jwt_es256._scalar_mult(secrets.randbelow(N - 1) + 1, G)  # a point other than G
    points = [jwt_es256._scalar_mult(k, G) for k in scalars[:16]]
    pairs = list(zip(points, points[1:] + points[:1]))

    next_k = cycling(scalars)
    next_pair = cycling(pairs)
    next_point = cycling(points)

    rows = []

    def row(operation, peer_name, ours, peer):
        rows.append(timing_row(operation, peer_name, ours, peer))

    ours_kg = per_call_us(lambda: jwt_es256._scalar_mult(next_k(), G))
    ours_kq = per_call_us(lambda: jwt_es256._scalar_mult(next_k(), q))
    ours_add = per_call_us(lambda: jwt_es256._point_add(*next_pair()))
    ours_dbl = per_call_us(lambda: (lambda pt: jwt_es256._point_add(pt, pt))(next_point()))

    if ec is not None:
        curve = ec.SECP256R1()
        pyca_kg = per_call_us(lambda: ec.derive_private_key(next_k(), curve).public_key())
        row("_scalar_mult(k, G)", "pyca derive_private_key().public_key()", ours_kg, pyca_kg)
        peer_key = ec.EllipticCurvePublicNumbers(q[0], q[1], curve).public_key()
        private_keys = cycling([ec.derive_private_key(k, curve) for k in scalars[:16]])
        pyca_kq = per_call_us(lambda: private_keys().exchange(ec.ECDH(), peer_key))
        row("_scalar_mult(k, Q)", "pyca ECDH exchange (key objects prebuilt)", ours_kq, pyca_kq)

    if ec is not None:
        rows.extend(signature_rows(scalars))
    # the naive scalar multiplication takes milliseconds: a few calls only
    naive_kg = per_call_us(lambda: naive_scalar_mult(next_k(), G), budget=0.05, repeat=3, max_calls=5)
    naive_kq = per_call_us(lambda: naive_scalar_mult(next_k(), q), budget=0.05, repeat=3, max_calls=5)
    row("_scalar_mult(k, G)", "naive affine, pure Python", ours_kg, naive_kg)
    row("_scalar_mult(k, Q)", "naive affine, pure Python", ours_kq, naive_kq)
    row("_point_add(P, Q)", "naive affine, pure Python", ours_add,
        per_call_us(lambda: naive_point_add(*next_pair())))
    row("_point_add(P, P)", "naive affine, pure Python", ours_dbl,
        per_call_us(lambda: (lambda pt: naive_point_add(pt, pt))(next_point())))
    return rows


def signature_rows(scalars):
    """ECDSA, key generation and compact tokens against pyca/cryptography and PyJWT."""
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

    curve = ec.SECP256R1()
    ecdsa = ec.ECDSA(hashes.SHA256())
    messages = [secrets.token_bytes(100) for _ in range(16)]
    d = scalars[0]
    key = ec.derive_private_key(d, curve)
    public = key.public_key()
    q = jwt_es256._scalar_mult(d, G)
    ours_sigs = [(m, jwt_es256._sign_ecdsa_p256_sha256(m, d)) for m in messages]
    peer_sigs = [(m, key.sign(m, ecdsa)) for m in messages]
    next_msg, next_ours, next_peer = cycling(messages), cycling(ours_sigs), cycling(peer_sigs)
    rows = []

    def row(operation, peer_name, ours, peer):
        rows.append(timing_row(operation, peer_name, ours, peer))

    row("_sign_ecdsa_p256_sha256", "pyca sign (ECDSA, SHA-256)",
        per_call_us(lambda: jwt_es256._sign_ecdsa_p256_sha256(next_msg(), d)),
        per_call_us(lambda: key.sign(next_msg(), ecdsa)))
    row("_verify_ecdsa_p256_sha256", "pyca verify (ECDSA, SHA-256)",
        per_call_us(lambda: jwt_es256._verify_ecdsa_p256_sha256(*next_ours(), q)),
        per_call_us(lambda: (lambda m, s: public.verify(s, m, ecdsa))(*next_peer())))
    row("generate_es256_keypair", "pyca generate_private_key + public numbers",
        per_call_us(jwt_es256.generate_es256_keypair),
        per_call_us(lambda: ec.generate_private_key(curve).public_key().public_numbers()))
    try:
        import jwt as pyjwt
    except ImportError:
        return rows
    claims = {"sub": "licensee", "iss": "vendor", "features": ["a", "b"], "exp": int(time.time()) + 3600}
    row("sign_es256_jwt + verify_es256_jwt", "PyJWT encode + decode (ES256)",
        per_call_us(lambda: jwt_es256.verify_es256_jwt(jwt_es256.sign_es256_jwt(claims, d), q)),
        per_call_us(lambda: pyjwt.decode(pyjwt.encode(claims, key, algorithm="ES256"), public,
                                         algorithms=["ES256"])))
    token = jwt_es256.sign_es256_jwt(claims, d)
    peer_token = pyjwt.encode(claims, key, algorithm="ES256")
    row("verify_es256_jwt", "PyJWT decode (ES256)",
        per_call_us(lambda: jwt_es256.verify_es256_jwt(token, q)),
        per_call_us(lambda: pyjwt.decode(peer_token, public, algorithms=["ES256"])))
    return rows


# ---------------------------------------------------------------- table 2

CORE_LINE = re.compile(r"^\s*(?P<name>\S.*?)\s+(?P<rate>\d+(?:\.\d+)?)(?:\s+ops/s\b.*)?\s*$")
OPENSSL_LINE = re.compile(r"nistp256\)\s+\S+s\s+\S+s\s+(?P<sign>\d+(?:\.\d+)?)\s+(?P<verify>\d+(?:\.\d+)?)")


def core_rates(path):
    out = subprocess.run([path], capture_output=True, text=True, timeout=120, check=True).stdout
    rates = []
    for line in out.splitlines():
        match = CORE_LINE.match(line)
        if match:
            rates.append((match["name"], float(match["rate"])))
    return rates


def openssl_rates():
    openssl = shutil.which("openssl")
    if openssl is None:
        return None, "openssl not found"
    try:
        result = subprocess.run([openssl, "speed", "-seconds", "1", "ecdsap256"],
                                capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.SubprocessError) as exc:
        return None, f"openssl speed failed: {exc}"
    match = OPENSSL_LINE.search(result.stdout)
    if match is None:
        return None, "no ecdsa (nistp256) line in the output of openssl speed"
    return {"sign": float(match["sign"]), "verify": float(match["verify"])}, None


def core_section(path):
    if not path or not os.path.exists(path):
        print(f"C++ core: skipped, no benchmark program at {path!r}")
        return
    try:
        rates = core_rates(path)
    except (OSError, subprocess.SubprocessError) as exc:
        print(f"C++ core: skipped, {path} failed: {exc}")
        return
    openssl, note = openssl_rates()
    rows = []
    for name, rate in rates:
        peer = None
        if openssl is not None:
            lowered = name.lower()
            if "verify" in lowered:
                peer = openssl["verify"]
            elif "sign" in lowered:
                peer = openssl["sign"]
        rows.append((name, f"{rate:,.0f}", "" if peer is None else f"{peer:,.0f}",
                     "" if peer is None else f"{rate / peer:,.2f}"))
    print_table("C++ core, operations per second (ratio = core / openssl; >1: the core is faster)",
                ("operation", "core ops/s", "openssl ops/s", "ratio"), rows, "lrrr")
    if note:
        print(f"openssl: {note}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--core-bench", metavar="PATH", help="the compiled core benchmark program")
    args = parser.parse_args(argv)

    print(f"interpreter {sys.version.split()[0]}, brelmorpro.jwt_es256 from {jwt_es256.__file__}\n")
    print_table(
        "µs per call, best of 5 (ratio = ours / peer; below 1: ours is faster)",
        ("operation", "peer", "ours µs", "peer µs", "ratio"),
        arithmetic_rows(),
        "llrrr",
    )
    core_section(args.core_bench)


if __name__ == "__main__":
    main()
