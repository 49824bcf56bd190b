"""Key pairs and JWK records of `brelmorpro.jwt_es256`: drawing key pairs,
their JWK form, and reading the point and the scalar back out of a record."""

import base64
from collections import OrderedDict

import pytest
from cryptography.hazmat.primitives.asymmetric import ec

import brelmorpro.jwt_es256 as jwt_es256

P = 0xFFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF
N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
GX = 0x6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296
GY = 0x4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5
G = (GX, GY)


def b64u(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64u32(value):
    return b64u(value.to_bytes(32, "big"))


def public_point(d):
    numbers = ec.derive_private_key(d, ec.SECP256R1()).public_key().public_numbers()
    return (numbers.x, numbers.y)


def on_curve(point):
    x, y = point
    return 0 <= x < P and 0 <= y < P and (y * y - (x * x * x - 3 * x + 0x5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B)) % P == 0


class RandbelowQueue:
    """A `secrets` stand-in whose randbelow hands out queued values."""

    def __init__(self, *values):
        self.values = list(values)
        self.bounds = []

    def randbelow(self, bound):
        self.bounds.append(bound)
        return self.values.pop(0)


def _small_scalar_with_short_coordinate(coordinate):
    """The first d whose public point has a leading zero byte in x (0) or y (1)."""
    d = 1
    while public_point(d)[coordinate] >= 2**248:
        d += 1
    return d


D_SHORT_X = _small_scalar_with_short_coordinate(0)
D_SHORT_Y = _small_scalar_with_short_coordinate(1)


# ---------------------------------------------------------------- generate_es256_keypair

def test_generated_key_pair():
    for _ in range(4):
        result = jwt_es256.generate_es256_keypair()
        assert type(result) is tuple and len(result) == 2
        d, point = result
        assert type(d) is int and 1 <= d < N
        assert type(point) is tuple and len(point) == 2
        assert all(type(c) is int for c in point)
        assert on_curve(point)
        assert jwt_es256._is_on_curve(point) is True
        assert jwt_es256._scalar_mult(N, point) == jwt_es256._INF
        assert point == public_point(d)


def test_generated_keys_differ():
    assert len({jwt_es256.generate_es256_keypair()[0] for _ in range(5)}) == 5


@pytest.mark.parametrize(
    "draws, d",
    [((5,), 5), ((0, 7), 7), ((0, 0, 0, N - 1), N - 1), ((1,), 1)],
    ids=["first-draw", "zero-redrawn", "zeros-redrawn", "one"],
)
def test_key_pair_draws_with_secrets_randbelow(monkeypatch, draws, d):
    stub = RandbelowQueue(*draws)
    monkeypatch.setattr(jwt_es256, "secrets", stub)
    assert jwt_es256.generate_es256_keypair() == (d, public_point(d))
    assert stub.bounds == [N] * len(draws)
    assert stub.values == []


def _wrapped(name):
    original = getattr(jwt_es256, name)
    return lambda *args: original(*args)


@pytest.mark.parametrize(
    "replaced",
    [
        {},
        {"_scalar_mult": _wrapped("_scalar_mult")},
        {"_point_add": _wrapped("_point_add")},
        {"_P256_GX": int(str(GX)), "_P256_GY": int(str(GY))},
        {"_P256_N": int(str(N))},
    ],
    ids=["originals", "scalar-mult", "point-add", "base-point-copies", "order-copy"],
)
@pytest.mark.parametrize(
    "draw", [1, 2, N - 1, 0x51C3E7A94F2B80D6E1A3C5B7092F4D6E8A0C2E4F6A8B0D2E4F6A8C0E2F4A6B8C, True],
    ids=["one", "two", "n-minus-one", "random", "true"],
)
def test_key_pair_same_with_replaced_names(monkeypatch, replaced, draw):
    for name, value in replaced.items():
        monkeypatch.setattr(jwt_es256, name, value)
    monkeypatch.setattr(jwt_es256, "secrets", RandbelowQueue(draw))
    d, point = jwt_es256.generate_es256_keypair()
    assert d is draw
    assert point == public_point(int(draw))
    if draw == 1:
        # The step-by-step loop returns the base point it was given.
        assert point[0] is jwt_es256._P256_GX and point[1] is jwt_es256._P256_GY


@pytest.mark.parametrize(
    "product",
    [jwt_es256._INF, (None, 5), (5, None)],
    ids=["infinity", "x-None", "y-None"],
)
def test_failed_to_generate_keypair(monkeypatch, product):
    calls = []

    def scalar_mult(k, point):
        calls.append((k, point))
        return product

    monkeypatch.setattr(jwt_es256, "secrets", RandbelowQueue(9))
    monkeypatch.setattr(jwt_es256, "_scalar_mult", scalar_mult)
    with pytest.raises(ValueError) as info:
        jwt_es256.generate_es256_keypair()
    assert str(info.value) == "Failed to generate keypair"
    assert calls == [(9, G)]
    monkeypatch.setattr(jwt_es256, "secrets", RandbelowQueue(9))
    with pytest.raises(ValueError) as info:
        jwt_es256.generate_es256_keypair_jwk("kid")
    assert str(info.value) == "Failed to generate keypair"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: jwt_es256.generate_es256_keypair(1), "generate_es256_keypair() takes no arguments (1 given)"),
        (lambda: jwt_es256.generate_es256_keypair(1, 2), "generate_es256_keypair() takes no arguments (2 given)"),
        (lambda: jwt_es256.generate_es256_keypair(None), "generate_es256_keypair() takes no arguments (1 given)"),
        (lambda: jwt_es256.generate_es256_keypair(kid="x"), "generate_es256_keypair() takes no keyword arguments"),
        (lambda: jwt_es256.generate_es256_keypair(1, kid="x"), "generate_es256_keypair() takes no keyword arguments"),
        (lambda: jwt_es256.generate_es256_keypair(**{"": 1}), "generate_es256_keypair() takes no keyword arguments"),
    ],
    ids=["one", "two", "None", "keyword", "positional-and-keyword", "empty-keyword"],
)
def test_generate_es256_keypair_takes_nothing(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


# ---------------------------------------------------------------- generate_es256_keypair_jwk

def _fixed_key_pair(monkeypatch, d):
    point = public_point(d)
    monkeypatch.setattr(jwt_es256, "generate_es256_keypair", lambda: (d, point))
    return point


@pytest.mark.parametrize(
    "args, kwargs, kid",
    [
        ((), {}, None),
        ((None,), {}, None),
        ((), {"kid": None}, None),
        (("key-1",), {}, "key-1"),
        ((), {"kid": "key-1"}, "key-1"),
        (("",), {}, ""),
        (("ключ ☃",), {}, "ключ ☃"),
    ],
    ids=["no-kid", "None-positional", "None-keyword", "kid-positional", "kid-keyword", "empty-kid", "non-ascii-kid"],
)
def test_jwk_records(monkeypatch, args, kwargs, kid):
    d = 0x3C5A7E91B2D4F60817293A4B5C6D7E8F90A1B2C3D4E5F60718293A4B5C6D7E8F
    qx, qy = _fixed_key_pair(monkeypatch, d)
    result = jwt_es256.generate_es256_keypair_jwk(*args, **kwargs)
    assert type(result) is tuple and len(result) == 2
    private, public = result
    assert type(private) is dict and type(public) is dict
    expected_public = {"kty": "EC", "crv": "P-256", "x": b64u32(qx), "y": b64u32(qy)}
    expected_private = dict(expected_public, d=b64u32(d))
    if kid is not None:
        expected_public["kid"] = kid
        expected_private["kid"] = kid
    assert list(public.items()) == list(expected_public.items())
    assert list(private.items()) == list(expected_private.items())
    assert private is not public


def test_jwk_member_orders_of_a_fresh_pair():
    private, public = jwt_es256.generate_es256_keypair_jwk()
    assert list(private.keys()) == ["kty", "crv", "x", "y", "d"]
    assert list(public.keys()) == ["kty", "crv", "x", "y"]
    private, public = jwt_es256.generate_es256_keypair_jwk("k")
    assert list(private.keys()) == ["kty", "crv", "x", "y", "d", "kid"]
    assert list(public.keys()) == ["kty", "crv", "x", "y", "kid"]
    for member in ("x", "y", "d"):
        assert type(private[member]) is str and len(private[member]) == 43
    assert all(type(v) is str for v in public.values())


def test_jwk_records_are_independent():
    private, public = jwt_es256.generate_es256_keypair_jwk("k")
    public["x"] = "changed"
    assert private["x"] != "changed"


@pytest.mark.parametrize(
    "draws, member",
    [
        ((0, 1), "d"),
        ((0x1234,), "d"),
        ((D_SHORT_X,), "x"),
        ((D_SHORT_Y,), "y"),
    ],
    ids=["d=1", "small-d", "short-x", "short-y"],
)
def test_jwk_members_keep_leading_zero_bytes(monkeypatch, draws, member):
    d = draws[-1]
    monkeypatch.setattr(jwt_es256, "secrets", RandbelowQueue(*draws))
    private, public = jwt_es256.generate_es256_keypair_jwk()
    qx, qy = public_point(d)
    values = {"d": d, "x": qx, "y": qy}
    assert values[member] < 2**248  # the value really has a leading zero byte
    for name in ("x", "y", "d"):
        assert len(private[name]) == 43
        assert private[name] == b64u32(values[name])
    assert private[member].startswith("A")  # six zero bits
    assert public["x"] == private["x"] and public["y"] == private["y"]
    assert jwt_es256.private_key_d_from_jwk(private) == d
    assert jwt_es256.public_key_xy_from_jwk(public) == (qx, qy)


def test_jwk_uses_the_module_key_pair_function(monkeypatch):
    calls = []

    def fixed():
        calls.append(())
        return (2, public_point(2))

    monkeypatch.setattr(jwt_es256, "generate_es256_keypair", fixed)
    private, public = jwt_es256.generate_es256_keypair_jwk()
    assert calls == [()]
    assert private["d"] == b64u32(2)
    assert (public["x"], public["y"]) == (b64u32(public_point(2)[0]), b64u32(public_point(2)[1]))


# ---------------------------------------------------------------- round trips

@pytest.mark.parametrize("kid", [None, "k"])
def test_round_trips(monkeypatch, kid):
    d, point = jwt_es256.generate_es256_keypair()
    monkeypatch.setattr(jwt_es256, "generate_es256_keypair", lambda: (d, point))
    private, public = jwt_es256.generate_es256_keypair_jwk(kid)
    for record in (public, private):
        result = jwt_es256.public_key_xy_from_jwk(record)
        assert result == point
        assert type(result) is tuple and all(type(c) is int for c in result)
    result = jwt_es256.private_key_d_from_jwk(private)
    assert result == d and type(result) is int


def test_round_trip_of_fresh_records():
    private, public = jwt_es256.generate_es256_keypair_jwk()
    d = jwt_es256.private_key_d_from_jwk(private)
    assert 1 <= d < N
    assert jwt_es256.public_key_xy_from_jwk(public) == public_point(d)
    assert jwt_es256.public_key_xy_from_jwk(private) == public_point(d)


# ---------------------------------------------------------------- readers

D = 0x0A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D4E5F60718293A4B5C6D7E8F9
QX, QY = public_point(D)
PUBLIC = {"kty": "EC", "crv": "P-256", "x": b64u32(QX), "y": b64u32(QY)}
PRIVATE = dict(PUBLIC, d=b64u32(D))


def with_members(base, **changes):
    record = dict(base)
    for name, value in changes.items():
        if value is None:
            record.pop(name, None)
        else:
            record[name] = value
    return record


READ_CASES = [
    # (id, record, result of public_key_xy_from_jwk, result of private_key_d_from_jwk)
    # results are values or ValueError messages
    ("private", PRIVATE, (QX, QY), D),
    ("public", PUBLIC, (QX, QY), "JWK must contain private key parameter d"),
    ("extra-members", dict(PRIVATE, kid="k", use="sig", alg="ES256"), (QX, QY), D),
    ("members-in-other-order", dict(reversed(list(PRIVATE.items()))), (QX, QY), D),
    ("xy-not-matching-d", with_members(PRIVATE, x=b64u32(1), y=b64u32(2)), (1, 2), D),
    ("p384", dict(PRIVATE, crv="P-384"), "Unsupported JWK key type or curve", "Unsupported JWK key type or curve"),
    ("p384-bare", {"kty": "EC", "crv": "P-384"}, "Unsupported JWK key type or curve", "Unsupported JWK key type or curve"),
    ("no-kty", with_members(PRIVATE, kty=None), "Unsupported JWK key type or curve", "Unsupported JWK key type or curve"),
    ("no-crv", with_members(PRIVATE, crv=None), "Unsupported JWK key type or curve", "Unsupported JWK key type or curve"),
    ("kty-rsa", dict(PRIVATE, kty="RSA"), "Unsupported JWK key type or curve", "Unsupported JWK key type or curve"),
    ("kty-lower-case", dict(PRIVATE, kty="ec"), "Unsupported JWK key type or curve", "Unsupported JWK key type or curve"),
    ("crv-secp256r1", dict(PRIVATE, crv="secp256r1"), "Unsupported JWK key type or curve", "Unsupported JWK key type or curve"),
    ("kty-None", dict(PRIVATE, kty=None), "Unsupported JWK key type or curve", "Unsupported JWK key type or curve"),
    ("empty", {}, "Unsupported JWK key type or curve", "Unsupported JWK key type or curve"),
    ("no-y", with_members(PRIVATE, y=None), "JWK must contain x and y", D),
    ("no-x", with_members(PRIVATE, x=None), "JWK must contain x and y", D),
    ("only-d", with_members(PRIVATE, x=None, y=None), "JWK must contain x and y", D),
    ("d=0", dict(PRIVATE, d="A" * 43), (QX, QY), "Invalid private key"),
    ("d-empty", dict(PRIVATE, d=""), (QX, QY), "Invalid private key"),
    ("d=n", dict(PRIVATE, d=b64u32(N)), (QX, QY), "Invalid private key"),
    ("d=n+1", dict(PRIVATE, d=b64u32(N + 1)), (QX, QY), "Invalid private key"),
    ("d=2^256-1", dict(PRIVATE, d=b64u32(2**256 - 1)), (QX, QY), "Invalid private key"),
    ("d-33-bytes-above-n", dict(PRIVATE, d=b64u(b"\x01" + b"\x00" * 32)), (QX, QY), "Invalid private key"),
    ("d=n-1", dict(PRIVATE, d=b64u32(N - 1)), (QX, QY), N - 1),
    ("d=1-one-byte", dict(PRIVATE, d="AQ"), (QX, QY), 1),
    ("d-33-bytes-leading-zero", dict(PRIVATE, d=b64u(b"\x00" + D.to_bytes(32, "big"))), (QX, QY), D),
    ("d-33-bytes-leading-zero-n", dict(PRIVATE, d=b64u(b"\x00" + N.to_bytes(32, "big"))), (QX, QY), "Invalid private key"),
    ("d-padded", dict(PRIVATE, d=b64u32(D) + "="), (QX, QY), D),
    ("d-one-byte-padded", dict(PRIVATE, d="AQ=="), (QX, QY), 1),
    ("d-standard-alphabet", dict(PRIVATE, d=b64u32(D).replace("-", "+").replace("_", "/")), (QX, QY), D),
    ("x-empty", dict(PUBLIC, x=""), (0, QY), "JWK must contain private key parameter d"),
    ("x-one-byte", dict(PUBLIC, x="AQ"), (1, QY), "JWK must contain private key parameter d"),
    ("x-40-bytes", dict(PUBLIC, x=b64u(b"\x01" + b"\x00" * 39)), (2**312, QY), "JWK must contain private key parameter d"),
    ("x-padded", dict(PUBLIC, x=b64u32(QX) + "="), (QX, QY), "JWK must contain private key parameter d"),
    ("off-curve-point", dict(PUBLIC, y=b64u32(QY + 1)), (QX, QY + 1), "JWK must contain private key parameter d"),
]


@pytest.mark.parametrize("record, expected_point, expected_d", [pytest.param(r, p, d, id=i) for i, r, p, d in READ_CASES])
def test_readers(record, expected_point, expected_d):
    for reader, expected in (
        (jwt_es256.public_key_xy_from_jwk, expected_point),
        (jwt_es256.private_key_d_from_jwk, expected_d),
    ):
        snapshot = dict(record)
        if isinstance(expected, str):
            with pytest.raises(ValueError) as info:
                reader(record)
            assert type(info.value) is ValueError
            assert str(info.value) == expected
        else:
            result = reader(record)
            assert result == expected
            assert type(result) is type(expected)
        assert record == snapshot


def test_reader_returns_a_new_pair():
    first = jwt_es256.public_key_xy_from_jwk(PUBLIC)
    second = jwt_es256.public_key_xy_from_jwk(PUBLIC)
    assert first == second and first is not second


@pytest.mark.parametrize(
    "record, reader, type_name",
    [
        (dict(PUBLIC, x=1), "public_key_xy_from_jwk", "int"),
        (dict(PUBLIC, y=1), "public_key_xy_from_jwk", "int"),
        (dict(PRIVATE, d=1), "private_key_d_from_jwk", "int"),
        (dict(PUBLIC, x=b"AQ"), "public_key_xy_from_jwk", "bytes"),
        (dict(PRIVATE, d=None), "private_key_d_from_jwk", "NoneType"),
    ],
    ids=["x-int", "y-int", "d-int", "x-bytes", "d-None"],
)
def test_member_value_not_text(record, reader, type_name):
    with pytest.raises(TypeError) as info:
        getattr(jwt_es256, reader)(record)
    assert str(info.value) == f"Argument 'text' has incorrect type (expected str, got {type_name})"


@pytest.mark.parametrize(
    "record, reader",
    [
        (dict(PUBLIC, x="A"), "public_key_xy_from_jwk"),
        (dict(PUBLIC, y="AAAAA"), "public_key_xy_from_jwk"),
        (dict(PRIVATE, d="A"), "private_key_d_from_jwk"),
        (dict(PRIVATE, d="é" * 4), "private_key_d_from_jwk"),
    ],
    ids=["x-one-char", "y-five-chars", "d-one-char", "d-non-ascii"],
)
def test_member_value_not_base64(record, reader):
    with pytest.raises(ValueError):
        getattr(jwt_es256, reader)(record)


@pytest.mark.parametrize("reader", ["public_key_xy_from_jwk", "private_key_d_from_jwk"])
@pytest.mark.parametrize(
    "jwk, type_name",
    [([("kty", "EC")], "list"), (None, "NoneType"), ('{"kty": "EC"}', "str"), (OrderedDict(PRIVATE), "OrderedDict")],
    ids=["list", "None", "text", "dict-subclass"],
)
def test_jwk_not_a_dict(reader, jwk, type_name):
    with pytest.raises(TypeError) as info:
        getattr(jwt_es256, reader)(jwk)
    assert str(info.value) == f"Argument 'jwk' has incorrect type (expected dict, got {type_name})"


def test_readers_decode_through_the_module(monkeypatch):
    seen = []
    original = jwt_es256._b64url_decode

    def decode(text):
        seen.append(text)
        return original(text)

    monkeypatch.setattr(jwt_es256, "_b64url_decode", decode)
    assert jwt_es256.public_key_xy_from_jwk(PRIVATE) == (QX, QY)
    assert seen == [PRIVATE["x"], PRIVATE["y"]]
    seen.clear()
    assert jwt_es256.private_key_d_from_jwk(PRIVATE) == D
    assert seen == [PRIVATE["d"]]
