"""The generated verifier itself, compiled in-process as extension modules
(verifier_harness.py): token checks, order and messages against the engine's
verify_es256_jwt without leeway, DER conversion against the engine's, the
fast joint multiplication, the signature equation and the field and scalar
arithmetic against the affine reference, SHA-256 and Base64url against the
interpreter's, the key-integrity check, and the builds that reject everything
(no key, a key off the curve)."""

import argparse
import base64
import hashlib
import json
import random
import types
from concurrent.futures import ThreadPoolExecutor

import pytest

import brelmorpro.decodekey as decodekey
import brelmorpro.jwt_es256 as engine
from brelmorpro.main import Plugin
from verifier_harness import compile_module

P, N = engine._P256_P, engine._P256_N
G = (engine._P256_GX, engine._P256_GY)
ISS, AUD = "issuer-x", "aud-y"
NOW = 1_900_000_000


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def pem_for(point) -> str:
    return decodekey.jwk_public_key_to_pem({"kty": "EC", "crv": "P-256", "x": engine._int_to_b64url_32(point[0]),
                                            "y": engine._int_to_b64url_32(point[1])})


def prepared_plugin(directory, pem):
    """A Plugin after extendBuild with `pem` as the public key (or none)."""
    plugin = Plugin(None)
    public = None
    if pem is not None:
        directory.mkdir(parents=True, exist_ok=True)
        public = directory / "key.pem"
        public.write_text(pem)
    plugin.extendBuild(argparse.Namespace(public=public))
    return plugin


@pytest.fixture(scope="module")
def keys():
    private, public = engine.generate_es256_keypair_jwk()
    other_private, other_public = engine.generate_es256_keypair_jwk()
    return types.SimpleNamespace(d=engine.private_key_d_from_jwk(private), q=engine.public_key_xy_from_jwk(public),
                                 other_d=engine.private_key_d_from_jwk(other_private),
                                 other_q=engine.public_key_xy_from_jwk(other_public))


@pytest.fixture(scope="module")
def verifiers(tmp_path_factory, keys):
    """Four compiled verifiers: with the key, without a key, with a key
    whose point is off the curve, and with the key but compiled as for a
    compiler without a 128-bit integer type (the portable limb products;
    compiled side by side)."""
    root = tmp_path_factory.mktemp("verifiers")
    off_curve = (G[0], G[1] + 1)
    sources = {"with_key": pem_for(keys.q), "keyless": None, "off_curve": pem_for(off_curve),
               "portable": pem_for(keys.q)}
    plugins = {name: prepared_plugin(root / name, pem) for name, pem in sources.items()}
    with ThreadPoolExecutor(max_workers=4) as pool:
        futures = {name: pool.submit(compile_module, root / name, f"verifier_{name}",
                                     plugin.extendTemplate()["code"]["pro"],
                                     ["-U__SIZEOF_INT128__"] if name == "portable" else [])
                   for name, plugin in plugins.items()}
        modules = {name: future.result() for name, future in futures.items()}
    return types.SimpleNamespace(**modules, material=plugins["with_key"])


@pytest.fixture
def frozen_time(monkeypatch, verifiers):
    """Both the generated verifier (through its C-level clock) and the engine
    see the clock at NOW."""
    monkeypatch.setattr(engine, "time", types.SimpleNamespace(time=lambda: NOW + 0.75))
    modules = (verifiers.with_key, verifiers.keyless, verifiers.off_curve, verifiers.portable)
    for module in modules:
        module.freeze_clock(NOW)
    yield
    for module in modules:
        module.thaw_clock()


# ---------------------------------------------------------------- tokens


def make_token(header, payload, d, *, mutate=None):
    """A compact token over any header (no constraint on alg), signed with d."""
    h = b64(json.dumps(header, separators=(",", ":")).encode())
    p = b64(json.dumps(payload, separators=(",", ":")).encode())
    signature = engine._sign_ecdsa_p256_sha256(f"{h}.{p}".encode(), d)
    if mutate is not None:
        signature = mutate(signature)
    return f"{h}.{p}.{b64(signature)}"


