"""The soak's cases: for every function of brelmorpro.jwt_es256 and
brelmorpro.decodekey a table of calls (valid inputs, malformed data that
raises, objects that fail part-way, and argument errors made from the
function's signature), the other paths some functions are soaked on
("general", "no-name", "failing"), and the check that every function the two
modules define has a table (see `disagreement`).  soak.py measures them."""

import base64
import contextlib
import hashlib
import hmac
import inspect
import itertools
import json
import os
import re
import sys
import types

import brelmorpro.decodekey as decodekey
import brelmorpro.jwt_es256 as jwt_es256

# DER built independently of the codec, shared with its tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
import pbes2_model  # noqa: E402
from test_codec_model import CURVE_OIDS, OID_EC, SIZES, b64u, tlv  # noqa: E402

P = jwt_es256._P256_P
N = jwt_es256._P256_N
GX, GY = jwt_es256._P256_GX, jwt_es256._P256_GY
G = (GX, GY)
INF = jwt_es256._INF


# ---------------------------------------------------------------- cases

class NoError(Exception):
    """Never raised: the `except` clause of a case that must succeed."""


class Case:
    """One call: positional and keyword arguments and the expected outcome,
    None for a value or the exception type (or tuple of types) it raises."""

    def __init__(self, args, kwargs, expect):
        self.args, self.kwargs, self.expect = tuple(args), dict(kwargs), expect

    def __repr__(self):
        shown = [_short(a) for a in self.args] + [f"{k}={_short(v)}" for k, v in self.kwargs.items()]
        return f"({', '.join(shown)}) -> {getattr(self.expect, '__name__', self.expect)}"


def _short(value):
    text = repr(value)
    return text if len(text) <= 40 else text[:37] + "..."


def ok(*args, **kwargs):
    return Case(args, kwargs, None)


def err(expect, *args, **kwargs):
    return Case(args, kwargs, expect)


# Malformed DER may fail in any of the codec's documented ways.
DER_ERRORS = (ValueError, IndexError, KeyError)


