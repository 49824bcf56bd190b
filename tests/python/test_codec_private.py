"""Private keys in `brelmorpro.decodekey`: PEM to DER, SEC1 and PKCS#8 to
JWK, JWK to PKCS#8 PEM and `jwk_to_pem`, with the malformed-input tables of
the two readers."""

import pytest

import brelmorpro.decodekey as decodekey
from test_codec_model import CURVE_NAMES, CURVE_OIDS, KEYS, OID_EC, SECP256K1_OID, b64u, module_entries, pem, tlv

P256 = KEYS["P-256"]
P384 = KEYS["P-384"]

# What the writer puts before d, and the total size, with and without the
# public key; and what follows d when the public key is written.
PKCS8_PREFIXES = {
    ("P-256", False): ("30410201003013 06072A8648CE3D0201 06082A8648CE3D030107 0427 3025 020101 0420", 67),
    ("P-256", True): ("308187020100 3013 06072A8648CE3D0201 06082A8648CE3D030107 046D 306B 020101 0420", 138),
    ("P-384", False): ("304E020100 3010 06072A8648CE3D0201 06052B81040022 0437 3035 020101 0430", 80),
    ("P-384", True): ("3081B6020100 3010 06072A8648CE3D0201 06052B81040022 04819E 30819B 020101 0430", 185),
    ("P-521", False): ("3060020100 3010 06072A8648CE3D0201 06052B81040023 0449 3047 020101 0442", 98),
    ("P-521", True): ("3081EE020100 3010 06072A8648CE3D0201 06052B81040023 0481D6 3081D3 020101 0442", 241),
}
AFTER_D = {"P-256": "A14403420004", "P-384": "A16403620004", "P-521": "A181890381860004"}


def h(text):
    return bytes.fromhex(text.replace(" ", ""))


# ---------------------------------------------------------------- JWK to PEM


@pytest.mark.parametrize("with_public", [True, False], ids=["with public key", "scalar only"])
@pytest.mark.parametrize("crv", CURVE_NAMES)
def test_jwk_private_key_to_pem_layout(crv, with_public):
    key = KEYS[crv]
    record = dict(key.private_jwk) if with_public else {"kty": "EC", "crv": crv, "d": b64u(key.d)}
    text = decodekey.jwk_private_key_to_pem(record)
    prefix, total = PKCS8_PREFIXES[(crv, with_public)]
    expected = h(prefix) + key.d + (h(AFTER_D[crv]) + key.x + key.y if with_public else b"")
    assert len(expected) == total
    assert text == pem("PRIVATE KEY", expected)


@pytest.mark.parametrize("crv", CURVE_NAMES)
def test_written_key_is_what_a_second_library_writes(crv):
    # The generator's PKCS#8 carries the public key and no parameters [0].
    key = KEYS[crv]
    assert decodekey.jwk_private_key_to_pem(key.private_jwk) == key.pkcs8_pem


@pytest.mark.parametrize("with_public", [True, False])
@pytest.mark.parametrize("crv", CURVE_NAMES)
def test_private_round_trip(crv, with_public):
    key = KEYS[crv]
    record = dict(key.private_jwk) if with_public else {"kty": "EC", "crv": crv, "d": b64u(key.d)}
    back = decodekey.pem_private_key_to_jwk(decodekey.jwk_private_key_to_pem(record))
    assert list(back.items()) == list(record.items())


def _record(**changes):
    record = dict(P256.private_jwk)
    for member, value in changes.items():
        if value is None:
            record.pop(member)
        else:
            record[member] = value
    return record


JWK_PRIVATE_ERRORS = [
    ("kty missing", _record(kty=None), ValueError, "Only EC JWK is supported"),
    ("kty oct", _record(kty="oct"), ValueError, "Only EC JWK is supported"),
    ("crv missing", _record(crv=None), ValueError, "Unsupported EC curve"),
    ("crv P-192", _record(crv="P-192"), ValueError, "Unsupported EC curve"),
    ("crv checked before d", _record(crv="P-192", d=None), ValueError, "Unsupported EC curve"),
    ("d missing", _record(d=None), ValueError, "JWK must contain d"),
    ("d of 31 octets", _record(d=b64u(P256.d[1:])), ValueError, "Invalid private key size for curve"),
    ("d of 33 octets", _record(d=b64u(b"\x00" + P256.d)), ValueError, "Invalid private key size for curve"),
    ("d checked before x", _record(d=b64u(P256.d[1:]), x="!"), ValueError, "Invalid private key size for curve"),
    ("x of 31 octets", _record(x=b64u(P256.x[1:])), ValueError, "Invalid EC coordinate size for curve"),
    ("y of 48 octets", _record(y=b64u(bytes(48))), ValueError, "Invalid EC coordinate size for curve"),
    ("P-256 scalar named P-384", _record(crv="P-384"), ValueError, "Invalid private key size for curve"),
    ("d not Base64url", _record(d="A"), ValueError, "cannot be 1 more than a multiple of 4"),
    ("d not text", _record(d=7), TypeError, "Argument 's' has incorrect type (expected str, got int)"),
]


