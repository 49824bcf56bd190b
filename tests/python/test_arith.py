"""Base64url codec, P-256 constants and affine arithmetic of
`brelmorpro.jwt_es256`: edge cases, argument handling, call-time name lookup
and traceback entries.

Expected values for the less obvious cases come from `RefCurve`, the
plain-Python transcription of the algorithms kept in test_arith_property.py.
"""

import base64
import builtins
import traceback
import types

import pytest

import brelmorpro.jwt_es256 as jwt_es256
from test_arith_property import INF, RefCurve, ref_point_add, ref_scalar_mult

P = jwt_es256._P256_P
N = jwt_es256._P256_N
GX = jwt_es256._P256_GX
GY = jwt_es256._P256_GY
G = (GX, GY)
NEG_G = (GX, P - GY)
G2 = ref_point_add(G, G)
G3 = ref_point_add(G, G2)

# (3, 4) doubles to its own negative (3, p - 4) under the addition formulas
# (it lies on y^2 = x^3 + a*x + b' for some b' other than P-256's b): a point
# of order three, so 4*T == T, which lets the scalar loop meet a list and an
# equal-valued tuple.
T3 = (3, 4)

SOURCE = "brelmorpro/jwt_es256.py"
QUAL = "brelmorpro.jwt_es256."


class TextSubclass(str):
    pass


class BytesSubclass(bytes):
    pass


class WithInt:
    def __int__(self):
        return 7


class WithIndex:
    def __index__(self):
        return 7


def fresh_inf():
    """A (None, None) pair that is a different object from the module's."""
    return tuple([None, None])


def module_entries(exc):
    return [(f.name, f.filename) for f in traceback.extract_tb(exc.__traceback__) if f.filename == SOURCE]


# ---------------------------------------------------------------- constants

@pytest.mark.parametrize(
    "name, value",
    [
        ("_P256_P", 0xFFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF),
        ("_P256_B", 0x5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B),
        ("_P256_N", 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551),
        ("_P256_GX", 0x6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296),
        ("_P256_GY", 0x4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5),
        ("_P256_A", 0xFFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFC),
    ],
)
def test_domain_parameters(name, value):
    constant = getattr(jwt_es256, name)
    assert type(constant) is int
    assert constant == value


def test_domain_parameters_are_the_p256_curve():
    assert P == 2**256 - 2**224 + 2**192 + 2**96 - 1
    assert jwt_es256._P256_A == P - 3
    # n and p are prime (Fermat witnesses), and p = 3 mod 4
    for prime in (P, N):
        assert all(pow(w, prime - 1, prime) == 1 for w in (2, 3, 5, 7, 11))
    assert P % 4 == 3
    # the base point is on the curve and has order n
    assert (GY * GY - (GX**3 + jwt_es256._P256_A * GX + jwt_es256._P256_B)) % P == 0
    assert ref_scalar_mult(N, G) == INF


def test_point_at_infinity():
    assert type(jwt_es256._INF) is tuple
    assert jwt_es256._INF == (None, None)


# ---------------------------------------------------------------- Base64url

@pytest.mark.parametrize(
    "text, expected",
    [
        ("", b""),
        ("QQ", b"A"),
        ("QQ=", b"A"),
        ("QQ==", b"A"),
        ("QQ===", b"A"),
        ("QUE", b"AA"),
        ("QUFB", b"AAA"),
        ("QUF-", b"AA~"),
        ("QUF+", b"AA~"),
        ("QUF_", b"AA\x7f"),
        ("QUF/", b"AA\x7f"),
        ("QUFB\n", b"AAA"),  # the line feed is skipped; 5 chars get 3 "="
        ("QU FB", b"AAA"),
        ("=", b""),  # padded to "====": surplus "=" are ignored
        ("QQ====", b"A"),
        ("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", bytes(32)),
        ("_-_-", b"\xff\xef\xfe"),
    ],
)
def test_b64url_decode(text, expected):
    got = jwt_es256._b64url_decode(text)
    assert type(got) is bytes
    assert got == expected


@pytest.mark.parametrize(
    "text",
    [
        "Q",  # one data character
        "QUFBQ",  # five
        "QQ\n",  # skipped line feed leaves the text short of "="
        "QUFB\u00e9",  # outside ASCII
        "QQ\udc80",  # lone surrogate
        "Q===",
        "QQ=\n",
    ],
)
def test_b64url_decode_rejects(text):
    with pytest.raises(ValueError) as info:
        jwt_es256._b64url_decode(text)
    with pytest.raises(type(info.value)) as ref_info:
        base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    assert str(info.value) == str(ref_info.value)


