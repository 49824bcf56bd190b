"""The key codec `brelmorpro.decodekey` against its written algorithm.

`MODEL_SOURCE` is the codec's algorithm step by step in plain Python, one
statement per source line, compiled under the module's own source name
("brelmorpro/decodekey.py").  Every function of the library must give what
the model gives: the same record (members in the same order), the same bytes
or text, or the same exception type and message with the same traceback
entries (function and line) inside the module.

The comparison runs on valid keys of the three curves and on thousands of
deterministic mutations of them (truncations, flipped, inserted and deleted
octets, rewritten length octets), twice: once on the module as loaded
(native paths) and once with every module-level name replaced by an
equivalent but distinct object (`functools.partial` around each function,
copies of the tables and of `OID_EC_PUBLIC_KEY`, namespaces standing in for
`base64` and `re`), which sends every step through the general path.

The other codec test files import their key material and DER builders from
here.
"""

import annotationlib
import base64
import contextlib
import functools
import inspect
import random
import re
import traceback
import types

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

import brelmorpro.decodekey as decodekey

SOURCE_NAME = "brelmorpro/decodekey.py"

MODEL_SOURCE = '''\
import base64
import re

OID_EC_PUBLIC_KEY = bytes.fromhex("2A8648CE3D0201")
CURVES = {
    bytes.fromhex("2A8648CE3D030107"): ("P-256", 32),
    bytes.fromhex("2B81040022"): ("P-384", 48),
    bytes.fromhex("2B81040023"): ("P-521", 66),
}
CURVES_BY_NAME = {name: (oid, size) for oid, (name, size) in CURVES.items()}


def _b64u(b: bytes) -> str:
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode("ascii")


def _b64u_decode(s: str) -> bytes:
    padding = "=" * (-len(s) % 4)
    return base64.urlsafe_b64decode(s + padding)


def _read_tlv(data: bytes, i: int):
    tag = data[i]
    i += 1
    first = data[i]
    i += 1
    if first & 0x80:
        n = first & 0x7F
        length = int.from_bytes(data[i:i + n], "big")
        i += n
    else:
        length = first
    value = data[i:i + length]
    i += length
    return tag, value, i


def der_spki_ec_to_jwk(der: bytes, kid: str | None = None) -> dict:
    tag, spki, end = _read_tlv(der, 0)
    if tag != 0x30 or end != len(der):
        raise ValueError("Invalid DER SPKI")
    tag, alg, i = _read_tlv(spki, 0)
    if tag != 0x30:
        raise ValueError("Invalid algorithm identifier")
    tag, bitstr, j = _read_tlv(spki, i)
    if tag != 0x03 or j != len(spki):
        raise ValueError("Invalid subjectPublicKey BIT STRING")
    t1, oid1, k = _read_tlv(alg, 0)
    t2, oid2, k = _read_tlv(alg, k)
    if t1 != 0x06 or t2 != 0x06 or k != len(alg):
        raise ValueError("Invalid algorithm OIDs")
    if oid1 != OID_EC_PUBLIC_KEY:
        raise ValueError("Not an EC public key")
    if oid2 not in CURVES:
        raise ValueError("Unsupported EC curve")
    crv, size = CURVES[oid2]
    if len(bitstr) < 1 or bitstr[0] != 0:
        raise ValueError("Invalid BIT STRING")
    point = bitstr[1:]
    if len(point) != 1 + 2 * size or point[0] != 0x04:
        raise ValueError("Only uncompressed EC points are supported")
    x = point[1:1 + size]
    y = point[1 + size:]
    jwk = {"kty": "EC", "crv": crv, "x": _b64u(x), "y": _b64u(y)}
    if kid:
        jwk["kid"] = kid
    return jwk


def pem_public_key_to_der(pem_text: str) -> bytes:
    m = re.search(r"-----BEGIN PUBLIC KEY-----(.*?)-----END PUBLIC KEY-----", pem_text, re.S)
    if not m:
        raise ValueError("PEM does not contain a BEGIN/END PUBLIC KEY block")
    b64 = re.sub(r"\\s+", "", m.group(1))
    return base64.b64decode(b64)


def pem_private_key_to_der(pem_text: str) -> bytes:
    m = re.search(r"-----BEGIN (PRIVATE KEY|EC PRIVATE KEY)-----(.*?)-----END \\1-----", pem_text, re.S)
    if not m:
        raise ValueError("PEM does not contain a supported private key block")
    b64 = re.sub(r"\\s+", "", m.group(2))
    return base64.b64decode(b64)


def _parse_oid(der_oid: bytes) -> list[int]:
    if not der_oid:
        raise ValueError("Invalid OID")
    first = der_oid[0]
    arcs = [first // 40, first % 40]
    n = 0
    for b in der_oid[1:]:
        n = (n << 7) | (b & 0x7F)
        if not (b & 0x80):
            arcs.append(n)
            n = 0
    if n != 0:
        raise ValueError("Invalid OID encoding")
    return arcs


def _curve_name_from_oid(oid_der: bytes) -> str:
    if oid_der not in CURVES:
        raise ValueError("Unsupported EC curve")
    return CURVES[oid_der][0]


def _curve_size_from_name(curve_name: str) -> int:
    return CURVES_BY_NAME[curve_name][1]


def _der_ec_private_key_to_jwk_sec1(ec_der: bytes, curve_name: str | None = None, kid: str | None = None) -> dict:
    tag, seq, end = _read_tlv(ec_der, 0)
    if tag != 0x30 or end != len(ec_der):
        raise ValueError("Invalid EC private key DER")
    tag, version, i = _read_tlv(seq, 0)
    if tag != 0x02 or int.from_bytes(version, "big") != 1:
        raise ValueError("Invalid EC private key version")
    tag, priv, i = _read_tlv(seq, i)
    if tag != 0x04:
        raise ValueError("Invalid EC private key scalar")
    x = y = None
    crv = curve_name
    while i < len(seq):
        t, v, i = _read_tlv(seq, i)
        if t == 0xA0 and crv is None:
            t0, oid, e = _read_tlv(v, 0)
            if t0 != 0x06 or e != len(v):
                raise ValueError("Invalid EC private key curve params")
            crv = _curve_name_from_oid(oid)
        elif t == 0xA1:
            t1, bits, e = _read_tlv(v, 0)
            if t1 == 0x03 and e == len(v) and bits and bits[0] == 0:
                point = bits[1:]
                if point and point[0] == 0x04 and crv is not None:
                    size = _curve_size_from_name(crv)
                    if len(point) == 1 + 2 * size:
                        x = point[1:1 + size]
                        y = point[1 + size:]
    if crv is None:
        raise ValueError("Curve information missing from EC private key")
    size = _curve_size_from_name(crv)
    if len(priv) > size:
        raise ValueError("Invalid private key size")
    d = b"\\x00" * (size - len(priv)) + priv
    jwk = {"kty": "EC", "crv": crv, "d": _b64u(d)}
    if x is not None and y is not None:
        jwk["x"] = _b64u(x)
        jwk["y"] = _b64u(y)
    if kid:
        jwk["kid"] = kid
    return jwk


def der_ec_private_key_to_jwk(der: bytes, kid: str | None = None) -> dict:
    try:
        tag, seq, end = _read_tlv(der, 0)
        if tag == 0x30 and end == len(der):
            tag, _, i = _read_tlv(seq, 0)
            if tag == 0x02:
                tag, alg, i = _read_tlv(seq, i)
                if tag == 0x30:
                    t1, oid1, k = _read_tlv(alg, 0)
                    t2, oid2, k = _read_tlv(alg, k)
                    if t1 == 0x06 and t2 == 0x06 and k == len(alg) and oid1 == OID_EC_PUBLIC_KEY:
                        crv = _curve_name_from_oid(oid2)
                        tag, pk, i = _read_tlv(seq, i)
                        if tag != 0x04:
                            raise ValueError("Invalid PKCS#8 privateKey field")
                        return _der_ec_private_key_to_jwk_sec1(pk, curve_name=crv, kid=kid)
    except Exception:
        pass
    return _der_ec_private_key_to_jwk_sec1(der, curve_name=None, kid=kid)


def pem_private_key_to_jwk(pem_text: str, kid: str | None = None) -> dict:
    der = pem_private_key_to_der(pem_text)
    return der_ec_private_key_to_jwk(der, kid=kid)


def _der_len(length: int) -> bytes:
    if length < 0x80:
        return bytes([length])
    b = length.to_bytes((length.bit_length() + 7) // 8, "big")
    if len(b) > 126:
        raise ValueError("DER length too large")
    return bytes([0x80 | len(b)]) + b


def _der_tlv(tag: int, value: bytes) -> bytes:
    return bytes([tag]) + _der_len(len(value)) + value


def _pem_armor(label: str, der: bytes) -> str:
    b64 = base64.b64encode(der).decode("ascii")
    lines = [b64[i:i + 64] for i in range(0, len(b64), 64)]
    return "-----BEGIN " + label + "-----\\n" + "\\n".join(lines) + "\\n-----END " + label + "-----\\n"


def jwk_public_key_to_pem(jwk: dict) -> str:
    if jwk.get("kty") != "EC":
        raise ValueError("Only EC JWK is supported")
    crv = jwk.get("crv")
    if crv not in CURVES_BY_NAME:
        raise ValueError("Unsupported EC curve")
    if "x" not in jwk or "y" not in jwk:
        raise ValueError("JWK must contain x and y")
    oid, size = CURVES_BY_NAME[crv]
    x = _b64u_decode(jwk["x"])
    y = _b64u_decode(jwk["y"])
    if len(x) != size or len(y) != size:
        raise ValueError("Invalid EC coordinate size for curve")
    alg = _der_tlv(0x30, _der_tlv(0x06, OID_EC_PUBLIC_KEY) + _der_tlv(0x06, oid))
    spk = _der_tlv(0x03, b"\\x00\\x04" + x + y)
    der = _der_tlv(0x30, alg + spk)
    return _pem_armor("PUBLIC KEY", der)


def jwk_private_key_to_pem(jwk: dict) -> str:
    if jwk.get("kty") != "EC":
        raise ValueError("Only EC JWK is supported")
    crv = jwk.get("crv")
    if crv not in CURVES_BY_NAME:
        raise ValueError("Unsupported EC curve")
    if "d" not in jwk:
        raise ValueError("JWK must contain d")
    oid, size = CURVES_BY_NAME[crv]
    d = _b64u_decode(jwk["d"])
    if len(d) != size:
        raise ValueError("Invalid private key size for curve")
    ec = _der_tlv(0x02, b"\\x01") + _der_tlv(0x04, d)
    if "x" in jwk and "y" in jwk:
        x = _b64u_decode(jwk["x"])
        y = _b64u_decode(jwk["y"])
        if len(x) != size or len(y) != size:
            raise ValueError("Invalid EC coordinate size for curve")
        ec += _der_tlv(0xA1, _der_tlv(0x03, b"\\x00\\x04" + x + y))
    ec_der = _der_tlv(0x30, ec)
    alg = _der_tlv(0x30, _der_tlv(0x06, OID_EC_PUBLIC_KEY) + _der_tlv(0x06, oid))
    pkcs8 = _der_tlv(0x30, _der_tlv(0x02, b"\\x00") + alg + _der_tlv(0x04, ec_der))
    return _pem_armor("PRIVATE KEY", pkcs8)


def jwk_to_pem(jwk: dict) -> str:
    if "d" in jwk:
        return jwk_private_key_to_pem(jwk)
    return jwk_public_key_to_pem(jwk)
'''

