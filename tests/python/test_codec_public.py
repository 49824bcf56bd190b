"""Public keys in `brelmorpro.decodekey`: PEM to DER, SubjectPublicKeyInfo to
JWK, JWK to PEM and the PEM writer, with the malformed-input table of the
SubjectPublicKeyInfo reader."""

import base64
import binascii

import pytest
from cryptography.hazmat.primitives.asymmetric import ec

import brelmorpro.decodekey as decodekey
from test_codec_model import CURVE_NAMES, CURVE_OIDS, KEYS, OID_EC, PYCA_CURVES, SECP256K1_OID, b64u, module_entries, pem, tlv

P256 = KEYS["P-256"]

# The fixed part of the DER that the writer produces, before X.
SPKI_PREFIXES = {
    "P-256": ("3059301306072A8648CE3D020106082A8648CE3D030107034200 04", 91),
    "P-384": ("3076301006072A8648CE3D020106052B81040022036200 04", 120),
    "P-521": ("30819B301006072A8648CE3D020106052B8104002303818600 04", 158),
}


# ---------------------------------------------------------------- DER to JWK


@pytest.mark.parametrize("crv", CURVE_NAMES)
def test_spki_to_jwk(crv):
    key = KEYS[crv]
    prefix, total = SPKI_PREFIXES[crv]
    assert key.spki == bytes.fromhex(prefix.replace(" ", "")) + key.x + key.y
    assert len(key.spki) == total
    jwk = decodekey.der_spki_ec_to_jwk(key.spki)
    assert list(jwk.items()) == [("kty", "EC"), ("crv", crv), ("x", b64u(key.x)), ("y", b64u(key.y))]
    assert len(jwk["x"]) == len(jwk["y"]) == {"P-256": 43, "P-384": 64, "P-521": 88}[crv]


@pytest.mark.parametrize(
    "kid, expected",
    [(None, None), ("", None), ("key-1", "key-1"), ("ключ", "ключ")],
)
def test_spki_to_jwk_kid(kid, expected):
    jwk = decodekey.der_spki_ec_to_jwk(P256.spki, kid=kid)
    assert list(jwk) == ["kty", "crv", "x", "y"] + (["kid"] if expected is not None else [])
    assert jwk.get("kid") == expected


def test_spki_non_minimal_lengths_are_accepted():
    # Long forms where short ones would do: the reader only compares positions.
    alg = P256.algorithm()
    bits = b"\x03\x81\x42\x00" + P256.point
    body = alg + bits
    der = b"\x30\x82" + len(body).to_bytes(2, "big") + body
    assert decodekey.der_spki_ec_to_jwk(der) == P256.public_jwk


def _with_byte(data, index, value):
    out = bytearray(data)
    out[index] = value
    return bytes(out)


def _spki(alg=None, bits=None, outer_tag=0x30, extra=b""):
    alg = P256.algorithm() if alg is None else alg
    bits = tlv(0x03, b"\x00", P256.point) if bits is None else bits
    return tlv(outer_tag, alg, bits, extra)