@pytest.mark.parametrize(
    "data, expected",
    [
        (b"", ""),
        (b"A", "QQ"),
        (b"AA", "QUE"),
        (b"AAA", "QUFB"),
        (b"AA~", "QUF-"),
        (b"AA\x7f", "QUF_"),
        (b"\xfb\xff", "-_8"),
        (bytes(32), "A" * 43),
        (bytes(64), "A" * 86),
    ],
)
def test_b64url_encode(data, expected):
    got = jwt_es256._b64url_encode(data)
    assert type(got) is str
    assert got == expected


@pytest.mark.parametrize(
    "value, expected",
    [
        (0, "A" * 43),
        (1, "A" * 42 + "E"),
        (P - 1, base64.urlsafe_b64encode((P - 1).to_bytes(32, "big")).rstrip(b"=").decode()),
        (2**256 - 1, "_" * 42 + "8"),
        (GX, "axfR8uEsQkf4vOblY6RA8ncDfYEt6zOg9KE5RdiYwpY"),
        (GY, "T-NC4v4af5uO5-tKfA-eFivOM1drMV7Oy7ZAaDe_UfU"),
        (True, "A" * 42 + "E"),
        (False, "A" * 43),
        (1.9, "A" * 42 + "E"),
        (-0.5, "A" * 43),  # truncated to 0 before the range check
        (WithInt(), "A" * 42 + "c"),
        (WithIndex(), "A" * 42 + "c"),
    ],
)
def test_int_to_b64url_32(value, expected):
    got = jwt_es256._int_to_b64url_32(value)
    assert got == expected
    assert len(got) == 43


@pytest.mark.parametrize("value", [2**256, 2**256 + 1, 2**300, -1, -(2**255), -1.5, float(2**256)])
def test_int_to_b64url_32_out_of_range(value):
    with pytest.raises(OverflowError):
        jwt_es256._int_to_b64url_32(value)


# ---------------------------------------------------------------- argument handling