def _raise_at(exc, name, line):
    """Raises `exc` from a one-line code object named `name` at `line` of the
    module's source, so the traceback gets the entry a failing argument check
    of the library adds (the function's definition line)."""
    code = compile("raise __exc__\n", SOURCE_NAME, "exec").replace(co_name=name, co_qualname=name,
                                                                   co_firstlineno=line)
    exec(code, {"__exc__": exc})


def _with_argument_checks(fn):
    """The library checks arguments before a body runs: `bytes`, `str`, `dict`
    exactly (None only where the annotation says so), `int` converted."""
    signature = inspect.signature(fn)
    kinds = annotationlib.get_annotations(fn, format=annotationlib.Format.STRING)

    @functools.wraps(fn)
    def checked(*args, **kwargs):
        bound = signature.bind(*args, **kwargs)
        bound.apply_defaults()
        for name, value in bound.arguments.items():
            kind = kinds.get(name)
            expected = {"bytes": bytes, "str": str, "str | None": str, "dict": dict}.get(kind)
            if kind == "int":
                if isinstance(value, int) or hasattr(type(value), "__int__") or hasattr(type(value), "__index__"):
                    if not isinstance(value, str):
                        bound.arguments[name] = int(value)
                        continue
                error = TypeError(f"Argument '{name}' has incorrect type (expected int, got "
                                  f"{type(value).__qualname__})")
            elif expected is None or type(value) is expected or (kind == "str | None" and value is None):
                continue
            else:
                error = TypeError(f"Argument '{name}' has incorrect type (expected {expected.__name__}, got "
                                  f"{type(value).__qualname__})")
            _raise_at(error, fn.__name__, fn.__code__.co_firstlineno)
        return fn(*bound.args, **bound.kwargs)

    return checked