SPKI_ERRORS = [
    # (case, DER, exception, message)
    ("one octet appended", P256.spki + b"\x00", ValueError, "Invalid DER SPKI"),
    ("outer SET instead of SEQUENCE", _with_byte(P256.spki, 0, 0x31), ValueError, "Invalid DER SPKI"),
    ("outer length one too long", _with_byte(P256.spki, 1, 0x5A), ValueError, "Invalid DER SPKI"),
    ("outer length one too short", _with_byte(P256.spki, 1, 0x58), ValueError, "Invalid DER SPKI"),
    ("outer long-form length of 2^64-1", b"\x30\x88" + b"\xff" * 8 + P256.spki[2:], ValueError, "Invalid DER SPKI"),
    ("empty input", b"", IndexError, "index out of range"),
    ("tag only", b"\x30", IndexError, "index out of range"),
    ("empty SEQUENCE", b"\x30\x00", IndexError, "index out of range"),
    ("algorithm identifier is a SET", _spki(alg=tlv(0x31, tlv(0x06, OID_EC), tlv(0x06, CURVE_OIDS["P-256"]))),
     ValueError, "Invalid algorithm identifier"),
    ("algorithm identifier claims more than present",
     _spki(alg=b"\x30\x7f" + P256.algorithm()[2:]), IndexError, "index out of range"),
    ("algorithm identifier claims 2^64 octets",
     _spki(alg=b"\x30\x89\x01" + bytes(8) + P256.algorithm()[2:]), IndexError,
     "cannot fit 'int' into an index-sized integer"),
    ("nothing after the algorithm identifier", tlv(0x30, P256.algorithm()), IndexError, "index out of range"),
    ("key is an OCTET STRING", _spki(bits=tlv(0x04, b"\x00", P256.point)), ValueError,
     "Invalid subjectPublicKey BIT STRING"),
    ("an element after the BIT STRING", _spki(extra=b"\x05\x00"), ValueError, "Invalid subjectPublicKey BIT STRING"),
    ("BIT STRING claims more than present", _spki(bits=b"\x03\x43\x00" + P256.point), ValueError,
     "Invalid subjectPublicKey BIT STRING"),
    ("RSA: rsaEncryption with NULL parameters",
     _spki(alg=tlv(0x30, tlv(0x06, bytes.fromhex("2A864886F70D010101")), b"\x05\x00")), ValueError,
     "Invalid algorithm OIDs"),
    ("Ed25519: a single OID", _spki(alg=tlv(0x30, tlv(0x06, b"\x2b\x65\x70")), bits=tlv(0x03, b"\x00", bytes(32))),
     IndexError, "index out of range"),
    ("three elements in the algorithm identifier",
     _spki(alg=tlv(0x30, tlv(0x06, OID_EC), tlv(0x06, CURVE_OIDS["P-256"]), b"\x05\x00")), ValueError,
     "Invalid algorithm OIDs"),
    ("curve OID claims more than present",
     _spki(alg=tlv(0x30, tlv(0x06, OID_EC), b"\x06\x09" + CURVE_OIDS["P-256"])), ValueError,
     "Invalid algorithm OIDs"),
    ("algorithm OID with a wrong tag", _spki(alg=tlv(0x30, tlv(0x04, OID_EC), tlv(0x06, CURVE_OIDS["P-256"]))),
     ValueError, "Invalid algorithm OIDs"),
    ("ecDH algorithm OID", _spki(alg=tlv(0x30, tlv(0x06, bytes.fromhex("2B8104010C")), tlv(0x06, CURVE_OIDS["P-256"]))),
     ValueError, "Not an EC public key"),
    ("secp256k1", _spki(alg=P256.algorithm(SECP256K1_OID)), ValueError, "Unsupported EC curve"),
    ("curve OID with an unfinished sub-identifier", _spki(alg=P256.algorithm(CURVE_OIDS["P-256"] + b"\x86")),
     ValueError, "Unsupported EC curve"),
    ("empty BIT STRING", _spki(bits=b"\x03\x00"), ValueError, "Invalid BIT STRING"),
    ("unused-bits octet 01", P256.spki_der(unused=1), ValueError, "Invalid BIT STRING"),
    ("unused-bits octet 07", P256.spki_der(unused=7), ValueError, "Invalid BIT STRING"),
    ("compressed point 02", P256.spki_der(point=b"\x02" + P256.x), ValueError,
     "Only uncompressed EC points are supported"),
    ("compressed point 03", P256.spki_der(point=b"\x03" + P256.x), ValueError,
     "Only uncompressed EC points are supported"),
    ("hybrid point 06", P256.spki_der(point=b"\x06" + P256.x + P256.y), ValueError,
     "Only uncompressed EC points are supported"),
    ("64 point octets", P256.spki_der(point=P256.point[:-1]), ValueError, "Only uncompressed EC points are supported"),
    ("66 point octets", P256.spki_der(point=P256.point + b"\x00"), ValueError,
     "Only uncompressed EC points are supported"),
    ("P-256 point under the P-384 OID", P256.spki_der(curve_oid=CURVE_OIDS["P-384"]), ValueError,
     "Only uncompressed EC points are supported"),
    ("empty point", P256.spki_der(point=b""), ValueError, "Only uncompressed EC points are supported"),
]


@pytest.mark.parametrize("der, error, message", [c[1:] for c in SPKI_ERRORS], ids=[c[0] for c in SPKI_ERRORS])
def test_spki_malformed(der, error, message):
    with pytest.raises(error) as info:
        decodekey.der_spki_ec_to_jwk(der)
    assert type(info.value) is error
    assert str(info.value) == message


