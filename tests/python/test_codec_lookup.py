"""Module-level names of `brelmorpro.decodekey` are looked up when a function
runs: replacing `re`, `base64`, a table, the algorithm OID or one of the
module's functions changes what the codec does, and deleting one raises
NameError at the step that needs it."""

import base64
import re
import types

import pytest

import brelmorpro.decodekey as decodekey
from test_codec_model import CURVE_OIDS, KEYS, OID_EC, SECP256K1_OID, b64u, module_entries, pem

P256 = KEYS["P-256"]


class Recorder:
    """Wraps a callable and records the arguments of each call."""

    def __init__(self, fn):
        self.fn = fn
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.fn(*args, **kwargs)


def namespace_like(module, **overrides):
    ns = types.SimpleNamespace(**{k: getattr(module, k) for k in dir(module) if not k.startswith("__")})
    for name, value in overrides.items():
        setattr(ns, name, value)
    return ns


# ---------------------------------------------------------------- re and base64


def test_pem_readers_call_re_search_and_sub(monkeypatch):
    search, sub = Recorder(re.search), Recorder(re.sub)
    monkeypatch.setattr(decodekey, "re", namespace_like(re, search=search, sub=sub))
    assert decodekey.pem_public_key_to_der(P256.spki_pem) == P256.spki
    assert search.calls == [(("-----BEGIN PUBLIC KEY-----(.*?)-----END PUBLIC KEY-----", P256.spki_pem, re.S), {})]
    assert sub.calls[0][0][:2] == (r"\s+", "")
    assert decodekey.pem_private_key_to_der(P256.sec1_pem) == P256.sec1
    assert search.calls[1][0][0] == "-----BEGIN (PRIVATE KEY|EC PRIVATE KEY)-----(.*?)-----END \\1-----"


def test_replaced_re_decides_the_match(monkeypatch):
    class Match:
        def group(self, n):
            return {1: "QU JD", 2: "RE VG"}[n]

    monkeypatch.setattr(decodekey, "re", namespace_like(re, search=lambda *a: Match()))
    assert decodekey.pem_public_key_to_der("no markers at all") == b"ABC"
    assert decodekey.pem_private_key_to_der("no markers at all") == b"DEF"
    monkeypatch.setattr(decodekey, "re", namespace_like(re, search=lambda *a: None))
    with pytest.raises(ValueError, match="BEGIN/END PUBLIC KEY block"):
        decodekey.pem_public_key_to_der(P256.spki_pem)


def test_patched_re_module_attribute_is_honoured(monkeypatch):
    search = Recorder(re.search)
    monkeypatch.setattr(re, "search", search)
    assert decodekey.pem_private_key_to_der(P256.pkcs8_pem) == P256.pkcs8
    assert len(search.calls) == 1


def test_pem_readers_decode_with_base64_b64decode(monkeypatch):
    monkeypatch.setattr(decodekey, "base64", namespace_like(base64, b64decode=lambda text: ("decoded", text)))
    assert decodekey.pem_public_key_to_der("-----BEGIN PUBLIC KEY-----\nQU JD\n-----END PUBLIC KEY-----") == (
        "decoded", "QUJD")
    monkeypatch.setattr(decodekey, "base64", base64)
    monkeypatch.setattr(base64, "b64decode", lambda text: ("patched", text))
    assert decodekey.pem_private_key_to_der(pem("PRIVATE KEY", b"ABC")) == ("patched", "QUJD")


def test_b64u_follows_base64(monkeypatch):
    monkeypatch.setattr(decodekey, "base64",
                        namespace_like(base64, urlsafe_b64encode=lambda b: b"X" + b.hex().encode() + b"=="))
    assert decodekey._b64u(b"abc") == "X616263"
    jwk = decodekey.der_spki_ec_to_jwk(P256.spki)
    assert (jwk["x"], jwk["y"]) == ("X" + P256.x.hex(), "X" + P256.y.hex())


def test_b64u_decode_follows_base64(monkeypatch):
    decode = Recorder(base64.urlsafe_b64decode)
    monkeypatch.setattr(decodekey, "base64", namespace_like(base64, urlsafe_b64decode=decode))
    assert decodekey._b64u_decode("_w") == b"\xff"
    assert decode.calls == [(("_w==",), {})]


def test_pem_armor_follows_base64(monkeypatch):
    monkeypatch.setattr(decodekey, "base64", namespace_like(base64, b64encode=lambda der: b"Z" * 70))
    assert decodekey._pem_armor("L", b"") == "-----BEGIN L-----\n" + "Z" * 64 + "\nZZZZZZ\n-----END L-----\n"


