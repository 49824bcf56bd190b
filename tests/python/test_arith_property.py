"""Property tests of the Base64url codec and the P-256 affine arithmetic of
`brelmorpro.jwt_es256`, checked against a plain-Python transcription of the
step-by-step algorithms below (`RefCurve`).

The transcription is deliberately naive: affine coordinates, one modular
inversion per addition or doubling, double-and-add from the lowest bit, and
every constant and helper read through `self` at call time so tests can
replace them the same way they replace the module's names.
"""

import base64

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import brelmorpro.jwt_es256 as jwt_es256

P = 0xFFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF
A = P - 3
B = 0x5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B
N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
GX = 0x6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296
GY = 0x4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5
G = (GX, GY)
INF = (None, None)


def as_int(value):
    """Conversion of an argument declared `int`: numbers become exact ints
    (floats truncate, booleans become 0 or 1); text and other objects are
    rejected."""
    numeric = hasattr(type(value), "__int__") or hasattr(type(value), "__index__")
    if isinstance(value, str) or not numeric:
        raise TypeError(
            f"Argument has incorrect type (expected int, got {type(value).__qualname__})"
        )
    return int(value)


class RefCurve:
    """The affine algorithms exactly as written, on Python ints."""

    def __init__(self, **names):
        self.P, self.A, self.B, self.N, self.INF = P, A, B, N, INF
        for name, value in names.items():
            setattr(self, name, value)

    def mod_inv(self, value, modulus):
        return pow(as_int(value), -1, as_int(modulus))

    def is_on_curve(self, point):
        if point == self.INF:
            return True
        x, y = point
        if not (0 <= x < self.P and 0 <= y < self.P):
            return False
        return (y * y - (x * x * x + self.A * x + self.B)) % self.P == 0

    def point_add(self, p1, p2):
        if p1 == self.INF:
            return p2
        if p2 == self.INF:
            return p1
        x1, y1 = p1
        x2, y2 = p2
        if x1 == x2 and (y1 + y2) % self.P == 0:
            return self.INF
        if p1 == p2:
            lam = (3 * x1 * x1 + self.A) * self.mod_inv((2 * y1) % self.P, self.P) % self.P
        else:
            lam = (y2 - y1) * self.mod_inv((x2 - x1) % self.P, self.P) % self.P
        x3 = (lam * lam - x1 - x2) % self.P
        y3 = (lam * (x1 - x3) - y1) % self.P
        return (x3, y3)

    def scalar_mult(self, k, point):
        k = as_int(k)
        if k < 0:
            raise ValueError("Scalar must be non-negative")
        result = self.INF
        addend = point
        while k:
            if k & 1:
                result = self.point_add(result, addend)
            addend = self.point_add(addend, addend)
            k >>= 1
        return result


REF = RefCurve()
ref_mod_inv = REF.mod_inv
ref_is_on_curve = REF.is_on_curve
ref_point_add = REF.point_add
ref_scalar_mult = REF.scalar_mult


def ref_b64url_decode(text):
    padding = "=" * (-len(text) % 4)
    return base64.urlsafe_b64decode(text + padding)