@pytest.mark.parametrize("crv", CURVE_NAMES)
def test_spki_truncated_at_every_length(crv):
    der = KEYS[crv].spki
    for cut in range(len(der)):
        expected = (IndexError, "index out of range") if cut < 2 else (ValueError, "Invalid DER SPKI")
        with pytest.raises(expected[0]) as info:
            decodekey.der_spki_ec_to_jwk(der[:cut])
        assert (type(info.value), str(info.value)) == expected, cut


def test_spki_error_entries():
    with pytest.raises(ValueError) as info:
        decodekey.der_spki_ec_to_jwk(P256.spki_der(unused=1))
    assert module_entries(info.value) == [("der_spki_ec_to_jwk", 58)]
    with pytest.raises(IndexError) as info:
        decodekey.der_spki_ec_to_jwk(tlv(0x30, P256.algorithm()))
    assert module_entries(info.value) == [("der_spki_ec_to_jwk", 45), ("_read_tlv", 23)]


def test_spki_is_not_checked_on_the_curve():
    off_curve = b"\x04" + bytes(32) + bytes(31) + b"\x01"
    jwk = decodekey.der_spki_ec_to_jwk(P256.spki_der(point=off_curve))
    assert jwk["x"] == "A" * 43 and jwk["y"] == "A" * 42 + "E"


# ---------------------------------------------------------------- PEM to DER


BLOCK = P256.spki_pem
OTHER = KEYS["P-384"].spki_pem


@pytest.mark.parametrize(
    "text, der",
    [
        (BLOCK, P256.spki),
        ("Comment line\n" + BLOCK + "trailing text\n", P256.spki),
        (BLOCK + OTHER, P256.spki),  # the first block only
        ("junk\n" + BLOCK + OTHER, P256.spki),
        (BLOCK.replace("\n", "\r\n"), P256.spki),
        (BLOCK.replace("\n", "\n  \t"), P256.spki),  # indented body lines
        (pem("PUBLIC KEY", P256.spki, line=76), P256.spki),
        (pem("PUBLIC KEY", P256.spki, line=10000), P256.spki),
        ("-----BEGIN PUBLIC KEY-----" + base64.b64encode(P256.spki).decode() + "-----END PUBLIC KEY-----", P256.spki),
        ("-----BEGIN PUBLIC KEY-----\u3000QUJD\u00a0\u2028\x1c\x0b-----END PUBLIC KEY-----", b"ABC"),  # Unicode space
        ("-----BEGIN PUBLIC KEY-----\nQU!JD\n-----END PUBLIC KEY-----", b"ABC"),  # skipped by the lenient decoder
        ("-----BEGIN PUBLIC KEY-----\n\n-----END PUBLIC KEY-----", b""),
        # The body runs from the first BEGIN line to the first END line, a
        # second BEGIN line included (its letters are Base64 letters).
        ("-----BEGIN PUBLIC KEY-----QUJD-----BEGIN PUBLIC KEY-----QU-----END PUBLIC KEY-----",
         base64.b64decode("QUJDBEGINPUBLICKEYQU")),
    ],
    ids=["plain", "text around", "second block ignored", "junk before", "CRLF", "indented", "76 columns",
         "one line", "no line breaks", "unicode whitespace", "skipped character", "empty body", "nested BEGIN"],
)
def test_pem_public_key_to_der(text, der):
    assert decodekey.pem_public_key_to_der(text) == der


@pytest.mark.parametrize(
    "text",
    [
        "",
        "no PEM at all",
        BLOCK.replace("PUBLIC KEY", "RSA PUBLIC KEY"),
        BLOCK.replace("-----END PUBLIC KEY-----", ""),
        BLOCK.replace("-----BEGIN PUBLIC KEY-----", ""),
        BLOCK.replace("-----END PUBLIC KEY-----", "-----END PRIVATE KEY-----"),
        BLOCK.lower(),
        KEYS["P-256"].pkcs8_pem,
        "-----END PUBLIC KEY-----\n-----BEGIN PUBLIC KEY-----\n",
    ],
)
def test_pem_public_key_to_der_without_block(text):
    with pytest.raises(ValueError, match="^PEM does not contain a BEGIN/END PUBLIC KEY block$") as info:
        decodekey.pem_public_key_to_der(text)
    assert module_entries(info.value) == [("pem_public_key_to_der", 73)]


