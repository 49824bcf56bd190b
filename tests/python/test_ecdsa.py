"""ECDSA P-256/SHA-256 of `brelmorpro.jwt_es256`: RFC 6979 known answers,
Wycheproof vectors (raw and DER), the DER converter, verification and signing
edge cases, cross-checks with pyca/cryptography and call-time name lookup.

The vector and edge-case tables run under three lookup variants: the module
as loaded, `hashlib` replaced by an equivalent namespace and `_mod_inv`
replaced by a delegating wrapper.  A replaced module name must be honoured,
so the last two take the step-by-step route through the module's names; the
results must not change.
"""

import hashlib
import hmac
import json
import random
import types
from pathlib import Path

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import brelmorpro.jwt_es256 as jwt_es256

P = 0xFFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF
N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
GX = 0x6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296
GY = 0x4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5
G = (GX, GY)
HALF_N = N // 2

VECTORS = Path(__file__).resolve().parents[1] / "vectors" / "wycheproof"

verify = jwt_es256._verify_ecdsa_p256_sha256
der_to_raw = jwt_es256._der_ecdsa_signature_to_raw64
rfc6979_k = jwt_es256._rfc6979_k_p256_sha256
sign = jwt_es256._sign_ecdsa_p256_sha256

DER_MESSAGES = {
    "Not a DER ECDSA signature",
    "Invalid DER length",
    "Invalid DER sequence length",
    "Invalid DER INTEGER r",
    "Invalid DER INTEGER r length",
    "Invalid DER INTEGER s",
    "Invalid DER INTEGER s length",
    "ECDSA integer too large for P-256",
}


def raw64(r, s):
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")


def split64(signature):
    return int.from_bytes(signature[:32], "big"), int.from_bytes(signature[32:], "big")


def public_point(d):
    numbers = ec.derive_private_key(d, ec.SECP256R1()).public_key().public_numbers()
    return (numbers.x, numbers.y)


def crypto_public_key(point):
    return ec.EllipticCurvePublicNumbers(point[0], point[1], ec.SECP256R1()).public_key()


# ---------------------------------------------------------------- references

def ref_der_to_raw64(sig):
    """The DER reading steps exactly as written, check for check."""
    length = len(sig)
    if length < 8 or sig[0] != 0x30:
        raise ValueError("Not a DER ECDSA signature")
    i = 1
    seq_len = sig[i]
    i += 1
    if seq_len & 0x80:
        m = seq_len & 0x7F
        if m == 0 or m > 2:
            raise ValueError("Invalid DER length")
        if i + m > length:
            raise ValueError("Invalid DER length")
        seq_len = int.from_bytes(sig[i : i + m], "big")
        i += m
    if i + seq_len != length:
        raise ValueError("Invalid DER sequence length")
    if i >= length or sig[i] != 0x02:
        raise ValueError("Invalid DER INTEGER r")
    i += 1
    if i >= length:
        raise ValueError("Invalid DER INTEGER r length")
    r_len = sig[i]
    i += 1
    if r_len == 0 or i + r_len > length:
        raise ValueError("Invalid DER INTEGER r")
    r = sig[i : i + r_len]
    i += r_len
    if i >= length or sig[i] != 0x02:
        raise ValueError("Invalid DER INTEGER s")
    i += 1
    if i >= length:
        raise ValueError("Invalid DER INTEGER s length")
    s_len = sig[i]
    i += 1
    if s_len == 0 or i + s_len != length:
        raise ValueError("Invalid DER INTEGER s")
    s = sig[i : i + s_len]
    while len(r) > 1 and r[0] == 0:
        r = r[1:]
    while len(s) > 1 and s[0] == 0:
        s = s[1:]
    if len(r) > 32 or len(s) > 32:
        raise ValueError("ECDSA integer too large for P-256")
    return r.rjust(32, b"\x00") + s.rjust(32, b"\x00")


def outcome(function, *args):
    try:
        return ("value", function(*args))
    except Exception as exc:  # compared as (type, message)
        return ("error", type(exc), str(exc))


def ref_rfc6979_k(d, message_hash, order=N, passes=None):
    """RFC 6979 section 3.2 with HMAC-SHA-256 for a 256-bit order."""

    def mac(key, data):
        return hmac.new(key, data, hashlib.sha256).digest()

    x = d.to_bytes(32, "big")
    h1 = (int.from_bytes(message_hash, "big") % order).to_bytes(32, "big")
    v = b"\x01" * 32
    k = b"\x00" * 32
    k = mac(k, v + b"\x00" + x + h1)
    v = mac(k, v)
    k = mac(k, v + b"\x01" + x + h1)
    v = mac(k, v)
    rounds = 0
    while True:
        rounds += 1
        v = mac(k, v)
        candidate = int.from_bytes(v, "big")
        if 1 <= candidate < order:
            if passes is not None:
                passes.append(rounds)
            return candidate
        k = mac(k, v + b"\x00")
        v = mac(k, v)


