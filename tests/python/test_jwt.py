"""Compact ES256 tokens of `brelmorpro.jwt_es256`: signing (header, JSON
form, determinism), verification (structure, signature, alg/typ, time claims,
issuer, audience), a published example token, and interoperation with PyJWT.

Tokens fed to the verifier are mostly built here with pyca/cryptography, so
the verifier is not only checked against the module's own signer.
"""

import base64
import json
import time as real_time
import types

import jwt as pyjwt
import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature

import brelmorpro.jwt_es256 as jwt_es256

N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551

sign_jwt = jwt_es256.sign_es256_jwt
sign_jwt_with_jwk = jwt_es256.sign_es256_jwt_with_jwk
verify_jwt = jwt_es256.verify_es256_jwt

NOW = 1_700_000_000
DEFAULT_HEADER = {"alg": "ES256", "typ": "JWT"}


def b64u(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64u_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), sort_keys=True).encode("utf-8")


def private_key(d):
    return ec.derive_private_key(d, ec.SECP256R1())


def public_point(d):
    numbers = private_key(d).public_key().public_numbers()
    return (numbers.x, numbers.y)


def raw_signature(d, data):
    # Deterministic nonces: the same signature bytes on every run, so a case
    # built from them (a 65-byte signature that must not read as DER) cannot
    # change its outcome with a random nonce.
    r, s = decode_dss_signature(private_key(d).sign(data, ec.ECDSA(hashes.SHA256(), deterministic_signing=True)))
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")


KEY_D = 0x51C3E7A94F2B80D6E1A3C5B7092F4D6E8A0C2E4F6A8B0D2E4F6A8C0E2F4A6B8C
KEY = public_point(KEY_D)
OTHER_D = 0x2B4D6F8091A3C5E7F90B1D3F5A7C9E0B2D4F6A8C0E2B4D6F8A1C3E5F7092B4D6
OTHER_KEY = public_point(OTHER_D)
PRIVATE_JWK = {
    "kty": "EC",
    "crv": "P-256",
    "x": b64u(KEY[0].to_bytes(32, "big")),
    "y": b64u(KEY[1].to_bytes(32, "big")),
    "d": b64u(KEY_D.to_bytes(32, "big")),
}
PUBLIC_JWK = {name: PRIVATE_JWK[name] for name in ("kty", "crv", "x", "y")}


def segment(value):
    return b64u(value if isinstance(value, bytes) else compact(value))


def make_token(header=DEFAULT_HEADER, payload=None, d=KEY_D, signature=None):
    """A token signed with cryptography; header and payload are JSON values
    or ready bytes, `signature` replaces the signature bytes."""
    h = segment(header)
    p = segment({} if payload is None else payload)
    sig = raw_signature(d, f"{h}.{p}".encode("ascii")) if signature is None else signature
    return f"{h}.{p}.{b64u(sig)}"


def with_signature(token, signature):
    h, p, _ = token.split(".")
    return f"{h}.{p}.{b64u(signature)}"


def decoded_parts(token):
    h, p, s = token.split(".")
    return b64u_decode(h), b64u_decode(p), b64u_decode(s)


@pytest.fixture
def clock(monkeypatch):
    """Freezes the module's clock; returns a setter and counts the reads."""
    reads = []

    def freeze(now):
        def fixed_time():
            reads.append(now)
            return now

        monkeypatch.setattr(jwt_es256, "time", types.SimpleNamespace(time=fixed_time))

    freeze(NOW)
    freeze.reads = reads
    return freeze


# ---------------------------------------------------------------- signing: header

@pytest.mark.parametrize(
    "header, expected",
    [
        (None, b'{"alg":"ES256","typ":"JWT"}'),
        ({}, b'{"alg":"ES256","typ":"JWT"}'),
        ({"alg": "ES256"}, b'{"alg":"ES256","typ":"JWT"}'),
        ({"kid": "k1"}, b'{"alg":"ES256","kid":"k1","typ":"JWT"}'),
        ({"zz": 1, "a": {"y": 1, "b": 2}}, b'{"a":{"b":2,"y":1},"alg":"ES256","typ":"JWT","zz":1}'),
        ({"typ": "at+jwt"}, b'{"alg":"ES256","typ":"at+jwt"}'),
        ({"typ": None}, b'{"alg":"ES256","typ":null}'),
        ({"kid": "ключ"}, b'{"alg":"ES256","kid":"\\u043a\\u043b\\u044e\\u0447","typ":"JWT"}'),
    ],
    ids=["none", "empty", "alg-same", "kid", "nested-sorted", "typ-replaced", "typ-null", "non-ascii-kid"],
)
def test_header_segment(header, expected):
    token = sign_jwt({"sub": "x"}, KEY_D, header)
    assert decoded_parts(token)[0] == expected
    assert token == sign_jwt({"sub": "x"}, KEY_D, header=header)