def mutants(data, count, seed):
    """Deterministic damaged copies of `data` (truncations, flipped and
    rewritten octets, long-form lengths); each must either succeed or raise
    one of DER_ERRORS."""
    state = seed
    out = [data[: len(data) * k // 5] for k in range(5)]
    while len(out) < count:
        state = (state * 6364136223846793005 + 1442695040888963407) % 2**64
        buf = bytearray(data)
        pos = (state >> 16) % len(buf)
        kind = (state >> 40) % 4
        if kind == 0:
            buf[pos] ^= 1 << ((state >> 8) % 8)
        elif kind == 1:
            buf[pos] = (0x00, 0x02, 0x04, 0x06, 0x30, 0x80, 0x81, 0x84, 0xA0, 0xA1, 0xFF)[(state >> 4) % 11]
        elif kind == 2:
            del buf[pos]
        else:
            buf[pos:pos + 1] = bytes([0x80 | (state >> 4) % 9 + 1, 0xFF, 0x7F])
        out.append(bytes(buf))
    return [Case((m,), {}, DER_ERRORS + (NoError,)) for m in out]


class WithIndex:
    """An int argument given as an object with __index__ (converted first)."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class SoakError(Exception):
    """What the deliberately failing objects below raise."""


def _fail(*args):
    raise SoakError("deliberate failure")


class BadBool:
    """A truth test that raises: the error path of `bool(deterministic)`."""

    __bool__ = _fail


class BadIndex:
    """An int argument whose conversion raises (before the body runs)."""

    __index__ = _fail


class BadCompare:
    """A value whose comparisons raise: expected issuer or audience, or a JWK
    member compared with its expected text."""

    __eq__ = __ne__ = _fail
    __hash__ = object.__hash__


class Pair:
    """A point given as an iterable that is not a tuple or a list (unpacked
    through the iterator protocol); reusable, unlike a bare iterator."""

    def __init__(self, *items, fail_after=None):
        self.items, self.fail_after = items, fail_after

    def __iter__(self):
        for i, item in enumerate(self.items):
            if i == self.fail_after:
                raise SoakError("iteration failed")
            yield item


def fails_at(value, *operations):
    """An int subclass equal to `value` whose listed operations raise: the
    general arithmetic path runs until it reaches one of them."""
    return type("FailingInt", (int,), {op: _fail for op in operations})(value)


# Wrong-typed or unconvertible values for each kind of checked parameter
# (annotation), with the exception each raises.
WRONG_TYPES = {
    "bytes": [(bytearray(b"soak"), TypeError), ("text", TypeError)],
    "str": [(b"soak", TypeError), (12345678901234567890, TypeError)],
    "str | None": [(b"soak", TypeError), (1.5, TypeError)],
    "dict": [([("kty", "EC")], TypeError), ("dict", TypeError)],
    "dict | None": [(["x"], TypeError), (0, TypeError)],
    "int": [("12", TypeError), (b"\x01", TypeError), ([1], TypeError), (BadIndex(), SoakError),
            (float("nan"), ValueError), (float("inf"), OverflowError)],
}
# Parameters that take more than their annotation says, by name: a passphrase
# is any object with the buffer protocol (bytearray and memoryview too), but
# never text.
WRONG_TYPES_BY_NAME = {
    "passphrase": [("text", TypeError), (None, TypeError), (12, TypeError), ([b"p"], TypeError)],
}


def argument_errors(fn, sample):
    """Argument-error cases made from the signature of `fn` around one sample
    case: a surplus positional argument, an unknown keyword, nothing given,
    the first parameter missing, a value given twice, and each checked
    parameter given the values of WRONG_TYPES (the others as in the sample,
    or their defaults)."""
    params = list(inspect.signature(fn).parameters.values())
    names = [p.name for p in params]
    required = [p for p in params if p.default is inspect.Parameter.empty]
    cases = [
        err(TypeError, *sample.args, *[object()] * (len(params) - len(sample.args) + 1)),
        err(TypeError, *sample.args, soak_unknown_keyword=1, **sample.kwargs),
    ]
    if required:
        cases.append(err(TypeError))  # nothing given
    if len(required) >= 2:
        cases.append(err(TypeError, **{required[-1].name: object()}))  # the first one missing
    if sample.args:
        cases.append(err(TypeError, *sample.args, **{names[0]: sample.args[0]}))  # given twice
    full = list(sample.args) + [
        sample.kwargs.get(p.name, None if p.default is inspect.Parameter.empty else p.default)
        for p in params[len(sample.args):]
    ]
    for i, param in enumerate(params):
        for wrong, expect in WRONG_TYPES_BY_NAME.get(param.name, WRONG_TYPES.get(param.annotation, [])):
            args = full[: max(i + 1, len(sample.args))]
            args[i] = wrong
            cases.append(Case(args, {}, expect))
    return cases


# ---------------------------------------------------------------- key material

def b64u32(value):
    return b64u(value.to_bytes(32, "big"))


KEY_D = 0x51C3E7A94F2B80D6E1A3C5B7092F4D6E8A0C2E4F6A8B0D2E4F6A8C0E2F4A6B8C
KEY = jwt_es256._scalar_mult(KEY_D, G)
OTHER_KEY = jwt_es256._scalar_mult(KEY_D + 1, G)
G2 = jwt_es256._point_add(G, G)
NEG_G = (GX, P - GY)
T3 = (3, 4)  # off the curve, of order three under the addition formulas

PRIVATE_JWK = {"kty": "EC", "crv": "P-256", "x": b64u32(KEY[0]), "y": b64u32(KEY[1]), "d": b64u32(KEY_D)}
PUBLIC_JWK = {k: PRIVATE_JWK[k] for k in ("kty", "crv", "x", "y")}

MESSAGE = b"soak: the quick brown fox"
DIGEST = hashlib.sha256(MESSAGE).digest()
SIGNATURE = jwt_es256._sign_ecdsa_p256_sha256(MESSAGE, KEY_D)
R, S = SIGNATURE[:32], SIGNATURE[32:]


def der_signature(r, s):
    def integer(octets):
        octets = octets.lstrip(b"\x00") or b"\x00"
        return tlv(0x02, b"\x00" + octets if octets[0] & 0x80 else octets)

    return tlv(0x30, integer(r), integer(s))


DER_SIGNATURE = der_signature(R, S)


class CodecKey:
    """DER and PEM forms of one key.  The codec checks structure, not the
    curve equation, so P-384 and P-521 use patterned coordinates."""

    def __init__(self, crv):
        size = SIZES[crv]
        if crv == "P-256":
            self.d, self.x, self.y = (v.to_bytes(32, "big") for v in (KEY_D, *KEY))
        else:
            self.d, self.x, self.y = (bytes((i * 7 + k) % 251 + 1 for i in range(size)) for k in (1, 2, 3))
        point = b"\x04" + self.x + self.y
        self.algorithm = algorithm = tlv(0x30, tlv(0x06, OID_EC), tlv(0x06, CURVE_OIDS[crv]))
        self.spki = tlv(0x30, algorithm, tlv(0x03, b"\x00", point))
        self.sec1 = tlv(0x30, tlv(0x02, b"\x01"), tlv(0x04, self.d), tlv(0xA0, tlv(0x06, CURVE_OIDS[crv])),
                        tlv(0xA1, tlv(0x03, b"\x00", point)))
        self.sec1_bare = tlv(0x30, tlv(0x02, b"\x01"), tlv(0x04, self.d))
        inner = tlv(0x30, tlv(0x02, b"\x01"), tlv(0x04, self.d), tlv(0xA1, tlv(0x03, b"\x00", point)))
        self.pkcs8 = tlv(0x30, tlv(0x02, b"\x00"), algorithm, tlv(0x04, inner))
        self.spki_pem = pem("PUBLIC KEY", self.spki)
        self.pkcs8_pem = pem("PRIVATE KEY", self.pkcs8)
        self.sec1_pem = pem("EC PRIVATE KEY", self.sec1)
        self.public_jwk = {"kty": "EC", "crv": crv, "x": b64u(self.x), "y": b64u(self.y)}
        self.private_jwk = dict(self.public_jwk, d=b64u(self.d))


def pem(label, der):
    text = base64.b64encode(der).decode()
    lines = [text[i:i + 64] for i in range(0, len(text), 64)]
    return f"-----BEGIN {label}-----\n" + "\n".join(lines) + f"\n-----END {label}-----\n"


KEYS = {crv: CodecKey(crv) for crv in SIZES}
K256 = KEYS["P-256"]


# ---------------------------------------------------------------- encrypted keys
#
# Every iteration count below is small (PBKDF2 runs it on each call), except
# the hostile ones, which the reader refuses before deriving anything.

PASSPHRASE = b"soak passphrase"


def encrypted(plain=K256.pkcs8, passphrase=PASSPHRASE, **changes):
    """An ENCRYPTED PRIVATE KEY block built by the written model (see
    pbes2_model.encrypt for the changes it takes)."""
    return pem("ENCRYPTED PRIVATE KEY", pbes2_model.encrypt(plain, passphrase, **changes))


def damaged(offset):
    """ENCRYPTED with one ciphertext octet flipped, `offset` from the end."""
    der = bytearray(pbes2_model.encrypt(K256.pkcs8, PASSPHRASE))
    der[-offset] ^= 0x40
    return pem("ENCRYPTED PRIVATE KEY", bytes(der))


class BadBuffer:
    """A passphrase whose buffer cannot be had."""

    __buffer__ = _fail


ENCRYPTED = decodekey.pem_private_key_to_encrypted_pem(K256.pkcs8_pem, PASSPHRASE, 1)
ENCRYPTED_DER = pbes2_model.encrypt(K256.pkcs8, PASSPHRASE, 2)
PAD = 16 - len(K256.pkcs8) % 16  # the PKCS#7 padding's length


def iterations_int(contents):
    """ENCRYPTED with the iteration count's INTEGER contents replaced."""
    return encrypted(iterations_der=tlv(0x02, contents))


def encrypted_tables():
    block = "-----BEGIN ENCRYPTED PRIVATE KEY-----\n{}\n-----END ENCRYPTED PRIVATE KEY-----\n"

    def refused(pem_text):
        return err(ValueError, pem_text, PASSPHRASE)

    return {
        "pem_encrypted_private_key_to_pem": [
            ok(ENCRYPTED, PASSPHRASE), ok(encrypted(prf="sha1", cipher="aes128"), bytearray(PASSPHRASE)),
            ok(encrypted(iterations=3, prf=None, cipher="aes192", key_length=24), memoryview(PASSPHRASE)),
            ok(encrypted(prf_params=()), PASSPHRASE), ok(encrypted(KEYS["P-521"].pkcs8, b""), b""),
            ok(passphrase=PASSPHRASE, pem_text="junk before\r\n" + ENCRYPTED + "junk after"),
            # Wrong passphrases and damaged ciphertexts: the padding or the framing is wrong.
            err(ValueError, ENCRYPTED, b"soak passphrasE"), err(ValueError, ENCRYPTED, b""),
            refused(damaged(1)), refused(damaged(17)), refused(damaged(len(K256.pkcs8))),
            refused(encrypted(padding=bytes(PAD))), refused(encrypted(padding=bytes([PAD + 16]) * PAD)),
            refused(encrypted(padding=bytes([PAD - 1]) * PAD if PAD > 1 else b"\x02")),
            refused(encrypted(b"\x04\x03abc")), refused(encrypted(K256.pkcs8 + b"\x00")),
            # Hostile iteration counts: none is run.
            refused(iterations_int(b"")), refused(iterations_int(b"\x00")),
            refused(iterations_int(b"\xff")), refused(iterations_int(b"\x00\x01")),
            refused(iterations_int(pbes2_model.integer(pbes2_model.MAX_ITERATIONS + 1))),
            refused(iterations_int(pbes2_model.integer(2**32 + 1))), refused(iterations_int(b"\x7f" * 9)),
            # Schemes, derivations, PRFs and ciphers not read; contradicting and broken framing.
            refused(encrypted(scheme=pbes2_model.PBES1_SHA1_DES)),
            refused(encrypted(kdf=pbes2_model.SCRYPT)),
            refused(encrypted(prf_oid=pbes2_model.HMAC_SHA512)),
            refused(encrypted(cipher_oid=pbes2_model.DES_EDE3_CBC)),
            refused(encrypted(key_length=16)), refused(encrypted(prf_params=(b"\x04\x00",))),
            *[refused(pem("ENCRYPTED PRIVATE KEY", ENCRYPTED_DER[:k])) for k in (0, 2, 40, 100, -1)],
            refused(pem("ENCRYPTED PRIVATE KEY", ENCRYPTED_DER + b"\x00")),
            # No block, or not Base64, or not text the reader can encode.
            err(ValueError, K256.pkcs8_pem, PASSPHRASE), err(ValueError, "", PASSPHRASE),
            err(ValueError, block.format("Q"), PASSPHRASE), err(ValueError, block.format("\u00e9AAA"), PASSPHRASE),
            err(ValueError, block.format("\udc80"), PASSPHRASE), err(SoakError, ENCRYPTED, BadBuffer()),
        ],
        "pem_private_key_to_encrypted_pem": [
            ok(K256.pkcs8_pem, PASSPHRASE, 1), ok(K256.pkcs8_pem, bytearray(), 2),
            ok(KEYS["P-521"].pkcs8_pem, memoryview(PASSPHRASE), iterations=1),
            ok(iterations=WithIndex(2), passphrase=PASSPHRASE, pem_text=K256.pkcs8_pem), ok(K256.pkcs8_pem, b"p", True),
            err(ValueError, K256.pkcs8_pem, PASSPHRASE, 0), err(ValueError, K256.pkcs8_pem, PASSPHRASE, -1),
            err(ValueError, K256.pkcs8_pem, PASSPHRASE, pbes2_model.MAX_ITERATIONS + 1),
            err(ValueError, K256.pkcs8_pem, PASSPHRASE, 2**40), err(OverflowError, K256.pkcs8_pem, PASSPHRASE, 2**70),
            err(ValueError, K256.sec1_pem, PASSPHRASE, 1), err(ValueError, K256.spki_pem, PASSPHRASE, 1),
            err(ValueError, ENCRYPTED, PASSPHRASE, 1),
            err(ValueError, "-----BEGIN PRIVATE KEY-----\nQ\n-----END PRIVATE KEY-----", PASSPHRASE, 1),
            err(ValueError, pem("PRIVATE KEY", b"\x04\x01a"), PASSPHRASE, 1),
            err(ValueError, pem("PRIVATE KEY", K256.pkcs8 + b"\x00"), PASSPHRASE, 1),
            err(ValueError, pem("PRIVATE KEY", b""), PASSPHRASE, 1), err(SoakError, K256.pkcs8_pem, BadBuffer(), 1),
        ],
    }


# ---------------------------------------------------------------- tokens

FAR = 4_000_000_000  # 2096
CLAIMS = {"sub": "soak", "iss": "soak-issuer", "aud": ["soak-app", "other"], "exp": FAR, "iat": 1_700_000_000}


def token(payload=CLAIMS, header=None, signature=None, raw_header=None, raw_payload=None):
    """A token signed by the module's own signer, then optionally rewritten."""
    t = jwt_es256.sign_es256_jwt(payload, KEY_D, header)
    h, p, s = t.split(".")
    if raw_header is not None or raw_payload is not None:
        h = b64u(raw_header) if raw_header is not None else h
        p = b64u(raw_payload) if raw_payload is not None else p
        s = b64u(jwt_es256._sign_ecdsa_p256_sha256(f"{h}.{p}".encode(), KEY_D))
    if signature is not None:
        s = b64u(signature)
    return f"{h}.{p}.{s}"


CIRCULAR = {"name": "loop"}
CIRCULAR["self"] = CIRCULAR
VALID_TOKEN = token()


def der_token():
    """VALID_TOKEN with its signature in DER form (verifiers accept both)."""
    h, p, _ = VALID_TOKEN.split(".")
    raw = jwt_es256._sign_ecdsa_p256_sha256(f"{h}.{p}".encode(), KEY_D)
    return f"{h}.{p}.{b64u(der_signature(raw[:32], raw[32:]))}"


DER_TOKEN = der_token()


# ---------------------------------------------------------------- tables

def jwt_tables():
    return {
        "_b64url_decode": [
            ok(""), ok("QUFB"), ok("QQ"), ok("_-_-"), ok(text="A" * 43), ok("QU FB"),
            err(ValueError, "Q"), err(ValueError, "QUFBQ"), err(ValueError, "QUFB\u00e9"),
            err(ValueError, "QQ\udc80"), err(ValueError, "Q==="),
        ],
        "_b64url_encode": [ok(b""), ok(b"A"), ok(bytes(64)), ok(data=b"\xfb\xff")],
        "_der_ecdsa_signature_to_raw64": [
            ok(DER_SIGNATURE), ok(signature=der_signature(b"\x01", b"\x80")),
            err(ValueError, b""), err(ValueError, b"\x31" + DER_SIGNATURE[1:]),
            err(ValueError, b"\x30\x85" + bytes(8)), err(ValueError, b"\x30\x82\x00" + bytes(5)),
            err(ValueError, DER_SIGNATURE + b"\x00"), err(ValueError, b"\x30\x06\x03\x01\x01\x02\x01\x01"),
            err(ValueError, b"\x30\x06\x02\x00\x02\x01\x01\x00"), err(ValueError, b"\x30\x06\x02\x01\x01\x03\x01\x01"),
            err(ValueError, b"\x30\x06\x02\x01\x01\x02\x02\x01"),
            err(ValueError, tlv(0x30, tlv(0x02, b"\x01" * 33), tlv(0x02, b"\x01"))),
        ],
        "_int_to_b64url_32": [
            ok(0), ok(P - 1), ok(True), ok(1.9), ok(WithIndex(7)), ok(value=2**256 - 1),
            err(OverflowError, 2**256), err(OverflowError, -1), err(OverflowError, float(2**256)),
            err(OverflowError, -(2**300)),
        ],
        "_is_on_curve": [
            ok(G), ok(INF), ok((None, None)), ok([GX, GY]), ok((GX, GY + 1)), ok((P, 0)), ok(T3),
            ok((float(GX), float(GY))), ok(point=NEG_G),
            err(TypeError, (0, None)), err(TypeError, 5), err(TypeError, [None, None]),
            err(ValueError, (GX, GY, 1)), err(ValueError, ()), err(ValueError, ""), err(ValueError, [GX]),
            ok(Pair(GX, GY)), err(ValueError, Pair(GX, GY, 1)), err(SoakError, Pair(GX, GY, fail_after=1)),
            err(SoakError, (GX, fails_at(GY, "__mul__", "__rmul__"))),
            err(SoakError, (fails_at(GX, "__le__", "__ge__"), GY)),
        ],
        "_mod_inv": [
            ok(3, 7), ok(2, P), ok(-(N - 1), N), ok(WithIndex(3), 10), ok(2.9, 7), ok(modulus=7, value=3),
            err(ValueError, 0, N), err(ValueError, 2, 4), err(ValueError, 3, 0), err(ValueError, 2 * P, P),
        ],
        "_point_add": [
            ok(G, G), ok(G, G2), ok(G, NEG_G), ok(INF, G), ok(G, INF), ok([GX, GY], [GX, GY]),
            ok((1.0, 2.0), (3.0, 5.0)), ok(T3, T3), ok((GX + P, GY), (GX + P, GY)), ok(p2=G, p1=G2),
            err(ValueError, [GX, GY], G), err(ValueError, (5, 1), (5, 2)), err(ValueError, G, (GX, GY, 0)),
            err(ValueError, (GX,), G), err(TypeError, (None, 1), (None, 2)), err(TypeError, "ab", "ab"),
            ok(Pair(GX, GY), Pair(*G2)), err(SoakError, G, Pair(GX, GY, fail_after=0)),
            err(SoakError, (GX, fails_at(GY, "__add__", "__radd__")), NEG_G),
            err(SoakError, (fails_at(GX, "__sub__", "__rsub__"), GY), G2),
        ],
        "_rfc6979_k_p256_sha256": [
            ok(KEY_D, DIGEST), ok(1, b""), ok(N - 1, bytes(64)), ok(WithIndex(5), DIGEST),
            err(OverflowError, 2**256, DIGEST), err(OverflowError, -1, DIGEST),
        ],
        "_scalar_mult": [
            ok(2, G), ok(N - 1, G), ok(2**300 + 7, G), ok(0, G), ok(1, G), ok(12345, G2), ok(5, T3),
            ok(3, [GX, GY]), ok(7, INF), ok(point=G, k=3), ok(2.7, G),
            err(ValueError, -1, G), err(ValueError, -(2**300), "not a point"), err(ValueError, 5, [3, 4]),
            err(ValueError, 1, (GX, GY, 0)), err(ValueError, 2, (GX,)), err(TypeError, 3, [None, None]),
            err(TypeError, 1, "ab"), err(SoakError, 2, Pair(GX, GY, fail_after=1)),
            err(SoakError, 3, (fails_at(GX, "__mul__", "__rmul__"), GY)),
        ],
        "_sign_ecdsa_p256_sha256": [
            ok(MESSAGE, KEY_D), ok(b"", 1, True), ok(MESSAGE, N - 1, deterministic=1),
            err(ValueError, MESSAGE, 0), err(ValueError, MESSAGE, N), err(ValueError, MESSAGE, -5),
            err(ValueError, MESSAGE, KEY_D, False), err(SoakError, MESSAGE, KEY_D, BadBool()),
        ],
        "_verify_ecdsa_p256_sha256": [
            ok(MESSAGE, SIGNATURE, KEY), ok(b"other", SIGNATURE, KEY), ok(MESSAGE, SIGNATURE, OTHER_KEY),
            ok(MESSAGE, SIGNATURE, [KEY[0], KEY[1]]), ok(MESSAGE, SIGNATURE[:63], KEY),
            ok(MESSAGE, bytes(32) + S, KEY), ok(MESSAGE, R + N.to_bytes(32, "big"), KEY),
            ok(MESSAGE, SIGNATURE, (KEY[0], KEY[1] + 1)), ok(MESSAGE, SIGNATURE, (P, 0)),
            ok(MESSAGE, SIGNATURE, INF), ok(MESSAGE, SIGNATURE, (float(KEY[0]), float(KEY[1]))),
            err(ValueError, MESSAGE, SIGNATURE, (1, 2, 3)), err(ValueError, MESSAGE, SIGNATURE, ()),
            err(TypeError, MESSAGE, SIGNATURE, None), err(TypeError, MESSAGE, SIGNATURE, ("x", 1)),
            ok(MESSAGE, SIGNATURE, Pair(*KEY)), err(SoakError, MESSAGE, SIGNATURE, Pair(*KEY, fail_after=1)),
            err(SoakError, MESSAGE, SIGNATURE, (fails_at(KEY[0], "__mul__", "__rmul__"), KEY[1])),
        ],
        "generate_es256_keypair": [ok()],
        "generate_es256_keypair_jwk": [ok(), ok("soak-kid"), ok(kid=None)],
        "private_key_d_from_jwk": [
            ok(PRIVATE_JWK), ok(dict(PRIVATE_JWK, extra=[1, 2])),
            err(ValueError, PUBLIC_JWK), err(ValueError, {}), err(ValueError, dict(PRIVATE_JWK, kty="RSA")),
            err(ValueError, dict(PRIVATE_JWK, crv="P-384")), err(ValueError, dict(PRIVATE_JWK, d="AAAA")),
            err(ValueError, dict(PRIVATE_JWK, d=b64u32(N))), err(ValueError, dict(PRIVATE_JWK, d="Q")),
            err(TypeError, dict(PRIVATE_JWK, d=5)), err(TypeError, {"kty": "EC", "crv": "P-256", "d": None}),
            err(SoakError, dict(PRIVATE_JWK, kty=BadCompare())), err(SoakError, dict(PRIVATE_JWK, crv=BadCompare())),
        ],
        "public_key_xy_from_jwk": [
            ok(PUBLIC_JWK), ok(PRIVATE_JWK), ok(dict(PUBLIC_JWK, x="")),
            err(ValueError, {}), err(ValueError, dict(PUBLIC_JWK, kty="oct")), err(ValueError, {"kty": "EC"}),
            err(ValueError, {k: v for k, v in PUBLIC_JWK.items() if k != "y"}),
            err(ValueError, dict(PUBLIC_JWK, x="Q")), err(TypeError, dict(PUBLIC_JWK, y=[1])),
            err(TypeError, dict(PUBLIC_JWK, x=b"raw")), err(SoakError, dict(PUBLIC_JWK, crv=BadCompare())),
        ],
        "sign_es256_jwt": [
            ok({"sub": "soak"}, KEY_D), ok(CLAIMS, KEY_D, {"kid": "k1"}), ok({}, KEY_D, None),
            ok({"n": [1, {"b": 2.5, "a": None}], "t": (1, 2)}, KEY_D, header={"typ": "at+jwt"}),
            err(ValueError, {}, KEY_D, {"alg": "HS256"}), err(ValueError, {}, 0), err(ValueError, {}, N),
            err(TypeError, {"bad": {1, 2}}, KEY_D), err(TypeError, {"a": 1, 3: "x"}, KEY_D),
            err(TypeError, {}, KEY_D, {"bad": object()}), err(ValueError, CIRCULAR, KEY_D),
            err(ValueError, {"nan": float("nan"), "cycle": [CIRCULAR]}, KEY_D),
            err(TypeError, {}, KEY_D, {1: "mixed key types"}), err(SoakError, {}, KEY_D, {"alg": BadCompare()}),
        ],
        "sign_es256_jwt_with_jwk": [
            ok({"sub": "soak"}, PRIVATE_JWK), ok(CLAIMS, PRIVATE_JWK, {"kid": "k2"}),
            err(ValueError, {}, PUBLIC_JWK), err(ValueError, {}, PRIVATE_JWK, {"alg": "none"}),
            err(ValueError, {}, dict(PRIVATE_JWK, d="AAAA")), err(TypeError, {"bad": {1}}, PRIVATE_JWK),
            err(ValueError, CIRCULAR, PRIVATE_JWK), err(SoakError, {}, dict(PRIVATE_JWK, kty=BadCompare())),
        ],
        "verify_es256_jwt": [
            ok(VALID_TOKEN, KEY), ok(VALID_TOKEN, KEY, "soak-issuer", "soak-app"),
            ok(VALID_TOKEN, list(KEY)), ok(DER_TOKEN, KEY),
            ok(token({"sub": "x", "aud": "one"}), KEY, expected_aud="one", leeway_seconds=0),
            err(ValueError, VALID_TOKEN, OTHER_KEY), err(ValueError, "a.b", KEY), err(ValueError, "a.b.c.d", KEY),
            err(ValueError, "!!.e30.AA", KEY), err(ValueError, b64u(b"{") + ".e30.AA", KEY),
            err(ValueError, token(header={"alg": "ES256", "typ": "JWS"}), KEY),
            err(ValueError, token(raw_header=b'{"alg":"none"}'), KEY),
            err(AttributeError, token(raw_header=b"[1]"), KEY),
            err(ValueError, token({"exp": 1_000}), KEY), err(ValueError, token({"nbf": FAR}), KEY),
            err(ValueError, token({"iat": FAR}), KEY), err(ValueError, token({"exp": "soon"}), KEY),
            err(TypeError, token({"exp": None}), KEY),
            err(ValueError, VALID_TOKEN, KEY, "someone-else"), err(ValueError, VALID_TOKEN, KEY, None, "nobody"),
            err(ValueError, VALID_TOKEN.rsplit(".", 1)[0] + "." + b64u(b"\x30\x01"), KEY),
            err(ValueError, VALID_TOKEN.rsplit(".", 1)[0] + "." + b64u(DER_SIGNATURE), KEY),
            err(ValueError, VALID_TOKEN, (1, 2, 3)), err(SoakError, VALID_TOKEN, Pair(*KEY, fail_after=0)),
            ok(token({"exp": float(FAR)}), KEY, leeway_seconds=WithIndex(0)), ok(token(raw_payload=b'"text"'), KEY),
            err(TypeError, token(raw_payload=b"5"), KEY), err(AttributeError, token(raw_payload=b"[1]"), KEY, "iss"),
            err(SoakError, VALID_TOKEN, KEY, BadCompare()), err(SoakError, VALID_TOKEN, KEY, None, BadCompare()),
            err(SoakError, token({"aud": "one"}), KEY, expected_aud=BadCompare()),
        ],
    }


def codec_tables():
    k384, k521 = KEYS["P-384"], KEYS["P-521"]
    return {
        "_b64u": [ok(b""), ok(b"\xff" * 10), ok(b=K256.x)],
        "_b64u_decode": [
            ok(""), ok("QUFB"), ok("_-8"), ok(s=K256.public_jwk["x"]),
            err(ValueError, "Q"), err(ValueError, "\u00e9\u00e9"), err(ValueError, "QQ\udc80"),
        ],
        "_curve_name_from_oid": [
            ok(CURVE_OIDS["P-256"]), ok(oid_der=CURVE_OIDS["P-521"]),
            err(ValueError, b""), err(ValueError, OID_EC), err(ValueError, bytes.fromhex("2B8104000A")),
        ],
        "_curve_size_from_name": [
            ok("P-256"), ok(curve_name="P-384"), err(KeyError, "P-999"), err(KeyError, ""),
        ],
        "_der_ec_private_key_to_jwk_sec1": [
            ok(K256.sec1), ok(k384.sec1, kid="kid"), ok(K256.sec1_bare, "P-256"), ok(k521.sec1, None, None),
            err(ValueError, K256.pkcs8), err(ValueError, K256.sec1_bare),
            err(KeyError, K256.sec1_bare, "P-999"), err(ValueError, tlv(0x30, tlv(0x02, b"\x02"), tlv(0x04, K256.d))),
            err(ValueError, tlv(0x30, tlv(0x02, b"\x01"), tlv(0x04, bytes(33)), tlv(0xA0, tlv(0x06, CURVE_OIDS["P-256"])))),
            err(ValueError, tlv(0x30, tlv(0x02, b"\x01"), tlv(0x04, K256.d), tlv(0xA0, tlv(0x06, OID_EC)))),
            err(IndexError, b""), *mutants(K256.sec1, 12, 1),
            err(ValueError, tlv(0x30, tlv(0x02, b"\x01"), tlv(0x04, K256.d), tlv(0xA0, tlv(0x05, b"")))),
        ],
        "_der_len": [
            ok(0), ok(0x7F), ok(0x80), ok(300), ok(2**64), ok(length=WithIndex(65536)),
            err(ValueError, 256**127), err(ValueError, -1), err(ValueError, -(2**70)),
        ],
        "_der_tlv": [
            ok(0x30, b"abc"), ok(0x04, bytes(300)), ok(tag=2, value=b""),
            err(ValueError, 256, b""), err(ValueError, -1, b"x"),
        ],
        "_parse_oid": [
            ok(OID_EC), ok(CURVE_OIDS["P-384"]), ok(der_oid=bytes([0x2A]) + b"\xff" * 20 + b"\x01"),
            err(ValueError, b""), err(ValueError, b"\x2a\x86"),
        ],
        "_pem_armor": [ok("PUBLIC KEY", K256.spki), ok("X", b""), ok(label="L", der=bytes(200))],
        "_read_tlv": [
            ok(K256.spki, 0), ok(K256.spki, 2), ok(b"\x30\x81\x02ab", 0), ok(b"\x04\x00", -2),
            ok(data=b"\x04\x84\xff\xff\xff\xff", i=0),
            err(IndexError, b"", 0), err(IndexError, b"\x30", 0), err(IndexError, K256.spki, 1000),
            err(IndexError, K256.spki, 2**70), ok(b"\x04\x89" + b"\xff" * 9, 0), ok(K256.spki, True),
            err(IndexError, b"\x04\x00", -100), ok(b"\x04\x81", -2),
        ],
        "der_ec_private_key_to_jwk": [
            ok(K256.pkcs8), ok(K256.sec1, "kid"), ok(k384.pkcs8, kid=None), ok(k521.sec1),
            err(ValueError, K256.spki), err(IndexError, b"\x00"), err(ValueError, K256.sec1_bare),
            *mutants(K256.pkcs8, 16, 2),
            err(ValueError, tlv(0x30, tlv(0x02, b"\x00"), K256.algorithm, tlv(0x04, tlv(0x30, tlv(0x02, b"\x02"))))),
            err(ValueError, tlv(0x30, tlv(0x02, b"\x00"), K256.algorithm, tlv(0x05, K256.sec1_bare))),
        ],
        "der_spki_ec_to_jwk": [
            ok(K256.spki), ok(k384.spki, "kid"), ok(k521.spki, kid=""),
            err(ValueError, K256.pkcs8), err(ValueError, K256.spki + b"\x00"),
            err(ValueError, tlv(0x30, tlv(0x30, tlv(0x06, OID_EC), tlv(0x06, b"\x01")), tlv(0x03, b"\x00\x04"))),
            err(ValueError, tlv(0x30, tlv(0x30, tlv(0x06, OID_EC), tlv(0x06, CURVE_OIDS["P-256"])),
                                tlv(0x03, b"\x00\x02" + K256.x))),
            err(IndexError, b""), *mutants(K256.spki, 16, 3),
        ],
        "jwk_private_key_to_pem": [
            ok(K256.private_jwk), ok(k384.private_jwk), ok({"kty": "EC", "crv": "P-521", "d": k521.private_jwk["d"]}),
            err(ValueError, K256.public_jwk), err(ValueError, {}), err(ValueError, dict(K256.private_jwk, crv="P-1")),
            err(ValueError, dict(K256.private_jwk, d="AAAA")), err(ValueError, dict(K256.private_jwk, x="AAAA")),
            err(ValueError, dict(K256.private_jwk, d="Q")), err(TypeError, dict(K256.private_jwk, d=7)),
            err(TypeError, dict(K256.private_jwk, crv=[1])), err(SoakError, dict(K256.private_jwk, kty=BadCompare())),
            ok(dict(K256.private_jwk, d=K256.private_jwk["d"] + "=")),
        ],
        "jwk_public_key_to_pem": [
            ok(K256.public_jwk), ok(k384.public_jwk), ok(k521.private_jwk),
            err(ValueError, {}), err(ValueError, dict(K256.public_jwk, kty="RSA")),
            err(ValueError, dict(K256.public_jwk, crv=None)), err(ValueError, {"kty": "EC", "crv": "P-256", "x": "AA"}),
            err(ValueError, dict(K256.public_jwk, y="AAAA")), err(ValueError, dict(K256.public_jwk, x="Q")),
            err(TypeError, dict(K256.public_jwk, x=None)), err(TypeError, dict(K256.public_jwk, crv={})),
            err(SoakError, dict(K256.public_jwk, kty=BadCompare())), ok(dict(K256.public_jwk, y=K256.public_jwk["y"] + "=")),
        ],
        "jwk_to_pem": [
            ok(K256.public_jwk), ok(K256.private_jwk), ok(k521.public_jwk),
            err(ValueError, {}), err(ValueError, {"d": "AA"}), err(ValueError, dict(K256.public_jwk, y="")),
            err(TypeError, dict(K256.private_jwk, d=b"")),
        ],
        "pem_private_key_to_der": [
            ok(K256.pkcs8_pem), ok(K256.sec1_pem), ok(pem_text="-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----"),
            err(ValueError, K256.spki_pem), err(ValueError, ""),
            err(ValueError, "-----BEGIN PRIVATE KEY-----\nQ\n-----END PRIVATE KEY-----"),
            err(ValueError, "-----BEGIN PRIVATE KEY-----\n\u00e9\n-----END PRIVATE KEY-----"),
            err(ValueError, "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----"),
        ],
        "pem_private_key_to_jwk": [
            ok(K256.pkcs8_pem), ok(K256.sec1_pem, "kid"), ok(KEYS["P-384"].pkcs8_pem, kid=None),
            err(ValueError, K256.spki_pem), err(ValueError, "no key here"),
            err(ValueError, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----"),
            err(ValueError, "-----BEGIN PRIVATE KEY-----\nQ\n-----END PRIVATE KEY-----"),
        ],
        "pem_public_key_to_der": [
            ok(K256.spki_pem), ok(pem_text=" x -----BEGIN PUBLIC KEY-----\r\n QUJD \n-----END PUBLIC KEY----- y"),
            err(ValueError, K256.pkcs8_pem), err(ValueError, ""),
            err(ValueError, "-----BEGIN PUBLIC KEY-----\nQUJDQ\n-----END PUBLIC KEY-----"),
            ok("\udc80" + K256.spki_pem), err(ValueError, "-----BEGIN PUBLIC KEY-----\n\udc80\n-----END PUBLIC KEY-----"),
        ],
        **encrypted_tables(),
    }


# ---------------------------------------------------------------- general paths

class Delegate:
    """Calls `fn` and counts the calls: an equivalent but distinct stand-in
    for a module function, whose count shows that the general path, which
    looks the name up, was taken."""

    def __init__(self, fn):
        self.fn, self.calls = fn, 0

    def __call__(self, *args, **kwargs):
        self.calls += 1
        return self.fn(*args, **kwargs)


def namespace_like(module):
    """A stand-in for `module` with the same objects, its functions wrapped
    in Delegate."""
    def stand_in(value):
        return Delegate(value) if isinstance(value, (types.FunctionType, types.BuiltinFunctionType)) else value

    return types.SimpleNamespace(**{k: stand_in(getattr(module, k)) for k in dir(module) if not k.startswith("__")})


def delegates(replacements):
    """The Delegate objects among the replacements and in their namespaces."""
    found = []
    for value in replacements.values():
        values = vars(value).values() if isinstance(value, types.SimpleNamespace) else [value]
        found += [v for v in values if isinstance(v, Delegate)]
    return found


@contextlib.contextmanager
def replaced(module, names):
    """Binds `names` (name -> object, MISSING to delete the name) in `module`
    for the duration, then puts the module's own objects back."""
    saved = {name: vars(module)[name] for name in names}
    try:
        for name, value in names.items():
            if value is MISSING:
                delattr(module, name)
            else:
                setattr(module, name, value)
        yield
    finally:
        for name, value in saved.items():
            setattr(module, name, value)


MISSING = object()  # in a replacement table: the name is deleted from the module


def jwt_variants(name):
    """Other paths for `name` of jwt_es256: (path, replacements, cases), the
    cases None for the function's own table.  "general" replaces names by
    equivalent objects, so the results are the same; "no-name" deletes a name
    the general path needs; "failing" replaces one by a function whose result
    the caller refuses."""
    j = jwt_es256
    b64 = {"base64": namespace_like(base64)}
    hashing = {"hashlib": types.SimpleNamespace(sha256=Delegate(hashlib.sha256))}
    coding = {"json": namespace_like(json), **hashing}
    small_scalars = [  # the general loop adds point by point: keep k small
        ok(2, G), ok(5, T3), ok(3, [GX, GY]), ok(0, G), ok(1, G), ok(6, G2), ok(7, INF), ok(2, Pair(GX, GY)),
        err(ValueError, -1, G), err(ValueError, 5, [3, 4]), err(ValueError, 1, (GX, GY, 0)),
        err(TypeError, 1, "ab"), err(TypeError, 3, [None, None]), err(SoakError, 2, Pair(GX, GY, fail_after=1)),
        err(SoakError, 3, (fails_at(GX, "__mul__", "__rmul__"), GY)),
    ]
    draws = itertools.cycle([0, N, KEY_D, 5, -3, 7])  # 0, N and -3 are out of range: drawn again

    @Delegate
    def randbelow(bound):
        return next(draws)

    return {
        "_b64url_decode": [("general", b64, None)],
        "_b64url_encode": [("general", b64, None)],
        "_int_to_b64url_32": [("general", b64, None)],
        "_is_on_curve": [("general", {"_P256_P": int(str(P))}, None)],
        "_point_add": [("general", {"_mod_inv": Delegate(j._mod_inv)}, None)],
        "_scalar_mult": [
            ("general", {"_point_add": Delegate(j._point_add)}, small_scalars),
            ("no-name", {"_point_add": MISSING}, [ok(0, G), err(NameError, 1, G), err(NameError, 6, G2),
                                                  err(ValueError, -1, G)]),
        ],
        "_rfc6979_k_p256_sha256": [("general", {"hmac": namespace_like(hmac)}, None)],
        "_sign_ecdsa_p256_sha256": [("general", hashing, None)],
        "_verify_ecdsa_p256_sha256": [("general", hashing, None)],
        "generate_es256_keypair": [
            ("general", {"secrets": types.SimpleNamespace(randbelow=randbelow)}, None),
            ("failing", {"_scalar_mult": lambda k, point: INF}, [err(ValueError)]),
        ],
        "generate_es256_keypair_jwk": [
            ("general", {"generate_es256_keypair": Delegate(j.generate_es256_keypair)}, None),
            ("failing", {"_scalar_mult": lambda k, point: (None, 5)}, [err(ValueError), err(ValueError, "kid")]),
        ],
        "public_key_xy_from_jwk": [("general", {"_b64url_decode": Delegate(j._b64url_decode)}, None)],
        "private_key_d_from_jwk": [("general", {"_b64url_decode": Delegate(j._b64url_decode)}, None)],
        "sign_es256_jwt": [
            ("general", coding, None),
            ("no-name", {"_b64url_encode": MISSING}, [err(NameError, {}, KEY_D),
                                                      err(ValueError, {}, KEY_D, {"alg": "x"})]),
        ],
        "sign_es256_jwt_with_jwk": [("general", coding, None)],
        "verify_es256_jwt": [
            ("general", coding, None),
            ("no-name", {"json": MISSING}, [err(NameError, VALID_TOKEN, KEY), err(ValueError, "a.b", KEY)]),
        ],
    }.get(name, [])


# Codec functions with a single path: they look up no module-level name, or
# only the curve tables, which they read the same way whatever the tables are.
CODEC_SINGLE_PATH = {"_der_len", "_parse_oid", "_read_tlv", "_curve_name_from_oid", "_curve_size_from_name",
                     # The encrypted-key functions read, decrypt and armour natively, by no module-level name.
                     "pem_encrypted_private_key_to_pem", "pem_private_key_to_encrypted_pem"}


def codec_variants(name):
    """"general": every module-level name of decodekey replaced by an
    equivalent object (stand-ins for the functions, copies of the tables and
    the OID, namespaces for base64 and re), as the codec's model tests do,
    with the same cases; and for two functions a deleted name ("no-name")."""
    if name in CODEC_SINGLE_PATH:
        return []
    names = {n: Delegate(getattr(decodekey, n)) for n in CODEC_FUNCTIONS}
    names.update(
        OID_EC_PUBLIC_KEY=bytes(bytearray(decodekey.OID_EC_PUBLIC_KEY)),
        CURVES=dict(decodekey.CURVES),
        CURVES_BY_NAME=dict(decodekey.CURVES_BY_NAME),
        base64=namespace_like(base64),
        re=namespace_like(re),
    )
    variants = [("general", names, None)]
    if name == "der_ec_private_key_to_jwk":  # the PKCS#8 attempt fails, is caught, then SEC1 fails
        variants.append(("no-name", {"_read_tlv": MISSING}, [err(NameError, K256.pkcs8), err(NameError, K256.sec1)]))
    if name == "jwk_to_pem":
        variants.append(("no-name", {"CURVES_BY_NAME": MISSING}, [
            err(NameError, K256.public_jwk), err(NameError, K256.private_jwk), err(ValueError, {"kty": "RSA"})]))
    return variants


JWT_FUNCTIONS = [
    "_b64url_decode", "_b64url_encode", "_der_ecdsa_signature_to_raw64", "_int_to_b64url_32", "_is_on_curve",
    "_mod_inv", "_point_add", "_rfc6979_k_p256_sha256", "_scalar_mult", "_sign_ecdsa_p256_sha256",
    "_verify_ecdsa_p256_sha256", "generate_es256_keypair", "generate_es256_keypair_jwk", "private_key_d_from_jwk",
    "public_key_xy_from_jwk", "sign_es256_jwt", "sign_es256_jwt_with_jwk", "verify_es256_jwt",
]
CODEC_FUNCTIONS = [
    "_b64u", "_b64u_decode", "_curve_name_from_oid", "_curve_size_from_name", "_der_ec_private_key_to_jwk_sec1",
    "_der_len", "_der_tlv", "_parse_oid", "_pem_armor", "_read_tlv", "der_ec_private_key_to_jwk",
    "der_spki_ec_to_jwk", "jwk_private_key_to_pem", "jwk_public_key_to_pem", "jwk_to_pem",
    "pem_encrypted_private_key_to_pem", "pem_private_key_to_der", "pem_private_key_to_encrypted_pem",
    "pem_private_key_to_jwk", "pem_public_key_to_der",
]


class Row:
    """One line of the report: a function, its cases and the path taken."""

    def __init__(self, module, name, cases, path="native", replacements=None):
        self.module, self.name, self.path = module, name, path
        self.fn = getattr(module, name)  # the module's own function, kept across replacements
        sample = next((c for c in cases if c.expect is None), cases[0])
        self.cases = cases + argument_errors(self.fn, sample)
        self.replacements = replacements or {}
        self.originals = {name: vars(module)[name] for name in self.replacements}  # what they stand in for
        self.label = f"{module.__name__.rsplit('.', 1)[-1]}.{name}"

    def context(self):
        return replaced(self.module, self.replacements)


def module_functions(module):
    """The names of the functions `module` defines (its own and the ones it
    keeps private alike: every one of them is soaked)."""
    return sorted(k for k, v in vars(module).items() if callable(v) and type(v).__name__ == "function")


def disagreement(module, tables, names):
    """The names on which the soak's list of `module`'s functions, its
    tables and the module itself do not all agree (empty when they do)."""
    listed, tabled, defined = set(names), set(tables), set(module_functions(module))
    return sorted((listed | tabled | defined) - (listed & tabled & defined))


def build_rows(modules=None):
    """The soak's rows; SystemExit when a function has no table (or a table
    no function).  `modules` stands in for (jwt_es256, decodekey)."""
    jwt_module, codec_module = modules or (jwt_es256, decodekey)
    rows = []
    for module, tables, names, variants in (
        (jwt_module, jwt_tables(), JWT_FUNCTIONS, jwt_variants),
        (codec_module, codec_tables(), CODEC_FUNCTIONS, codec_variants),
    ):
        names_off = disagreement(module, tables, names)
        if names_off:
            raise SystemExit(f"soak: tables and {module.__name__} disagree: {names_off}")
        for name in names:
            rows.append(Row(module, name, tables[name]))
            for path, replacements, cases in variants(name):
                rows.append(Row(module, name, cases or tables[name], path, replacements))
    return rows