# ---------------------------------------------------------------- lookup variants

def _replace_hashlib(monkeypatch):
    monkeypatch.setattr(jwt_es256, "hashlib", types.SimpleNamespace(sha256=hashlib.sha256))


def _wrap_mod_inv(monkeypatch):
    original = jwt_es256._mod_inv

    def mod_inv(value, modulus):
        return original(value, modulus)

    monkeypatch.setattr(jwt_es256, "_mod_inv", mod_inv)


LOOKUP_VARIANTS = {
    "as-loaded": lambda monkeypatch: None,
    "hashlib-replaced": _replace_hashlib,
    "mod_inv-wrapped": _wrap_mod_inv,
}


@pytest.fixture(params=list(LOOKUP_VARIANTS))
def lookup_variant(request, monkeypatch):
    LOOKUP_VARIANTS[request.param](monkeypatch)
    return request.param


@pytest.fixture(params=["as-loaded", "hashlib-replaced"])
def cheap_lookup_variant(request, monkeypatch):
    LOOKUP_VARIANTS[request.param](monkeypatch)
    return request.param


# ---------------------------------------------------------------- RFC 6979 A.2.5

RFC_X = 0xC9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721
RFC_Q = (
    0x60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6,
    0x7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299,
)
RFC_CASES = {
    "sample": (
        0xA6E3C57DD01ABE90086538398355DD4C3B17AA873382B0F24D6129493D8AAD60,
        0xEFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716,
        0xF7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8,
    ),
    "test": (
        0xD16B6AE827F17175E040871A1C7EC3500192C4C92677336EC2537ACAEE0008E0,
        0xF1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367,
        0x019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083,
    ),
}


def test_rfc6979_key_pair_is_consistent():
    assert public_point(RFC_X) == RFC_Q
    assert jwt_es256._scalar_mult(RFC_X, G) == RFC_Q


@pytest.mark.parametrize("text", list(RFC_CASES))
def test_rfc6979_known_answers_hold_for_the_reference_library(text):
    # The table itself, checked independently of the module: k*G has x = r,
    # and (r, s) verifies under the published public key.
    k, r, s = RFC_CASES[text]
    assert public_point(k)[0] % N == r
    crypto_public_key(RFC_Q).verify(encode_dss_signature(r, s), text.encode(), ec.ECDSA(hashes.SHA256()))
    assert ref_rfc6979_k(RFC_X, hashlib.sha256(text.encode()).digest()) == k


@pytest.mark.parametrize("text", list(RFC_CASES))
def test_rfc6979_known_answers(text, lookup_variant):
    k, r, s = RFC_CASES[text]
    message = text.encode()
    assert rfc6979_k(RFC_X, hashlib.sha256(message).digest()) == k
    signature = sign(message, RFC_X)
    assert type(signature) is bytes and len(signature) == 64
    assert split64(signature) == (r, N - s if s > HALF_N else s)
    assert verify(message, signature, RFC_Q) is True
    assert verify(message, raw64(r, s), RFC_Q) is True
    crypto_public_key(RFC_Q).verify(encode_dss_signature(*split64(signature)), message, ec.ECDSA(hashes.SHA256()))


def test_rfc6979_sample_needs_the_low_s_flip():
    # guards the table: one case exercises the flip, the other does not
    assert RFC_CASES["sample"][2] > HALF_N
    assert RFC_CASES["test"][2] <= HALF_N


@pytest.mark.parametrize(
    "d, message_hash",
    [
        (1, hashlib.sha256(b"").digest()),
        (N - 1, hashlib.sha256(b"abc").digest()),
        # the key is written as 32 bytes without reduction modulo n
        (N + 5, hashlib.sha256(b"abc").digest()),
        (2**256 - 1, hashlib.sha256(b"abc").digest()),
        (0, hashlib.sha256(b"abc").digest()),
        # a hash of n or more is reduced, a longer one is reduced whole
        (RFC_X, N.to_bytes(32, "big")),
        (RFC_X, (2**256 - 1).to_bytes(32, "big")),
        (RFC_X, b"\xff" * 40),
        (RFC_X, b"\x01" + b"\x00" * 32),
        (RFC_X, b""),
        (RFC_X, b"\x07"),
    ],
    ids=["d=1", "d=n-1", "d=n+5", "d=2^256-1", "d=0", "hash=n", "hash=2^256-1", "hash-40-bytes", "hash-2^256", "hash-empty", "hash-1-byte"],
)
def test_rfc6979_matches_reference(d, message_hash, cheap_lookup_variant):
    assert rfc6979_k(d, message_hash) == ref_rfc6979_k(d, message_hash)