def test_default_header_segment_text():
    token = sign_jwt({}, KEY_D)
    assert token.split(".")[0] == "eyJhbGciOiJFUzI1NiIsInR5cCI6IkpXVCJ9"
    assert json.loads(decoded_parts(token)[0]) == DEFAULT_HEADER


def test_callers_header_is_left_alone():
    header = {"kid": "k1"}
    sign_jwt({}, KEY_D, header)
    assert header == {"kid": "k1"}


@pytest.mark.parametrize("alg", ["HS256", "none", None, "es256", "ES384", 256], ids=str)
def test_header_alg_must_stay_es256(alg):
    with pytest.raises(ValueError) as info:
        sign_jwt({"sub": "x"}, KEY_D, {"alg": alg})
    assert str(info.value) == "Header alg must be ES256"


def test_alg_check_comes_before_payload_and_key():
    with pytest.raises(ValueError) as info:
        sign_jwt({"bad": {1, 2}}, 0, {"alg": "HS256"})
    assert str(info.value) == "Header alg must be ES256"


def test_payload_serialisation_comes_before_the_key_check():
    with pytest.raises(TypeError):
        sign_jwt({"bad": {1, 2}}, 0)
    with pytest.raises(TypeError):
        sign_jwt({}, KEY_D, {"bad": object()})
    with pytest.raises(TypeError):
        sign_jwt({"a": 1, 3: "mixed key types cannot be sorted"}, 0)


# ---------------------------------------------------------------- signing: payload and signature

@pytest.mark.parametrize(
    "payload, expected",
    [
        ({}, b"{}"),
        ({"b": 1, "a": [1, {"d": 2, "c": 3}]}, b'{"a":[1,{"c":3,"d":2}],"b":1}'),
        ({"name": "Zo\u00eb \u2603 \U0001f600"}, b'{"name":"Zo\\u00eb \\u2603 \\ud83d\\ude00"}'),
        ({"t": True, "n": None, "f": 1.5, "big": 10**30}, b'{"big":1000000000000000000000000000000,"f":1.5,"n":null,"t":true}'),
        ({"x": 0.1, "y": 1e100, "z": -0.0}, b'{"x":0.1,"y":1e+100,"z":-0.0}'),
        ({"inf": float("inf"), "ninf": float("-inf"), "nan": float("nan")}, b'{"inf":Infinity,"nan":NaN,"ninf":-Infinity}'),
        ({"s": 'a"b\\c\n\t/'}, b'{"s":"a\\"b\\\\c\\n\\t/"}'),
        ({"t": (1, 2)}, b'{"t":[1,2]}'),
        ({10: "b", 9: "a"}, b'{"9":"a","10":"b"}'),
        ({"B": 1, "a": 2, "\u00e9": 3, "_": 4}, b'{"B":1,"_":4,"a":2,"\\u00e9":3}'),
    ],
    ids=["empty", "nested-sorted", "non-ascii", "literals", "floats", "non-finite", "escapes", "tuple", "int-keys-sorted-as-numbers", "code-point-order"],
)
def test_payload_segment(payload, expected):
    token = sign_jwt(payload, KEY_D)
    assert token.isascii()
    assert decoded_parts(token)[1] == expected


def test_token_shape_and_signature():
    token = sign_jwt({"sub": "x", "n": 1}, KEY_D)
    assert type(token) is str
    h, p, s = token.split(".")
    assert len(s) == 86 and "=" not in token
    signature = b64u_decode(s)
    r, s_value = int.from_bytes(signature[:32], "big"), int.from_bytes(signature[32:], "big")
    assert 1 <= s_value <= N // 2
    private_key(KEY_D).public_key().verify(
        encode_dss_signature(r, s_value), f"{h}.{p}".encode("ascii"), ec.ECDSA(hashes.SHA256())
    )
    assert signature == jwt_es256._sign_ecdsa_p256_sha256(f"{h}.{p}".encode("ascii"), KEY_D)


def test_tokens_are_deterministic():
    payload = {"sub": "x", "iat": 1, "nested": {"b": 1, "a": 2}}
    reordered = {"nested": {"a": 2, "b": 1}, "iat": 1, "sub": "x"}
    first = sign_jwt(payload, KEY_D)
    assert sign_jwt(payload, KEY_D) == first
    assert sign_jwt(reordered, KEY_D) == first
    assert sign_jwt(dict(payload, sub="y"), KEY_D) != first
    assert sign_jwt(payload, OTHER_D) != first


def test_signer_adds_no_claims():
    assert json.loads(decoded_parts(sign_jwt({}, KEY_D))[1]) == {}