@pytest.mark.parametrize("jwk, error, message", [c[1:] for c in JWK_PRIVATE_ERRORS],
                         ids=[c[0] for c in JWK_PRIVATE_ERRORS])
def test_jwk_private_key_to_pem_rejects(jwk, error, message):
    with pytest.raises(error) as info:
        decodekey.jwk_private_key_to_pem(jwk)
    assert message in str(info.value)


@pytest.mark.parametrize("missing", ["x", "y"])
def test_one_coordinate_alone_is_left_out(missing):
    record = _record(**{missing: None})
    text = decodekey.jwk_private_key_to_pem(record)
    assert text == decodekey.jwk_private_key_to_pem({"kty": "EC", "crv": "P-256", "d": record["d"]})
    assert len(decodekey.pem_private_key_to_der(text)) == 67


def test_invalid_coordinate_alone_is_not_decoded():
    # Without y the x member is never looked at.
    record = _record(y=None, x="not base64 at all!")
    assert len(decodekey.pem_private_key_to_der(decodekey.jwk_private_key_to_pem(record))) == 67


def test_writer_ignores_kid_and_other_members():
    record = dict(P256.private_jwk, kid="k1", use="sig", key_ops=["sign"])
    assert decodekey.jwk_private_key_to_pem(record) == P256.pkcs8_pem


@pytest.mark.parametrize(
    "record, label",
    [
        (P256.private_jwk, "PRIVATE KEY"),
        (P256.public_jwk, "PUBLIC KEY"),
        ({"kty": "EC", "crv": "P-256", "d": b64u(P256.d)}, "PRIVATE KEY"),
        (dict(KEYS["P-521"].public_jwk, kid="k"), "PUBLIC KEY"),
    ],
)
def test_jwk_to_pem(record, label):
    text = decodekey.jwk_to_pem(record)
    assert text.startswith(f"-----BEGIN {label}-----\n")
    writer = decodekey.jwk_private_key_to_pem if label == "PRIVATE KEY" else decodekey.jwk_public_key_to_pem
    assert text == writer(record)


def test_jwk_to_pem_looks_only_at_d():
    # Any record with "d" goes to the private writer, whose checks then apply.
    with pytest.raises(ValueError, match="Only EC JWK is supported") as info:
        decodekey.jwk_to_pem({"d": "x"})
    assert [name for name, _ in module_entries(info.value)] == ["jwk_to_pem", "jwk_private_key_to_pem"]


def test_jwk_to_pem_public_errors_come_from_the_public_writer():
    with pytest.raises(ValueError, match="JWK must contain x and y") as info:
        decodekey.jwk_to_pem({"kty": "EC", "crv": "P-256", "x": P256.public_jwk["x"]})
    assert module_entries(info.value) == [("jwk_to_pem", 247), ("jwk_public_key_to_pem", 207)]


# ---------------------------------------------------------------- DER to JWK


@pytest.mark.parametrize("crv", CURVE_NAMES)
@pytest.mark.parametrize("form", ["pkcs8", "sec1"])
def test_der_ec_private_key_to_jwk(crv, form):
    key = KEYS[crv]
    jwk = decodekey.der_ec_private_key_to_jwk(getattr(key, form))
    assert list(jwk.items()) == list(key.private_jwk.items())
    assert len(jwk["d"]) == {"P-256": 43, "P-384": 64, "P-521": 88}[crv]