# ---------------------------------------------------------------- the DER reader


def test_spki_reads_through_read_tlv(monkeypatch):
    reads = Recorder(decodekey._read_tlv)
    monkeypatch.setattr(decodekey, "_read_tlv", reads)
    decodekey.der_spki_ec_to_jwk(P256.spki)
    spki = P256.spki[2:]
    alg = P256.algorithm()[2:]
    assert [args for args, _ in reads.calls] == [(P256.spki, 0), (spki, 0), (spki, 21), (alg, 0), (alg, 9)]


def test_replaced_read_tlv_decides_the_structure(monkeypatch):
    # A reader that sees every element as a SEQUENCE fails the first tag
    # test that wants something else.
    monkeypatch.setattr(decodekey, "_read_tlv", lambda data, i: (0x30, data, len(data)))
    with pytest.raises(ValueError, match="Invalid subjectPublicKey BIT STRING"):
        decodekey.der_spki_ec_to_jwk(P256.spki)
    with pytest.raises(ValueError, match="Invalid EC private key version"):
        decodekey.der_ec_private_key_to_jwk(P256.pkcs8)


def test_private_reader_reads_through_read_tlv(monkeypatch):
    reads = Recorder(decodekey._read_tlv)
    monkeypatch.setattr(decodekey, "_read_tlv", reads)
    assert decodekey.der_ec_private_key_to_jwk(P256.pkcs8) == P256.private_jwk
    # PKCS#8: outer, version, algorithm, two OIDs, privateKey; then the SEC1
    # reading of the inner key: outer, version, scalar, [1] and its BIT STRING.
    assert len(reads.calls) == 6 + 5


# ---------------------------------------------------------------- tables and constants


def test_extended_curve_table_is_honoured(monkeypatch):
    curves = dict(decodekey.CURVES)
    curves[SECP256K1_OID] = ("secp256k1", 32)
    monkeypatch.setattr(decodekey, "CURVES", curves)
    der = P256.spki_der(curve_oid=SECP256K1_OID)
    assert decodekey.der_spki_ec_to_jwk(der)["crv"] == "secp256k1"
    assert decodekey._curve_name_from_oid(SECP256K1_OID) == "secp256k1"
    by_name = dict(decodekey.CURVES_BY_NAME, secp256k1=(SECP256K1_OID, 32))
    monkeypatch.setattr(decodekey, "CURVES_BY_NAME", by_name)
    record = dict(P256.public_jwk, crv="secp256k1")
    assert decodekey.pem_public_key_to_der(decodekey.jwk_public_key_to_pem(record)) == der
    sec1 = P256.sec1_der(curve_oid=SECP256K1_OID)
    assert decodekey.der_ec_private_key_to_jwk(sec1)["crv"] == "secp256k1"


@pytest.fixture
def tables_restored():
    """Puts both curve tables back exactly (entries and their order) after a
    test that changes them in place."""
    saved = [(table, list(table.items())) for table in (decodekey.CURVES, decodekey.CURVES_BY_NAME)]
    yield
    for table, items in saved:
        table.clear()
        table.update(items)


def test_curve_table_changed_in_place_is_honoured(tables_restored):
    decodekey.CURVES[SECP256K1_OID] = ("secp256k1", 32)
    assert decodekey.der_spki_ec_to_jwk(P256.spki_der(curve_oid=SECP256K1_OID))["crv"] == "secp256k1"
    del decodekey.CURVES[CURVE_OIDS["P-256"]]
    with pytest.raises(ValueError, match="Unsupported EC curve"):
        decodekey.der_spki_ec_to_jwk(P256.spki)


def test_curve_entry_replaced_in_place_is_honoured(monkeypatch, tables_restored):
    # Same keys, one entry swapped for an equal-looking one of another size.
    monkeypatch.setitem(decodekey.CURVES, CURVE_OIDS["P-256"], ("P-256", 33))
    with pytest.raises(ValueError, match="Only uncompressed EC points are supported"):
        decodekey.der_spki_ec_to_jwk(P256.spki)
    monkeypatch.setitem(decodekey.CURVES_BY_NAME, "P-256", (CURVE_OIDS["P-256"], 31))
    with pytest.raises(ValueError, match="Invalid EC coordinate size for curve"):
        decodekey.jwk_public_key_to_pem(P256.public_jwk)
    with pytest.raises(ValueError, match="Invalid private key size$"):
        decodekey.der_ec_private_key_to_jwk(P256.sec1)