model = types.ModuleType("codec_model")
exec(compile(MODEL_SOURCE, SOURCE_NAME, "exec"), model.__dict__)
for _name, _value in list(vars(model).items()):
    if isinstance(_value, types.FunctionType):
        setattr(model, _name, _with_argument_checks(_value))

FUNCTION_NAMES = [
    "_b64u", "_b64u_decode", "_read_tlv", "der_spki_ec_to_jwk", "pem_public_key_to_der",
    "pem_private_key_to_der", "_parse_oid", "_curve_name_from_oid", "_curve_size_from_name",
    "_der_ec_private_key_to_jwk_sec1", "der_ec_private_key_to_jwk", "pem_private_key_to_jwk", "_der_len",
    "_der_tlv", "_pem_armor", "jwk_public_key_to_pem", "jwk_private_key_to_pem", "jwk_to_pem",
]
MODULE_NAMES = ["base64", "re", "OID_EC_PUBLIC_KEY", "CURVES", "CURVES_BY_NAME", *FUNCTION_NAMES]


# ---------------------------------------------------------------- outcomes


def module_entries(exc):
    """(function, line) of each traceback entry inside the codec's source."""
    return [
        (entry.name.rsplit(".", 1)[-1], entry.lineno)
        for entry in traceback.extract_tb(exc.__traceback__)
        if entry.filename == SOURCE_NAME
    ]


