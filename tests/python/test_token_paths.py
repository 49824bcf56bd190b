"""`sign_es256_jwt` and `verify_es256_jwt` give the same tokens, payloads,
errors and traceback entries whether they run natively (the module as
loaded) or step by step (a module-level name replaced by an equivalent
wrapper): every row runs both ways and compares the outcomes.
"""

import base64
import json
import math
import traceback

import pytest

import brelmorpro.jwt_es256 as jwt_es256

SOURCE = "brelmorpro/jwt_es256.py"
N = jwt_es256._P256_N
P = jwt_es256._P256_P
KEY_D = 0x51C3E7A94F2B80D6E1A3C5B7092F4D6E8A0C2E4F6A8B0D2E4F6A8C0E2F4A6B8C
KEY = jwt_es256._scalar_mult(KEY_D, (jwt_es256._P256_GX, jwt_es256._P256_GY))


def b64u(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def signed(header, payload):
    """A token over the given segment bytes, signed by the module."""
    signing_input = f"{b64u(header)}.{b64u(payload)}"
    signature = jwt_es256._sign_ecdsa_p256_sha256(signing_input.encode("ascii"), KEY_D)
    return f"{signing_input}.{b64u(signature)}"


def with_signature(token, signature):
    h, p, _ = token.split(".")
    return f"{h}.{p}.{b64u(signature)}"


def outcome(call):
    """The result, or the error with the module's traceback entries."""
    try:
        return ("result", call())
    except Exception as error:
        entries = [(e.name, e.lineno) for e in traceback.extract_tb(error.__traceback__) if e.filename == SOURCE]
        return ("error", type(error), str(error), entries)


def both_ways(monkeypatch, name, call):
    native = outcome(call)
    original = getattr(jwt_es256, name)
    monkeypatch.setattr(jwt_es256, name, lambda *args: original(*args))
    general = outcome(call)
    monkeypatch.undo()
    return native, general


HEADER = b'{"alg":"ES256","typ":"JWT"}'
PAYLOAD = b'{"exp":4000000000,"sub":"x"}'
GOOD = signed(HEADER, PAYLOAD)
CIRCULAR = {"a": []}
CIRCULAR["a"].append(CIRCULAR)
SHARED = [1, "two"]
DEEP = {"v": 0}
for _ in range(100):
    DEEP = {"v": [DEEP]}


class Text(str):
    pass


class Number(int):
    pass


class Members(dict):
    def items(self):
        return [("replaced", 1)]


@pytest.mark.parametrize(
    "token, key",
    [
        (GOOD, KEY),
        (GOOD, list(KEY)),
        (GOOD, (KEY[0], KEY[1] + P)),
        (GOOD, (KEY[0], (P - KEY[1]))),
        (GOOD, (float(KEY[0]), KEY[1])),
        (GOOD, "xy"),
        (signed(HEADER, b' \t{"sub":"x"}\r\n '), KEY),
        (signed(HEADER, b'{"sub":"x"} extra'), KEY),
        (signed(HEADER, b"not json"), KEY),
        (signed(HEADER, b""), KEY),
        (signed(HEADER, b'\xef\xbb\xbf{"sub":"x"}'), KEY),
        (signed(HEADER, '{"sub":"\u00e9\u4e2d"}'.encode("utf-8")), KEY),
        (signed(HEADER, b'{"sub":"\xff"}'), KEY),
        (signed(HEADER, '{"sub":"x"}'.encode("utf-16-le")), KEY),
        (signed(HEADER, b'{"s":"\\ud800"}'), KEY),
        (signed(HEADER, b"[1, 2]"), KEY),
        (signed(HEADER, b'"text"'), KEY),
        (signed(HEADER, b'{"exp":1}'), KEY),
        (signed(HEADER, b"[" * 100000 + b"]" * 100000), KEY),
        (signed(b"[]", PAYLOAD), KEY),
        (signed(b'{"alg":"HS256"}', PAYLOAD), KEY),
        (signed(b'{"typ":"JWT"}', PAYLOAD), KEY),
        (signed(b'{"alg":"ES256","typ":"JWS"}', PAYLOAD), KEY),
        (signed(b'{"alg":"ES256","typ":null}', PAYLOAD), KEY),
        (signed(b'{"alg":"ES256","typ":1}', PAYLOAD), KEY),
        (GOOD.split(".")[0] + "=." + ".".join(GOOD.split(".")[1:]), KEY),
        (GOOD.split(".")[0][:-1] + "F." + ".".join(GOOD.split(".")[1:]), KEY),
        (GOOD.replace(".", ". ", 1), KEY),
        (GOOD + "A", KEY),
        (GOOD[:-2], KEY),
        (GOOD + ".x", KEY),
        (GOOD.rsplit(".", 1)[0], KEY),
        ("\ud800" + GOOD, KEY),
        ("é" + GOOD, KEY),
        (with_signature(GOOD, bytes(64)), KEY),
        (with_signature(GOOD, N.to_bytes(32, "big") + bytes(31) + b"\x01"), KEY),
        (with_signature(GOOD, b"\x01" + bytes(62)), KEY),
        (with_signature(GOOD, bytes.fromhex("3006020101020101")), KEY),
        (signed(HEADER, PAYLOAD).replace(b64u(PAYLOAD), b64u(b'{"exp":4000000000,"sub":"y"}')), KEY),
    ],
    ids=[
        "valid", "list-key", "y-out-of-field", "other-y", "float-key", "text-key", "json-whitespace",
        "extra-data", "not-json", "empty-payload", "utf8-bom", "non-ascii", "invalid-utf8", "utf16",
        "lone-surrogate-escape", "list-payload", "text-payload", "expired", "deep-nesting", "list-header",
        "other-alg", "no-alg", "other-typ", "null-typ", "int-typ", "padded-segment", "non-canonical-bits",
        "space-in-segment", "long-signature", "short-signature", "four-parts", "two-parts",
        "lone-surrogate-token", "non-ascii-token", "zero-signature", "r-equals-n", "s-zero", "der-signature",
        "payload-changed",
    ],
)
def test_verify_paths_agree(monkeypatch, token, key):
    native, general = both_ways(monkeypatch, "_b64url_decode", lambda: jwt_es256.verify_es256_jwt(token, key))
    assert native == general


@pytest.mark.parametrize(
    "payload, d",
    [
        ({"sub": "x", "exp": 4000000000}, KEY_D),
        ({"b": [1, 2.5, None, True], "a": {"z": "\u00e9", "y": "\ud800"}}, KEY_D),
        ({}, 1),
        ({}, N - 1),
        ({"sub": "x"}, 0),
        ({"sub": "x"}, N),
        ({"sub": "x"}, -KEY_D),
        ({"sub": "x"}, 2**256 + KEY_D),
        ({"x": object()}, KEY_D),
        ({"x": object()}, 0),
        ({1: "a", "b": 2}, KEY_D),
        ({"nan": math.nan, "inf": math.inf}, KEY_D),
        (CIRCULAR, KEY_D),
        ({"after": "circular"}, KEY_D),
        ({"q": 'say "hi" \\ back', "c": "\b\f\n\r\t\x00\x1f\x7f", "u": "\u00ff\u0100\uffff\U0001f600"}, KEY_D),
        ({"\u00e9": 1, "z": 2, "Z": 3, "": 4, "\U0001f600": 5, "\uffff": 6, "a\x00": 7, "a": 8}, KEY_D),
        ({"big": 2**64, "neg": -(2**63) - 1, "min": -(2**63), "max": 2**63 - 1, "zero": 0, "huge": -(10**80)}, KEY_D),
        ({"t": (1, ("a", None)), "l": [], "d": {}, "e": (), "f": [False, True]}, KEY_D),
        ({"a": SHARED, "b": SHARED, "c": [SHARED, SHARED]}, KEY_D),
        (DEEP, KEY_D),
        ({"s": Text("sub"), "n": Number(7), "m": Members(a=1)}, KEY_D),
        ({"lone": "\udc00x\ud800"}, KEY_D),
        ({"toolong": 10**5000}, KEY_D),
    ],
    ids=[
        "claims", "nested", "d-one", "d-n-minus-one", "d-zero", "d-n", "d-negative", "d-too-large",
        "not-serialisable", "not-serialisable-and-bad-key", "mixed-keys", "nan", "circular", "after-circular",
        "escapes", "key-order", "ints", "sequences", "shared-not-circular", "deep", "subclasses", "surrogates",
        "int-digit-limit",
    ],
)
@pytest.mark.parametrize("header", [None, {}], ids=["no-header", "empty-header"])
def test_sign_paths_agree(monkeypatch, payload, d, header):
    native, general = both_ways(monkeypatch, "_b64url_encode", lambda: jwt_es256.sign_es256_jwt(payload, d, header))
    assert native == general
    if native[0] == "result":
        key = jwt_es256._scalar_mult(d, (jwt_es256._P256_GX, jwt_es256._P256_GY))
        assert json.dumps(jwt_es256.verify_es256_jwt(native[1], key)) == json.dumps(payload, sort_keys=True)


@pytest.mark.parametrize(
    "payload",
    [
        b'{"sub":"x","n":[1,-2,0,-0,true,false,null],"o":{"a":{},"b":[]}}',
        b' {\t"a" :\n[ 1 , { } , [ ] ] ,"b"\r:"c" } ',
        b'{"a":1,"b":2,"a":3}',
        b'{"big":123456789012345678,"bigger":1234567890123456789,"neg":-999999999999999999999}',
        b'{"f":1.5,"e":1e3,"E":-2E-2,"z":0.0}',
        b'{"n":NaN,"i":Infinity,"m":-Infinity}',
        b'{"s":"a\\"b\\\\c\\/d\\n\\u00e9\\ud83d\\ude00"}',
        b'{"del":"\x7f","tab":"a\tb"}',
        b'{"": "", " ": " "}',
        b'{"a":01}',
        b'{"a":-}',
        b'{"a":1,}',
        b'[1,2,]',
        b'{"a" 1}',
        b'{a:1}',
        b'{"a":tru}',
        b'{"a":nulll}',
        b'{"a":"open}',
        b'{"a":[1,2}',
        b'{"a":1}}',
        b"[" * 80 + b"]" * 80,
        b'{"v":' * 70 + b"0" + b"}" * 70,
        b"7",
        b"-12",
        b"null",
    ],
    ids=[
        "plain", "whitespace", "duplicate-key", "ints", "floats", "constants", "escapes", "del-and-tab",
        "empty-and-space-keys", "leading-zero", "lone-minus", "trailing-comma-object", "trailing-comma-array",
        "missing-colon", "bare-key", "bad-true", "long-null", "open-text", "unclosed-array", "extra-brace",
        "deep-arrays", "deep-objects", "int-payload", "negative-payload", "null-payload",
    ],
)
def test_verify_reads_payload_as_json_loads(monkeypatch, payload):
    token = signed(HEADER, payload)
    native, general = both_ways(monkeypatch, "_b64url_decode", lambda: jwt_es256.verify_es256_jwt(token, KEY))
    assert repr(native) == repr(general)
    if native[0] == "result":
        assert repr(native[1]) == repr(json.loads(payload))


def _counting_module(module, name):
    """A stand-in for `module` whose `name` counts its calls."""
    import types

    calls = []
    original = getattr(module, name)
    stand_in = types.SimpleNamespace(**{k: getattr(module, k) for k in dir(module) if not k.startswith("__")})

    def counted(*args, **kwargs):
        calls.append(name)
        return original(*args, **kwargs)

    setattr(stand_in, name, counted)
    return stand_in, calls


@pytest.mark.parametrize("module_name, function", [("hmac", "new"), ("hashlib", "sha256")])
def test_sign_with_replaced_hash_modules(monkeypatch, module_name, function):
    import importlib

    payload = {"sub": "x", "exp": 4000000000}
    expected = jwt_es256.sign_es256_jwt(payload, KEY_D)
    stand_in, calls = _counting_module(importlib.import_module(module_name), function)
    monkeypatch.setattr(jwt_es256, module_name, stand_in)
    assert jwt_es256.sign_es256_jwt(payload, KEY_D) == expected
    assert calls