def der(signature: bytes, *, pad_r=0) -> bytes:
    def integer(value: bytes, pad=0):
        value = value.lstrip(b"\0") or b"\0"
        if value[0] & 0x80:
            value = b"\0" + value
        value = b"\0" * pad + value
        return bytes([2, len(value)]) + value

    body = integer(signature[:32], pad_r) + integer(signature[32:])
    return bytes([0x30, len(body)]) + body


def high_s(signature: bytes) -> bytes:
    s = int.from_bytes(signature[32:], "big")
    return signature[:32] + (N - s).to_bytes(32, "big")


HEADER = {"alg": "ES256", "typ": "JWT"}
BASE = {"sub": "someone", "iss": ISS, "aud": AUD, "iat": NOW - 10, "exp": NOW + 100}


def claims(**changes):
    payload = {**BASE, **changes}
    return {k: v for k, v in payload.items() if v is not DROP}


DROP = object()

# (name, header, payload, signer ("key" or "other"), signature mutation, expected outcome)
TOKEN_CASES = [
    ("valid", HEADER, BASE, "key", None, "accepted"),
    ("exp_is_now", HEADER, claims(exp=NOW), "key", None, "accepted"),
    ("exp_one_second_ago", HEADER, claims(exp=NOW - 1), "key", None, "ValueError: Token expired"),
    ("exp_as_text", HEADER, claims(exp=str(NOW + 5)), "key", None, "accepted"),
    ("exp_null", HEADER, claims(exp=None), "key", None, "TypeError"),
    ("nbf_is_now", HEADER, claims(nbf=NOW), "key", None, "accepted"),
    ("nbf_next_second", HEADER, claims(nbf=NOW + 1), "key", None, "ValueError: Token not yet valid"),
    ("iat_is_now", HEADER, claims(iat=NOW), "key", None, "accepted"),
    ("iat_next_second", HEADER, claims(iat=NOW + 1), "key", None, "ValueError: Invalid iat"),
    ("no_time_claims", HEADER, claims(iat=DROP, exp=DROP), "key", None, "accepted"),
    ("wrong_issuer", HEADER, claims(iss="someone-else"), "key", None, "ValueError: Invalid issuer"),
    ("no_issuer", HEADER, claims(iss=DROP), "key", None, "ValueError: Invalid issuer"),
    ("wrong_audience", HEADER, claims(aud="other"), "key", None, "ValueError: Invalid audience"),
    ("audience_list", HEADER, claims(aud=["x", AUD]), "key", None, "accepted"),
    ("audience_list_without", HEADER, claims(aud=["x", "y"]), "key", None, "ValueError: Invalid audience"),
    ("audience_number", HEADER, claims(aud=7), "key", None, "ValueError: Invalid audience"),
    ("no_audience", HEADER, claims(aud=DROP), "key", None, "ValueError: Invalid audience"),
    ("typ_absent", {"alg": "ES256"}, BASE, "key", None, "accepted"),
    ("typ_null", {"alg": "ES256", "typ": None}, BASE, "key", None, "accepted"),
    ("typ_lower_case", {"alg": "ES256", "typ": "jwt"}, BASE, "key", None, "ValueError: Unexpected typ"),
    ("typ_jws", {"alg": "ES256", "typ": "JWS"}, BASE, "key", None, "ValueError: Unexpected typ"),
    ("alg_hs256", {"alg": "HS256", "typ": "JWT"}, BASE, "key", None, "ValueError: Unexpected alg"),
    ("alg_absent", {"typ": "JWT"}, BASE, "key", None, "ValueError: Unexpected alg"),
    ("alg_before_typ", {"alg": "none", "typ": "jwt"}, BASE, "key", None, "ValueError: Unexpected alg"),
    ("other_key", HEADER, BASE, "other", None, "ValueError: Invalid signature"),
    ("other_key_and_expired", HEADER, claims(exp=NOW - 100), "other", None, "ValueError: Invalid signature"),
    ("high_s", HEADER, BASE, "key", high_s, "accepted"),
    ("der_signature", HEADER, BASE, "key", der, "accepted"),
    ("der_padded_r", HEADER, BASE, "key", lambda s: der(s, pad_r=1), "accepted"),
    ("zero_signature", HEADER, BASE, "key", lambda s: bytes(64), "ValueError: Invalid signature"),
    ("r_equals_n", HEADER, BASE, "key", lambda s: N.to_bytes(32, "big") + s[32:], "ValueError: Invalid signature"),
    ("s_zero", HEADER, BASE, "key", lambda s: s[:32] + bytes(32), "ValueError: Invalid signature"),
    ("flipped_bit", HEADER, BASE, "key", lambda s: s[:10] + bytes([s[10] ^ 1]) + s[11:],
     "ValueError: Invalid signature"),
    ("not_der", HEADER, BASE, "key", lambda s: b"\x31" + s + b"12345", "ValueError: Not a DER ECDSA signature"),
    ("der_error_before_alg", {"alg": "HS256"}, BASE, "key", lambda s: s[:40],
     "ValueError: Not a DER ECDSA signature"),
]