def ref_b64url_encode(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def outcome(fn, *args):
    """("ok", result) or ("raise", exception type); unpacking errors differ in
    wording between the interpreter and the library, so only types count."""
    try:
        return ("ok", fn(*args))
    except Exception as exc:  # noqa: BLE001 - any exception is an outcome
        return ("raise", type(exc))


def curve_point_at_or_after(x):
    """The first point of P-256 whose x is x or the next x that has one
    (p = 3 mod 4, so a square root is a single power)."""
    x %= P
    while True:
        rhs = (x * x * x + A * x + B) % P
        y = pow(rhs, (P + 1) // 4, P)
        if y * y % P == rhs:
            return (x, y)
        x = (x + 1) % P


# ---------------------------------------------------------------- strategies

field = st.integers(min_value=0, max_value=P - 1)
wide_coordinate = st.integers(min_value=-2 * P, max_value=3 * P)
nonzero_scalar = st.integers(min_value=1, max_value=N - 1)
scalar = st.one_of(
    st.integers(min_value=0, max_value=2 * N + 5),
    st.sampled_from([0, 1, 2, 3, N - 2, N - 1, N, N + 1, N + 2, 2 * N - 1, 2 * N, 2**256 - 1]),
    st.integers(min_value=2**256, max_value=2**320),
)
curve_point = field.map(curve_point_at_or_after)
off_curve_point = st.tuples(field, field).filter(lambda pt: not ref_is_on_curve(pt))


def slow(examples):
    """Settings for tests that run the reference scalar multiplication
    (hundreds of modular inversions per example)."""
    return settings(max_examples=examples, deadline=None, suppress_health_check=[HealthCheck.too_slow])


# ---------------------------------------------------------------- scalar multiplication

@slow(100)
@given(k=scalar)
def test_scalar_mult_of_base_point_matches_reference(k):
    got = jwt_es256._scalar_mult(k, G)
    want = ref_scalar_mult(k, G)
    assert got == want
    assert type(got) is tuple
    if want == INF:
        assert got is jwt_es256._INF
    else:
        assert all(type(c) is int for c in got)
        assert ref_is_on_curve(got)


@slow(20)
@given(a=nonzero_scalar, k=scalar)
def test_scalar_mult_of_other_multiples_matches_reference(a, k):
    point = ref_scalar_mult(a, G)
    assert jwt_es256._scalar_mult(k, point) == ref_scalar_mult(k, point)


@slow(20)
@given(k=st.integers(min_value=2, max_value=2**256 - 1))
def test_scalar_mult_huge_scalar_equals_reduced_scalar(k):
    big = k + N * (2**64 + 3)  # well above 2^256, same residue modulo n
    assert big >= 2**256
    assert jwt_es256._scalar_mult(big, G) == jwt_es256._scalar_mult(k % N, G) == ref_scalar_mult(k % N, G)


@slow(20)
@given(pt=off_curve_point, k=st.one_of(st.integers(0, 2**16), st.integers(2**250, 2**260)))
def test_scalar_mult_of_off_curve_point_matches_reference(pt, k):
    assert outcome(jwt_es256._scalar_mult, k, pt) == outcome(ref_scalar_mult, k, pt)


@slow(20)
@given(x=wide_coordinate, y=wide_coordinate, k=st.integers(0, 2**64))
def test_scalar_mult_of_arbitrary_pair_matches_reference(x, y, k):
    assert outcome(jwt_es256._scalar_mult, k, (x, y)) == outcome(ref_scalar_mult, k, (x, y))


# ---------------------------------------------------------------- point addition

@settings(max_examples=200, deadline=None)
@given(p1=curve_point, p2=curve_point)
def test_point_add_of_curve_points_matches_reference(p1, p2):
    got = jwt_es256._point_add(p1, p2)
    assert got == ref_point_add(p1, p2)
    assert jwt_es256._is_on_curve(got)


@settings(max_examples=100, deadline=None)
@given(pt=curve_point)
def test_point_add_doubling_and_negation(pt):
    x, y = pt
    assert jwt_es256._point_add(pt, (x, y)) == ref_point_add(pt, pt)
    assert jwt_es256._point_add(pt, (x, (P - y) % P)) is jwt_es256._INF


@settings(max_examples=200, deadline=None)
@given(p1=st.one_of(off_curve_point, curve_point), p2=off_curve_point)
def test_point_add_of_off_curve_pairs_matches_reference(p1, p2):
    assert outcome(jwt_es256._point_add, p1, p2) == outcome(ref_point_add, p1, p2)
    assert outcome(jwt_es256._point_add, p2, p2) == outcome(ref_point_add, p2, p2)


@settings(max_examples=200, deadline=None)
@given(x1=wide_coordinate, y1=wide_coordinate, x2=wide_coordinate, y2=wide_coordinate)
@example(x1=GX + P, y1=GY, x2=GX, y2=GY)
@example(x1=GX, y1=GY + P, x2=GX, y2=GY)
@example(x1=GX - P, y1=GY - P, x2=GX - P, y2=GY - P)
@example(x1=GX, y1=-GY, x2=GX, y2=GY)
def test_point_add_of_out_of_range_pairs_matches_reference(x1, y1, x2, y2):
    p1, p2 = (x1, y1), (x2, y2)
    assert outcome(jwt_es256._point_add, p1, p2) == outcome(ref_point_add, p1, p2)
    assert outcome(jwt_es256._point_add, p1, (x1, y1)) == outcome(ref_point_add, p1, p1)


# ---------------------------------------------------------------- on-curve test and inverse

@settings(max_examples=200, deadline=None)
@given(pt=st.one_of(curve_point, st.tuples(field, field), st.tuples(wide_coordinate, wide_coordinate)))
def test_is_on_curve_matches_reference(pt):
    got = jwt_es256._is_on_curve(pt)
    assert type(got) is bool
    assert got == ref_is_on_curve(pt)


@settings(max_examples=200, deadline=None)
@given(
    value=st.one_of(st.integers(-(2**300), 2**300), st.sampled_from([0, 1, -1, P, N, P - 1, 2 * P])),
    modulus=st.one_of(st.sampled_from([P, N, 1, 2, 12, -7, 0]), st.integers(-(2**64), 2**64)),
)
def test_mod_inv_matches_pow(value, modulus):
    got = outcome(jwt_es256._mod_inv, value, modulus)
    assert got == outcome(ref_mod_inv, value, modulus)
    if got[0] == "ok" and modulus not in (1, -1):
        assert value * got[1] % modulus == 1 % modulus


# ---------------------------------------------------------------- Base64url

def decode_outcome(fn, text):
    try:
        return ("ok", fn(text))
    except Exception as exc:  # noqa: BLE001 - compare what the decoder raised
        return ("raise", type(exc), str(exc))


b64_text = st.one_of(
    st.text(alphabet="ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", max_size=64),
    st.text(alphabet="ABCxyz09-_+/=\n .!", max_size=24),
    st.text(max_size=12),
)


@settings(max_examples=300, deadline=None)
@given(text=b64_text)
def test_b64url_decode_matches_base64_module(text):
    assert decode_outcome(jwt_es256._b64url_decode, text) == decode_outcome(ref_b64url_decode, text)


@settings(max_examples=300, deadline=None)
@given(data=st.binary(max_size=100))
def test_b64url_encode_matches_base64_module_and_round_trips(data):
    text = jwt_es256._b64url_encode(data)
    assert text == ref_b64url_encode(data)
    assert len(text) == -(-4 * len(data) // 3)
    assert "=" not in text
    assert jwt_es256._b64url_decode(text) == data


@settings(max_examples=300, deadline=None)
@given(value=st.integers(min_value=0, max_value=2**256 - 1))
def test_int_to_b64url_32_is_fixed_width_big_endian(value):
    text = jwt_es256._int_to_b64url_32(value)
    assert text == ref_b64url_encode(value.to_bytes(32, "big"))
    assert len(text) == 43
    assert int.from_bytes(jwt_es256._b64url_decode(text), "big") == value


@settings(max_examples=100, deadline=None)
@given(value=st.one_of(st.integers(max_value=-1), st.integers(min_value=2**256)))
def test_int_to_b64url_32_rejects_out_of_range(value):
    with pytest.raises(OverflowError):
        jwt_es256._int_to_b64url_32(value)