@pytest.mark.parametrize("kid, members", [(None, 5), ("", 5), ("signing key", 6)])
def test_kid_is_added_last_when_not_empty(kid, members):
    jwk = decodekey.der_ec_private_key_to_jwk(P256.pkcs8, kid=kid)
    assert len(jwk) == members
    if members == 6:
        assert list(jwk)[-1] == "kid" and jwk["kid"] == kid


def rec(d=P256.d, point=P256.point):
    """The P-256 record the reader should give: d padded, x and y when the
    public point is usable."""
    record = {"kty": "EC", "crv": "P-256", "d": b64u(d.rjust(32, b"\x00"))}
    if point is not None:
        record["x"], record["y"] = b64u(point[1:33]), b64u(point[33:])
    return record


# (case, reader input, the record or the error)
SEC1_CASES = [
    ("no parameters, no public key", P256.sec1_der(params=False, public=False),
     (ValueError, "Curve information missing from EC private key")),
    ("parameters only", P256.sec1_der(public=False), rec(point=None)),
    ("public key before parameters",
     tlv(0x30, tlv(0x02, b"\x01"), tlv(0x04, P256.d), tlv(0xA1, tlv(0x03, b"\x00", P256.point)),
         tlv(0xA0, tlv(0x06, CURVE_OIDS["P-256"]))), rec(point=None)),
    ("a second [0] is not examined",
     P256.sec1_der(extra=[tlv(0xA0, b"garbage")]), rec()),
    ("unknown elements are skipped", P256.sec1_der(extra=[b"\x05\x00", tlv(0xA2, b"x"), tlv(0x30)]),
     rec()),
    ("version with a leading zero octet", P256.sec1_der(version=b"\x00\x01"), rec()),
    ("31-octet scalar is padded", P256.sec1_der(scalar=b"\x11" * 31), rec(d=b"\x11" * 31)),
    ("empty scalar is padded", P256.sec1_der(scalar=b""), rec(d=b"")),
    ("compressed public key dropped",
     P256.sec1_der(public=False, extra=[tlv(0xA1, tlv(0x03, b"\x00\x02", P256.x))]), rec(point=None)),
    ("unused bits 01 in the public key dropped",
     P256.sec1_der(public=False, extra=[tlv(0xA1, tlv(0x03, b"\x01", P256.point))]), rec(point=None)),
    ("public key one octet short dropped",
     P256.sec1_der(public=False, extra=[tlv(0xA1, tlv(0x03, b"\x00", P256.point[:-1]))]), rec(point=None)),
    ("public key not a BIT STRING dropped",
     P256.sec1_der(public=False, extra=[tlv(0xA1, tlv(0x04, b"\x00", P256.point))]), rec(point=None)),
    ("public key with trailing octets dropped",
     P256.sec1_der(public=False, extra=[tlv(0xA1, tlv(0x03, b"\x00", P256.point), b"\x00")]), rec(point=None)),
    ("empty BIT STRING dropped", P256.sec1_der(public=False, extra=[tlv(0xA1, b"\x03\x00")]), rec(point=None)),
    ("unused-bits octet only dropped", P256.sec1_der(public=False, extra=[tlv(0xA1, b"\x03\x01\x00")]),
     rec(point=None)),
    ("a later public key replaces an earlier one",
     P256.sec1_der(extra=[tlv(0xA1, tlv(0x03, b"\x00\x04", bytes(64)))]), rec(point=bytes(65))),
    ("parameters name secp256k1", P256.sec1_der(curve_oid=SECP256K1_OID), (ValueError, "Unsupported EC curve")),
    ("parameters hold two OIDs",
     P256.sec1_der(params=False, extra=[tlv(0xA0, tlv(0x06, CURVE_OIDS["P-256"]), tlv(0x06, OID_EC))]),
     (ValueError, "Invalid EC private key curve params")),
    ("parameters hold a NULL", P256.sec1_der(params=False, extra=[tlv(0xA0, b"\x05\x00")]),
     (ValueError, "Invalid EC private key curve params")),
    ("parameters claim more than present",
     P256.sec1_der(params=False, public=False,
                   extra=[b"\xa0\x0b" + tlv(0x06, CURVE_OIDS["P-256"]), tlv(0xA1, tlv(0x03, b"\x00", P256.point))]),
     (ValueError, "Invalid EC private key curve params")),
    # As the last element, the same overlong [0] holds exactly its OID once
    # its contents are cut at the end of the data.
    ("last parameters claim more than present",
     P256.sec1_der(params=False, public=False, extra=[b"\xa0\x0b" + tlv(0x06, CURVE_OIDS["P-256"])]),
     rec(point=None)),
    ("empty parameters", P256.sec1_der(params=False, extra=[b"\xa0\x00"]), (IndexError, "index out of range")),
    ("empty public key element", P256.sec1_der(extra=[b"\xa1\x00"]), (IndexError, "index out of range")),
    ("version 0", P256.sec1_der(version=b"\x00"), (ValueError, "Invalid EC private key version")),
    ("version 2", P256.sec1_der(version=b"\x02"), (ValueError, "Invalid EC private key version")),
    ("empty version", P256.sec1_der(version=b""), (ValueError, "Invalid EC private key version")),
    ("version 257", P256.sec1_der(version=b"\x01\x01"), (ValueError, "Invalid EC private key version")),
    ("version not an INTEGER",
     tlv(0x30, tlv(0x04, b"\x01"), tlv(0x04, P256.d), tlv(0xA0, tlv(0x06, CURVE_OIDS["P-256"]))),
     (ValueError, "Invalid EC private key version")),
    ("scalar is a BIT STRING",
     tlv(0x30, tlv(0x02, b"\x01"), tlv(0x03, P256.d), tlv(0xA0, tlv(0x06, CURVE_OIDS["P-256"]))),
     (ValueError, "Invalid EC private key scalar")),
    ("scalar of 33 octets", P256.sec1_der(scalar=b"\x00" + P256.d), (ValueError, "Invalid private key size")),
    ("scalar claims more than present",
     tlv(0x30, tlv(0x02, b"\x01"), b"\x04\x7f" + P256.d, tlv(0xA0, tlv(0x06, CURVE_OIDS["P-256"]))),
     (ValueError, "Curve information missing from EC private key")),
    ("scalar claims 2^64 octets",
     tlv(0x30, tlv(0x02, b"\x01"), b"\x04\x89\x01" + bytes(8) + P256.d, tlv(0xA0, tlv(0x06, CURVE_OIDS["P-256"]))),
     (ValueError, "Curve information missing from EC private key")),
    ("trailing octet", P256.sec1 + b"\x00", (ValueError, "Invalid EC private key DER")),
    ("outer SET", b"\x31" + P256.sec1[1:], (ValueError, "Invalid EC private key DER")),
    ("empty SEQUENCE", b"\x30\x00", (IndexError, "index out of range")),
    ("version only", tlv(0x30, tlv(0x02, b"\x01")), (IndexError, "index out of range")),
]