def outcome(fn, *args, **kwargs):
    """What a call gives, in a form that compares whole: a record with its
    member order, a value, or the exception's type, message and entries."""
    try:
        result = fn(*args, **kwargs)
    except Exception as exc:  # noqa: BLE001 - every exception is part of the outcome
        return ("raised", type(exc), str(exc), module_entries(exc))
    if isinstance(result, dict):
        return ("record", list(result.items()))
    return ("value", type(result), result)


# ---------------------------------------------------------------- DER and keys


def der_len(n):
    if n < 0x80:
        return bytes([n])
    octets = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(octets)]) + octets


def tlv(tag, *parts):
    """One DER element, shortest-form length (written independently of the codec)."""
    body = b"".join(parts)
    return bytes([tag]) + der_len(len(body)) + body


OID_EC = bytes.fromhex("2A8648CE3D0201")
CURVE_OIDS = {
    "P-256": bytes.fromhex("2A8648CE3D030107"),
    "P-384": bytes.fromhex("2B81040022"),
    "P-521": bytes.fromhex("2B81040023"),
}
SIZES = {"P-256": 32, "P-384": 48, "P-521": 66}
PYCA_CURVES = {"P-256": ec.SECP256R1(), "P-384": ec.SECP384R1(), "P-521": ec.SECP521R1()}
SECP256K1_OID = bytes.fromhex("2B8104000A")  # 1.3.132.0.10


