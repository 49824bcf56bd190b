"""The key codec against two other implementations: OpenSSL's command line
and pyca/cryptography.  Every key is made while the tests run, in tmp_path.

Keys that OpenSSL makes (PKCS#8 from `genpkey`, SEC1 from `ecparam` with and
without the EC PARAMETERS block, SPKI from `pkey -pubout`) are read into JWK
records and compared with OpenSSL's own text dump of the same key; the PEM
files the codec writes are read back by OpenSSL and compared field by field.
"""

import base64
import re
import shutil
import subprocess

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

import brelmorpro.decodekey as decodekey

OPENSSL = shutil.which("openssl")
needs_openssl = pytest.mark.skipif(OPENSSL is None, reason="the openssl command is not installed")

CURVES = [
    # (JWK name, genpkey name, ecparam name, ASN.1 name, coordinate size)
    ("P-256", "P-256", "prime256v1", "prime256v1", 32),
    ("P-384", "P-384", "secp384r1", "secp384r1", 48),
    ("P-521", "P-521", "secp521r1", "secp521r1", 66),
]
PYCA = {"P-256": ec.SECP256R1(), "P-384": ec.SECP384R1(), "P-521": ec.SECP521R1()}


def openssl(*args, stdin=None):
    result = subprocess.run([OPENSSL, *map(str, args)], input=stdin, capture_output=True, check=True)
    return result.stdout


def b64u_int(text, size):
    raw = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    assert len(raw) == size
    return int.from_bytes(raw, "big")


def dump(path, public=False):
    """OpenSSL's text dump of a key: priv and pub as integers, the curve."""
    text = openssl("pkey", *(["-pubin"] if public else []), "-in", path, "-text", "-noout").decode()
    fields = {}
    for name in ("priv", "pub"):
        match = re.search(rf"^{name}:\n((?:[ \t]+[0-9a-f:]+\n)+)", text, re.M)
        if match:
            fields[name] = bytes.fromhex(re.sub(r"[\s:]", "", match.group(1)))
    fields["oid"] = re.search(r"^ASN1 OID: (\S+)", text, re.M).group(1)
    fields["nist"] = re.search(r"^NIST CURVE: (\S+)", text, re.M).group(1)
    return fields


def assert_record_matches_dump(jwk, fields, crv, asn1, size, private):
    assert (fields["oid"], fields["nist"]) == (asn1, crv)
    assert jwk["kty"] == "EC" and jwk["crv"] == crv
    pub = fields["pub"]
    assert pub[0] == 4 and len(pub) == 1 + 2 * size
    assert b64u_int(jwk["x"], size) == int.from_bytes(pub[1:1 + size], "big")
    assert b64u_int(jwk["y"], size) == int.from_bytes(pub[1 + size:], "big")
    if private:
        assert b64u_int(jwk["d"], size) == int.from_bytes(fields["priv"], "big")
        assert list(jwk) == ["kty", "crv", "d", "x", "y"]
    else:
        assert list(jwk) == ["kty", "crv", "x", "y"]


@pytest.fixture(params=CURVES, ids=[c[0] for c in CURVES])
def curve(request):
    return request.param


# ---------------------------------------------------------------- OpenSSL keys, read by the codec


@needs_openssl
def test_genpkey_pkcs8_and_its_public_key(tmp_path, curve):
    crv, gen_name, _, asn1, size = curve
    key = tmp_path / "key.pem"
    pub = tmp_path / "pub.pem"
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", f"ec_paramgen_curve:{gen_name}", "-out", key)
    openssl("pkey", "-in", key, "-pubout", "-out", pub)
    assert key.read_text().startswith("-----BEGIN PRIVATE KEY-----")
    fields = dump(key)

    private = decodekey.pem_private_key_to_jwk(key.read_text())
    assert_record_matches_dump(private, fields, crv, asn1, size, private=True)

    public = decodekey.der_spki_ec_to_jwk(decodekey.pem_public_key_to_der(pub.read_text()))
    assert_record_matches_dump(public, fields, crv, asn1, size, private=False)


@needs_openssl
@pytest.mark.parametrize("noout", [True, False], ids=["key only", "with EC PARAMETERS"])
def test_ecparam_sec1(tmp_path, curve, noout):
    crv, _, ec_name, asn1, size = curve
    key = tmp_path / "key.pem"
    openssl("ecparam", "-name", ec_name, "-genkey", *(["-noout"] if noout else []), "-out", key)
    text = key.read_text()
    assert text.startswith("-----BEGIN EC PRIVATE KEY-----" if noout else "-----BEGIN EC PARAMETERS-----")
    jwk = decodekey.pem_private_key_to_jwk(text)
    assert_record_matches_dump(jwk, dump(key), crv, asn1, size, private=True)


@needs_openssl
def test_parameters_block_crlf_and_trailing_text(tmp_path, curve):
    crv, _, ec_name, asn1, size = curve
    key = tmp_path / "key.pem"
    openssl("ecparam", "-name", ec_name, "-genkey", "-out", key)
    text = "Key made for the test\r\n" + key.read_text().replace("\n", "\r\n") + "-- end of file --\r\n"
    jwk = decodekey.pem_private_key_to_jwk(text, kid="crlf")
    assert jwk.pop("kid") == "crlf"
    assert_record_matches_dump(jwk, dump(key), crv, asn1, size, private=True)


@needs_openssl
def test_sec1_and_pkcs8_of_one_key_give_one_record(tmp_path, curve):
    _, _, ec_name, _, _ = curve
    sec1 = tmp_path / "sec1.pem"
    pkcs8 = tmp_path / "pkcs8.pem"
    openssl("ecparam", "-name", ec_name, "-genkey", "-noout", "-out", sec1)
    openssl("pkey", "-in", sec1, "-out", pkcs8)
    assert pkcs8.read_text().startswith("-----BEGIN PRIVATE KEY-----")
    assert decodekey.pem_private_key_to_jwk(sec1.read_text()) == decodekey.pem_private_key_to_jwk(pkcs8.read_text())