@pytest.mark.parametrize("d", [0, N, -1, N + 1], ids=["0", "n", "-1", "n+1"])
def test_sign_with_invalid_key(d):
    with pytest.raises(ValueError) as info:
        sign_jwt({}, d)
    assert str(info.value) == "Invalid private key"


def test_sign_passes_the_signing_input_to_the_module_signer(monkeypatch):
    seen = []
    original = jwt_es256._sign_ecdsa_p256_sha256

    def recording(message, private_key_d, deterministic=True):
        seen.append((message, private_key_d, bool(deterministic)))
        return original(message, private_key_d, deterministic)

    monkeypatch.setattr(jwt_es256, "_sign_ecdsa_p256_sha256", recording)
    token = sign_jwt({"a": 1}, KEY_D)
    h, p, _ = token.split(".")
    assert seen == [(f"{h}.{p}".encode("ascii"), KEY_D, True)]


# ---------------------------------------------------------------- signing with a JWK record

@pytest.mark.parametrize(
    "jwk, header",
    [
        (PRIVATE_JWK, None),
        (dict(PRIVATE_JWK, kid="record-kid"), None),
        (PRIVATE_JWK, {"kid": "header-kid"}),
        (dict(PRIVATE_JWK, kid="record-kid"), {"typ": "at+jwt"}),
    ],
    ids=["plain", "record-kid-not-copied", "header", "record-kid-and-header"],
)
def test_sign_with_jwk_matches_sign(jwk, header):
    payload = {"sub": "x"}
    token = sign_jwt_with_jwk(payload, jwk, header)
    assert token == sign_jwt(payload, KEY_D, header)
    assert token == sign_jwt_with_jwk(payload, jwk, header=header)
    assert b"record-kid" not in decoded_parts(token)[0]


@pytest.mark.parametrize(
    "jwk, error, message",
    [
        (PUBLIC_JWK, ValueError, "JWK must contain private key parameter d"),
        (dict(PRIVATE_JWK, crv="P-384"), ValueError, "Unsupported JWK key type or curve"),
        ({}, ValueError, "Unsupported JWK key type or curve"),
        (dict(PRIVATE_JWK, d="A" * 43), ValueError, "Invalid private key"),
        (dict(PRIVATE_JWK, d=7), TypeError, "Argument 'text' has incorrect type (expected str, got int)"),
        ([("kty", "EC")], TypeError, "Argument 'jwk' has incorrect type (expected dict, got list)"),
    ],
    ids=["public-record", "p384", "empty", "d-zero", "d-not-text", "not-a-dict"],
)
def test_sign_with_jwk_errors(jwk, error, message):
    with pytest.raises(error) as info:
        sign_jwt_with_jwk({}, jwk)
    assert str(info.value) == message


def test_sign_with_jwk_goes_through_the_module(monkeypatch):
    calls = []

    def fake_sign(*args, **kwargs):
        calls.append((args, kwargs))
        return "signed"

    monkeypatch.setattr(jwt_es256, "sign_es256_jwt", fake_sign)
    monkeypatch.setattr(jwt_es256, "private_key_d_from_jwk", lambda jwk: 42)
    payload, header = {"a": 1}, {"kid": "k"}
    assert sign_jwt_with_jwk(payload, PUBLIC_JWK, header) == "signed"
    assert sign_jwt_with_jwk(payload, PUBLIC_JWK) == "signed"
    assert calls == [((payload, 42), {"header": header}), ((payload, 42), {"header": None})]
    assert calls[0][0][0] is payload and calls[0][1]["header"] is header


# ---------------------------------------------------------------- verification: structure and signature

def test_verify_returns_the_payload(clock):
    payload = {"sub": "x", "n": [1, 2, {"k": None}], "name": "Zo\u00eb"}
    assert verify_jwt(make_token(payload=payload), KEY) == payload
    assert verify_jwt(make_token(payload=payload), list(KEY)) == payload
    assert verify_jwt(sign_jwt(payload, KEY_D), KEY) == payload
    assert verify_jwt(token=sign_jwt(payload, KEY_D), public_key_xy=KEY) == payload
    assert clock.reads == [NOW] * 4


GOOD_TOKEN = make_token(payload={"sub": "x"})
NOT_DER_70 = b"\x31" + bytes(range(1, 70))