def test_replaced_algorithm_oid_is_honoured(monkeypatch):
    monkeypatch.setattr(decodekey, "OID_EC_PUBLIC_KEY", b"\x2b\x65\x70")
    with pytest.raises(ValueError, match="Not an EC public key"):
        decodekey.der_spki_ec_to_jwk(P256.spki)
    # The writers put the replaced OID in the algorithm identifier.
    der = decodekey.pem_public_key_to_der(decodekey.jwk_public_key_to_pem(P256.public_jwk))
    assert der[4:9] == b"\x06\x03\x2b\x65\x70"
    # The PKCS#8 reading no longer matches, and the SEC1 fallback refuses version 0.
    with pytest.raises(ValueError, match="Invalid EC private key version"):
        decodekey.der_ec_private_key_to_jwk(P256.pkcs8)


# ---------------------------------------------------------------- functions


def test_replaced_b64u_makes_the_members(monkeypatch):
    monkeypatch.setattr(decodekey, "_b64u", lambda b: f"<{len(b)}>")
    assert decodekey.der_spki_ec_to_jwk(P256.spki) == {"kty": "EC", "crv": "P-256", "x": "<32>", "y": "<32>"}
    assert decodekey.der_ec_private_key_to_jwk(P256.sec1_der(scalar=b"\x01")) == {
        "kty": "EC", "crv": "P-256", "d": "<32>", "x": "<32>", "y": "<32>"}


def test_writers_build_with_der_tlv(monkeypatch):
    calls = Recorder(lambda tag, value: bytes([tag]) + b"(" + value + b")")
    monkeypatch.setattr(decodekey, "_der_tlv", calls)
    monkeypatch.setattr(decodekey, "_pem_armor", lambda label, der: (label, der))
    label, der = decodekey.jwk_public_key_to_pem(P256.public_jwk)
    assert label == "PUBLIC KEY"
    oid = CURVE_OIDS["P-256"]
    assert der == b"0(0(\x06(" + OID_EC + b")\x06(" + oid + b"))\x03(\x00\x04" + P256.x + P256.y + b"))"
    assert [args[0] for args, _ in calls.calls] == [0x06, 0x06, 0x30, 0x03, 0x30]


def test_private_writer_builds_with_der_tlv(monkeypatch):
    monkeypatch.setattr(decodekey, "_der_tlv", lambda tag, value: bytes([tag]) + b"(" + value + b")")
    monkeypatch.setattr(decodekey, "_pem_armor", lambda label, der: (label, der))
    label, der = decodekey.jwk_private_key_to_pem({"kty": "EC", "crv": "P-256", "d": b64u(P256.d)})
    assert label == "PRIVATE KEY"
    oid = CURVE_OIDS["P-256"]
    inner = b"0(\x02(\x01)\x04(" + P256.d + b"))"
    assert der == b"0(\x02(\x00)0(\x06(" + OID_EC + b")\x06(" + oid + b"))\x04(" + inner + b"))"


def test_der_tlv_uses_der_len(monkeypatch):
    monkeypatch.setattr(decodekey, "_der_len", lambda length: b"<%d>" % length)
    assert decodekey._der_tlv(4, b"abc") == b"\x04<3>abc"


def test_writers_decode_with_b64u_decode(monkeypatch):
    decode = Recorder(decodekey._b64u_decode)
    monkeypatch.setattr(decodekey, "_b64u_decode", decode)
    decodekey.jwk_private_key_to_pem(P256.private_jwk)
    assert [args[0] for args, _ in decode.calls] == [P256.private_jwk[m] for m in ("d", "x", "y")]


def test_sec1_reader_uses_curve_functions(monkeypatch):
    names = Recorder(decodekey._curve_name_from_oid)
    sizes = Recorder(lambda name: 32)
    monkeypatch.setattr(decodekey, "_curve_name_from_oid", names)
    monkeypatch.setattr(decodekey, "_curve_size_from_name", sizes)
    assert decodekey.der_ec_private_key_to_jwk(P256.sec1) == P256.private_jwk
    assert names.calls == [((CURVE_OIDS["P-256"],), {})]
    assert sizes.calls == [(("P-256",), {}), (("P-256",), {})]  # at [1], then for the scalar


def test_private_reader_calls_the_sec1_reader(monkeypatch):
    calls = Recorder(lambda ec_der, curve_name=None, kid=None: {"called": (ec_der, curve_name, kid)})
    monkeypatch.setattr(decodekey, "_der_ec_private_key_to_jwk_sec1", calls)
    inner = P256.sec1_der(params=False)
    assert decodekey.der_ec_private_key_to_jwk(P256.pkcs8_der(inner=inner), kid="k") == {
        "called": (inner, "P-256", "k")}
    assert calls.calls[-1] == ((inner,), {"curve_name": "P-256", "kid": "k"})
    decodekey.der_ec_private_key_to_jwk(P256.sec1)
    assert calls.calls[-1] == ((P256.sec1,), {"curve_name": None, "kid": None})