def test_rfc6979_long_hash_is_reduced_not_truncated():
    long_hash = b"\xff" * 40
    reduced = (int.from_bytes(long_hash, "big") % N).to_bytes(32, "big")
    assert rfc6979_k(RFC_X, long_hash) == rfc6979_k(RFC_X, reduced)
    assert rfc6979_k(RFC_X, long_hash) != rfc6979_k(RFC_X, long_hash[:32])


@pytest.mark.parametrize("d", [2**256, -1])
def test_rfc6979_key_that_does_not_fit_32_bytes(d):
    with pytest.raises(OverflowError):
        rfc6979_k(d, hashlib.sha256(b"x").digest())


def test_rfc6979_retries_when_the_candidate_is_out_of_range(monkeypatch):
    # With the order replaced by 2**255 about half of the first candidates
    # are rejected, so the retry step of the loop runs.
    small_order = 2**255
    monkeypatch.setattr(jwt_es256, "_P256_N", small_order)
    passes = []
    for i in range(12):
        message_hash = hashlib.sha256(b"retry %d" % i).digest()
        assert rfc6979_k(RFC_X, message_hash) == ref_rfc6979_k(RFC_X, message_hash, small_order, passes)
    assert max(passes) > 1


# ---------------------------------------------------------------- Wycheproof

def _load_vectors(name):
    path = VECTORS / name
    if not path.is_file():
        return [pytest.param(None, None, marks=pytest.mark.skip(reason=f"Wycheproof vector file missing: {path}"))]
    data = json.loads(path.read_text())
    cases = []
    for group in data["testGroups"]:
        key = group["publicKey"]
        point = (int(key["wx"], 16), int(key["wy"], 16))
        for case in group["tests"]:
            cases.append(pytest.param(point, case, id=f"tcId{case['tcId']}"))
    return cases


P1363_FILE = "ecdsa_secp256r1_sha256_p1363_test.json"
DER_FILE = "ecdsa_secp256r1_sha256_test.json"

# Results marked "acceptable" get the behaviour chosen here, keyed by (file,
# tcId), as (verifies, reason).  The vector files in use carry none; a new
# one fails below until it is decided.
ACCEPTABLE_CHOICES = {}

# Invalid DER encodings that the converter accepts by design, so the
# signature inside verifies.
LENIENT_DER_ACCEPTED = {
    6: "s encoded without its leading zero: the INTEGER sign bit is not examined",
    8: "sequence length in long form where the short form would do",
    9: "long-form sequence length with a leading zero byte",
    84: "leading zero bytes prepended to r are dropped",
    128: "leading zero bytes prepended to s are dropped",
}


def _expected_verification(file, case):
    if case["result"] == "acceptable":
        key = (file, case["tcId"])
        assert key in ACCEPTABLE_CHOICES, f"undecided acceptable vector {key}: {case['comment']}"
        return ACCEPTABLE_CHOICES[key][0]
    return case["result"] == "valid"


@pytest.mark.parametrize("point, case", _load_vectors(P1363_FILE))
def test_wycheproof_p1363(point, case, lookup_variant):
    message = bytes.fromhex(case["msg"])
    signature = bytes.fromhex(case["sig"])
    assert verify(message, signature, point) is _expected_verification(P1363_FILE, case)


@pytest.mark.parametrize("point, case", _load_vectors(DER_FILE))
def test_wycheproof_der(point, case, cheap_lookup_variant):
    message = bytes.fromhex(case["msg"])
    der = bytes.fromhex(case["sig"])
    converted = outcome(der_to_raw, der)
    # the converter follows the written checks exactly, message for message
    assert converted == outcome(ref_der_to_raw64, der)

    lenient = case["tcId"] in LENIENT_DER_ACCEPTED
    if lenient:
        assert case["result"] == "invalid"
    expected = True if lenient else _expected_verification(DER_FILE, case)

    if converted[0] == "error":
        assert converted[1] is ValueError and converted[2] in DER_MESSAGES
        assert expected is False, f"a signature that must verify was rejected: {converted[2]}"
        return
    raw = converted[1]
    assert type(raw) is bytes and len(raw) == 64
    assert verify(message, raw, point) is expected


# ---------------------------------------------------------------- DER converter

def der_int(body, length=None):
    return bytes([0x02, len(body) if length is None else length]) + body