@pytest.mark.parametrize(
    "token, error, message",
    [
        ("", ValueError, "need more than 1 value to unpack"),
        ("abc", ValueError, "need more than 1 value to unpack"),
        ("a.b", ValueError, "need more than 2 values to unpack"),
        (GOOD_TOKEN.rsplit(".", 1)[0], ValueError, "need more than 2 values to unpack"),
        (GOOD_TOKEN + ".", ValueError, "too many values to unpack (expected 3)"),
        (GOOD_TOKEN + ".x", ValueError, "too many values to unpack (expected 3)"),
        ("a.b.c.d.e", ValueError, "too many values to unpack (expected 3)"),
        (with_signature(GOOD_TOKEN, raw_signature(OTHER_D, GOOD_TOKEN.rsplit(".", 1)[0].encode())), ValueError, "Invalid signature"),
        (with_signature(GOOD_TOKEN, bytes(64)), ValueError, "Invalid signature"),
        (GOOD_TOKEN.split(".")[0] + "." + segment({"sub": "y"}) + "." + GOOD_TOKEN.split(".")[2], ValueError, "Invalid signature"),
        (with_signature(GOOD_TOKEN, NOT_DER_70), ValueError, "Not a DER ECDSA signature"),
        (with_signature(GOOD_TOKEN, b""), ValueError, "Not a DER ECDSA signature"),
        (with_signature(GOOD_TOKEN, bytes.fromhex("3007020101020102")), ValueError, "Invalid DER sequence length"),
        (with_signature(GOOD_TOKEN, raw_signature(KEY_D, b"x") + b"\x00"), ValueError, "Not a DER ECDSA signature"),
        # DER errors come before any header check
        (make_token(header={"alg": "none"}, signature=NOT_DER_70), ValueError, "Not a DER ECDSA signature"),
    ],
    ids=[
        "empty", "one-part", "two-parts", "token-without-signature", "four-parts-empty-last", "four-parts",
        "five-parts", "other-key", "zero-signature", "payload-changed", "70-bytes-not-der", "empty-signature",
        "der-error", "65-bytes", "der-error-before-alg",
    ],
)
def test_verify_structure_and_signature_errors(clock, token, error, message):
    with pytest.raises(error) as info:
        verify_jwt(token, KEY)
    assert type(info.value) is error
    assert str(info.value) == message


@pytest.mark.parametrize(
    "token, error",
    [
        ("..", json.JSONDecodeError),
        ("A." + segment({}) + ".AAAA", ValueError),  # Base64 of one character
        (segment(b"not json") + "." + segment({}) + ".AAAA", json.JSONDecodeError),
        (segment(DEFAULT_HEADER) + ".!!!!!" + ".AAAA", json.JSONDecodeError),
        (segment(DEFAULT_HEADER) + "." + segment({}) + ".A", ValueError),
        (make_token(header=[1, 2]), AttributeError),
        (make_token(header="ES256"), AttributeError),
    ],
    ids=["empty-parts", "header-bad-base64", "header-not-json", "payload-skipped-chars", "signature-bad-base64", "header-list", "header-text"],
)
def test_verify_passes_host_errors_through(clock, token, error):
    with pytest.raises(error):
        verify_jwt(token, KEY)