def b64u(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


class Key:
    """A fixed key of one curve and its forms, made with pyca/cryptography."""

    def __init__(self, crv, d):
        self.crv = crv
        self.size = SIZES[crv]
        self.private = ec.derive_private_key(d, PYCA_CURVES[crv])
        numbers = self.private.public_key().public_numbers()
        self.d = d.to_bytes(self.size, "big")
        self.x = numbers.x.to_bytes(self.size, "big")
        self.y = numbers.y.to_bytes(self.size, "big")
        self.point = b"\x04" + self.x + self.y
        pub = self.private.public_key()
        self.spki = pub.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
        self.spki_pem = pub.public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo
        ).decode()
        self.pkcs8 = self.private.private_bytes(
            serialization.Encoding.DER, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
        )
        self.pkcs8_pem = self.private.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
        ).decode()
        self.sec1 = self.private.private_bytes(
            serialization.Encoding.DER, serialization.PrivateFormat.TraditionalOpenSSL, serialization.NoEncryption()
        )
        self.sec1_pem = self.private.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL, serialization.NoEncryption()
        ).decode()
        self.public_jwk = {"kty": "EC", "crv": crv, "x": b64u(self.x), "y": b64u(self.y)}
        self.private_jwk = {"kty": "EC", "crv": crv, "d": b64u(self.d), "x": b64u(self.x), "y": b64u(self.y)}

    # Hand-made forms, for the variants the generators do not write.
    def algorithm(self, curve_oid=None):
        return tlv(0x30, tlv(0x06, OID_EC), tlv(0x06, curve_oid or CURVE_OIDS[self.crv]))

    def spki_der(self, point=None, unused=0, curve_oid=None):
        point = self.point if point is None else point
        return tlv(0x30, self.algorithm(curve_oid), tlv(0x03, bytes([unused]), point))

    def sec1_der(self, params=True, public=True, scalar=None, version=b"\x01", curve_oid=None, extra=()):
        parts = [tlv(0x02, version), tlv(0x04, self.d if scalar is None else scalar)]
        if params:
            parts.append(tlv(0xA0, tlv(0x06, curve_oid or CURVE_OIDS[self.crv])))
        if public:
            parts.append(tlv(0xA1, tlv(0x03, b"\x00", self.point)))
        parts.extend(extra)
        return tlv(0x30, *parts)

    def pkcs8_der(self, inner=None, curve_oid=None, key_tag=0x04, version=b"\x00"):
        inner = self.sec1_der(params=False) if inner is None else inner
        return tlv(0x30, tlv(0x02, version), self.algorithm(curve_oid), tlv(key_tag, inner))


def _scalar(crv, label):
    """A fixed scalar of full size with a recognisable origin."""
    seed = int.from_bytes((crv + label).encode() * 8, "big")
    order = PYCA_CURVES[crv].key_size
    return seed % (2 ** (order - 2)) + 2 ** (order - 3)


KEYS = {crv: Key(crv, _scalar(crv, "key")) for crv in SIZES}
CURVE_NAMES = list(SIZES)


def pem(label, der, line=64, newline="\n"):
    text = base64.b64encode(der).decode()
    lines = [text[i:i + line] for i in range(0, len(text), line)]
    return f"-----BEGIN {label}-----{newline}" + newline.join(lines) + f"{newline}-----END {label}-----{newline}"


# ---------------------------------------------------------------- mutations


# Octets that mean something in DER: small lengths and tags, the long-form
# length markers, the context tags of EC private keys.
INTERESTING_OCTETS = [0x00, 0x01, 0x02, 0x03, 0x04, 0x06, 0x30, 0x7F, 0x80, 0x81, 0x82, 0x84, 0x88, 0x89, 0xA0,
                      0xA1, 0xFF]


def mutations(data: bytes, rng: random.Random, count: int):
    """Deterministic variants of `data`: every truncation, then `count` random
    edits aimed at DER (length octets rewritten, tags changed, octets flipped,
    inserted or deleted)."""
    for cut in range(len(data)):
        yield data[:cut]
    interesting = INTERESTING_OCTETS
    for _ in range(count):
        buf = bytearray(data)
        for _ in range(rng.choice((1, 1, 1, 2, 3))):
            if not buf:
                buf.append(rng.choice(interesting))
                continue
            pos = rng.randrange(len(buf))
            kind = rng.randrange(6)
            if kind == 0:
                buf[pos] = rng.choice(interesting)
            elif kind == 1:
                buf[pos] ^= 1 << rng.randrange(8)
            elif kind == 2:
                buf.insert(pos, rng.choice(interesting))
            elif kind == 3:
                del buf[pos]
            elif kind == 4:
                buf[pos:pos + 1] = bytes([0x80 | rng.randrange(1, 10)]) + bytes(rng.randrange(256) for _ in range(3))
            else:
                buf[pos] = rng.randrange(256)
        yield bytes(buf)


# ---------------------------------------------------------------- general paths


def _namespace_like(module):
    return types.SimpleNamespace(**{k: getattr(module, k) for k in dir(module) if not k.startswith("__")})


@contextlib.contextmanager
def general_paths(mp):
    """Replaces every module-level name of the codec with an equivalent but
    distinct object, so that no native path's identity test passes."""
    for name in FUNCTION_NAMES:
        mp.setattr(decodekey, name, functools.partial(getattr(decodekey, name)))
    mp.setattr(decodekey, "OID_EC_PUBLIC_KEY", bytes(bytearray(decodekey.OID_EC_PUBLIC_KEY)))
    mp.setattr(decodekey, "CURVES", dict(decodekey.CURVES))
    mp.setattr(decodekey, "CURVES_BY_NAME", dict(decodekey.CURVES_BY_NAME))
    mp.setattr(decodekey, "base64", _namespace_like(base64))
    mp.setattr(decodekey, "re", _namespace_like(re))
    yield