@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: jwt_es256._int_to_b64url_32("1"), "Argument 'value' has incorrect type (expected int, got str)"),
        (lambda: jwt_es256._int_to_b64url_32(None), "Argument 'value' has incorrect type (expected int, got NoneType)"),
        (lambda: jwt_es256._int_to_b64url_32(b"\x01"), "Argument 'value' has incorrect type (expected int, got bytes)"),
        (lambda: jwt_es256._int_to_b64url_32([1]), "Argument 'value' has incorrect type (expected int, got list)"),
        (lambda: jwt_es256._mod_inv("3", 7), "Argument 'value' has incorrect type (expected int, got str)"),
        (lambda: jwt_es256._mod_inv(3, "7"), "Argument 'modulus' has incorrect type (expected int, got str)"),
        (lambda: jwt_es256._scalar_mult("2", G), "Argument 'k' has incorrect type (expected int, got str)"),
        (lambda: jwt_es256._scalar_mult(None, G), "Argument 'k' has incorrect type (expected int, got NoneType)"),
        (lambda: jwt_es256._b64url_decode(b"QQ"), "Argument 'text' has incorrect type (expected str, got bytes)"),
        (lambda: jwt_es256._b64url_decode(None), "Argument 'text' has incorrect type (expected str, got NoneType)"),
        (
            lambda: jwt_es256._b64url_decode(TextSubclass("QQ")),
            "Argument 'text' has incorrect type (expected str, got TextSubclass)",
        ),
        (lambda: jwt_es256._b64url_encode("QQ"), "Argument 'data' has incorrect type (expected bytes, got str)"),
        (
            lambda: jwt_es256._b64url_encode(bytearray(b"A")),
            "Argument 'data' has incorrect type (expected bytes, got bytearray)",
        ),
        (
            lambda: jwt_es256._b64url_encode(BytesSubclass(b"A")),
            "Argument 'data' has incorrect type (expected bytes, got BytesSubclass)",
        ),
        (lambda: jwt_es256._point_add(G), "_point_add() takes exactly 2 positional arguments (1 given)"),
        (lambda: jwt_es256._is_on_curve(), "_is_on_curve() takes exactly 1 positional argument (0 given)"),
        (lambda: jwt_es256._is_on_curve(G, G), "_is_on_curve() takes exactly 1 positional argument (2 given)"),
        (lambda: jwt_es256._mod_inv(value=1), "_mod_inv() takes exactly 2 positional arguments (1 given)"),
        (lambda: jwt_es256._scalar_mult(2, G, k=3), "_scalar_mult() got multiple values for keyword argument 'k'"),
        (lambda: jwt_es256._point_add(G, G, p3=G), "_point_add() got an unexpected keyword argument 'p3'"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_argument_conversion_happens_before_the_body():
    # a str scalar is rejected even though k = 0 would never touch the point
    with pytest.raises(TypeError):
        jwt_es256._scalar_mult("0", "not a point")
    # a float that truncates to 0 is not negative
    assert jwt_es256._scalar_mult(-0.5, G) is jwt_es256._INF


def test_keywords_are_accepted():
    assert jwt_es256._scalar_mult(point=G, k=2) == G2
    assert jwt_es256._point_add(p2=G, p1=G2) == G3
    assert jwt_es256._mod_inv(modulus=7, value=3) == 5
    assert jwt_es256._is_on_curve(point=G) is True
    assert jwt_es256._b64url_decode(text="QQ") == b"A"
    assert jwt_es256._b64url_encode(data=b"A") == "QQ"
    assert jwt_es256._int_to_b64url_32(value=0) == "A" * 43


# ---------------------------------------------------------------- _mod_inv

@pytest.mark.parametrize(
    "value, modulus, expected",
    [
        (-1, P, P - 1),
        (1, P, 1),
        (2, P, (P + 1) // 2),
        (P + 2, P, (P + 1) // 2),  # reduced first
        (-(N - 1), N, 1),
        (3, 7, 5),
        (3, -7, -2),  # the power's sign follows the modulus
        (5, 1, 0),
        (2.9, 7, 4),  # 2.9 -> 2
        (True, 7, 1),
        (3, 7.5, 5),
        (WithInt(), 10, 3),
    ],
)
def test_mod_inv(value, modulus, expected):
    got = jwt_es256._mod_inv(value, modulus)
    assert type(got) is int
    assert got == expected


@pytest.mark.parametrize(
    "value, modulus",
    [(0, N), (0, P), (N, N), (2 * P, P), (2, 4), (3, 0), (0, 0), (False, 7)],
)
def test_mod_inv_without_inverse(value, modulus):
    with pytest.raises(ValueError) as info:
        jwt_es256._mod_inv(value, modulus)
    with pytest.raises(ValueError) as ref_info:
        pow(int(value), -1, int(modulus))
    assert str(info.value) == str(ref_info.value)


# ---------------------------------------------------------------- _is_on_curve

@pytest.mark.parametrize(
    "point, expected",
    [
        (jwt_es256._INF, True),
        ((None, None), True),
        (G, True),
        ([GX, GY], True),
        (NEG_G, True),
        (G2, True),
        ((GX, GY + 1), False),
        ((GX, P - 1), False),
        ((0, 0), False),
        ((GX + P, GY), False),
        ((GX, GY + P), False),
        ((GX - P, GY), False),
        ((GX, GY - P), False),
        ((-1, 0), False),
        ((P, 0), False),
        ((P, "any y"), False),  # x >= p: y is never compared
        ((-1, None), False),
        ((True, False), False),
        ([None, None], "TypeError"),  # a list is not the pair (None, None)
        ((0, None), "TypeError"),
        ((None, 0), "TypeError"),
        (5, "TypeError"),
        ((float(GX), float(GY)), "reference"),
        (T3, "reference"),
    ],
)
def test_is_on_curve(point, expected):
    if expected == "TypeError":
        with pytest.raises(TypeError):
            jwt_es256._is_on_curve(point)
        return
    if expected == "reference":
        expected = RefCurve().is_on_curve(point)
    got = jwt_es256._is_on_curve(point)
    assert type(got) is bool
    assert got is expected


UNPACK_ERRORS = [
    ((GX, GY, 1), "too many values to unpack (expected 2)"),
    ([GX, GY, 1, 2], "too many values to unpack (expected 2)"),
    ((GX,), "need more than 1 value to unpack"),
    ([GX], "need more than 1 value to unpack"),
    ((), "need more than 0 values to unpack"),
    ("", "need more than 0 values to unpack"),
    ((None, None, None), "too many values to unpack (expected 2)"),
]


@pytest.mark.parametrize("point, message", UNPACK_ERRORS)
def test_is_on_curve_unpack_errors(point, message):
    with pytest.raises(ValueError) as info:
        jwt_es256._is_on_curve(point)
    assert str(info.value) == message
    assert module_entries(info.value) == [(QUAL + "_is_on_curve", SOURCE)]


# ---------------------------------------------------------------- _point_add

def test_point_add_returns_inputs_and_infinity_as_the_same_objects():
    g = (GX, GY)
    g_list = [GX, GY]
    other_inf = fresh_inf()
    assert jwt_es256._point_add(g, jwt_es256._INF) is g
    assert jwt_es256._point_add(jwt_es256._INF, g) is g
    assert jwt_es256._point_add(g_list, other_inf) is g_list
    assert jwt_es256._point_add(other_inf, g_list) is g_list
    assert jwt_es256._point_add(jwt_es256._INF, other_inf) is other_inf
    assert jwt_es256._point_add(other_inf, jwt_es256._INF) is jwt_es256._INF
    # any object is handed back when the other side is the point at infinity
    marker = object()
    assert jwt_es256._point_add(jwt_es256._INF, marker) is marker
    assert jwt_es256._point_add(marker, jwt_es256._INF) is marker


@pytest.mark.parametrize(
    "p1, p2",
    [
        (G, NEG_G),
        (NEG_G, G),
        ([GX, GY], [GX, P - GY]),
        ([GX, GY], NEG_G),
        ((GX, -GY), G),  # y not reduced, but y1 + y2 = 0
        ((GX, GY + P), (GX, P - GY)),
        ((5, 0), (5, 0)),  # doubling a pair with y = 0
        ((5, P), (5, P)),
        ((5, 0), (5, P)),
        ((3, 4), (3, P - 4)),
    ],
)
def test_point_add_to_negative_is_infinity_object(p1, p2):
    assert jwt_es256._point_add(p1, p2) is jwt_es256._INF


@pytest.mark.parametrize(
    "p1, p2",
    [
        (G, G),  # doubling
        (G, (GX, GY)),  # equal pairs double, whatever their identity
        ([GX, GY], [GX, GY]),  # two equal lists double as well
        (G, G2),
        (G2, G),
        (G2, NEG_G),
        (NEG_G, NEG_G),
        (T3, T3),  # off the curve, in range
        ((1, 2), (3, 4)),
        ((1, 2), (1, 2)),
        ((0, 1), G),
        ((P - 1, P - 1), (1, 1)),
        ((GX + P, GY + P), (GX + P, GY + P)),  # out of range: doubles like G
        ((GX - P, GY), (GX - P, GY)),
        ((-1, 2), (3, 4)),
        ((2**300, 5), (7, -(2**300))),
        ((True, 2), (3, 4)),
        ((1.0, 2.0), (3.0, 5.0)),  # float coordinates stay floats
    ],
)
def test_point_add_matches_written_algorithm(p1, p2):
    got = jwt_es256._point_add(p1, p2)
    want = ref_point_add(p1, p2)
    assert type(got) is tuple
    assert got == want
    assert all(type(c) is type(w) for c, w in zip(got, want))
    assert got is not p1 and got is not p2


def test_point_add_on_the_curve():
    assert jwt_es256._point_add(G, G) == G2 == jwt_es256._scalar_mult(2, G)
    assert jwt_es256._is_on_curve(G2)
    assert jwt_es256._point_add(G, G2) == G3 == jwt_es256._scalar_mult(3, G)
    assert jwt_es256._point_add(G2, G2) == jwt_es256._point_add(G, G3)
    assert jwt_es256._point_add(G3, NEG_G) == G2
    assert all(type(c) is int and 0 <= c < P for c in G3)


@pytest.mark.parametrize(
    "p1, p2, error, message",
    [
        # a list never equals a tuple: same x, unequal pairs, so the chord
        # formula inverts x2 - x1 = 0
        ([GX, GY], G, ValueError, "base is not invertible for the given modulus"),
        (G, [GX, GY], ValueError, "base is not invertible for the given modulus"),
        ([3, 4], (3, 4), ValueError, "base is not invertible for the given modulus"),
        # coordinates are not reduced: x differ but are equal modulo p
        ((GX + P, GY), G, ValueError, "base is not invertible for the given modulus"),
        ((GX - P, GY), G, ValueError, "base is not invertible for the given modulus"),
        ((GX + P, GY), NEG_G, ValueError, "base is not invertible for the given modulus"),  # not infinity
        # same x, y not negatives, pairs unequal
        ((GX, GY + P), G, ValueError, "base is not invertible for the given modulus"),
        ((5, 1), (5, 2), ValueError, "base is not invertible for the given modulus"),
        (G, (GX, GY, 0), ValueError, "too many values to unpack (expected 2)"),
        ((GX,), G, ValueError, "need more than 1 value to unpack"),
        (G, (), ValueError, "need more than 0 values to unpack"),
        ([None, None], G, TypeError, None),  # a list of two None is an ordinary pair
        (G, [None, None], TypeError, None),
        ((None, 1), (None, 2), TypeError, None),
        ("ab", "ab", TypeError, None),
    ],
)
def test_point_add_errors(p1, p2, error, message):
    with pytest.raises(error) as info:
        jwt_es256._point_add(p1, p2)
    with pytest.raises(error):
        ref_point_add(p1, p2)
    if message is not None:
        assert str(info.value) == message


# ---------------------------------------------------------------- _scalar_mult

def test_scalar_mult_identities():
    g = (GX, GY)
    g_list = [GX, GY]
    t3 = (3, 4)
    other_inf = fresh_inf()
    assert jwt_es256._scalar_mult(0, g) is jwt_es256._INF
    assert jwt_es256._scalar_mult(0, "anything") is jwt_es256._INF
    assert jwt_es256._scalar_mult(False, g) is jwt_es256._INF
    assert jwt_es256._scalar_mult(1, g) is g
    assert jwt_es256._scalar_mult(True, g) is g
    assert jwt_es256._scalar_mult(1.5, g) is g
    assert jwt_es256._scalar_mult(1, g_list) is g_list
    assert jwt_es256._scalar_mult(1, t3) is t3
    assert jwt_es256._scalar_mult(1, (GX + P, GY)) == (GX + P, GY)
    # the point at infinity: k >= 1 hands back the pair that was passed
    assert jwt_es256._scalar_mult(0, other_inf) is jwt_es256._INF
    for k in (1, 2, 5, N, 2**256 + 1):
        assert jwt_es256._scalar_mult(k, other_inf) is other_inf
        assert jwt_es256._scalar_mult(k, jwt_es256._INF) is jwt_es256._INF


@pytest.mark.parametrize("k", [N, 2 * N, 3 * N, N * 2**10, N * (2**64 + 1)])
def test_scalar_mult_multiple_of_order_is_infinity_object(k):
    assert jwt_es256._scalar_mult(k, G) is jwt_es256._INF
    assert jwt_es256._scalar_mult(k, NEG_G) is jwt_es256._INF
    assert jwt_es256._scalar_mult(k, G2) is jwt_es256._INF


@pytest.mark.parametrize(
    "k, point, expected",
    [
        (2, G, G2),
        (3, G, G3),
        (N - 1, G, NEG_G),
        (N + 1, G, G),
        (N + 2, G, G2),
        (2 * N - 1, G, NEG_G),
        (2**256 - 1, G, None),
        (2**256, G, None),
        (2**256 + 3, G, None),
        (2**512 + 12345, G, None),
        (2.7, G, G2),
        (WithIndex(), G, None),
        (N - 1, G2, None),
        (12345, NEG_G, None),
        (2**256 + 3, G3, None),
        (3, [GX, GY], G3),  # lists work as long as no list meets an equal tuple
        (6, [GX, GY], None),
        (N - 1, [GX, GY], NEG_G),
        (5, (3, 4), (3, P - 4)),  # order three: 5*T = 2*T = -T
        (3, (3, 4), (None, None)),
        (2**20 + 7, (1, 2), None),  # off the curve, in range
        (2**255 + 1, (P - 1, 0), None),
        (7, (5, 0), (5, 0)),
        (10, (GX + P, GY), None),  # out of range
        (9, (GX, GY - P), None),
    ],
)
def test_scalar_mult_matches_written_algorithm(k, point, expected):
    got = jwt_es256._scalar_mult(k, point)
    want = ref_scalar_mult(k, point)
    if expected is not None:
        assert want == expected
    assert type(got) is tuple
    assert got == want
    if want == INF:
        assert got is jwt_es256._INF


@pytest.mark.parametrize("k", [2**256, 2**256 + 1, 2**300 + 7, 2**1000 - 1, N * 2**300 + 5])
def test_scalar_mult_huge_scalar_equals_scalar_mod_n(k):
    assert jwt_es256._scalar_mult(k, G) == jwt_es256._scalar_mult(k % N, G) == ref_scalar_mult(k % N, G)
    assert jwt_es256._scalar_mult(k, G2) == ref_scalar_mult(k % N, G2)


@pytest.mark.parametrize("k", [-1, -2, -N, -(2**300), -1.5, -True])
def test_scalar_mult_negative_scalar(k):
    with pytest.raises(ValueError) as info:
        jwt_es256._scalar_mult(k, G)
    assert str(info.value) == "Scalar must be non-negative"
    assert module_entries(info.value) == [(QUAL + "_scalar_mult", SOURCE)]
    with pytest.raises(ValueError):
        jwt_es256._scalar_mult(k, "not a point")


@pytest.mark.parametrize(
    "k, point, error, message",
    [
        (5, [3, 4], ValueError, "base is not invertible for the given modulus"),  # list meets tuple (3, 4)
        (1, (GX, GY, 0), ValueError, "too many values to unpack (expected 2)"),
        (2, (GX,), ValueError, "need more than 1 value to unpack"),
        (3, [None, None], TypeError, None),
        (1, "ab", TypeError, None),
        (1, 12, TypeError, None),
    ],
)
def test_scalar_mult_errors(k, point, error, message):
    with pytest.raises(error) as info:
        jwt_es256._scalar_mult(k, point)
    with pytest.raises(error):
        ref_scalar_mult(k, point)
    if message is not None:
        assert str(info.value) == message


def test_order_three_pair():
    # the premise of the list cases above: 2*T = -T and 4*T = T
    assert ref_point_add(T3, T3) == (3, P - 4)
    assert ref_scalar_mult(4, T3) == T3
    assert jwt_es256._point_add(T3, T3) == (3, P - 4)
    # 3*T with T given as a list: T + (-T) is the infinity object
    assert jwt_es256._scalar_mult(3, [3, 4]) is jwt_es256._INF


# ---------------------------------------------------------------- call-time name lookup

def test_scalar_mult_calls_point_add_through_the_module(monkeypatch):
    original = jwt_es256._point_add
    calls = []

    def counting(p1, p2):
        calls.append((p1, p2))
        return original(p1, p2)

    monkeypatch.setattr(jwt_es256, "_point_add", counting)
    for k in (0, 1, 2, 5, 6, 255, 256, N - 1, N, 2**256 + 3):
        calls.clear()
        g = (GX, GY)
        result = jwt_es256._scalar_mult(k, g)
        # one doubling per bit (the last one unused) and one addition per set bit
        assert len(calls) == k.bit_length() + bin(k).count("1")
        assert result == ref_scalar_mult(k, G)
        if k & 1:
            assert calls[0][0] is jwt_es256._INF and calls[0][1] is g
        elif k:
            assert calls[0] == (g, g) and calls[0][0] is g


@pytest.mark.parametrize("k", [0, 1, 2, 3, 5, 6, 13])
def test_scalar_mult_follows_a_replaced_point_add(monkeypatch, k):
    def symbolic(p1, p2):
        return ("add", p1, p2)

    monkeypatch.setattr(jwt_es256, "_point_add", symbolic)
    expected = RefCurve(point_add=symbolic).scalar_mult(k, "G")
    assert jwt_es256._scalar_mult(k, "G") == expected
    # the result is built only from the replacement's values
    assert jwt_es256._scalar_mult(k, G) == RefCurve(point_add=symbolic).scalar_mult(k, G)


def test_point_add_calls_mod_inv_through_the_module(monkeypatch):
    original = jwt_es256._mod_inv
    calls = []

    def recording(value, modulus):
        calls.append((value, modulus))
        return original(value, modulus)

    monkeypatch.setattr(jwt_es256, "_mod_inv", recording)
    ref_calls = []
    ref = RefCurve()
    ref.mod_inv = lambda value, modulus: ref_calls.append((value, modulus)) or pow(value, -1, modulus)

    cases = [
        # (function, arguments, the inversions the written algorithm makes)
        ("point_add", (G, G2), [((G2[0] - GX) % P, P)]),
        ("point_add", (G, G), [(2 * GY % P, P)]),
        ("point_add", (G, NEG_G), []),
        ("point_add", (G, jwt_es256._INF), []),
        ("point_add", ((GX + P, GY + P), (GX + P, GY + P)), [(2 * GY % P, P)]),
        # 5 = 0b101: three doublings, one addition to infinity (no inversion), one real addition
        ("scalar_mult", (5, G), 4),
        ("scalar_mult", (N - 1, G), (N - 1).bit_length() + bin(N - 1).count("1") - 1),
    ]
    for name, args, expected in cases:
        calls.clear()
        ref_calls.clear()
        assert getattr(jwt_es256, "_" + name)(*args) == getattr(ref, name)(*args)
        assert calls == ref_calls
        if isinstance(expected, int):
            assert len(calls) == expected
        else:
            assert calls == expected


def test_point_add_follows_a_replaced_mod_inv(monkeypatch):
    monkeypatch.setattr(jwt_es256, "_mod_inv", lambda value, modulus: 1)
    # the slope becomes the numerator itself
    lam = (G2[1] - GY) % P
    x3 = (lam * lam - GX - G2[0]) % P
    assert jwt_es256._point_add(G, G2) == (x3, (lam * (GX - x3) - GY) % P)


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda s: jwt_es256._scalar_mult(0, G), lambda s: s),
        (lambda s: jwt_es256._scalar_mult(N, G), lambda s: s),
        (lambda s: jwt_es256._scalar_mult(2, G), lambda s: G2),
        (lambda s: jwt_es256._point_add(G, NEG_G), lambda s: s),
        (lambda s: jwt_es256._point_add(s, G), lambda s: G),
        (lambda s: jwt_es256._point_add(G, s), lambda s: G),
        (lambda s: jwt_es256._is_on_curve(s), lambda s: True),
    ],
)
def test_replaced_point_at_infinity_is_honoured(monkeypatch, call, expected):
    sentinel = ("at", "infinity")
    monkeypatch.setattr(jwt_es256, "_INF", sentinel)
    got = call(sentinel)
    want = expected(sentinel)
    assert got == want
    if want is sentinel or want is G:
        assert got is want