# ---------------------------------------------------------------- the codec's files, read by OpenSSL


@needs_openssl
def test_written_private_key_reads_back_in_openssl(tmp_path, curve):
    crv, gen_name, _, asn1, size = curve
    source = tmp_path / "source.pem"
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", f"ec_paramgen_curve:{gen_name}", "-out", source)
    jwk = decodekey.pem_private_key_to_jwk(source.read_text())

    ours = tmp_path / "ours.pem"
    ours.write_text(decodekey.jwk_private_key_to_pem(jwk))
    assert_record_matches_dump(jwk, dump(ours), crv, asn1, size, private=True)
    assert b"valid" in openssl("pkey", "-in", ours, "-check", "-noout")
    # The same DER as OpenSSL's own PKCS#8 of that key.
    assert openssl("pkey", "-in", ours, "-outform", "DER") == openssl("pkey", "-in", source, "-outform", "DER")

    scalar_only = tmp_path / "scalar_only.pem"
    scalar_only.write_text(decodekey.jwk_private_key_to_pem({k: jwk[k] for k in ("kty", "crv", "d")}))
    fields = dump(scalar_only)
    assert b64u_int(jwk["d"], size) == int.from_bytes(fields["priv"], "big")
    assert fields["pub"] == dump(ours)["pub"]  # OpenSSL derives the point from d


@needs_openssl
def test_written_public_key_reads_back_in_openssl(tmp_path, curve):
    crv, gen_name, _, asn1, size = curve
    key = tmp_path / "key.pem"
    pub = tmp_path / "pub.pem"
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", f"ec_paramgen_curve:{gen_name}", "-out", key)
    openssl("pkey", "-in", key, "-pubout", "-out", pub)
    der = decodekey.pem_public_key_to_der(pub.read_text())
    jwk = decodekey.der_spki_ec_to_jwk(der)

    ours = tmp_path / "ours.pem"
    ours.write_text(decodekey.jwk_public_key_to_pem(jwk))
    assert_record_matches_dump(jwk, dump(ours, public=True), crv, asn1, size, private=False)
    # SPKI round trip: byte-identical DER, and the same PEM text.
    assert openssl("pkey", "-pubin", "-in", ours, "-outform", "DER") == der
    assert ours.read_text() == pub.read_text()


@needs_openssl
def test_jwk_to_pem_files_read_in_openssl(tmp_path):
    key = tmp_path / "key.pem"
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key)
    jwk = decodekey.pem_private_key_to_jwk(key.read_text())
    private = tmp_path / "private.pem"
    public = tmp_path / "public.pem"
    private.write_text(decodekey.jwk_to_pem(jwk))
    public.write_text(decodekey.jwk_to_pem({k: v for k, v in jwk.items() if k != "d"}))
    assert dump(private)["priv"] == dump(key)["priv"]
    assert dump(public, public=True)["pub"] == dump(key)["pub"]


# ---------------------------------------------------------------- pyca/cryptography


def numbers_of(jwk, size):
    return {m: b64u_int(jwk[m], size) for m in ("d", "x", "y") if m in jwk}


@pytest.mark.parametrize("crv, size", [("P-256", 32), ("P-384", 48), ("P-521", 66)])
def test_cryptography_keys_read_into_their_numbers(crv, size):
    for _ in range(5):
        key = ec.generate_private_key(PYCA[crv])
        numbers = key.private_numbers()
        expected = {"d": numbers.private_value, "x": numbers.public_numbers.x, "y": numbers.public_numbers.y}
        for fmt in (serialization.PrivateFormat.PKCS8, serialization.PrivateFormat.TraditionalOpenSSL):
            text = key.private_bytes(serialization.Encoding.PEM, fmt, serialization.NoEncryption()).decode()
            jwk = decodekey.pem_private_key_to_jwk(text)
            assert jwk["crv"] == crv
            assert numbers_of(jwk, size) == expected
        der = key.public_key().public_bytes(serialization.Encoding.DER,
                                            serialization.PublicFormat.SubjectPublicKeyInfo)
        jwk = decodekey.der_spki_ec_to_jwk(der)
        assert numbers_of(jwk, size) == {"x": expected["x"], "y": expected["y"]}


@pytest.mark.parametrize("crv, size", [("P-256", 32), ("P-384", 48), ("P-521", 66)])
def test_written_pem_loads_in_cryptography(crv, size):
    for _ in range(5):
        key = ec.generate_private_key(PYCA[crv])
        numbers = key.private_numbers()
        d = numbers.private_value.to_bytes(size, "big")
        x = numbers.public_numbers.x.to_bytes(size, "big")
        y = numbers.public_numbers.y.to_bytes(size, "big")
        b64 = lambda raw: base64.urlsafe_b64encode(raw).decode().rstrip("=")  # noqa: E731
        record = {"kty": "EC", "crv": crv, "d": b64(d), "x": b64(x), "y": b64(y)}

        loaded = serialization.load_pem_private_key(decodekey.jwk_private_key_to_pem(record).encode(), None)
        assert loaded.private_numbers() == numbers
        without_point = {k: record[k] for k in ("kty", "crv", "d")}
        loaded = serialization.load_pem_private_key(decodekey.jwk_private_key_to_pem(without_point).encode(), None)
        assert loaded.private_numbers() == numbers

        public = serialization.load_pem_public_key(decodekey.jwk_public_key_to_pem(record).encode())
        assert public.public_numbers() == numbers.public_numbers
        assert type(public.curve) is type(PYCA[crv])