@pytest.fixture(params=["native", "general"])
def paths(request, monkeypatch):
    if request.param == "general":
        with general_paths(monkeypatch):
            yield request.param
    else:
        yield request.param


# ---------------------------------------------------------------- the comparisons


def same_as_model(name, *args, **kwargs):
    ours = outcome(getattr(decodekey, name), *args, **kwargs)
    theirs = outcome(getattr(model, name), *args, **kwargs)
    assert ours == theirs, (name, args, kwargs)
    return ours


def der_corpus():
    """Valid DER keys of every form and curve, plus hand-made variants."""
    corpus = {}
    for crv, key in KEYS.items():
        corpus[f"{crv}-spki"] = key.spki
        corpus[f"{crv}-pkcs8"] = key.pkcs8
        corpus[f"{crv}-sec1"] = key.sec1
        corpus[f"{crv}-sec1-bare"] = key.sec1_der(params=False, public=False)
        corpus[f"{crv}-sec1-public-first"] = tlv(
            0x30, tlv(0x02, b"\x01"), tlv(0x04, key.d), tlv(0xA1, tlv(0x03, b"\x00", key.point)),
            tlv(0xA0, tlv(0x06, CURVE_OIDS[crv])),
        )
    return corpus


DER_CORPUS = der_corpus()


@pytest.mark.parametrize("seed_name", sorted(DER_CORPUS))
def test_der_readers_match_the_model_on_mutations(seed_name, paths):
    rng = random.Random(seed_name)
    seen = set()
    for data in mutations(DER_CORPUS[seed_name], rng, 300):
        if data in seen:
            continue
        seen.add(data)
        same_as_model("der_spki_ec_to_jwk", data)
        same_as_model("der_spki_ec_to_jwk", data, kid="key-1")
        same_as_model("der_ec_private_key_to_jwk", data, kid="key-1")
        for curve_name in (None, "P-384", "P-999"):
            same_as_model("_der_ec_private_key_to_jwk_sec1", data, curve_name, None)


@pytest.mark.parametrize("seed_name", ["P-256-spki", "P-521-sec1", "P-384-pkcs8"])
def test_read_tlv_matches_the_model_at_every_index(seed_name, paths):
    rng = random.Random(seed_name)
    for data in list(mutations(DER_CORPUS[seed_name], rng, 60))[::7]:
        for i in [*range(-len(data) - 2, len(data) + 3), 2**63 - 1, 2**63, 2**64, -2**63 - 1, -2**70]:
            same_as_model("_read_tlv", data, i)