def outcome(call, *args, **kwargs):
    try:
        return ("accepted", call(*args, **kwargs))
    except Exception as error:
        return (f"{type(error).__name__}: {error}", None)


def token_for(case, keys):
    _, header, payload, signer, mutate, _ = case
    return make_token(header, payload, keys.d if signer == "key" else keys.other_d, mutate=mutate)


@pytest.mark.parametrize("case", TOKEN_CASES, ids=[case[0] for case in TOKEN_CASES])
def test_token_checks_match_the_engine_without_leeway(verifiers, keys, frozen_time, case):
    token = token_for(case, keys)
    got = outcome(verifiers.with_key.verify, token, ISS, AUD)
    engine_got = outcome(engine.verify_es256_jwt, token, keys.q, ISS, AUD, 0)
    assert got == engine_got
    expected = case[-1]
    assert got[0] == expected or got[0].startswith(expected + ":")
    if expected == "accepted":
        assert got[1] == json.loads(base64.urlsafe_b64decode(token.split(".")[1] + "==="))


def test_without_expectations_issuer_and_audience_are_not_looked_at(verifiers, keys, frozen_time):
    token = make_token(HEADER, claims(iss=17, aud={"x": 1}), keys.d)
    assert verifiers.with_key.verify(token)["aud"] == {"x": 1}
    assert verifiers.with_key.verify_positional(token)["iss"] == 17


@pytest.mark.parametrize("token, message", [
    ("a.b.c.d", "too many values to unpack (expected 3)"),
    ("a.b", "need more than 2 values to unpack"),
    ("abc", "need more than 1 value to unpack"),
])
def test_wrong_part_count_fails_before_decoding(verifiers, token, message):
    with pytest.raises(ValueError) as info:
        verifiers.with_key.verify(token)
    assert str(info.value) == message


@pytest.mark.parametrize("token, error", [
    (f"{b64(b'[1]')}.{b64(b'{}')}.{b64(bytes(64))}", AttributeError),
    ("e30.e30.!!!!!", ValueError),  # Base64 with too few characters
    (f"{b64(b'not json')}.e30.{b64(bytes(64))}", ValueError),
])
def test_decoder_errors_pass_through(verifiers, token, error):
    with pytest.raises(error):
        verifiers.with_key.verify(token)


@pytest.mark.parametrize("build", ["keyless", "off_curve"])
@pytest.mark.parametrize("case", [c for c in TOKEN_CASES if c[0] in (
    "valid", "other_key", "der_signature", "high_s", "alg_hs256", "typ_lower_case", "not_der")],
    ids=lambda case: case[0])
def test_builds_without_usable_key_reject_every_signature(verifiers, keys, frozen_time, build, case):
    got = outcome(getattr(verifiers, build).verify, token_for(case, keys), ISS, AUD)
    header_failure = case[-1] if case[-1].startswith(("ValueError: Unexpected", "ValueError: Not a DER")) else None
    assert got == ((header_failure or "ValueError: Invalid signature"), None)


# ---------------------------------------------------------------- DER