def test_replaced_point_at_infinity_makes_none_pair_ordinary(monkeypatch):
    monkeypatch.setattr(jwt_es256, "_INF", ("at", "infinity"))
    with pytest.raises(TypeError):
        jwt_es256._is_on_curve((None, None))
    with pytest.raises(TypeError):
        jwt_es256._point_add(G, (None, None))


SMALL_P = 97


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.is_on_curve(G),
        lambda m: m.is_on_curve((3, 6)),
        lambda m: m.is_on_curve((96, 96)),
        lambda m: m.is_on_curve((97, 0)),
        lambda m: m.point_add((3, 6), (10, 7)),
        lambda m: m.point_add((3, 6), (3, 6)),
        lambda m: m.point_add((3, 6), (3, 91)),
        lambda m: m.point_add(G, G2),
        lambda m: m.scalar_mult(0, (3, 6)),
        lambda m: m.scalar_mult(7, (3, 6)),
        lambda m: m.scalar_mult(1000, (3, 6)),
        lambda m: m.scalar_mult(5, G),
    ],
)
def test_replaced_field_prime_is_honoured(monkeypatch, call):
    monkeypatch.setattr(jwt_es256, "_P256_P", SMALL_P)
    module = types.SimpleNamespace(
        is_on_curve=jwt_es256._is_on_curve, point_add=jwt_es256._point_add, scalar_mult=jwt_es256._scalar_mult
    )
    ref = RefCurve(P=SMALL_P)

    def result(target):
        try:
            return ("ok", call(target))
        except Exception as exc:  # noqa: BLE001
            return ("raise", type(exc), str(exc))

    assert result(module) == result(ref)