def der_seq(content, length=None):
    return bytes([0x30, len(content) if length is None else length]) + content


R1S2 = der_int(b"\x01") + der_int(b"\x02")
R32 = bytes(range(1, 33))
S32 = bytes(range(101, 133))
LONG_R = der_int(b"\x00" * 127 + b"\x01", 0x80)  # length byte 0x80 is a plain count

DER_EDGE_CASES = [
    # (id, input, expected raw bytes or ValueError message)
    ("eight-byte-example", bytes.fromhex("3006020101020102"), raw64(1, 2)),
    ("full-size-values", der_seq(der_int(R32) + der_int(S32)), R32 + S32),
    ("empty", b"", "Not a DER ECDSA signature"),
    ("seven-bytes", bytes.fromhex("30050201010201"), "Not a DER ECDSA signature"),
    ("not-a-sequence", b"\x31" + bytes.fromhex("06") + R1S2, "Not a DER ECDSA signature"),
    ("not-a-sequence-before-length", bytes.fromhex("3180") + R1S2, "Not a DER ECDSA signature"),
    ("long-form-no-length-bytes", bytes.fromhex("3080") + R1S2, "Invalid DER length"),
    ("long-form-three-length-bytes", bytes.fromhex("3083000006") + R1S2, "Invalid DER length"),
    ("long-form-127-length-bytes", bytes.fromhex("30ff") + R1S2, "Invalid DER length"),
    ("long-form-one-length-byte", bytes.fromhex("308106") + R1S2, raw64(1, 2)),
    ("long-form-two-length-bytes", bytes.fromhex("30820006") + R1S2, raw64(1, 2)),
    ("long-form-needed", bytes.fromhex("308185") + LONG_R + der_int(b"\x01"), raw64(1, 1)),
    ("long-form-length-wrong", bytes.fromhex("30820007") + R1S2, "Invalid DER sequence length"),
    ("sequence-length-short", der_seq(R1S2, 5), "Invalid DER sequence length"),
    ("sequence-length-long", der_seq(R1S2, 7), "Invalid DER sequence length"),
    ("byte-after-s-outside-sequence", der_seq(R1S2) + b"\x00", "Invalid DER sequence length"),
    ("byte-after-s-inside-sequence", der_seq(R1S2 + b"\x00"), "Invalid DER INTEGER s"),
    ("r-tag-wrong", der_seq(b"\x03\x01\x01" + der_int(b"\x02")), "Invalid DER INTEGER r"),
    ("r-length-zero", der_seq(der_int(b"") + der_int(b"\x01\x02")), "Invalid DER INTEGER r"),
    ("r-past-end", der_seq(bytes.fromhex("0209010201 02")), "Invalid DER INTEGER r"),
    ("r-ends-the-input", der_seq(der_int(b"\x01\x01\x01\x01")), "Invalid DER INTEGER s"),
    ("s-tag-wrong", der_seq(der_int(b"\x01") + b"\x03\x01\x02"), "Invalid DER INTEGER s"),
    ("s-length-zero", der_seq(der_int(b"\x01\x01") + der_int(b"")), "Invalid DER INTEGER s"),
    ("s-past-end", der_seq(der_int(b"\x01") + bytes.fromhex("020202")), "Invalid DER INTEGER s"),
    ("input-ends-after-s-tag", der_seq(der_int(b"\x01\x01\x01") + b"\x02"), "Invalid DER INTEGER s length"),
    ("r-33-bytes-leading-zero", der_seq(der_int(b"\x00" + b"\xff" * 32) + der_int(b"\x02")), b"\xff" * 32 + raw64(0, 2)[32:]),
    ("r-34-bytes-two-leading-zeros", der_seq(der_int(b"\x00\x00" + R32) + der_int(S32)), R32 + S32),
    ("s-33-bytes-leading-zero", der_seq(der_int(R32) + der_int(b"\x00" + b"\x80" * 32)), R32 + b"\x80" * 32),
    ("r-33-nonzero-bytes", der_seq(der_int(b"\x01" * 33) + der_int(b"\x02")), "ECDSA integer too large for P-256"),
    ("s-33-nonzero-bytes", der_seq(der_int(b"\x01") + der_int(b"\x01" * 33)), "ECDSA integer too large for P-256"),
    ("leading-zeros-on-small-values", der_seq(der_int(b"\x00\x00\x01") + der_int(b"\x00\x02")), raw64(1, 2)),
    ("zero-values-pass-conversion", der_seq(der_int(b"\x00") + der_int(b"\x00\x00")), raw64(0, 0)),
    ("sign-bit-not-examined", der_seq(der_int(b"\x80") + der_int(b"\xff\x01")), raw64(0x80, 0xFF01)),
    ("values-not-compared-with-n", der_seq(der_int(b"\xff" * 32) + der_int(b"\xff" * 32)), b"\xff" * 64),
    # check order: the earlier check wins
    ("order-not-der-before-length", b"\x31\x83" + R1S2, "Not a DER ECDSA signature"),
    ("order-length-bytes-before-sequence", bytes.fromhex("3083000007") + R1S2, "Invalid DER length"),
    ("order-sequence-before-r", der_seq(b"\x03\x01\x01" + der_int(b"\x02"), 5), "Invalid DER sequence length"),
    ("order-r-before-s", der_seq(der_int(b"") + b"\x03\x02\x01\x02"), "Invalid DER INTEGER r"),
    ("order-s-before-size", der_seq(der_int(b"\x01" * 33) + der_int(b"", 0) + b"\x00"), "Invalid DER INTEGER s"),
    ("order-r-size-before-s-size", der_seq(der_int(b"\x01" * 33) + der_int(b"\x01" * 33)), "ECDSA integer too large for P-256"),
]
# "Invalid DER INTEGER r length" has no entry: it needs the input to end right
# after r's tag, at offset 5 at most, which the eight-byte minimum rules out.