def test_verify_accepts_a_der_signature(clock):
    h, p, s = GOOD_TOKEN.split(".")
    raw = b64u_decode(s)
    der = encode_dss_signature(int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big"))
    assert len(der) != 64
    assert verify_jwt(f"{h}.{p}.{b64u(der)}", KEY) == {"sub": "x"}
    # the DER form of another key's signature still fails on the signature
    other = raw_signature(OTHER_D, f"{h}.{p}".encode())
    other_der = encode_dss_signature(int.from_bytes(other[:32], "big"), int.from_bytes(other[32:], "big"))
    with pytest.raises(ValueError, match="^Invalid signature$"):
        verify_jwt(f"{h}.{p}.{b64u(other_der)}", KEY)


def test_verify_accepts_a_utf16_header(clock):
    header = json.dumps(DEFAULT_HEADER).encode("utf-16-le")
    assert verify_jwt(make_token(header=header, payload={"a": 1}), KEY) == {"a": 1}


def test_verify_checks_the_signature_through_the_module(monkeypatch, clock):
    seen = []

    def accept_all(message, signature, public_key_xy):
        seen.append((message, signature, public_key_xy))
        return True

    monkeypatch.setattr(jwt_es256, "_verify_ecdsa_p256_sha256", accept_all)
    forged = with_signature(GOOD_TOKEN, bytes(64))
    assert verify_jwt(forged, "any key") == {"sub": "x"}
    assert seen == [(forged.rsplit(".", 1)[0].encode("ascii"), bytes(64), "any key")]


# ---------------------------------------------------------------- verification: alg and typ

@pytest.mark.parametrize(
    "header, signed, expected",
    [
        ({"alg": "none"}, True, "Unexpected alg"),
        ({"alg": "HS256", "typ": "JWT"}, True, "Unexpected alg"),
        ({"alg": "ES384", "typ": "JWT"}, True, "Unexpected alg"),
        ({"typ": "JWT"}, True, "Unexpected alg"),
        ({"alg": None}, True, "Unexpected alg"),
        ({"alg": "es256"}, True, "Unexpected alg"),
        ({"alg": "none", "typ": "other"}, False, "Unexpected alg"),
        ({"alg": "HS256"}, False, "Unexpected alg"),
        ({"alg": "ES256", "typ": "at+jwt"}, True, "Unexpected typ"),
        ({"alg": "ES256", "typ": "jwt"}, True, "Unexpected typ"),
        ({"alg": "ES256", "typ": ""}, True, "Unexpected typ"),
        ({"alg": "ES256", "typ": "other"}, False, "Unexpected typ"),
        ({"alg": "ES256", "typ": "JWT"}, False, "Invalid signature"),
        ({"alg": "ES256", "typ": "JWT"}, True, None),
        ({"alg": "ES256"}, True, None),
        ({"alg": "ES256", "typ": None}, True, None),
        ({"alg": "ES256", "typ": "JWT", "kid": "k", "x5u": "ignored"}, True, None),
    ],
    ids=[
        "none", "HS256", "ES384", "alg-missing", "alg-null", "alg-lower-case", "alg-before-typ",
        "alg-before-signature", "typ-other", "typ-lower-case", "typ-empty", "typ-before-signature",
        "bad-signature", "default", "typ-missing", "typ-null", "extra-members",
    ],
)
def test_verify_alg_and_typ(clock, header, signed, expected):
    token = make_token(header=header, payload={"sub": "x"})
    if not signed:
        token = with_signature(token, raw_signature(OTHER_D, b"something else"))
    if expected is None:
        assert verify_jwt(token, KEY) == {"sub": "x"}
    else:
        with pytest.raises(ValueError) as info:
            verify_jwt(token, KEY)
        assert str(info.value) == expected


def test_signed_typ_override_is_rejected_by_the_verifier(clock):
    token = sign_jwt({"sub": "x"}, KEY_D, {"typ": "at+jwt"})
    with pytest.raises(ValueError) as info:
        verify_jwt(token, KEY)
    assert str(info.value) == "Unexpected typ"
    assert verify_jwt(sign_jwt({"sub": "x"}, KEY_D, {"typ": None}), KEY) == {"sub": "x"}


# ---------------------------------------------------------------- verification: time claims

EXPIRED = (ValueError, "Token expired")
NOT_YET = (ValueError, "Token not yet valid")
BAD_IAT = (ValueError, "Invalid iat")

TIME_CASES = [
    # (id, claims, keyword arguments, None or (error, message or None))
    ("no-claims", {}, {}, None),
    ("exp-now-30", {"exp": NOW - 30}, {}, None),
    ("exp-now-31", {"exp": NOW - 31}, {}, EXPIRED),
    ("exp-future", {"exp": NOW + 10**6}, {}, None),
    ("nbf-now+30", {"nbf": NOW + 30}, {}, None),
    ("nbf-now+31", {"nbf": NOW + 31}, {}, NOT_YET),
    ("nbf-past", {"nbf": 0}, {}, None),
    ("iat-now+30", {"iat": NOW + 30}, {}, None),
    ("iat-now+31", {"iat": NOW + 31}, {}, BAD_IAT),
    ("iat-past", {"iat": 0}, {}, None),
    ("all-valid", {"iat": NOW, "nbf": NOW, "exp": NOW + 60}, {}, None),
    ("leeway0-exp-now", {"exp": NOW}, {"leeway_seconds": 0}, None),
    ("leeway0-exp-now-1", {"exp": NOW - 1}, {"leeway_seconds": 0}, EXPIRED),
    ("leeway0-nbf-now", {"nbf": NOW}, {"leeway_seconds": 0}, None),
    ("leeway0-nbf-now+1", {"nbf": NOW + 1}, {"leeway_seconds": 0}, NOT_YET),
    ("leeway0-iat-now", {"iat": NOW}, {"leeway_seconds": 0}, None),
    ("leeway0-iat-now+1", {"iat": NOW + 1}, {"leeway_seconds": 0}, BAD_IAT),
    ("leeway-10-exp-now+10", {"exp": NOW + 10}, {"leeway_seconds": -10}, None),
    ("leeway-10-exp-now+9", {"exp": NOW + 9}, {"leeway_seconds": -10}, EXPIRED),
    ("leeway-10-nbf-now-10", {"nbf": NOW - 10}, {"leeway_seconds": -10}, None),
    ("leeway-10-nbf-now-9", {"nbf": NOW - 9}, {"leeway_seconds": -10}, NOT_YET),
    ("leeway-10-iat-now-10", {"iat": NOW - 10}, {"leeway_seconds": -10}, None),
    ("leeway-10-iat-now-9", {"iat": NOW - 9}, {"leeway_seconds": -10}, BAD_IAT),
    ("leeway100-exp-now-100", {"exp": NOW - 100}, {"leeway_seconds": 100}, None),
    ("leeway100-exp-now-101", {"exp": NOW - 101}, {"leeway_seconds": 100}, EXPIRED),
    ("leeway-positional", {"exp": NOW - 5}, {"args": (None, None, 4)}, EXPIRED),
    ("leeway-float-truncated", {"exp": NOW}, {"leeway_seconds": -0.5}, None),
    ("leeway-true-is-1", {"exp": NOW - 1}, {"leeway_seconds": True}, None),
    ("leeway-true-is-1-bound", {"exp": NOW - 2}, {"leeway_seconds": True}, EXPIRED),
    ("exp-text-ok", {"exp": str(NOW - 30)}, {}, None),
    ("exp-text-expired", {"exp": str(NOW - 31)}, {}, EXPIRED),
    ("nbf-text", {"nbf": str(NOW + 31)}, {}, NOT_YET),
    ("exp-fraction-ok", {"exp": NOW - 29.5}, {}, None),
    ("exp-fraction-expired", {"exp": NOW - 30.5}, {}, EXPIRED),
    ("nbf-fraction-truncated", {"nbf": NOW + 30.5}, {}, None),
    ("nbf-fraction-not-yet", {"nbf": NOW + 31.0}, {}, NOT_YET),
    ("iat-fraction-truncated", {"iat": NOW + 30.9}, {}, None),
    ("iat-fraction-invalid", {"iat": NOW + 31.0}, {}, BAD_IAT),
    ("exp-true", {"exp": True}, {}, EXPIRED),
    ("nbf-false", {"nbf": False}, {}, None),
    ("exp-null", {"exp": None}, {}, (TypeError, None)),
    ("nbf-null", {"nbf": None}, {}, (TypeError, None)),
    ("iat-null", {"iat": None}, {}, (TypeError, None)),
    ("exp-object", {"exp": {}}, {}, (TypeError, None)),
    ("exp-list", {"exp": [NOW]}, {}, (TypeError, None)),
    ("exp-not-a-number", {"exp": "soon"}, {}, (ValueError, "invalid literal for int() with base 10: 'soon'")),
    ("exp-text-with-fraction", {"exp": "1700000000.5"}, {}, (ValueError, None)),
    # the first failing claim is reported: exp, then nbf, then iat
    ("exp-before-nbf", {"exp": NOW - 31, "nbf": NOW + 31}, {}, EXPIRED),
    ("nbf-before-iat", {"nbf": NOW + 31, "iat": NOW + 31}, {}, NOT_YET),
    ("exp-before-iat", {"iat": NOW + 31, "exp": NOW - 31}, {}, EXPIRED),
    ("time-before-issuer", {"exp": NOW - 31, "iss": "x"}, {"expected_iss": "y"}, EXPIRED),
]


def check_claims_case(claims, kwargs, expected):
    """Signs `claims`, verifies with `kwargs` (an "args" entry holds extra
    positional arguments): the claims come back when `expected` is None,
    otherwise `expected` is (exception type, message or None)."""
    kwargs = dict(kwargs)
    args = kwargs.pop("args", ())
    token = make_token(payload=claims)
    if expected is None:
        assert verify_jwt(token, KEY, *args, **kwargs) == claims
        return
    error, message = expected
    with pytest.raises(error) as info:
        verify_jwt(token, KEY, *args, **kwargs)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("claims, kwargs, expected", [pytest.param(c, k, e, id=i) for i, c, k, e in TIME_CASES])
def test_time_claims(clock, claims, kwargs, expected):
    check_claims_case(claims, kwargs, expected)


@pytest.mark.parametrize(
    "now, claims, expected",
    [
        (NOW + 0.9, {"exp": NOW - 30}, None),
        (NOW + 0.9, {"exp": NOW - 31}, "Token expired"),
        (NOW + 1.0, {"exp": NOW - 30}, "Token expired"),
        (NOW - 0.5, {"nbf": NOW + 29}, None),
        (NOW - 0.5, {"nbf": NOW + 30}, "Token not yet valid"),
        (float(NOW), {"iat": NOW + 30}, None),
    ],
    ids=["fraction-dropped", "fraction-dropped-expired", "next-second", "earlier", "earlier-not-yet", "float-clock"],
)
def test_clock_is_truncated_to_seconds(clock, now, claims, expected):
    clock(now)
    token = make_token(payload=claims)
    if expected is None:
        assert verify_jwt(token, KEY) == claims
    else:
        with pytest.raises(ValueError) as info:
            verify_jwt(token, KEY)
        assert str(info.value) == expected


def test_signature_is_checked_before_the_clock(clock):
    token = with_signature(make_token(payload={"exp": NOW - 1000}), bytes(64))
    with pytest.raises(ValueError) as info:
        verify_jwt(token, KEY)
    assert str(info.value) == "Invalid signature"
    assert clock.reads == []


def test_clock_is_read_once(clock):
    verify_jwt(make_token(payload={"exp": NOW + 5, "nbf": NOW, "iat": NOW}), KEY)
    assert clock.reads == [NOW]


def test_real_clock_is_used_by_default():
    assert verify_jwt(sign_jwt({"exp": int(real_time.time()) + 600}, KEY_D), KEY)["exp"] > 0
    with pytest.raises(ValueError, match="^Token expired$"):
        verify_jwt(sign_jwt({"exp": int(real_time.time()) - 600}, KEY_D), KEY)


# ---------------------------------------------------------------- verification: issuer and audience

AUDIENCE = (ValueError, "Invalid audience")
ISSUER = (ValueError, "Invalid issuer")

CLAIM_CASES = [
    # (id, claims, keyword arguments, None or (error, message))
    ("iss-equal", {"iss": "joe"}, {"expected_iss": "joe"}, None),
    ("iss-different", {"iss": "joe"}, {"expected_iss": "Joe"}, ISSUER),
    ("iss-missing", {}, {"expected_iss": "joe"}, ISSUER),
    ("iss-missing-empty-expected", {}, {"expected_iss": ""}, ISSUER),
    ("iss-null", {"iss": None}, {"expected_iss": "joe"}, ISSUER),
    ("iss-not-checked", {"iss": 5}, {}, None),
    ("iss-number", {"iss": 5}, {"expected_iss": 5}, None),
    ("iss-list-not-searched", {"iss": ["joe"]}, {"expected_iss": "joe"}, ISSUER),
    ("iss-positional", {"iss": "joe"}, {"args": ("joe",)}, None),
    ("aud-equal", {"aud": "api"}, {"expected_aud": "api"}, None),
    ("aud-different", {"aud": "api"}, {"expected_aud": "API"}, AUDIENCE),
    ("aud-list-member", {"aud": ["web", "api"]}, {"expected_aud": "api"}, None),
    ("aud-list-not-member", {"aud": ["web"]}, {"expected_aud": "api"}, AUDIENCE),
    ("aud-empty-list", {"aud": []}, {"expected_aud": "api"}, AUDIENCE),
    ("aud-list-equal-to-expected-list", {"aud": ["api"]}, {"expected_aud": ["api"]}, AUDIENCE),
    ("aud-list-holding-expected-list", {"aud": [["api"]]}, {"expected_aud": ["api"]}, None),
    ("aud-list-number", {"aud": [1, 2]}, {"expected_aud": 2}, None),
    ("aud-missing", {}, {"expected_aud": "api"}, AUDIENCE),
    ("aud-number", {"aud": 5}, {"expected_aud": 5}, AUDIENCE),
    ("aud-object", {"aud": {"api": True}}, {"expected_aud": "api"}, AUDIENCE),
    ("aud-null", {"aud": None}, {"expected_aud": "api"}, AUDIENCE),
    ("aud-text-vs-number", {"aud": "5"}, {"expected_aud": 5}, AUDIENCE),
    ("aud-not-checked", {"aud": 5}, {}, None),
    ("aud-not-checked-with-iss", {"aud": {"x": 1}, "iss": "joe"}, {"expected_iss": "joe"}, None),
    ("aud-positional", {"aud": "api"}, {"args": (None, "api")}, None),
    ("iss-before-aud", {"iss": "x", "aud": "y"}, {"expected_iss": "joe", "expected_aud": "api"}, ISSUER),
    ("both-good", {"iss": "joe", "aud": ["api"]}, {"expected_iss": "joe", "expected_aud": "api"}, None),
]


@pytest.mark.parametrize("claims, kwargs, expected", [pytest.param(c, k, e, id=i) for i, c, k, e in CLAIM_CASES])
def test_issuer_and_audience(clock, claims, kwargs, expected):
    assert expected is None or expected[1] is not None
    check_claims_case(claims, kwargs, expected)


# ---------------------------------------------------------------- verification: payloads that are not objects

@pytest.mark.parametrize(
    "payload, kwargs, expected",
    [
        (b"[1,2]", {}, [1, 2]),
        (b'["exp","nbf"]', {}, TypeError),  # membership holds, item access by text fails
        (b'"no claims here"', {}, "no claims here"),
        (b'"expired"', {}, TypeError),
        (b"5", {}, TypeError),
        (b"null", {}, TypeError),
        (b"[]", {"expected_aud": None, "expected_iss": None}, []),
    ],
    ids=["list", "list-with-claim-names", "text", "text-containing-exp", "number", "null", "empty-list"],
)
def test_payload_of_another_json_type(clock, payload, kwargs, expected):
    token = make_token(payload=payload)
    if isinstance(expected, type):
        with pytest.raises(expected):
            verify_jwt(token, KEY, **kwargs)
    else:
        result = verify_jwt(token, KEY, **kwargs)
        assert result == expected and type(result) is type(expected)


# ---------------------------------------------------------------- published example (RFC 7515 A.3)

RFC7515_A3_TOKEN = (
    "eyJhbGciOiJFUzI1NiJ9"
    ".eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ"
    ".DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q"
)
RFC7515_A3_JWK = {
    "kty": "EC",
    "crv": "P-256",
    "x": "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",
    "y": "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0",
    "d": "jpsQnnGQmL-YBIffH1136cspYG6-0iY7X1fCE9-E9LI",
}
RFC7515_A3_PAYLOAD = {"iss": "joe", "exp": 1300819380, "http://example.com/is_root": True}


def test_rfc7515_example_key_is_consistent():
    d = int.from_bytes(b64u_decode(RFC7515_A3_JWK["d"]), "big")
    x, y = (int.from_bytes(b64u_decode(RFC7515_A3_JWK[c]), "big") for c in ("x", "y"))
    assert public_point(d) == (x, y)


def test_rfc7515_example_token(clock):
    header, payload, signature = decoded_parts(RFC7515_A3_TOKEN)
    assert header == b'{"alg":"ES256"}'
    assert payload == b'{"iss":"joe",\r\n "exp":1300819380,\r\n "http://example.com/is_root":true}'
    assert len(signature) == 64
    key = jwt_es256.public_key_xy_from_jwk(RFC7515_A3_JWK)
    # independent check of the token with cryptography
    r, s = int.from_bytes(signature[:32], "big"), int.from_bytes(signature[32:], "big")
    ec.EllipticCurvePublicNumbers(*key, ec.SECP256R1()).public_key().verify(
        encode_dss_signature(r, s), RFC7515_A3_TOKEN.rsplit(".", 1)[0].encode("ascii"), ec.ECDSA(hashes.SHA256())
    )

    clock(1300819000)
    assert verify_jwt(RFC7515_A3_TOKEN, key, leeway_seconds=0) == RFC7515_A3_PAYLOAD
    assert verify_jwt(RFC7515_A3_TOKEN, key, "joe", leeway_seconds=30) == RFC7515_A3_PAYLOAD
    clock(1300819380 + 30)
    assert verify_jwt(RFC7515_A3_TOKEN, key) == RFC7515_A3_PAYLOAD
    clock(1300819380 + 31)
    with pytest.raises(ValueError, match="^Token expired$"):
        verify_jwt(RFC7515_A3_TOKEN, key)
    with pytest.raises(ValueError, match="^Token expired$"):
        verify_jwt(RFC7515_A3_TOKEN, key, leeway_seconds=0)
    assert verify_jwt(RFC7515_A3_TOKEN, key, leeway_seconds=10**9) == RFC7515_A3_PAYLOAD


# ---------------------------------------------------------------- PyJWT

def pem_public_key(point):
    key = ec.EllipticCurvePublicNumbers(point[0], point[1], ec.SECP256R1()).public_key()
    return key.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo)


