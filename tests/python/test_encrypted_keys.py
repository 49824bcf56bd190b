"""Private keys encrypted at rest: `keygen --encrypt`, and `sign` with keys
encrypted by this package, by the openssl command line and by
pyca/cryptography, both ways; wrong passphrases, schemes that are not read,
and the key codec's two functions on their own."""

import base64
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

from brelmorpro import decodekey
from brelmorpro.jwt_es256 import verify_es256_jwt
from test_codec_model import pem

BRELMOR = Path(sys.executable).parent / "brelmor"
OPENSSL = shutil.which("openssl")
PASSPHRASE = "correct horse battery"

needs_openssl = pytest.mark.skipif(OPENSSL is None, reason="needs the openssl command line")


def brelmor(*args, cwd, **kwargs):
    return subprocess.run([str(BRELMOR), *map(str, args)], cwd=cwd, capture_output=True, text=True, timeout=120,
                          **kwargs)


def openssl(*args, cwd):
    done = subprocess.run([OPENSSL, *map(str, args)], cwd=cwd, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture
def passfile(tmp_path):
    path = tmp_path / "pass.txt"
    path.write_text(PASSPHRASE + "\n")
    return path


def point_of(public_key) -> tuple[int, int]:
    numbers = public_key.public_numbers()
    return numbers.x, numbers.y


@needs_openssl
def test_keygen_encrypt_is_read_by_openssl_and_cryptography(tmp_path, passfile):
    done = brelmor("keygen", "--encrypt", "--passphrase-file", passfile, "--private", "key.pem", "--public",
                   "key.pub", cwd=tmp_path)
    assert done.returncode == 0 and done.stdout == "" and done.stderr == "", done.stderr
    text = (tmp_path / "key.pem").read_text()
    assert text.startswith("-----BEGIN ENCRYPTED PRIVATE KEY-----\n") and "PRIVATE KEY-----\n" in text[-40:]
    assert (tmp_path / "key.pem").stat().st_mode & 0o777 == 0o600
    # The structure OpenSSL describes: PBES2, PBKDF2 with HMAC-SHA256, 600,000 iterations, AES-256-CBC.
    parsed = openssl("asn1parse", "-in", "key.pem", cwd=tmp_path)
    for name in ("PBES2", "PBKDF2", "hmacWithSHA256", "aes-256-cbc"):
        assert name in parsed, parsed
    assert [int(value, 16) for value in re.findall(r"INTEGER\s*:([0-9A-F]+)", parsed)] == [600_000]
    plain = openssl("pkey", "-in", "key.pem", "-passin", f"file:{passfile}", cwd=tmp_path)
    key = serialization.load_pem_private_key(text.encode(), password=PASSPHRASE.encode())
    assert isinstance(key.curve, ec.SECP256R1)
    assert serialization.load_pem_private_key(plain.encode(), None).private_numbers() == key.private_numbers()
    public = serialization.load_pem_public_key((tmp_path / "key.pub").read_bytes())
    assert point_of(public) == point_of(key.public_key())
    # ... and our own sign reads it back.
    done = brelmor("sign", "--private", "key.pem", "--passphrase-file", passfile, '{"sub": "x"}', "t.jwt",
                   cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert verify_es256_jwt((tmp_path / "t.jwt").read_text(), point_of(public)) == {"sub": "x"}


def cryptography_key(tmp_path, key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.BestAvailableEncryption(PASSPHRASE.encode()))


# How others write encrypted P-256 keys: (name, openssl arguments or None for cryptography)
FOREIGN = [
    ("genpkey_aes256", ["genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-aes256"]),
    ("pkcs8_aes256", ["pkcs8", "-topk8", "-v2", "aes-256-cbc"]),
    ("pkcs8_aes192", ["pkcs8", "-topk8", "-v2", "aes-192-cbc"]),
    ("pkcs8_aes128_sha1", ["pkcs8", "-topk8", "-v2", "aes-128-cbc", "-v2prf", "hmacWithSHA1"]),
    ("pkcs8_aes256_one_iteration", ["pkcs8", "-topk8", "-v2", "aes-256-cbc", "-iter", "1"]),
    ("cryptography", None),
]


@needs_openssl
@pytest.mark.parametrize("how", [case[1] for case in FOREIGN], ids=[case[0] for case in FOREIGN])
def test_sign_reads_keys_others_encrypted(tmp_path, passfile, how):
    key = ec.generate_private_key(ec.SECP256R1())
    plain = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                              serialization.NoEncryption())
    (tmp_path / "plain.pem").write_bytes(plain)
    if how is None:
        (tmp_path / "key.pem").write_bytes(cryptography_key(tmp_path, key))
    elif how[0] == "genpkey":
        openssl(*how, "-pass", f"file:{passfile}", "-out", "key.pem", cwd=tmp_path)
        key = serialization.load_pem_private_key((tmp_path / "key.pem").read_bytes(), PASSPHRASE.encode())
    else:
        openssl(*how, "-in", "plain.pem", "-passout", f"file:{passfile}", "-out", "key.pem", cwd=tmp_path)
    done = brelmor("sign", "--private", "key.pem", "--passphrase-file", passfile, '{"sub": "y"}', "t.jwt",
                   cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert verify_es256_jwt((tmp_path / "t.jwt").read_text(), point_of(key.public_key())) == {"sub": "y"}


@needs_openssl
def test_wrong_passphrase_is_one_line_and_writes_nothing(tmp_path, passfile):
    assert brelmor("keygen", "--encrypt", "--passphrase-file", passfile, "--private", "key.pem", "--public",
                   "key.pub", cwd=tmp_path).returncode == 0
    (tmp_path / "t.jwt").write_text("the old token")
    for wrong in ["correct horse battery!", "", "Correct horse battery"]:
        (tmp_path / "wrong.txt").write_text(wrong + "\n")
        done = brelmor("sign", "--private", "key.pem", "--passphrase-file", "wrong.txt", '{"sub": "z"}', "t.jwt",
                       cwd=tmp_path)
        assert (done.returncode, done.stdout, done.stderr) == (1, "", "brelmor: error: key.pem: wrong passphrase "
                                                                      "or damaged key\n")
    assert (tmp_path / "t.jwt").read_text() == "the old token"
    # A damaged ciphertext says the same (the padding check cannot tell the two apart).
    lines = (tmp_path / "key.pem").read_text().splitlines()
    body = lines[3]
    lines[3] = body[:10] + ("A" if body[10] != "A" else "B") + body[11:]
    (tmp_path / "damaged.pem").write_text("\n".join(lines) + "\n")
    done = brelmor("sign", "--private", "damaged.pem", "--passphrase-file", passfile, "{}", "u.jwt", cwd=tmp_path)
    assert done.returncode == 1 and done.stderr in ("brelmor: error: damaged.pem: wrong passphrase or damaged key\n",
                                                    "brelmor: error: damaged.pem: Invalid encrypted private key DER\n")
    assert not (tmp_path / "u.jwt").exists()


UNREAD = [
    ("pbes1", ["pkcs8", "-topk8", "-v1", "PBE-SHA1-3DES"], "Unsupported key encryption"),
    ("scrypt", ["pkcs8", "-topk8", "-scrypt"], "Unsupported key encryption: key derivation scrypt"),
    ("des3_cipher", ["pkcs8", "-topk8", "-v2", "des3"], "Unsupported key encryption: cipher"),
    ("traditional", ["ec", "-aes256"], "encrypted the traditional way"),
]


@needs_openssl
@pytest.mark.parametrize("how, message", [case[1:] for case in UNREAD], ids=[case[0] for case in UNREAD])
def test_schemes_not_read_are_named(tmp_path, passfile, how, message):
    plain = ec.generate_private_key(ec.SECP256R1()).private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL, serialization.NoEncryption())
    (tmp_path / "plain.pem").write_bytes(plain)
    openssl(*how, "-in", "plain.pem", "-passout", f"file:{passfile}", "-out", "key.pem", cwd=tmp_path)
    done = brelmor("sign", "--private", "key.pem", "--passphrase-file", passfile, "{}", "t.jwt", cwd=tmp_path)
    assert done.returncode == 1 and message in done.stderr and done.stderr.count("\n") == 1, done.stderr


def test_keygen_passphrase_refusals(tmp_path):
    (tmp_path / "empty.txt").write_text("\n")
    cases = [
        (["--encrypt", "--passphrase-file", "empty.txt"], "an empty passphrase protects nothing"),
        (["--passphrase-file", "empty.txt"], "--passphrase-file is for --encrypt"),
        (["--encrypt"], "no terminal to ask for it"),  # no controlling terminal in this session
    ]
    for options, message in cases:
        done = brelmor("keygen", *options, "--private", "k.pem", "--public", "k.pub", cwd=tmp_path,
                       start_new_session=True, stdin=subprocess.DEVNULL)
        assert done.returncode == 1 and message in done.stderr, (options, done.stderr)
        assert not (tmp_path / "k.pem").exists() and not (tmp_path / "k.pub").exists()


# ---------------------------------------------------------------- the codec's functions


@pytest.fixture(scope="module")
def pkcs8_pem():
    key = ec.generate_private_key(ec.SECP256R1())
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()).decode()