@pytest.mark.parametrize(
    "body, error, message",
    [
        ("QUI", binascii.Error, "Incorrect padding"),
        ("Q", binascii.Error, "cannot be 1 more than a multiple of 4"),
        ("QUJ\u00e9", ValueError, "string argument should contain only ASCII characters"),
    ],
)
def test_pem_public_key_to_der_base64_errors(body, error, message):
    # The decoder's own errors pass through (binascii.Error is a ValueError).
    with pytest.raises(ValueError, match=message) as info:
        decodekey.pem_public_key_to_der(f"-----BEGIN PUBLIC KEY-----\n{body}\n-----END PUBLIC KEY-----\n")
    assert type(info.value) is error
    assert module_entries(info.value) == [("pem_public_key_to_der", 75)]


def test_pem_reader_many_unmatched_begin_lines():
    # Every BEGIN line without an END line: the answer comes from the first
    # BEGIN line alone (the body search is linear, not one pass per line).
    text = "-----BEGIN PUBLIC KEY-----\n" * 20000
    with pytest.raises(ValueError, match="BEGIN/END PUBLIC KEY block"):
        decodekey.pem_public_key_to_der(text)
    with pytest.raises(ValueError, match="supported private key block"):
        decodekey.pem_private_key_to_der(text.replace("PUBLIC", "PRIVATE") + "-----BEGIN EC PRIVATE KEY-----\n" * 20000)


# ---------------------------------------------------------------- JWK to PEM


@pytest.mark.parametrize("crv", CURVE_NAMES)
def test_jwk_public_key_to_pem(crv):
    key = KEYS[crv]
    text = decodekey.jwk_public_key_to_pem(key.public_jwk)
    assert text == pem("PUBLIC KEY", key.spki)
    assert text == key.spki_pem  # the same text as a second library writes
    prefix, total = SPKI_PREFIXES[crv]
    der = decodekey.pem_public_key_to_der(text)
    assert der[: len(der) - 2 * key.size] == bytes.fromhex(prefix.replace(" ", ""))
    assert len(der) == total


def test_p521_uses_long_form_lengths():
    der = decodekey.pem_public_key_to_der(decodekey.jwk_public_key_to_pem(KEYS["P-521"].public_jwk))
    assert der[:3] == b"\x30\x81\x9b"
    assert der[21:24] == b"\x03\x81\x86"


@pytest.mark.parametrize("crv", CURVE_NAMES)
def test_public_round_trip_is_byte_identical(crv):
    key = KEYS[crv]
    jwk = decodekey.der_spki_ec_to_jwk(key.spki, kid="ignored on the way back")
    assert decodekey.pem_public_key_to_der(decodekey.jwk_public_key_to_pem(jwk)) == key.spki


def _p256_key_with_short_coordinate(index):
    """The public point of the smallest scalar whose x (0) or y (1) is below 2^248."""
    d = 1
    while True:
        numbers = ec.derive_private_key(d, PYCA_CURVES["P-256"]).public_key().public_numbers()
        if (numbers.x, numbers.y)[index] < 2**248:
            return numbers
        d += 1


@pytest.mark.parametrize("index", [0, 1])
def test_leading_zero_octets_of_coordinates_are_kept(index):
    numbers = _p256_key_with_short_coordinate(index)
    x, y = numbers.x.to_bytes(32, "big"), numbers.y.to_bytes(32, "big")
    assert (x, y)[index][0] == 0
    jwk = {"kty": "EC", "crv": "P-256", "x": b64u(x), "y": b64u(y)}
    der = decodekey.pem_public_key_to_der(decodekey.jwk_public_key_to_pem(jwk))
    assert der[-64:] == x + y
    assert decodekey.der_spki_ec_to_jwk(der) == jwk


def _record(**changes):
    record = dict(P256.public_jwk)
    for member, value in changes.items():
        if value is _ABSENT:
            record.pop(member)
        else:
            record[member] = value
    return record


_ABSENT = object()