@pytest.mark.parametrize("der, expected", [c[1:] for c in SEC1_CASES], ids=[c[0] for c in SEC1_CASES])
def test_sec1_reader(der, expected):
    if isinstance(expected, tuple):
        with pytest.raises(expected[0]) as info:
            decodekey.der_ec_private_key_to_jwk(der)
        assert (type(info.value), str(info.value)) == expected
    else:
        assert list(decodekey.der_ec_private_key_to_jwk(der).items()) == list(expected.items())


def test_sec1_of_the_public_key_pkcs8_and_sec1_agree():
    for key in KEYS.values():
        assert decodekey.der_ec_private_key_to_jwk(key.sec1) == decodekey.der_ec_private_key_to_jwk(key.pkcs8)


def test_sec1_with_a_curve_from_the_caller():
    bare = P384.sec1_der(params=False)
    jwk = decodekey._der_ec_private_key_to_jwk_sec1(bare, "P-384", "k")
    assert list(jwk.items()) == list(P384.private_jwk.items()) + [("kid", "k")]
    # A known curve makes any [0] element irrelevant, even a malformed one.
    odd = P384.sec1_der(params=False, extra=[tlv(0xA0, b"\xff\xff")])
    assert decodekey._der_ec_private_key_to_jwk_sec1(odd, curve_name="P-384") == P384.private_jwk


def test_sec1_with_an_unknown_curve_name():
    with pytest.raises(KeyError) as info:
        decodekey._der_ec_private_key_to_jwk_sec1(P256.sec1_der(params=False, public=False), "P-999")
    assert info.value.args == ("P-999",)
    assert module_entries(info.value) == [("_der_ec_private_key_to_jwk_sec1", 142), ("_curve_size_from_name", 109)]
    # With a public key element the size is asked for there first.
    with pytest.raises(KeyError) as info:
        decodekey._der_ec_private_key_to_jwk_sec1(P256.sec1_der(params=False), "P-999")
    assert module_entries(info.value) == [("_der_ec_private_key_to_jwk_sec1", 136), ("_curve_size_from_name", 109)]