def test_codec_round_trip_and_fresh_salt(pkcs8_pem):
    first = decodekey.pem_private_key_to_encrypted_pem(pkcs8_pem, b"pw", 1000)
    second = decodekey.pem_private_key_to_encrypted_pem(pkcs8_pem, bytearray(b"pw"), 1000)
    assert first != second  # a new salt and IV every time
    for encrypted in (first, second):
        assert decodekey.pem_encrypted_private_key_to_pem(encrypted, memoryview(b"pw")) == pkcs8_pem
        key = serialization.load_pem_private_key(encrypted.encode(), password=b"pw")
        assert key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                 serialization.NoEncryption()).decode() == pkcs8_pem


def test_codec_refusals(pkcs8_pem):
    encrypted = decodekey.pem_private_key_to_encrypted_pem(pkcs8_pem, b"pw", 10)
    cases = [
        (lambda: decodekey.pem_encrypted_private_key_to_pem(encrypted, "pw"), TypeError, "bytes"),
        (lambda: decodekey.pem_encrypted_private_key_to_pem(encrypted, b"pW"), ValueError, "wrong passphrase"),
        (lambda: decodekey.pem_encrypted_private_key_to_pem(pkcs8_pem, b"pw"), ValueError,
         "does not contain an ENCRYPTED PRIVATE KEY block"),
        (lambda: decodekey.pem_encrypted_private_key_to_pem(encrypted.replace("M", "*", 1), b"pw"), ValueError,
         "Invalid Base64"),
        (lambda: decodekey.pem_private_key_to_encrypted_pem(pkcs8_pem, b"pw", 0), ValueError, "iterations"),
        (lambda: decodekey.pem_private_key_to_encrypted_pem(pkcs8_pem, b"pw", 10**7 + 1), ValueError, "iterations"),
        (lambda: decodekey.pem_private_key_to_encrypted_pem(encrypted, b"pw", 10), ValueError,
         "does not contain a PRIVATE KEY block"),
    ]
    for call, error, text in cases:
        with pytest.raises(error, match=text):
            call()


