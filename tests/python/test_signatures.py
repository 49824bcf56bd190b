"""Calling conventions of the ECDSA, key and token functions of
`brelmorpro.jwt_es256`: signatures with their text annotations and defaults,
and the TypeError texts of argument errors, all in one table."""

import inspect
from collections import OrderedDict

import pytest

import brelmorpro.jwt_es256 as jwt_es256


class TextSubclass(str):
    pass


class BytesSubclass(bytes):
    pass


G = (jwt_es256._P256_GX, jwt_es256._P256_GY)
SIG = bytes(64)

# name -> (signature text, defaults by parameter, [(call, TypeError text), ...])
FUNCTIONS = {
    "_verify_ecdsa_p256_sha256": (
        "(message: 'bytes', signature: 'bytes', public_key_xy)",
        {},
        [
            (lambda f: f(), "_verify_ecdsa_p256_sha256() takes exactly 3 positional arguments (0 given)"),
            (lambda f: f(b"", SIG, G, 4), "_verify_ecdsa_p256_sha256() takes exactly 3 positional arguments (4 given)"),
            (lambda f: f(b"", signature=SIG), "_verify_ecdsa_p256_sha256() takes exactly 3 positional arguments (2 given)"),
            (lambda f: f(b"", public_key_xy=G), "_verify_ecdsa_p256_sha256() takes exactly 3 positional arguments (1 given)"),
            (lambda f: f("text", SIG, G), "Argument 'message' has incorrect type (expected bytes, got str)"),
            (lambda f: f(b"", bytearray(SIG), G), "Argument 'signature' has incorrect type (expected bytes, got bytearray)"),
            (lambda f: f(b"", BytesSubclass(SIG), G), "Argument 'signature' has incorrect type (expected bytes, got BytesSubclass)"),
            (lambda f: f(memoryview(b""), SIG, G), "Argument 'message' has incorrect type (expected bytes, got memoryview)"),
            (lambda f: f(b"", SIG, G, message=b""), "_verify_ecdsa_p256_sha256() got multiple values for keyword argument 'message'"),
        ],
    ),
    "_der_ecdsa_signature_to_raw64": (
        "(signature: 'bytes') -> 'bytes'",
        {},
        [
            (lambda f: f(), "_der_ecdsa_signature_to_raw64() takes exactly 1 positional argument (0 given)"),
            (lambda f: f(SIG, SIG), "_der_ecdsa_signature_to_raw64() takes exactly 1 positional argument (2 given)"),
            (lambda f: f(SIG, sig=SIG), "_der_ecdsa_signature_to_raw64() got an unexpected keyword argument 'sig'"),
            (lambda f: f("3006020101020102"), "Argument 'signature' has incorrect type (expected bytes, got str)"),
            (lambda f: f(None), "Argument 'signature' has incorrect type (expected bytes, got NoneType)"),
        ],
    ),
    "_rfc6979_k_p256_sha256": (
        "(private_key_d: 'int', message_hash: 'bytes') -> 'int'",
        {},
        [
            (lambda f: f(1), "_rfc6979_k_p256_sha256() takes exactly 2 positional arguments (1 given)"),
            (lambda f: f(message_hash=SIG), "_rfc6979_k_p256_sha256() takes exactly 2 positional arguments (0 given)"),
            (lambda f: f(1, SIG, SIG), "_rfc6979_k_p256_sha256() takes exactly 2 positional arguments (3 given)"),
            (lambda f: f("1", SIG), "Argument 'private_key_d' has incorrect type (expected int, got str)"),
            (lambda f: f(None, SIG), "Argument 'private_key_d' has incorrect type (expected int, got NoneType)"),
            (lambda f: f(1, "hash"), "Argument 'message_hash' has incorrect type (expected bytes, got str)"),
        ],
    ),
    "_sign_ecdsa_p256_sha256": (
        "(message: 'bytes', private_key_d: 'int', deterministic: 'bool' = True) -> 'bytes'",
        {"deterministic": True},
        [
            (lambda f: f(b""), "_sign_ecdsa_p256_sha256() takes at least 2 positional arguments (1 given)"),
            (lambda f: f(), "_sign_ecdsa_p256_sha256() takes at least 2 positional arguments (0 given)"),
            (lambda f: f(b"", 1, True, 4), "_sign_ecdsa_p256_sha256() takes at most 3 positional arguments (4 given)"),
            (lambda f: f(b"", deterministic=True), "_sign_ecdsa_p256_sha256() takes at least 2 positional arguments (1 given)"),
            (lambda f: f(b"", 1, nonce=3), "_sign_ecdsa_p256_sha256() got an unexpected keyword argument 'nonce'"),
            (lambda f: f("m", 1), "Argument 'message' has incorrect type (expected bytes, got str)"),
            (lambda f: f(b"", "1"), "Argument 'private_key_d' has incorrect type (expected int, got str)"),
            (lambda f: f(b"", b"\x01"), "Argument 'private_key_d' has incorrect type (expected int, got bytes)"),
        ],
    ),
    "public_key_xy_from_jwk": (
        "(jwk: 'dict')",
        {},
        [
            (lambda f: f(), "public_key_xy_from_jwk() takes exactly 1 positional argument (0 given)"),
            (lambda f: f({}, {}), "public_key_xy_from_jwk() takes exactly 1 positional argument (2 given)"),
            (lambda f: f({}, key={}), "public_key_xy_from_jwk() got an unexpected keyword argument 'key'"),
            (lambda f: f([]), "Argument 'jwk' has incorrect type (expected dict, got list)"),
            (lambda f: f(OrderedDict()), "Argument 'jwk' has incorrect type (expected dict, got OrderedDict)"),
        ],
    ),
    "private_key_d_from_jwk": (
        "(jwk: 'dict') -> 'int'",
        {},
        [
            (lambda f: f(), "private_key_d_from_jwk() takes exactly 1 positional argument (0 given)"),
            (lambda f: f({}, jwk={}), "private_key_d_from_jwk() got multiple values for keyword argument 'jwk'"),
            (lambda f: f(None), "Argument 'jwk' has incorrect type (expected dict, got NoneType)"),
        ],
    ),
    "generate_es256_keypair": (
        "() -> 'tuple[int, tuple[int, int]]'",
        {},
        [
            (lambda f: f(1), "generate_es256_keypair() takes no arguments (1 given)"),
            (lambda f: f(None, None), "generate_es256_keypair() takes no arguments (2 given)"),
            (lambda f: f(kid=None), "generate_es256_keypair() takes no keyword arguments"),
        ],
    ),
    "generate_es256_keypair_jwk": (
        "(kid: 'str | None' = None) -> 'tuple[dict, dict]'",
        {"kid": None},
        [
            (lambda f: f("a", "b"), "generate_es256_keypair_jwk() takes at most 1 positional argument (2 given)"),
            (lambda f: f("a", kid="b"), "generate_es256_keypair_jwk() got multiple values for keyword argument 'kid'"),
            (lambda f: f(key_id="a"), "generate_es256_keypair_jwk() got an unexpected keyword argument 'key_id'"),
            (lambda f: f(1), "Argument 'kid' has incorrect type (expected str, got int)"),
            (lambda f: f(kid=b"k"), "Argument 'kid' has incorrect type (expected str, got bytes)"),
            (lambda f: f(TextSubclass("k")), "Argument 'kid' has incorrect type (expected str, got TextSubclass)"),
        ],
    ),
    "sign_es256_jwt": (
        "(payload: 'dict', private_key_d: 'int', header: 'dict | None' = None) -> 'str'",
        {"header": None},
        [
            (lambda f: f({}), "sign_es256_jwt() takes at least 2 positional arguments (1 given)"),
            (lambda f: f({}, 1, None, None), "sign_es256_jwt() takes at most 3 positional arguments (4 given)"),
            (lambda f: f(private_key_d=1), "sign_es256_jwt() takes at least 2 positional arguments (0 given)"),
            (lambda f: f(payload={}, header=None), "sign_es256_jwt() takes at least 2 positional arguments (1 given)"),
            (lambda f: f([], 1), "Argument 'payload' has incorrect type (expected dict, got list)"),
            (lambda f: f({}, "1"), "Argument 'private_key_d' has incorrect type (expected int, got str)"),
            (lambda f: f({}, 1, []), "Argument 'header' has incorrect type (expected dict, got list)"),
            (lambda f: f({}, 1, header=OrderedDict()), "Argument 'header' has incorrect type (expected dict, got OrderedDict)"),
        ],
    ),
    "sign_es256_jwt_with_jwk": (
        "(payload: 'dict', jwk: 'dict', header: 'dict | None' = None) -> 'str'",
        {"header": None},
        [
            (lambda f: f({}), "sign_es256_jwt_with_jwk() takes at least 2 positional arguments (1 given)"),
            (lambda f: f({}, {}, None, None), "sign_es256_jwt_with_jwk() takes at most 3 positional arguments (4 given)"),
            (lambda f: f({}, "jwk"), "Argument 'jwk' has incorrect type (expected dict, got str)"),
            (lambda f: f(None, {}), "Argument 'payload' has incorrect type (expected dict, got NoneType)"),
            (lambda f: f({}, {}, "h"), "Argument 'header' has incorrect type (expected dict, got str)"),
        ],
    ),
    "verify_es256_jwt": (
        "(token: 'str', public_key_xy, expected_iss=None, expected_aud=None, leeway_seconds: 'int' = 30)",
        {"expected_iss": None, "expected_aud": None, "leeway_seconds": 30},
        [
            (lambda f: f("t"), "verify_es256_jwt() takes at least 2 positional arguments (1 given)"),
            (lambda f: f("t", G, None, None, 30, 6), "verify_es256_jwt() takes at most 5 positional arguments (6 given)"),
            (lambda f: f(public_key_xy=G), "verify_es256_jwt() takes at least 2 positional arguments (0 given)"),
            (lambda f: f(token="t", leeway_seconds=1), "verify_es256_jwt() takes at least 2 positional arguments (1 given)"),
            (lambda f: f("t", G, audience="a"), "verify_es256_jwt() got an unexpected keyword argument 'audience'"),
            (lambda f: f("t", G, token="t"), "verify_es256_jwt() got multiple values for keyword argument 'token'"),
            (lambda f: f(b"t", G), "Argument 'token' has incorrect type (expected str, got bytes)"),
            (lambda f: f(TextSubclass("a.b.c"), G), "Argument 'token' has incorrect type (expected str, got TextSubclass)"),
            (lambda f: f("t", G, leeway_seconds="30"), "Argument 'leeway_seconds' has incorrect type (expected int, got str)"),
            (lambda f: f("t", G, None, None, None), "Argument 'leeway_seconds' has incorrect type (expected int, got NoneType)"),
        ],
    ),
}