@pytest.mark.parametrize(
    "payload, header",
    [
        ({"sub": "x"}, None),
        ({"sub": "Zo\u00eb \U0001f600", "n": [1, 2.5, None], "nested": {"b": 1, "a": True}}, {"kid": "k1"}),
        ({"exp": "FUTURE", "iat": "NOW", "iss": "joe", "aud": ["api", "web"]}, None),
    ],
    ids=["simple", "unicode-and-kid", "registered-claims"],
)
def test_pyjwt_accepts_our_tokens(payload, header):
    now = int(real_time.time())
    payload = {k: now + 600 if v == "FUTURE" else now if v == "NOW" else v for k, v in payload.items()}
    for d in (KEY_D, jwt_es256.generate_es256_keypair()[0]):
        token = sign_jwt(payload, d, header)
        options = {"audience": "api", "issuer": "joe"} if "aud" in payload else {}
        assert pyjwt.decode(token, pem_public_key(public_point(d)), algorithms=["ES256"], **options) == payload
        assert pyjwt.get_unverified_header(token) == dict(DEFAULT_HEADER, **(header or {}))


@pytest.mark.parametrize("seed", range(4))
def test_we_accept_pyjwt_tokens(seed):
    d, point = jwt_es256.generate_es256_keypair()
    now = int(real_time.time())
    payload = {"sub": f"user-{seed}", "iat": now, "exp": now + 600, "iss": "joe", "aud": "api", "x": [seed, "\u00e9"]}
    token = pyjwt.encode(payload, private_key(d), algorithm="ES256", headers={"kid": f"k{seed}"})
    assert verify_jwt(token, point, "joe", "api") == payload
    assert verify_jwt(token, point) == payload
    with pytest.raises(ValueError, match="^Invalid signature$"):
        verify_jwt(token, OTHER_KEY)