def test_sec1_unsupported_curve_entries():
    with pytest.raises(ValueError) as info:
        decodekey.der_ec_private_key_to_jwk(P256.sec1_der(curve_oid=SECP256K1_OID))
    assert module_entries(info.value) == [
        ("der_ec_private_key_to_jwk", 173),
        ("_der_ec_private_key_to_jwk_sec1", 130),
        ("_curve_name_from_oid", 104),
    ]


PKCS8_CASES = [
    ("inner parameters name another curve: ignored",
     P256.pkcs8_der(inner=P256.sec1_der(curve_oid=CURVE_OIDS["P-384"])), ("record", P256.private_jwk)),
    ("inner key without a public key", P256.pkcs8_der(inner=P256.sec1_der(params=False, public=False)),
     ("record", {"kty": "EC", "crv": "P-256", "d": b64u(P256.d)})),
    ("version not examined", P256.pkcs8_der(version=b"\x05\x05"), ("record", P256.private_jwk)),
    ("attributes after the key are ignored",
     tlv(0x30, tlv(0x02, b"\x00"), P256.algorithm(), tlv(0x04, P256.sec1_der(params=False)), tlv(0xA0, b"attr")),
     ("record", P256.private_jwk)),
    # Every failure of the PKCS#8 reading falls back to reading the whole
    # input as SEC1, whose first complaint is the version 0 INTEGER.
    ("privateKey is a BIT STRING", P256.pkcs8_der(key_tag=0x03), ("error", "Invalid EC private key version")),
    ("curve secp256k1", P256.pkcs8_der(curve_oid=SECP256K1_OID), ("error", "Invalid EC private key version")),
    ("inner scalar too long", P256.pkcs8_der(inner=P256.sec1_der(scalar=bytes(33))),
     ("error", "Invalid EC private key version")),
    ("inner key malformed", P256.pkcs8_der(inner=b"\x30\x05\x02"), ("error", "Invalid EC private key version")),
    ("inner key empty", P256.pkcs8_der(inner=b""), ("error", "Invalid EC private key version")),
    ("algorithm OID not id-ecPublicKey",
     tlv(0x30, tlv(0x02, b"\x00"), tlv(0x30, tlv(0x06, b"\x2b\x65\x70"), tlv(0x06, CURVE_OIDS["P-256"])),
         tlv(0x04, P256.sec1_der(params=False))), ("error", "Invalid EC private key version")),
    ("no privateKey", tlv(0x30, tlv(0x02, b"\x00"), P256.algorithm()), ("error", "Invalid EC private key version")),
    ("trailing octet", P256.pkcs8 + b"\x00", ("error", "Invalid EC private key DER")),
]


@pytest.mark.parametrize("der, expected", [c[1:] for c in PKCS8_CASES], ids=[c[0] for c in PKCS8_CASES])
def test_pkcs8_reader(der, expected):
    kind, value = expected
    if kind == "record":
        assert decodekey.der_ec_private_key_to_jwk(der) == value
        return
    with pytest.raises(ValueError) as info:
        decodekey.der_ec_private_key_to_jwk(der)
    assert str(info.value) == value
    # The error is the SEC1 reading's, of the whole input (the fallback's line).
    assert [(name, line) for name, line in module_entries(info.value)][0] == ("der_ec_private_key_to_jwk", 173)
    assert module_entries(info.value)[1][0] == "_der_ec_private_key_to_jwk_sec1"


@pytest.mark.parametrize("crv", CURVE_NAMES)
@pytest.mark.parametrize("form", ["pkcs8", "sec1"])
def test_private_truncated_at_every_length(crv, form):
    der = getattr(KEYS[crv], form)
    for cut in range(len(der)):
        expected = (IndexError, "index out of range") if cut < 2 else (ValueError, "Invalid EC private key DER")
        with pytest.raises(expected[0]) as info:
            decodekey.der_ec_private_key_to_jwk(der[:cut])
        assert (type(info.value), str(info.value)) == expected, cut