@pytest.mark.parametrize("data, expected", [pytest.param(d, e, id=i) for i, d, e in DER_EDGE_CASES])
def test_der_to_raw64_edge_cases(data, expected):
    if isinstance(expected, bytes):
        result = der_to_raw(data)
        assert type(result) is bytes
        assert result == expected
    else:
        with pytest.raises(ValueError) as info:
            der_to_raw(data)
        assert type(info.value) is ValueError
        assert str(info.value) == expected
    # the table agrees with the written steps
    assert outcome(der_to_raw, data) == outcome(ref_der_to_raw64, data)


def _lengths_and_bodies():
    body = st.binary(min_size=0, max_size=40)
    length = st.one_of(st.none(), st.integers(0, 255))
    return st.tuples(body, length)


@st.composite
def der_like(draw):
    """Mostly well-formed DER signatures with an occasional broken field."""
    r_body, r_len = draw(_lengths_and_bodies())
    s_body, s_len = draw(_lengths_and_bodies())
    r_tag = draw(st.sampled_from([0x02, 0x02, 0x02, 0x03]))
    s_tag = draw(st.sampled_from([0x02, 0x02, 0x02, 0x04]))
    content = bytes([r_tag, len(r_body) if r_len is None else r_len]) + r_body
    content += bytes([s_tag, len(s_body) if s_len is None else s_len]) + s_body
    content += draw(st.sampled_from([b"", b"", b"", b"\x00"]))
    form = draw(st.sampled_from(["short", "short", "long1", "long2", "long3", "wrong"]))
    size = len(content)
    if form == "short":
        head = bytes([0x30, size & 0xFF])
    elif form == "long1":
        head = bytes([0x30, 0x81, size & 0xFF])
    elif form == "long2":
        head = bytes([0x30, 0x82]) + size.to_bytes(2, "big")
    elif form == "long3":
        head = bytes([0x30, 0x83]) + size.to_bytes(3, "big")
    else:
        head = bytes([0x30, draw(st.integers(0, 255))])
    data = head + content + draw(st.sampled_from([b"", b"", b"\x00"]))
    cut = draw(st.one_of(st.none(), st.integers(0, len(data))))
    return data if cut is None else data[:cut]


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.one_of(der_like(), st.binary(max_size=80)))
def test_der_to_raw64_follows_the_written_checks(data):
    assert outcome(der_to_raw, data) == outcome(ref_der_to_raw64, data)


# ---------------------------------------------------------------- verification edge cases

KEY_D = 0x1F2E3D4C5B6A79881F2E3D4C5B6A79881F2E3D4C5B6A79881F2E3D4C5B6A7988
KEY_Q = public_point(KEY_D)
MESSAGE = b"edge-case message"


def _good_signature():
    r, s = decode_dss_signature(
        ec.derive_private_key(KEY_D, ec.SECP256R1()).sign(MESSAGE, ec.ECDSA(hashes.SHA256()))
    )
    return raw64(r, s)


GOOD = _good_signature()
GOOD_R, GOOD_S = split64(GOOD)

# Signature defects are found before the key is looked at: each of these
# answers False even with a public key that is not a point at all.
BAD_SIGNATURES = [
    ("63-bytes", GOOD[:63]),
    ("65-bytes", GOOD + b"\x00"),
    ("empty", b""),
    ("r=0", raw64(0, GOOD_S)),
    ("s=0", raw64(GOOD_R, 0)),
    ("r=n", raw64(N, GOOD_S)),
    ("s=n", raw64(GOOD_R, N)),
    ("r=2^256-1", raw64(2**256 - 1, GOOD_S)),
    ("s=2^256-1", raw64(GOOD_R, 2**256 - 1)),
]