B_WITHOUT_AX = (GY * GY - GX**3) % P  # puts G on y^2 = x^3 + b', i.e. only when a = 0


@pytest.mark.parametrize(
    "name, value, function, args, changes",
    [
        ("B", 0, "is_on_curve", (G,), True),
        ("B", B_WITHOUT_AX, "is_on_curve", (G,), True),
        ("B", 0, "point_add", (G, G), False),  # b is not used by the addition
        ("A", 0, "is_on_curve", (G,), True),
        ("A", 0, "point_add", (G, G), True),
        ("A", 0, "point_add", (G, G2), False),  # the chord does not use a
        ("A", 0, "scalar_mult", (3, G), True),
        ("N", 7, "scalar_mult", (2**256 + 5, G), False),  # n is not used by the arithmetic
        ("N", 7, "scalar_mult", (N, G), False),
        ("GX", 0, "scalar_mult", (2, G), False),
        ("GY", 0, "is_on_curve", (G,), False),
    ],
)
def test_replaced_curve_constants_are_honoured(monkeypatch, name, value, function, args, changes):
    monkeypatch.setattr(jwt_es256, "_P256_" + name, value)
    got = getattr(jwt_es256, "_" + function)(*args)
    assert got == getattr(RefCurve(**{name: value}), function)(*args)
    assert (got != getattr(RefCurve(), function)(*args)) is changes