DER_CASES = [
    ("short", bytes.fromhex("30060201010201"), "Not a DER ECDSA signature"),
    ("not_sequence", bytes.fromhex("3106020101020101"), "Not a DER ECDSA signature"),
    ("long_form_zero_count", bytes.fromhex("30800201010201010000"), "Invalid DER length"),
    ("long_form_three_bytes", bytes.fromhex("3083000006020101020101"), "Invalid DER length"),
    ("long_form_zero_length", bytes.fromhex("3082") + bytes(6), "Invalid DER sequence length"),
    ("long_form_ok", bytes.fromhex("308106020101020102"), bytes(31) + b"\x01" + bytes(31) + b"\x02"),
    ("sequence_too_long", bytes.fromhex("3007020101020101"), "Invalid DER sequence length"),
    ("trailing_byte", bytes.fromhex("300602010102010100"), "Invalid DER sequence length"),
    ("r_not_integer", bytes.fromhex("3006030101020101"), "Invalid DER INTEGER r"),
    ("r_zero_length", bytes.fromhex("30060200020101ff"), "Invalid DER INTEGER r"),
    ("r_past_end", bytes.fromhex("3006020901020101"), "Invalid DER INTEGER r"),
    ("s_not_integer", bytes.fromhex("3006020101030101"), "Invalid DER INTEGER s"),
    ("s_missing_length", bytes.fromhex("3006020301010102"), "Invalid DER INTEGER s length"),
    ("s_past_end", bytes.fromhex("300702010102030102"), "Invalid DER INTEGER s"),
    ("s_zero_length", bytes.fromhex("3006020201010200"), "Invalid DER INTEGER s"),
    ("r_33_significant", bytes([0x30, 38, 2, 33]) + b"\x01" * 33 + bytes.fromhex("020101"),
     "ECDSA integer too large for P-256"),
    ("r_leading_zeros", bytes([0x30, 41, 2, 36]) + bytes(4) + b"\xff" * 32 + bytes.fromhex("020107"),
     b"\xff" * 32 + bytes(31) + b"\x07"),
    ("high_bit_unsigned", bytes.fromhex("3006020180020181"), bytes(31) + b"\x80" + bytes(31) + b"\x81"),
]


@pytest.mark.parametrize("signature, expected", [c[1:] for c in DER_CASES], ids=[c[0] for c in DER_CASES])
def test_der_conversion_matches_the_engine(verifiers, signature, expected):
    got = outcome(verifiers.with_key.der_to_raw, signature)
    assert got == outcome(engine._der_ecdsa_signature_to_raw64, signature)
    if isinstance(expected, bytes):
        assert got == ("accepted", expected)
    else:
        assert got == (f"ValueError: {expected}", None)


# ---------------------------------------------------------------- arithmetic


def arithmetic_cases():
    rng = random.Random(20261212)
    minus_g = (G[0], P - G[1])
    points = [engine._scalar_mult(rng.randrange(1, N), G) for _ in range(4)]
    cases = [(rng.randrange(N), rng.randrange(N), q) for q in points for _ in range(3)]
    cases += [
        (0, 0, points[0]), (0, 5, points[0]), (5, 0, points[0]), (1, 1, G), (2, 2, G),
        (3, 5, minus_g),  # G + Q is infinity in the table
        (7, 7, minus_g),  # the sum is infinity
        (N - 1, 1, G),  # the last addition meets -P
        (1, N - 1, G), (N - 1, N - 1, minus_g),
        (N + 2, 0, G),  # an addition meets P itself (a doubling)
        (2**256 - 1, 2**256 - 1, G), (N - 1, N - 1, points[1]), (2**255, 1, points[2]),
    ]
    return cases


LIMB_BUILDS = ["with_key", "portable"]


@pytest.mark.parametrize("build", LIMB_BUILDS)
@pytest.mark.parametrize("u1, u2, q", arithmetic_cases())
def test_joint_multiplication_matches_the_affine_reference(verifiers, build, u1, u2, q):
    module = getattr(verifiers, build)
    assert module.joint_x(u1, u2, *q) == module.affine_joint_x(u1, u2, *q)


FIELD_VALUES = [0, 1, 2, 3, P - 1, P - 2, 2**255, 2**224, 2**192 - 1, P // 2,
                *(random.Random(7).randrange(P) for _ in range(6))]
R_INV_N = pow(2**256, -1, N)


@pytest.mark.parametrize("build", LIMB_BUILDS)
def test_field_and_scalar_arithmetic_match_python_integers(verifiers, build):
    module = getattr(verifiers, build)
    for a in FIELD_VALUES:
        if a:
            assert module.fe_inv(a) == pow(a, -1, P), a
        for b in FIELD_VALUES:
            assert module.fe_mul(a, b) == a * b % P, (a, b)
            assert module.fe_add(a, b) == (a + b) % P, (a, b)
            assert module.fe_sub(a, b) == (a - b) % P, (a, b)
    for a in [1, 2, N - 1, N - 2, 2**255 % N, *(random.Random(8).randrange(1, N) for _ in range(6))]:
        # Montgomery product and inversion modulo n (the inverse of a value
        # in Montgomery form, a = x * 2^256, is 1/x * 2^256).
        assert module.sc_mul(a, N - 3) == a * (N - 3) * R_INV_N % N, a
        assert module.sc_pow_inv(a) == pow(a * R_INV_N, -1, N) * 2**256 % N, a