JWK_PUBLIC_ERRORS = [
    ("kty missing", _record(kty=_ABSENT), ValueError, "Only EC JWK is supported"),
    ("kty RSA", _record(kty="RSA"), ValueError, "Only EC JWK is supported"),
    ("kty None", _record(kty=None), ValueError, "Only EC JWK is supported"),
    ("kty checked before crv", _record(kty="OKP", crv="Ed25519"), ValueError, "Only EC JWK is supported"),
    ("crv missing", _record(crv=_ABSENT), ValueError, "Unsupported EC curve"),
    ("crv secp256k1", _record(crv="secp256k1"), ValueError, "Unsupported EC curve"),
    ("crv lower case", _record(crv="p-256"), ValueError, "Unsupported EC curve"),
    ("crv checked before x", _record(crv="P-999", x=_ABSENT), ValueError, "Unsupported EC curve"),
    ("x missing", _record(x=_ABSENT), ValueError, "JWK must contain x and y"),
    ("y missing", _record(y=_ABSENT), ValueError, "JWK must contain x and y"),
    ("x 31 octets", _record(x=b64u(P256.x[1:])), ValueError, "Invalid EC coordinate size for curve"),
    ("y 33 octets", _record(y=b64u(b"\x00" + P256.y)), ValueError, "Invalid EC coordinate size for curve"),
    ("P-384 coordinates named P-256", _record(x=KEYS["P-384"].public_jwk["x"], y=KEYS["P-384"].public_jwk["y"]),
     ValueError, "Invalid EC coordinate size for curve"),
    ("P-256 coordinates named P-521", _record(crv="P-521"), ValueError, "Invalid EC coordinate size for curve"),
    ("x not Base64url", _record(x="A"), ValueError, "cannot be 1 more than a multiple of 4"),
    ("x not text", _record(x=5), TypeError, "Argument 's' has incorrect type (expected str, got int)"),
    ("crv unhashable", _record(crv=["P-256"]), TypeError, "unhashable type: 'list'"),
]


@pytest.mark.parametrize("jwk, error, message", [c[1:] for c in JWK_PUBLIC_ERRORS], ids=[c[0] for c in JWK_PUBLIC_ERRORS])
def test_jwk_public_key_to_pem_rejects(jwk, error, message):
    with pytest.raises(error) as info:
        decodekey.jwk_public_key_to_pem(jwk)
    assert message in str(info.value)


def test_jwk_public_key_to_pem_ignores_other_members():
    record = dict(P256.public_jwk, kid="k", d=P256.private_jwk["d"], use="sig")
    assert decodekey.jwk_public_key_to_pem(record) == P256.spki_pem


def test_padded_coordinates_are_accepted():
    record = _record(x=P256.public_jwk["x"] + "=", y=P256.public_jwk["y"] + "=")
    assert decodekey.jwk_public_key_to_pem(record) == P256.spki_pem


# ---------------------------------------------------------------- _pem_armor


@pytest.mark.parametrize(
    "length, line_lengths",
    [(0, [0]), (1, [4]), (48, [64]), (49, [64, 4]), (91, [64, 60]), (96, [64, 64]), (200, [64, 64, 64, 64, 12])],
)
def test_pem_armor_lines(length, line_lengths):
    der = bytes(i % 251 for i in range(length))
    text = decodekey._pem_armor("X", der)
    lines = text.split("\n")
    assert lines[0] == "-----BEGIN X-----"
    assert lines[-2] == "-----END X-----" and lines[-1] == ""
    body = lines[1:-2]
    assert [len(line) for line in body] == line_lengths
    assert base64.b64decode("".join(body)) == der


def test_pem_armor_of_91_octets():
    text = decodekey._pem_armor("PUBLIC KEY", P256.spki)
    assert text == pem("PUBLIC KEY", P256.spki)
    assert len(base64.b64encode(P256.spki)) == 124


def test_pem_armor_of_nothing():
    assert decodekey._pem_armor("PUBLIC KEY", b"") == "-----BEGIN PUBLIC KEY-----\n\n-----END PUBLIC KEY-----\n"


@pytest.mark.parametrize("label", ["", "EC PARAMETERS", "ÄÖÜ €", "a\nb"])
def test_pem_armor_takes_any_label(label):
    assert decodekey._pem_armor(label, b"ABC") == f"-----BEGIN {label}-----\nQUJD\n-----END {label}-----\n"