def test_curve_with_both_coefficients_replaced(monkeypatch):
    monkeypatch.setattr(jwt_es256, "_P256_A", 0)
    monkeypatch.setattr(jwt_es256, "_P256_B", B_WITHOUT_AX)
    assert jwt_es256._is_on_curve(G) is True
    assert jwt_es256._scalar_mult(5, G) == RefCurve(A=0, B=B_WITHOUT_AX).scalar_mult(5, G)
    assert jwt_es256._is_on_curve(jwt_es256._scalar_mult(5, G)) is True


def test_names_missing_from_the_module(monkeypatch):
    scalar_mult, point_add, is_on_curve = jwt_es256._scalar_mult, jwt_es256._point_add, jwt_es256._is_on_curve
    inf = jwt_es256._INF

    monkeypatch.delattr(jwt_es256, "_point_add")
    assert scalar_mult(0, G) is inf
    with pytest.raises(NameError) as info:
        scalar_mult(1, G)
    assert str(info.value) == "name '_point_add' is not defined"

    monkeypatch.delattr(jwt_es256, "_P256_P")
    assert is_on_curve(inf) is True  # answered before p is needed
    assert point_add(G, inf) is G
    for call in (lambda: is_on_curve(G), lambda: point_add(G, NEG_G), lambda: point_add(G, G2)):
        with pytest.raises(NameError) as info:
            call()
        assert str(info.value) == "name '_P256_P' is not defined"

    monkeypatch.delattr(jwt_es256, "_INF")
    for call in (lambda: is_on_curve(G), lambda: point_add(G, G), lambda: scalar_mult(0, G)):
        with pytest.raises(NameError) as info:
            call()
        assert str(info.value) == "name '_INF' is not defined"