@pytest.mark.parametrize("name", list(FUNCTIONS))
def test_signature_and_defaults(name):
    function = getattr(jwt_es256, name)
    text, defaults, _ = FUNCTIONS[name]
    signature = inspect.signature(function)
    assert str(signature) == text
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in signature.parameters.values())
    found = {p.name: p.default for p in signature.parameters.values() if p.default is not inspect.Parameter.empty}
    assert found == defaults
    assert all(type(found[k]) is type(v) for k, v in defaults.items())
    assert all(isinstance(v, str) for v in function.__annotations__.values())
    assert function.__module__ == "brelmorpro.jwt_es256"
    assert function.__qualname__ == name == function.__name__


ERROR_CASES = [
    pytest.param(name, call, message, id=f"{name}-{i}")
    for name, (_, _, calls) in FUNCTIONS.items()
    for i, (call, message) in enumerate(calls)
]


@pytest.mark.parametrize("name, call, message", ERROR_CASES)
def test_argument_errors(name, call, message):
    with pytest.raises(TypeError) as info:
        call(getattr(jwt_es256, name))
    assert type(info.value) is TypeError
    assert str(info.value) == message


def test_argument_errors_come_before_the_body(monkeypatch):
    # a body that ran would reach these and fail differently
    calls = []
    monkeypatch.setattr(jwt_es256, "secrets", None)
    monkeypatch.setattr(jwt_es256, "_sign_ecdsa_p256_sha256", lambda *a: calls.append(a))
    with pytest.raises(TypeError, match="takes no arguments"):
        jwt_es256.generate_es256_keypair(1)
    with pytest.raises(TypeError, match="^Argument 'kid'"):
        jwt_es256.generate_es256_keypair_jwk(5)
    with pytest.raises(TypeError, match="^Argument 'header'"):
        jwt_es256.sign_es256_jwt({}, 1, ["not", "a", "dict"])
    assert calls == []


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: jwt_es256._der_ecdsa_signature_to_raw64(signature=bytes.fromhex("3006020101020102")), (1).to_bytes(32, "big") + (2).to_bytes(32, "big")),
        (lambda: jwt_es256._verify_ecdsa_p256_sha256(signature=SIG, public_key_xy=G, message=b""), False),
        (lambda: jwt_es256._rfc6979_k_p256_sha256(message_hash=SIG, private_key_d=1), jwt_es256._rfc6979_k_p256_sha256(1, SIG)),
        (lambda: jwt_es256._sign_ecdsa_p256_sha256(private_key_d=1, message=b"m", deterministic=True), jwt_es256._sign_ecdsa_p256_sha256(b"m", 1)),
        (lambda: jwt_es256.sign_es256_jwt(header=None, private_key_d=1, payload={}), jwt_es256.sign_es256_jwt({}, 1)),
        (lambda: jwt_es256.private_key_d_from_jwk(jwk={"kty": "EC", "crv": "P-256", "d": "AQ"}), 1),
        (lambda: jwt_es256.public_key_xy_from_jwk(jwk={"kty": "EC", "crv": "P-256", "x": "AQ", "y": "Ag"}), (1, 2)),
    ],
    ids=["der", "verify", "rfc6979", "sign", "sign-jwt", "private-d", "public-xy"],
)
def test_keywords_are_accepted(call, expected):
    assert call() == expected