def test_fallback_is_raised_without_the_pkcs8_error_as_context():
    with pytest.raises(ValueError) as info:
        decodekey.der_ec_private_key_to_jwk(P256.pkcs8_der(key_tag=0x03))
    assert info.value.__context__ is None


def test_only_ordinary_errors_are_caught(monkeypatch):
    # A KeyboardInterrupt inside the PKCS#8 reading is not swallowed.
    def interrupting(ec_der, curve_name=None, kid=None):
        raise KeyboardInterrupt

    monkeypatch.setattr(decodekey, "_der_ec_private_key_to_jwk_sec1", interrupting)
    with pytest.raises(KeyboardInterrupt):
        decodekey.der_ec_private_key_to_jwk(P256.pkcs8)


# ---------------------------------------------------------------- PEM


PKCS8_BLOCK = P256.pkcs8_pem
SEC1_BLOCK = P256.sec1_pem


@pytest.mark.parametrize(
    "text, der",
    [
        (PKCS8_BLOCK, P256.pkcs8),
        (SEC1_BLOCK, P256.sec1),
        ("-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n" + SEC1_BLOCK, P256.sec1),
        (SEC1_BLOCK.replace("\n", "\r\n") + "trailing text\r\n", P256.sec1),
        (PKCS8_BLOCK + SEC1_BLOCK.replace(P256.sec1_pem[31:40], "xxxxxxxxx"), P256.pkcs8),  # first block only
        # A BEGIN line whose label has no END line, then a complete block.
        ("-----BEGIN EC PRIVATE KEY-----\nAAAA\n" + PKCS8_BLOCK, P256.pkcs8),
        ("-----BEGIN PRIVATE KEY-----\nAAAA\n" + SEC1_BLOCK, P256.sec1),
        # The label does not have to fit the contents.
        (pem("PRIVATE KEY", P256.sec1), P256.sec1),
        (pem("EC PRIVATE KEY", P256.pkcs8), P256.pkcs8),
    ],
    ids=["pkcs8", "sec1", "parameters block first", "CRLF and trailing text", "first of two", "unmatched EC label",
         "unmatched PKCS#8 label", "SEC1 labelled PRIVATE KEY", "PKCS#8 labelled EC PRIVATE KEY"],
)
def test_pem_private_key_to_der(text, der):
    assert decodekey.pem_private_key_to_der(text) == der


@pytest.mark.parametrize(
    "text",
    [
        "",
        P256.spki_pem,
        SEC1_BLOCK.replace("-----END EC PRIVATE KEY-----", "-----END PRIVATE KEY-----"),
        PKCS8_BLOCK.replace("-----END PRIVATE KEY-----", "-----END EC PRIVATE KEY-----"),
        PKCS8_BLOCK.replace("PRIVATE KEY", "ENCRYPTED PRIVATE KEY"),
        PKCS8_BLOCK.replace("PRIVATE KEY", "RSA PRIVATE KEY"),
        "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n",
    ],
    ids=["empty", "public key", "EC BEGIN with PKCS#8 END", "PKCS#8 BEGIN with EC END", "encrypted", "RSA",
         "parameters only"],
)
def test_pem_private_key_to_der_without_block(text):
    with pytest.raises(ValueError, match="^PEM does not contain a supported private key block$"):
        decodekey.pem_private_key_to_der(text)


@pytest.mark.parametrize("crv", CURVE_NAMES)
@pytest.mark.parametrize("form", ["pkcs8_pem", "sec1_pem"])
def test_pem_private_key_to_jwk(crv, form):
    key = KEYS[crv]
    assert list(decodekey.pem_private_key_to_jwk(getattr(key, form), kid="id").items()) == [
        *key.private_jwk.items(), ("kid", "id")]


def test_pem_private_key_to_jwk_errors_pass_through():
    with pytest.raises(ValueError, match="supported private key block") as info:
        decodekey.pem_private_key_to_jwk(P256.spki_pem)
    assert module_entries(info.value) == [("pem_private_key_to_jwk", 177), ("pem_private_key_to_der", 81)]
    with pytest.raises(ValueError, match="Curve information missing") as info:
        decodekey.pem_private_key_to_jwk(pem("EC PRIVATE KEY", P256.sec1_der(params=False)))
    assert [name for name, _ in module_entries(info.value)] == [
        "pem_private_key_to_jwk", "der_ec_private_key_to_jwk", "_der_ec_private_key_to_jwk_sec1"]