def test_names_fall_back_to_builtins(monkeypatch):
    monkeypatch.delattr(jwt_es256, "_P256_P")
    monkeypatch.setattr(builtins, "_P256_P", SMALL_P, raising=False)
    assert jwt_es256._point_add((3, 6), (10, 7)) == RefCurve(P=SMALL_P).point_add((3, 6), (10, 7))
    assert jwt_es256._is_on_curve(G) is False


def test_int_to_b64url_32_calls_b64url_encode_through_the_module(monkeypatch):
    seen = []
    monkeypatch.setattr(jwt_es256, "_b64url_encode", lambda data: seen.append(data) or "encoded")
    assert jwt_es256._int_to_b64url_32(258) == "encoded"
    assert seen == [(258).to_bytes(32, "big")]
    with pytest.raises(OverflowError):
        jwt_es256._int_to_b64url_32(2**256)
    assert len(seen) == 1

    monkeypatch.delattr(jwt_es256, "_b64url_encode")
    with pytest.raises(NameError) as info:
        jwt_es256._int_to_b64url_32(1)
    assert str(info.value) == "name '_b64url_encode' is not defined"


class StubBase64:
    """Stands in for the `base64` module and records what it is asked."""

    def __init__(self):
        self.calls = []
        self.decoded = object()

    def urlsafe_b64decode(self, text):
        self.calls.append(("decode", text))
        return self.decoded

    def urlsafe_b64encode(self, data):
        self.calls.append(("encode", data))
        return b"stub=="