@pytest.mark.parametrize("signature", [pytest.param(s, id=i) for i, s in BAD_SIGNATURES])
@pytest.mark.parametrize("point", [KEY_Q, None, "not a point"], ids=["real-key", "None", "text"])
def test_verify_rejects_bad_signatures_without_touching_the_key(signature, point, cheap_lookup_variant):
    assert verify(MESSAGE, signature, point) is False


@pytest.mark.parametrize(
    "point",
    [
        (KEY_Q[0], KEY_Q[1] + 1),
        (KEY_Q[0], KEY_Q[1] + P),
        (KEY_Q[0] + P, KEY_Q[1]),
        (P, 0),
        (0, P),
        (P, KEY_Q[1]),
        (0, 0),
        (None, None),
        jwt_es256._INF,
        [None, None],
        (-KEY_Q[0], KEY_Q[1]),
    ],
    ids=["off-curve", "y-plus-p", "x-plus-p", "x=p", "y=p", "x=p-with-real-y", "origin", "infinity-pair", "_INF", "infinity-list", "negative-x"],
)
def test_verify_rejects_bad_public_points(point, lookup_variant):
    assert verify(MESSAGE, GOOD, point) is False


def test_verify_accepts_the_real_key(lookup_variant):
    assert verify(MESSAGE, GOOD, KEY_Q) is True
    assert verify(MESSAGE, GOOD, list(KEY_Q)) is True


def test_verify_rejects_the_negated_key():
    assert verify(MESSAGE, GOOD, (KEY_Q[0], P - KEY_Q[1])) is False


def test_verify_accepts_high_s(cheap_lookup_variant):
    flipped = raw64(GOOD_R, N - GOOD_S)
    assert {GOOD_S > HALF_N, N - GOOD_S > HALF_N} == {True, False}
    assert verify(MESSAGE, flipped, KEY_Q) is True
    assert verify(MESSAGE, flipped, list(KEY_Q)) is True