def test_pem_private_key_to_jwk_chains_through_the_module(monkeypatch):
    monkeypatch.setattr(decodekey, "pem_private_key_to_der", lambda text: b"der of " + text.encode())
    seen = Recorder(lambda der, kid=None: {"der": der, "kid": kid})
    monkeypatch.setattr(decodekey, "der_ec_private_key_to_jwk", seen)
    assert decodekey.pem_private_key_to_jwk("T", kid="k") == {"der": b"der of T", "kid": "k"}
    assert seen.calls == [((b"der of T",), {"kid": "k"})]


def test_jwk_to_pem_dispatches_through_the_module(monkeypatch):
    monkeypatch.setattr(decodekey, "jwk_private_key_to_pem", lambda jwk: "private")
    monkeypatch.setattr(decodekey, "jwk_public_key_to_pem", lambda jwk: "public")
    assert decodekey.jwk_to_pem({"d": None}) == "private"
    assert decodekey.jwk_to_pem({}) == "public"


# ---------------------------------------------------------------- missing names


@pytest.mark.parametrize(
    "name, call, line",
    [
        ("CURVES", lambda: decodekey.der_spki_ec_to_jwk(P256.spki), 54),
        ("OID_EC_PUBLIC_KEY", lambda: decodekey.der_spki_ec_to_jwk(P256.spki), 52),
        ("_read_tlv", lambda: decodekey.der_spki_ec_to_jwk(P256.spki), 39),
        ("_b64u", lambda: decodekey.der_spki_ec_to_jwk(P256.spki), 64),
        ("re", lambda: decodekey.pem_public_key_to_der(""), 71),
        ("base64", lambda: decodekey.pem_public_key_to_der(P256.spki_pem), 75),
        ("CURVES_BY_NAME", lambda: decodekey.jwk_public_key_to_pem(P256.public_jwk), 204),
        ("_pem_armor", lambda: decodekey.jwk_public_key_to_pem(P256.public_jwk), 216),
        ("_curve_size_from_name", lambda: decodekey.der_ec_private_key_to_jwk(P256.sec1), 173),
        ("_der_ec_private_key_to_jwk_sec1", lambda: decodekey.der_ec_private_key_to_jwk(P256.pkcs8), 173),
        ("der_ec_private_key_to_jwk", lambda: decodekey.pem_private_key_to_jwk(P256.pkcs8_pem), 178),
    ],
)
def test_deleted_name_raises_name_error_at_its_step(monkeypatch, name, call, line):
    monkeypatch.delattr(decodekey, name)
    with pytest.raises(NameError, match=f"^name '{name}' is not defined$") as info:
        call()
    assert module_entries(info.value)[0][1] == line


def test_deleted_name_is_not_needed_before_its_step(monkeypatch):
    monkeypatch.delattr(decodekey, "CURVES")
    with pytest.raises(ValueError, match="Invalid DER SPKI"):
        decodekey.der_spki_ec_to_jwk(P256.spki + b"\x00")


def test_native_paths_come_back_with_the_originals(monkeypatch):
    original = decodekey._read_tlv
    monkeypatch.setattr(decodekey, "_read_tlv", lambda data, i: (0, b"", 0))
    with pytest.raises(ValueError):
        decodekey.der_spki_ec_to_jwk(P256.spki)
    monkeypatch.setattr(decodekey, "_read_tlv", original)
    assert decodekey.der_spki_ec_to_jwk(P256.spki) == P256.public_jwk


def test_general_path_results_equal_native_ones(monkeypatch):
    native = [decodekey.der_spki_ec_to_jwk(k.spki) for k in KEYS.values()]
    monkeypatch.setattr(decodekey, "CURVES", dict(decodekey.CURVES))
    assert [decodekey.der_spki_ec_to_jwk(k.spki) for k in KEYS.values()] == native
    with pytest.raises(ValueError) as info:
        decodekey.der_spki_ec_to_jwk(P256.spki_der(unused=1))
    assert module_entries(info.value) == [("der_spki_ec_to_jwk", 58)]


def test_the_record_is_a_new_dictionary_each_time():
    a = decodekey.der_spki_ec_to_jwk(P256.spki)
    b = decodekey.der_spki_ec_to_jwk(P256.spki)
    assert a == b and a is not b
    assert type(a) is dict