@pytest.mark.parametrize("replace", ["module", "function"])
def test_base64_is_looked_up_at_call_time(monkeypatch, replace):
    stub = StubBase64()
    if replace == "module":
        module = types.ModuleType("base64")
        module.urlsafe_b64decode = stub.urlsafe_b64decode
        module.urlsafe_b64encode = stub.urlsafe_b64encode
        monkeypatch.setattr(jwt_es256, "base64", module)
    else:
        monkeypatch.setattr(base64, "urlsafe_b64decode", stub.urlsafe_b64decode)
        monkeypatch.setattr(base64, "urlsafe_b64encode", stub.urlsafe_b64encode)

    assert jwt_es256._b64url_decode("QQ") is stub.decoded
    assert jwt_es256._b64url_decode("") is stub.decoded
    assert jwt_es256._b64url_decode("QUFB\u00e9") is stub.decoded
    assert jwt_es256._b64url_encode(b"A") == "stub"
    assert jwt_es256._int_to_b64url_32(1) == "stub"
    assert stub.calls == [
        ("decode", "QQ=="),
        ("decode", ""),
        ("decode", "QUFB\u00e9==="),
        ("encode", b"A"),
        ("encode", (1).to_bytes(32, "big")),
    ]


def test_base64_missing_from_the_module(monkeypatch):
    monkeypatch.delattr(jwt_es256, "base64")
    with pytest.raises(NameError):
        jwt_es256._b64url_decode("QQ")
    with pytest.raises(NameError):
        jwt_es256._b64url_encode(b"A")


# ---------------------------------------------------------------- traceback entries

@pytest.mark.parametrize(
    "call, error, names",
    [
        (lambda: jwt_es256._scalar_mult(5, [3, 4]), ValueError, ["_scalar_mult", "_point_add", "_mod_inv"]),
        (lambda: jwt_es256._point_add([GX, GY], G), ValueError, ["_point_add", "_mod_inv"]),
        (lambda: jwt_es256._mod_inv(0, N), ValueError, ["_mod_inv"]),
        (lambda: jwt_es256._scalar_mult(1, (GX, GY, 0)), ValueError, ["_scalar_mult", "_point_add"]),
        (lambda: jwt_es256._point_add(G, (None, 1)), TypeError, ["_point_add"]),
        (lambda: jwt_es256._int_to_b64url_32(2**256), OverflowError, ["_int_to_b64url_32"]),
        (lambda: jwt_es256._b64url_decode("Q"), ValueError, ["_b64url_decode"]),
        (lambda: jwt_es256._mod_inv("x", 7), TypeError, ["_mod_inv"]),  # argument error
    ],
)
def test_traceback_entries(call, error, names):
    with pytest.raises(error) as info:
        call()
    entries = traceback.extract_tb(info.value.__traceback__)
    ours = [e for e in entries if e.filename == SOURCE]
    assert [e.name for e in ours] == [QUAL + name for name in names]
    assert all(isinstance(e.lineno, int) and e.lineno > 0 for e in ours)
    # the entries are contiguous and come right after the caller's frame
    first = entries.index(ours[0])
    assert entries[first - 1].filename == __file__
    assert entries[first : first + len(ours)] == ours


def test_traceback_through_a_replaced_point_add(monkeypatch):
    original = jwt_es256._point_add

    def wrapper(p1, p2):
        return original(p1, p2)

    monkeypatch.setattr(jwt_es256, "_point_add", wrapper)
    with pytest.raises(ValueError) as info:
        jwt_es256._scalar_mult(5, [3, 4])
    names = [e.name for e in traceback.extract_tb(info.value.__traceback__)]
    assert names[-4:] == [QUAL + "_scalar_mult", "wrapper", QUAL + "_point_add", QUAL + "_mod_inv"]