def test_read_tlv_matches_the_model_on_long_forms(paths):
    for count in range(0, 20):
        for fill in (0x00, 0x01, 0x7F, 0xFF):
            for tail in (b"", b"AB", bytes(200)):
                data = bytes([0x04, 0x80 | count]) + bytes([fill]) * count + tail
                for i in (0, 1, 2, -len(data)):
                    same_as_model("_read_tlv", data, i)
                same_as_model("_read_tlv", data[: 2 + count // 2], 0)


OID_CASES = [
    *CURVE_OIDS.values(), OID_EC, SECP256K1_OID, b"", b"\x2a", b"\x78", b"\xff", b"\x2a\x86", b"\x2a\x80",
    b"\x2a\x80\x80", b"\x2a\x80\x01", b"\x2a\x81\x80\x00", b"\x2a" + b"\xff" * 8 + b"\x7f",
    b"\x2a" + b"\xff" * 9 + b"\x7f", b"\x2a" + b"\xff" * 40 + b"\x7f", b"\x2a" + b"\x80" * 30 + b"\x01",
    b"\x2a" + b"\xff" * 40, b"\x2a" + b"\x81" * 12 + b"\x00\x05", b"\x06" * 50,
]


@pytest.mark.parametrize("oid", OID_CASES, ids=lambda o: o.hex() or "empty")
def test_parse_oid_matches_the_model(oid):
    same_as_model("_parse_oid", oid)


def test_parse_oid_matches_the_model_on_random_octets():
    rng = random.Random(7)
    for _ in range(3000):
        length = rng.randrange(1, 24)
        oid = bytes(rng.choice((rng.randrange(256), 0x80 | rng.randrange(128), rng.randrange(128)))
                    for _ in range(length))
        same_as_model("_parse_oid", oid)


def pem_texts():
    texts = []
    for key in KEYS.values():
        texts += [key.spki_pem, key.pkcs8_pem, key.sec1_pem]
    base = KEYS["P-256"]
    texts += [
        "junk\n" + base.spki_pem + "more\n" + KEYS["P-384"].spki_pem,
        base.spki_pem.replace("\n", "\r\n"),
        base.spki_pem.replace("\n", "\n \t"),
        "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n" + base.sec1_pem,
        "-----BEGIN EC PRIVATE KEY-----\nAAAA\n" + base.pkcs8_pem,
        base.sec1_pem.replace("-----END EC PRIVATE KEY-----", "-----END PRIVATE KEY-----"),
        base.pkcs8_pem.replace("PRIVATE KEY", "ENCRYPTED PRIVATE KEY"),
        base.spki_pem.replace("PUBLIC KEY", "RSA PUBLIC KEY"),
        "-----BEGIN PUBLIC KEY-----" * 3 + "QUJD-----END PUBLIC KEY-----",
        "-----BEGIN PUBLIC KEY-----\u3000QU\u00a0JD\u2028\n-----END PUBLIC KEY-----",
        "-----BEGIN PUBLIC KEY-----\nQUJD\x1c\x1d\x1e\x1f\x0b\x0c\n-----END PUBLIC KEY-----",
        "-----BEGIN PUBLIC KEY-----\nQUJ\u00e9D\n-----END PUBLIC KEY-----",
        "-----BEGIN PUBLIC KEY-----\nQU=JD\n-----END PUBLIC KEY-----",
        "-----BEGIN PUBLIC KEY-----\nQUI\n-----END PUBLIC KEY-----",
        "-----BEGIN PUBLIC KEY----------END PUBLIC KEY-----",
        "-----BEGIN PRIVATE KEY-----x-----BEGIN EC PRIVATE KEY-----QUJD-----END EC PRIVATE KEY-----"
        "-----END PRIVATE KEY-----",
        "\ud800-----BEGIN PUBLIC KEY-----QUJD-----END PUBLIC KEY-----",
        "-----BEGIN PUBLIC KEY-----QU\ud800JD-----END PUBLIC KEY-----",
        "",
    ]
    return texts


def test_pem_readers_match_the_model(paths):
    rng = random.Random(11)
    texts = pem_texts()
    markers = ["-----BEGIN PUBLIC KEY-----", "-----END PUBLIC KEY-----", "-----BEGIN PRIVATE KEY-----",
               "-----END PRIVATE KEY-----", "-----BEGIN EC PRIVATE KEY-----", "-----END EC PRIVATE KEY-----",
               "QUJD", "\n", " ", "-----", "=", "é"]
    for _ in range(400):
        texts.append("".join(rng.choice(markers) for _ in range(rng.randrange(1, 9))))
    for text in texts:
        for name in ("pem_public_key_to_der", "pem_private_key_to_der", "pem_private_key_to_jwk"):
            same_as_model(name, text)


B64U_TEXTS = ["", "A", "AA", "AAA", "AAAA", "_w", "_x", "-_-_", "AA==", "AAA=", "A===", "QUJD!", "QU JD", "QUJ\u00e9",
              "\ud800", "QUJDRA", "QUJDRA=", "+/+/", "////", "QQ", "QR", "QUJD" * 30]


@pytest.mark.parametrize("text", B64U_TEXTS)
def test_b64u_decode_matches_the_model(text, paths):
    same_as_model("_b64u_decode", text)


@pytest.mark.parametrize("data", [b"", b"\xff", b"\x00", bytes(range(256)), b"\xfb\xff", b"ab", b"abc"])
def test_b64u_and_armor_match_the_model(data, paths):
    same_as_model("_b64u", data)
    same_as_model("_pem_armor", "PUBLIC KEY", data)
    same_as_model("_pem_armor", "Ä label", data)


@pytest.mark.parametrize("length", [0, 1, 0x7F, 0x80, 0xFF, 0x100, 0xFFFF, 0x10000, 2**64, 2**1000, 2**1008 - 1,
                                    2**1008, 2**2000, -1, -2**80])
def test_der_len_matches_the_model(length, paths):
    same_as_model("_der_len", length)


@pytest.mark.parametrize("tag", [0, 4, 0x30, 255, 256, -1, 2**70])
@pytest.mark.parametrize("value", [b"", b"x" * 127, b"x" * 128, b"x" * 70000])
def test_der_tlv_matches_the_model(tag, value, paths):
    same_as_model("_der_tlv", tag, value)


def jwk_variants():
    rng = random.Random(5)
    records = []
    members = ["kty", "crv", "d", "x", "y", "kid"]
    for key in KEYS.values():
        for base in (key.public_jwk, key.private_jwk):
            records.append(dict(base))
            for member in members:
                reduced = dict(base)
                reduced.pop(member, None)
                records.append(reduced)
            for _ in range(40):
                record = dict(base)
                member = rng.choice(members)
                record[member] = rng.choice([
                    None, 5, "EC", "P-256", "P-384", "P-521", "P-999", "", "A", b64u(b"\x00" * 31),
                    b64u(b"\x01" * 32), b64u(b"\x02" * 48), b64u(b"\x03" * 66), b64u(b"\x04" * 67),
                    record.get(member, "") + "=", "!!!!", "\u00e9", ["P-256"],
                ])
                records.append(record)
    return records


def test_jwk_writers_match_the_model(paths):
    for record in jwk_variants():
        for name in ("jwk_public_key_to_pem", "jwk_private_key_to_pem", "jwk_to_pem"):
            same_as_model(name, dict(record))


def test_curve_lookups_match_the_model(paths):
    for oid in [*CURVE_OIDS.values(), OID_EC, SECP256K1_OID, b""]:
        same_as_model("_curve_name_from_oid", oid)
    for name in [*CURVE_NAMES, "P-999", ""]:
        same_as_model("_curve_size_from_name", name)


def test_valid_keys_give_their_records(paths):
    # Not only equal to the model: the right numbers, from a second library.
    for key in KEYS.values():
        assert decodekey.der_spki_ec_to_jwk(key.spki) == key.public_jwk
        for der in (key.pkcs8, key.sec1):
            assert decodekey.der_ec_private_key_to_jwk(der) == key.private_jwk


# ---------------------------------------------------------------- fuzzing checks

# The only exceptions the readers may raise on any input of the right type.
DOCUMENTED_ERRORS = (ValueError, IndexError)

DER_READERS = ["_parse_oid", "der_spki_ec_to_jwk", "der_ec_private_key_to_jwk", "_der_ec_private_key_to_jwk_sec1"]
PEM_READERS = ["pem_public_key_to_der", "pem_private_key_to_der", "pem_private_key_to_jwk"]


def _check_call(name, *args):
    ours = outcome(getattr(decodekey, name), *args)
    if ours[0] == "raised" and not issubclass(ours[1], DOCUMENTED_ERRORS):
        raise AssertionError(f"{name}{args!r:.200}: undocumented {ours[1].__name__}: {ours[2]}")
    theirs = outcome(getattr(model, name), *args)
    if ours != theirs:
        raise AssertionError(f"{name}{args!r:.200}: {ours!r:.300} differs from the written algorithm {theirs!r:.300}")


def check_der_input(data: bytes):
    """Feeds `data` to every DER reader (and `_read_tlv` at the interesting
    positions); raises AssertionError for an undocumented exception or any
    difference from the written algorithm."""
    _check_call("_parse_oid", data)
    _check_call("der_spki_ec_to_jwk", data)
    _check_call("der_ec_private_key_to_jwk", data, "kid")
    _check_call("_der_ec_private_key_to_jwk_sec1", data, None, None)
    for i in sorted({0, 1, 2, len(data) - 1, len(data), len(data) // 2, -1}):
        _check_call("_read_tlv", data, i)


def check_pem_input(text: str):
    """Feeds `text` to every PEM reader, as check_der_input does."""
    for name in PEM_READERS:
        _check_call(name, text)


def check_regression_file(path):
    """Replays one kept fuzzing input: raw octets (.der) go to the DER readers
    and, armoured, to the PEM readers; text (.pem) goes to the PEM readers."""
    if path.suffix == ".pem":
        check_pem_input(path.read_bytes().decode("utf-8", errors="surrogateescape"))
    else:
        data = path.read_bytes()
        check_der_input(data)
        check_pem_input(pem("PRIVATE KEY", data) + pem("PUBLIC KEY", data))