def on_a_terminal(args, cwd, answers):
    """Runs brelmor with a new pseudo-terminal as its controlling terminal,
    typing each of ``answers`` after the next prompt that ends in ": "; the
    exit status and everything the terminal showed."""
    import fcntl
    import os
    import select
    import termios

    master, slave = os.openpty()

    def take_terminal():
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

    process = subprocess.Popen([str(BRELMOR), *map(str, args)], cwd=cwd, stdin=slave, stdout=slave, stderr=slave,
                               preexec_fn=take_terminal)
    os.close(slave)
    shown, pending = b"", list(answers)
    while True:
        ready, _, _ = select.select([master], [], [], 60)
        assert ready, f"no output from the command: {shown!r}"
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the command ended and closed the terminal
            break
        if not chunk:
            break
        shown += chunk
        if pending and shown.rstrip(b" ").endswith(b":"):
            os.write(master, pending.pop(0).encode() + b"\n")
    status = process.wait(timeout=60)
    os.close(master)
    return status, shown.decode(errors="replace")


def _have_pseudo_terminals() -> bool:
    import os

    try:
        master, slave = os.openpty()
    except OSError:
        return False
    os.close(master)
    os.close(slave)
    return True


@pytest.mark.skipif(not _have_pseudo_terminals(), reason="no pseudo-terminals here")
def test_passphrases_asked_on_the_terminal_without_echo(tmp_path):
    status, shown = on_a_terminal(["keygen", "--encrypt", "--private", "k.pem", "--public", "k.pub"], tmp_path,
                                  ["s3cret words", "s3cret words"])
    assert status == 0, shown
    assert "Passphrase for the new private key:" in shown and "Repeat the passphrase:" in shown
    assert "s3cret" not in shown  # not echoed
    status, shown = on_a_terminal(["sign", "--private", "k.pem", '{"sub": "t"}', "t.jwt"], tmp_path,
                                  ["s3cret words"])
    assert status == 0 and "Passphrase for k.pem:" in shown and "s3cret" not in shown, shown
    public = serialization.load_pem_public_key((tmp_path / "k.pub").read_bytes())
    assert verify_es256_jwt((tmp_path / "t.jwt").read_text(), point_of(public)) == {"sub": "t"}
    # Two different answers write nothing.
    status, shown = on_a_terminal(["keygen", "--encrypt", "--private", "other.pem", "--public", "other.pub"],
                                  tmp_path, ["one", "two"])
    assert status == 1 and "the two passphrases differ; nothing was written" in shown, shown
    assert not (tmp_path / "other.pem").exists() and not (tmp_path / "other.pub").exists()


def test_no_flipped_ciphertext_bit_signs(tmp_path, pkcs8_pem):
    """One bit flipped anywhere in the ciphertext's last blocks (where the
    scalar's end, the public key and the padding lie) either fails the
    decryption or gives a key that sign refuses: never a token."""
    from brelmorpro.sign import sign

    encrypted = decodekey.pem_private_key_to_encrypted_pem(pkcs8_pem, b"pw", 1)
    der = bytearray(base64.b64decode("".join(encrypted.splitlines()[1:-1])))
    plain = tmp_path / "plain.pem"
    outcomes = {}
    for position in range(len(der) - 80, len(der)):
        for bit in range(8):
            damaged = bytearray(der)
            damaged[position] ^= 1 << bit
            try:
                plain.write_text(decodekey.pem_encrypted_private_key_to_pem(pem("ENCRYPTED PRIVATE KEY", damaged), b"pw"))
                sign({"sub": "x"}, plain)
                outcome = "signed"
            except ValueError as error:
                outcome = str(error)
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
    assert "signed" not in outcomes, outcomes
    assert sum(outcomes.values()) == 640