def test_verify_rejects_every_flipped_signature_bit():
    for bit in range(64 * 8):
        damaged = bytearray(GOOD)
        damaged[bit // 8] ^= 0x80 >> (bit % 8)
        assert verify(MESSAGE, bytes(damaged), KEY_Q) is False, f"bit {bit}"


def test_verify_rejects_every_flipped_message_bit():
    for bit in range(len(MESSAGE) * 8):
        damaged = bytearray(MESSAGE)
        damaged[bit // 8] ^= 0x80 >> (bit % 8)
        assert verify(bytes(damaged), GOOD, KEY_Q) is False, f"bit {bit}"


def test_verify_rejects_other_messages_and_keys():
    assert verify(MESSAGE + b"!", GOOD, KEY_Q) is False
    assert verify(b"", GOOD, KEY_Q) is False
    assert verify(MESSAGE, GOOD, public_point(KEY_D + 1)) is False
    assert verify(MESSAGE, GOOD, G) is False


@pytest.mark.parametrize(
    "point, message",
    [
        ((1, 2, 3), "too many values to unpack (expected 2)"),
        ([KEY_Q[0]], "need more than 1 value to unpack"),
        ((), "need more than 0 values to unpack"),
        ((KEY_Q[0], KEY_Q[1], 0), "too many values to unpack (expected 2)"),
    ],
    ids=["three", "one", "none", "key-plus-one"],
)
def test_verify_public_key_not_a_pair(point, message, cheap_lookup_variant):
    with pytest.raises(ValueError) as info:
        verify(MESSAGE, GOOD, point)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "point",
    [("1", "2"), (str(KEY_Q[0]), str(KEY_Q[1])), (None, 1), (1, None), (b"x", b"y")],
    ids=["short-text", "decimal-text", "x-None", "y-None", "bytes"],
)
def test_verify_public_key_coordinates_not_numbers(point, cheap_lookup_variant):
    with pytest.raises(TypeError):
        verify(MESSAGE, GOOD, point)


# ---------------------------------------------------------------- signing

def test_signing_is_deterministic(cheap_lookup_variant):
    first = sign(MESSAGE, KEY_D)
    assert sign(MESSAGE, KEY_D) == first
    assert sign(MESSAGE, KEY_D, True) == first
    assert sign(MESSAGE, KEY_D, deterministic=1) == first
    assert sign(message=MESSAGE, private_key_d=KEY_D) == first
    assert sign(MESSAGE, KEY_D + 1) != first
    assert sign(MESSAGE + b".", KEY_D) != first


def _random_keys_and_messages(count, seed):
    rng = random.Random(seed)
    cases = [(1, b""), (N - 1, b"x"), (2, b"\x00" * 1000)]
    for _ in range(count):
        cases.append((rng.randrange(1, N), rng.randbytes(rng.randrange(0, 200))))
    return cases


@pytest.mark.parametrize("d, message", _random_keys_and_messages(12, 6979))
def test_signatures_are_low_s_and_verify(d, message):
    signature = sign(message, d)
    r, s = split64(signature)
    assert 1 <= r < N
    assert 1 <= s <= HALF_N
    k = ref_rfc6979_k(d, hashlib.sha256(message).digest())
    assert r == public_point(k)[0] % N
    assert verify(message, signature, public_point(d)) is True


@pytest.mark.parametrize("flag", [False, 0, "", None, [], 0.0])
def test_non_deterministic_signing_is_refused(flag):
    with pytest.raises(ValueError) as info:
        sign(MESSAGE, KEY_D, flag)
    assert str(info.value) == "Non-deterministic signing is not supported"
    with pytest.raises(ValueError) as info:
        sign(MESSAGE, KEY_D, deterministic=flag)
    assert str(info.value) == "Non-deterministic signing is not supported"


@pytest.mark.parametrize("flag", [True, 1, "yes", [0], 0.5])
def test_any_true_value_signs_deterministically(flag):
    assert sign(MESSAGE, KEY_D, flag) == sign(MESSAGE, KEY_D)


class TruthRaises:
    def __bool__(self):
        raise ZeroDivisionError("no truth value")


@pytest.mark.parametrize("d", [0, N, -1, N + 1, 2**256, False], ids=["0", "n", "-1", "n+1", "2^256", "False"])
@pytest.mark.parametrize("flag", [True, False, TruthRaises()], ids=["true", "false", "raising"])
def test_invalid_private_key(d, flag, cheap_lookup_variant):
    # the key check comes first, whatever `deterministic` is
    with pytest.raises(ValueError) as info:
        sign(MESSAGE, d, flag)
    assert str(info.value) == "Invalid private key"


def test_truth_value_error_propagates(cheap_lookup_variant):
    with pytest.raises(ZeroDivisionError, match="no truth value"):
        sign(MESSAGE, KEY_D, TruthRaises())


@pytest.mark.parametrize("d, same_as", [(True, 1), (5.9, 5), (float(KEY_D), int(float(KEY_D)))], ids=["bool", "float", "large-float"])
def test_private_key_is_converted_to_int(d, same_as):
    assert sign(MESSAGE, d) == sign(MESSAGE, same_as)


# ---------------------------------------------------------------- pyca/cryptography

@pytest.mark.parametrize("d, message", _random_keys_and_messages(8, 2022))
def test_our_signatures_verify_with_cryptography(d, message):
    r, s = split64(sign(message, d))
    crypto_public_key(public_point(d)).verify(encode_dss_signature(r, s), message, ec.ECDSA(hashes.SHA256()))
    with pytest.raises(InvalidSignature):
        crypto_public_key(public_point(d)).verify(encode_dss_signature(r, s), message + b"?", ec.ECDSA(hashes.SHA256()))


@pytest.mark.parametrize("seed", range(8))
def test_cryptography_signatures_verify_here(seed):
    rng = random.Random(seed)
    d = rng.randrange(1, N)
    message = rng.randbytes(rng.randrange(0, 300))
    der = ec.derive_private_key(d, ec.SECP256R1()).sign(message, ec.ECDSA(hashes.SHA256()))
    raw = der_to_raw(der)
    assert split64(raw) == decode_dss_signature(der)
    assert verify(message, raw, public_point(d)) is True
    # cryptography does not normalise s, so the other form must verify too
    r, s = split64(raw)
    assert verify(message, raw64(r, N - s), public_point(d)) is True
    assert verify(message + b"?", raw, public_point(d)) is False


# ---------------------------------------------------------------- call-time lookup

class CountingHashlib:
    def __init__(self):
        self.inputs = []

    def sha256(self, *args, **kwargs):
        self.inputs.append(args[0] if args else None)
        return hashlib.sha256(*args, **kwargs)


def test_sign_hashes_the_message_through_the_module(monkeypatch):
    expected = sign(MESSAGE, KEY_D)
    counting = CountingHashlib()
    monkeypatch.setattr(jwt_es256, "hashlib", counting)
    assert sign(MESSAGE, KEY_D) == expected
    # once for e, once more for the nonce (HMAC may use it too, without the message)
    assert counting.inputs.count(MESSAGE) == 2


def test_verify_hashes_the_message_through_the_module(monkeypatch):
    counting = CountingHashlib()
    monkeypatch.setattr(jwt_es256, "hashlib", counting)
    assert verify(MESSAGE, GOOD, KEY_Q) is True
    assert counting.inputs == [MESSAGE]
    counting.inputs.clear()
    assert verify(MESSAGE + b"!", GOOD, KEY_Q) is False
    assert counting.inputs == [MESSAGE + b"!"]


def test_replaced_hash_is_what_gets_verified(monkeypatch):
    # a hashlib whose sha256 hashes something else makes a good signature fail
    monkeypatch.setattr(jwt_es256, "hashlib", types.SimpleNamespace(sha256=lambda data=b"": hashlib.sha256(data + b"#")))
    assert verify(MESSAGE, GOOD, KEY_Q) is False
    forged = raw64(*decode_dss_signature(
        ec.derive_private_key(KEY_D, ec.SECP256R1()).sign(MESSAGE + b"#", ec.ECDSA(hashes.SHA256()))
    ))
    assert verify(MESSAGE, forged, KEY_Q) is True


def _recording_scalar_mult(monkeypatch):
    original = jwt_es256._scalar_mult
    calls = []

    def scalar_mult(k, point):
        calls.append((k, point))
        return original(k, point)

    monkeypatch.setattr(jwt_es256, "_scalar_mult", scalar_mult)
    return calls


def test_verify_calls_scalar_mult_through_the_module(monkeypatch):
    calls = _recording_scalar_mult(monkeypatch)
    assert verify(MESSAGE, GOOD, list(KEY_Q)) is True
    e = int.from_bytes(hashlib.sha256(MESSAGE).digest(), "big")
    w = pow(GOOD_S, -1, N)
    assert calls == [(N, KEY_Q), (e * w % N, G), (GOOD_R * w % N, KEY_Q)]
    assert all(type(point) is tuple for _, point in calls)


def test_verify_stops_before_scalar_mult_for_bad_input(monkeypatch):
    calls = _recording_scalar_mult(monkeypatch)
    assert verify(MESSAGE, GOOD[:63], KEY_Q) is False
    assert verify(MESSAGE, GOOD, (KEY_Q[0], KEY_Q[1] + 1)) is False
    assert calls == []


def test_sign_calls_scalar_mult_through_the_module(monkeypatch):
    expected = sign(MESSAGE, KEY_D)
    calls = _recording_scalar_mult(monkeypatch)
    assert sign(MESSAGE, KEY_D) == expected
    assert calls == [(ref_rfc6979_k(KEY_D, hashlib.sha256(MESSAGE).digest()), G)]


def test_sign_uses_the_module_nonce_function(monkeypatch):
    seen = []

    def fixed_nonce(private_key_d, message_hash):
        seen.append((private_key_d, message_hash))
        return 7

    monkeypatch.setattr(jwt_es256, "_rfc6979_k_p256_sha256", fixed_nonce)
    r, s = split64(sign(MESSAGE, KEY_D))
    assert seen == [(KEY_D, hashlib.sha256(MESSAGE).digest())]
    e = int.from_bytes(hashlib.sha256(MESSAGE).digest(), "big")
    expected_r = public_point(7)[0] % N
    expected_s = pow(7, -1, N) * (e + expected_r * KEY_D) % N
    assert (r, s) == (expected_r, min(expected_s, N - expected_s))


@pytest.mark.parametrize(
    "point, message",
    [
        (jwt_es256._INF, "Failed to generate signature point"),
        ((0, 5), "Invalid signature nonce (r == 0)"),
        ((N, 5), "Invalid signature nonce (r == 0)"),
    ],
    ids=["infinity", "x=0", "x=n"],
)
def test_sign_failures_after_the_nonce(monkeypatch, point, message):
    monkeypatch.setattr(jwt_es256, "_scalar_mult", lambda k, p: point)
    with pytest.raises(ValueError) as info:
        sign(MESSAGE, KEY_D)
    assert str(info.value) == message


def test_sign_failure_when_s_is_zero(monkeypatch):
    # s = k^-1 (e + r d) is 0 when r d = -e (mod n): pick r to make it so
    e = int.from_bytes(hashlib.sha256(MESSAGE).digest(), "big")
    r = (-e * pow(KEY_D, -1, N)) % N
    monkeypatch.setattr(jwt_es256, "_scalar_mult", lambda k, p: (r, 1))
    with pytest.raises(ValueError) as info:
        sign(MESSAGE, KEY_D)
    assert str(info.value) == "Invalid signature nonce (s == 0)"