def reference_verify(digest: bytes, signature: bytes, q) -> bool:
    """ECDSA verification over a digest with the engine's affine arithmetic."""
    r, s = int.from_bytes(signature[:32], "big"), int.from_bytes(signature[32:], "big")
    if not (1 <= r < N and 1 <= s < N):
        return False
    w = pow(s, -1, N)
    e = int.from_bytes(digest, "big")
    point = engine._point_add(engine._scalar_mult(e * w % N, G), engine._scalar_mult(r * w % N, q))
    return point != engine._INF and point[0] % N == r


def sign_digest(e: int, d: int, k: int) -> bytes:
    r = engine._scalar_mult(k, G)[0] % N
    s = pow(k, -1, N) * (e + r * d) % N
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")


def point_with_x_at_least_n():
    """A curve point whose x lies in [n, p): its x mod n is x - n."""
    x = N + 1
    while True:
        rhs = (x ** 3 - 3 * x + engine._P256_B) % P
        y = pow(rhs, (P + 1) // 4, P)
        if y * y % P == rhs:
            return x, y
        x += 1


def digest_cases():
    rng = random.Random(99)
    d = rng.randrange(1, N)
    q = engine._scalar_mult(d, G)
    digest = bytes(rng.randrange(256) for _ in range(32))
    e = int.from_bytes(digest, "big")
    big = point_with_x_at_least_n()
    r_big = (big[0] - N).to_bytes(32, "big")
    minus_g = (G[0], P - G[1])
    r_one = (1).to_bytes(32, "big")
    return [
        ("valid", digest, sign_digest(e, d, rng.randrange(1, N)), q, True),
        ("digest_not_below_n", b"\xff" * 32, sign_digest(2**256 - 1, d, 12345), q, True),
        ("digest_zero", bytes(32), sign_digest(0, d, 777), q, True),
        ("other_digest", bytes(31) + b"\x01", sign_digest(e, d, 5), q, False),
        # u1 = 0, u2 = 1: the sum is Q itself, whose x is above n.
        ("x_above_n", bytes(32), r_big + r_big, big, True),
        ("x_above_n_other_r", bytes(32), r_big[:31] + bytes([r_big[31] ^ 1]) + r_big, big, False),
        # e = r and Q = -G: u1*G + u2*Q is infinity.
        ("sum_infinity", r_one, r_one + (5).to_bytes(32, "big"), minus_g, False),
        ("r_zero", digest, bytes(32) + r_one, q, False),
        ("s_equals_n", digest, r_one + N.to_bytes(32, "big"), q, False),
    ]


@pytest.mark.parametrize("digest, signature, q, expected", [c[1:] for c in digest_cases()],
                         ids=[c[0] for c in digest_cases()])
@pytest.mark.parametrize("build", LIMB_BUILDS)
def test_signature_equation_matches_the_affine_reference(verifiers, build, digest, signature, q, expected):
    assert reference_verify(digest, signature, q) is expected
    assert getattr(verifiers, build).verify_digest(digest, signature, *q) is expected


@pytest.mark.parametrize("length", [0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 218, 1000])
def test_sha256_matches_hashlib(verifiers, length):
    data = bytes(random.Random(length).randrange(256) for _ in range(length))
    assert verifiers.with_key.sha256(data) == hashlib.sha256(data).digest()


class TextSubclass(str):
    pass


# (text, decoded in C): text outside the plain alphabet goes to the interpreter's decoder.
BASE64_CASES = [
    ("", True), ("QQ", True), ("QUI", True), ("QUJD", True), ("_-8", True), ("-_-_", True),
    ("QR", True),  # leftover bits of the last character are ignored
    ("Q", False), ("QUJDR", False),  # one more than a multiple of 4: the decoder's error
    ("QQ==", False), ("Q=Q", False), ("QU JD", False), ("QUJD\n", False), ("+/+/", False), ("é", False),
    ("\udc80", False), (TextSubclass("QUJD"), False), ("QUJD=", False), ("QU\x00JD", False),
]


@pytest.mark.parametrize("text, plain", BASE64_CASES, ids=[repr(c[0]) for c in BASE64_CASES])
def test_base64url_decoding_matches_the_interpreter(verifiers, text, plain):
    module = verifiers.with_key
    expected = outcome(lambda t: base64.urlsafe_b64decode(t + "=" * ((4 - len(t) % 4) % 4)), text)
    assert outcome(module.b64url_decode, text) == expected
    assert module.b64url_plain(text) == (expected[1] if plain else None)


JSON_CASES = [
    b'{"a": 1}', b' {"a": [1, 2.5, null, true, "x"]}\n', b'\xef\xbb\xbf{"a": 1}', '{"a": "é"}'.encode("utf-16"),
    '{"a": 1}'.encode("utf-32-le"), b'{"a": NaN}', b"", b"   ", b'{"a": 1} x', b'{"a": 1}{"b": 2}', b'{"a": }',
    b"[1, 2", b'"\xff"', b'{"a": "\\ud800"}', b"\x00\x00\x00{", b"[Infinity, -Infinity, 1e400]",
    '{"a": 1}'.encode("utf-16-be"), '{"a": 1}'.encode("utf-32-be"), "7".encode("utf-16-le"), "7".encode("utf-16-be"),
    b"\t\r\n 1 \t\r\n", b"1\x0c", b'{"a": 1}\xc2\xa0',
]


@pytest.mark.parametrize("data", JSON_CASES)
def test_json_parsing_matches_the_interpreter(verifiers, data):
    # Compared as text: NaN is equal to nothing, not even to the NaN of another parse.
    assert repr(outcome(verifiers.with_key.json_loads, data)) == repr(outcome(json.loads, data))


# ---------------------------------------------------------------- key material


def test_key_recovery_and_integrity_check(verifiers, keys):
    module, plugin = verifiers.with_key, verifiers.material
    block = plugin._proKeyBlock
    point = keys.q[0].to_bytes(32, "big") + keys.q[1].to_bytes(32, "big")
    # The one def function of the template recovers exactly the configured
    # point, as does its C-level twin that the verifier calls.
    assert module._rt_unmask_key(block) == point == module.unmask_key_c(block)
    assert module._rt_unmask_key(block[:63]) is None
    assert module.key_intact(block, point) is True
    for index in range(64):
        altered = bytearray(block)
        altered[index] ^= 0x01
        altered = bytes(altered)
        # An altered block recovers another point, and neither passes.
        assert module.key_intact(altered, module._rt_unmask_key(altered)) is False, index
        assert module.key_intact(altered, point) is False, index
        assert module.key_intact(block, bytes(point[:index]) + bytes([point[index] ^ 0x80]) + point[index + 1:]) is False
    for lengths in [(b"", point), (block, b""), (block[:63], point[:63])]:
        assert module.key_intact(*lengths) is False


def point_bytes(q) -> bytes:
    return q[0].to_bytes(32, "big") + q[1].to_bytes(32, "big")


def failing_recovery(block):
    raise RuntimeError("recovery failed")


@pytest.mark.parametrize("replacement", [lambda block: None, failing_recovery, "other key"],
                         ids=["none", "raises", "other_key"])
def test_replaced_key_recovery_function_is_never_called(verifiers, keys, frozen_time, replacement):
    """The verifier recovers the key through the C-level twin: whatever the
    module attribute is rebound to, the configured key alone verifies."""
    module = verifiers.with_key
    ours, theirs = make_token(HEADER, BASE, keys.d), make_token(HEADER, BASE, keys.other_d)
    if replacement == "other key":
        replacement = lambda block: point_bytes(keys.other_q)  # noqa: E731
    original = module._rt_unmask_key
    module._rt_unmask_key = replacement
    module.reset_key_cache()  # the key is loaded once per process; load it again
    try:
        assert outcome(module.verify, ours, ISS, AUD)[0] == "accepted"
        assert outcome(module.verify, theirs, ISS, AUD) == ("ValueError: Invalid signature", None)
    finally:
        module._rt_unmask_key = original
