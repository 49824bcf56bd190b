"""The three commands through the real ``brelmor`` command line, and their
interoperability with OpenSSL, pyca/cryptography and PyJWT."""

import base64
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

import jwt as pyjwt
import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed448

BRELMOR = Path(sys.executable).with_name("brelmor")
OPENSSL = shutil.which("openssl")
needs_openssl = pytest.mark.skipif(OPENSSL is None, reason="openssl command missing")


def brelmor(*argv, cwd):
    return subprocess.run([str(BRELMOR), *map(str, argv)], cwd=cwd, capture_output=True, text=True, timeout=60)


def ok(result):
    assert result.returncode == 0, result.stderr
    return result


def fail(result, message, status=1):
    assert result.returncode == status
    assert result.stdout == ""
    assert result.stderr == f"brelmor: error: {message}\n"


def b64url_json(segment):
    return json.loads(base64.urlsafe_b64decode(segment + "=" * (-len(segment) % 4)))


def b64url(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def claims_of(token):
    return b64url_json(token.split(".")[1])


@pytest.fixture
def keys(tmp_path):
    ok(brelmor("keygen", "--private", "priv.pem", "--public", "pub.pem", cwd=tmp_path))
    return tmp_path / "priv.pem", tmp_path / "pub.pem"


# ---- keygen ----

def test_keygen_writes_two_pem_files_silently(tmp_path):
    result = ok(brelmor("keygen", "--private", "priv.pem", "--public", "pub.pem", cwd=tmp_path))
    assert result.stdout == result.stderr == ""
    private = serialization.load_pem_private_key((tmp_path / "priv.pem").read_bytes(), None)
    public = serialization.load_pem_public_key((tmp_path / "pub.pem").read_bytes())
    assert isinstance(private.curve, ec.SECP256R1)
    assert private.public_key().public_numbers() == public.public_numbers()
    assert (tmp_path / "priv.pem").read_text().startswith("-----BEGIN PRIVATE KEY-----\n")
    assert (tmp_path / "pub.pem").read_text().startswith("-----BEGIN PUBLIC KEY-----\n")


def test_keygen_private_file_is_owner_only_whatever_the_umask(tmp_path):
    (tmp_path / "priv.pem").write_text("old, world readable")
    os.chmod(tmp_path / "priv.pem", 0o644)
    old_umask = os.umask(0o022)
    try:
        ok(brelmor("keygen", "--private", "priv.pem", "--public", "pub.pem", "--force", cwd=tmp_path))
        ok(brelmor("keygen", "--private", "new.pem", "--public", "pub2.pem", cwd=tmp_path))
    finally:
        os.umask(old_umask)
    for name in ("priv.pem", "new.pem"):
        assert stat.S_IMODE((tmp_path / name).stat().st_mode) == 0o600
    assert stat.S_IMODE((tmp_path / "pub.pem").stat().st_mode) == 0o644
    assert "old" not in (tmp_path / "priv.pem").read_text()


@pytest.mark.parametrize("argv, message, written", [
    (["keygen", "--public", "pub.pem"], "keygen needs --private (the file to write the key to)", []),
    (["keygen", "--private", "priv.pem"], "keygen needs --public (the file to write the key to)", ["priv.pem"]),
    (["keygen", "--private", "no/dir/priv.pem", "--public", "pub.pem"],
     "no/dir/priv.pem: No such file or directory", []),
    (["keygen", "--private", "priv.pem", "--public", "."], ".: Is a directory", ["priv.pem"]),
])
def test_keygen_failures(tmp_path, argv, message, written):
    fail(brelmor(*argv, cwd=tmp_path), message)
    assert sorted(p.name for p in tmp_path.iterdir()) == written


# ---- sign ----

PAYLOAD_CASES = [
    # (payload argument, file name -> content written first, expected claims or error)
    ('{"sub":"inline"}', {}, {"sub": "inline"}),
    ('{"sub":"inline"}', {'{"sub":"inline"}': '{"sub":"file"}'}, {"sub": "inline"}),
    ("claims.json", {"claims.json": '{"sub":"file","n":1}'}, {"sub": "file", "n": 1}),
    ("bom.json", {"bom.json": '\ufeff{"sub":"bom"}'}, {"sub": "bom"}),
    ("5", {"5": '{"sub":"file"}'}, "JWT payload must be a JSON object"),
    ("[1]", {}, "JWT payload must be a JSON object"),
    ('"text"', {}, "JWT payload must be a JSON object"),
    ("null", {}, "JWT payload must be a JSON object"),
    ("missing.json", {}, "payload must be a JSON object string or a path to a JSON file"),
    ("", {}, "the payload is empty: give a JSON object or the name of a JSON file"),
    ("bad.json", {"bad.json": "{oops"},
     "bad.json: not JSON (Expecting property name enclosed in double quotes: line 1 column 2 (char 1))"),
]


@pytest.mark.parametrize("payload, files, expected", PAYLOAD_CASES)
def test_sign_payload_detection(tmp_path, keys, payload, files, expected):
    for name, content in files.items():
        (tmp_path / name).write_text(content, encoding="utf-8")
    result = brelmor("sign", "--private", keys[0], payload, "out.jwt", cwd=tmp_path)
    if isinstance(expected, dict):
        ok(result)
        assert result.stdout == ""
        assert claims_of((tmp_path / "out.jwt").read_text()) == expected
    else:
        fail(result, expected)
        assert not (tmp_path / "out.jwt").exists()


@pytest.mark.parametrize("expires, extra", [(None, {}), ("0", {}), ("3600", {}), ("-60", {}),
                                            ("10", {"iat": 1, "nbf": 2, "exp": 3, "sub": "s"})])
def test_sign_expiry_claims(tmp_path, keys, expires, extra):
    payload = json.dumps(extra or {"sub": "s"})
    argv = ["sign", "--private", keys[0]] + (["--expires", expires] if expires else []) + [payload, "t.jwt"]
    before = int(time.time())
    ok(brelmor(*argv, cwd=tmp_path))
    after = int(time.time())
    token = (tmp_path / "t.jwt").read_text()
    assert not token.endswith("\n")
    claims = claims_of(token)
    if expires is None:
        assert claims == {"sub": "s"}
        return
    assert before <= claims["iat"] == claims["nbf"] <= after
    assert claims["exp"] == claims["iat"] + int(expires)
    if extra:  # existing claims keep their place and take the new values
        assert list(claims) == ["exp", "iat", "nbf", "sub"]  # the signer sorts members


# ---- show ----

def sign_token(tmp_path, keys, payload='{"sub":"a","n":1}', expires=None):
    argv = ["sign", "--private", keys[0]] + (["--expires", str(expires)] if expires is not None else [])
    ok(brelmor(*argv, payload, "t.jwt", cwd=tmp_path))
    return (tmp_path / "t.jwt").read_text()


def test_show_verified_and_unverified(tmp_path, keys):
    sign_token(tmp_path, keys)
    assert ok(brelmor("show", "--public", keys[1], "t.jwt", cwd=tmp_path)).stdout == "{'n': 1, 'sub': 'a'}\n"
    assert ok(brelmor("show", "t.jwt", cwd=tmp_path)).stdout == "{'n': 1, 'sub': 'a'}\n"


@pytest.mark.parametrize("mutate, expected", [
    (lambda t: t.rsplit(".", 1)[0], "{'n': 1, 'sub': 'a'}\n"),                # two segments
    (lambda t: t + ".extra", "{'n': 1, 'sub': 'a'}\n"),                        # four segments
    (lambda t: t.rsplit(".", 1)[0] + ".garbage", "{'n': 1, 'sub': 'a'}\n"),   # bad signature
    (lambda t: t + "\n", "{'n': 1, 'sub': 'a'}\n"),                            # trailing line break
])
def test_show_without_key_never_checks(tmp_path, keys, mutate, expected):
    token = sign_token(tmp_path, keys)
    (tmp_path / "m.jwt").write_text(mutate(token))
    assert ok(brelmor("show", "m.jwt", cwd=tmp_path)).stdout == expected


def test_show_without_key_padding_and_other_json(tmp_path):
    for segment, printed in [(base64.urlsafe_b64encode(b'{"a":"~~~"}').decode(), "{'a': '~~~'}"),
                             (base64.urlsafe_b64encode(b"[1,true,null]").decode().rstrip("="), "[1, True, None]")]:
        (tmp_path / "x.jwt").write_text(f"h.{segment}.s")
        assert ok(brelmor("show", "x.jwt", cwd=tmp_path)).stdout == printed + "\n"
    (tmp_path / "x.jwt").write_text("no-dots")
    fail(brelmor("show", "x.jwt", cwd=tmp_path), "x.jwt: not a compact token (expected three parts separated by '.')")


def test_show_with_key_rejects(tmp_path, keys):
    other = tmp_path / "other"
    other.mkdir()
    other_keys = (other / "priv.pem", other / "pub.pem")
    ok(brelmor("keygen", "--private", other_keys[0], "--public", other_keys[1], cwd=tmp_path))
    token = sign_token(tmp_path, keys)
    fail(brelmor("show", "--public", other_keys[1], "t.jwt", cwd=tmp_path), "Invalid signature")

    header, payload, signature = token.split(".")
    forged = base64.urlsafe_b64encode(b'{"n":2,"sub":"a"}').decode().rstrip("=")
    (tmp_path / "tampered.jwt").write_text(".".join([header, forged, signature]))
    fail(brelmor("show", "--public", keys[1], "tampered.jwt", cwd=tmp_path), "Invalid signature")

    sign_token(tmp_path, keys, expires=-3600)
    fail(brelmor("show", "--public", keys[1], "t.jwt", cwd=tmp_path), "Token expired")


@pytest.mark.parametrize("argv", [
    ["--traceback", "show", "missing.jwt"],
    ["show", "missing.jwt", "--traceback"],
    ["show", "--traceback", "missing.jwt"],
])
def test_errors_with_traceback_option(tmp_path, argv):
    result = brelmor(*argv, cwd=tmp_path)
    assert result.returncode == 1
    assert "brelmorpro.license.showJwt" in result.stderr
    assert result.stderr.rstrip().endswith("No such file or directory: 'missing.jwt'")


def test_version_names_package_and_interpreter(tmp_path):
    from importlib.metadata import version

    result = ok(brelmor("--version", cwd=tmp_path))
    assert result.stdout == f"brelmorpro {version('brelmorpro')}, Python {sys.version.split()[0]}\n"


def test_show_into_a_pipe_whose_reader_has_gone_ends_quietly(tmp_path, keys):
    sign_token(tmp_path, keys)
    reader, writer = os.pipe()
    os.close(reader)  # every write to the pipe now fails
    try:
        result = subprocess.run([str(BRELMOR), "show", "t.jwt"], cwd=tmp_path, stdout=writer, stderr=subprocess.PIPE,
                                text=True, timeout=60)
    finally:
        os.close(writer)
    assert result.stderr == ""
    assert result.returncode == -signal.SIGPIPE  # as a Unix tool: killed by SIGPIPE, status 141 in a shell


@pytest.fixture
def foreign_keys(tmp_path):
    """Public and private keys of kinds the commands do not take, by name."""
    from cryptography.hazmat.primitives.asymmetric import ed25519, x25519

    made = {"Ed25519": ed25519.Ed25519PrivateKey.generate(), "X25519": x25519.X25519PrivateKey.generate()}
    for name, key in made.items():
        (tmp_path / f"{name}.pem").write_bytes(key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
    return tmp_path


@pytest.mark.parametrize("kind", ["Ed25519", "X25519"])
@pytest.mark.parametrize("command", [["show", "t.jwt"], ["build", "prog.py", "-o", "prog"]], ids=lambda c: c[0])
def test_show_and_build_name_a_foreign_public_key(tmp_path, keys, foreign_keys, kind, command):
    sign_token(tmp_path, keys)
    (tmp_path / "prog.py").write_text("print('built')\n")
    fail(brelmor(*command, "--public", f"{kind}.pem", cwd=tmp_path), f"{kind}.pem: not an EC P-256 public key ({kind})")
    assert not (tmp_path / "prog").exists()


@pytest.mark.parametrize("argv, message", [
    (["show", "--public", "pub.pem", "empty.jwt"], "empty.jwt: not a compact token (expected three parts separated by '.')"),
    (["show", "empty.jwt"], "empty.jwt: not a compact token (expected three parts separated by '.')"),
    (["show", "--public", "pub.pem", "pub.pem"], "pub.pem: not a compact token (expected three parts separated by '.')"),
    (["show", "."], ".: Is a directory"),
    (["show", "missing.jwt"], "missing.jwt: No such file or directory"),
    (["show", "--public", "pub.pem", "list.jwt"], "list.jwt: the header is not a JSON object"),
    (["show", "--public", "pub.pem", "t.jwt"],
     "t.jwt: a time claim (exp, nbf, iat) is not a number (invalid literal for int() with base 10: 'tomorrow')"),
    (["show", "--public", "pub.pem", "bad64.jwt"], "bad64.jwt: a part of the token is not Base64url (Invalid base64-"
     "encoded string: number of data characters (1) cannot be 1 more than a multiple of 4)"),
])
def test_show_names_the_faulty_input(tmp_path, keys, argv, message):
    (tmp_path / "empty.jwt").write_text("")
    (tmp_path / "list.jwt").write_text(f"{b64url(b'[]')}.{b64url(b'{}')}.{'A' * 86}")
    (tmp_path / "bad64.jwt").write_text(f"x.{b64url(b'{}')}.{'A' * 86}")
    sign_token(tmp_path, keys, payload='{"exp": "tomorrow"}')
    fail(brelmor(*argv, cwd=tmp_path), message)


def test_show_given_the_token_itself_says_it_wants_a_file(tmp_path, keys):
    token = sign_token(tmp_path, keys)
    fail(brelmor("show", token, cwd=tmp_path),
         f"{token[:20]}...: no such file (give the name of a file that holds the token, not the token)")


@pytest.mark.parametrize("argv, needle", [
    (["sign", "{}", "t.jwt"], "the following arguments are required: --private"),
    (["sign", "--private", "k", "--expires", "soon", "{}", "t"], "argument --expires: invalid int value: 'soon'"),
])
def test_argument_errors_are_argparse_errors(tmp_path, argv, needle):
    result = brelmor(*argv, cwd=tmp_path)
    assert result.returncode == 2
    assert needle in result.stderr


@pytest.mark.parametrize("command, texts", [
    ("keygen", ["Private key file", "Public key file"]),
    ("sign", ["Token expiration time in seconds", "Private key file", "JWT payload", "JWT file"]),
    ("show", ["Public Key file", "JWT token", "JWT is the name of a file that holds the token"]),
    ("build", ["PEM public key for runtime JWT verification API (Pro)"]),
])
def test_help_texts(tmp_path, command, texts):
    out = ok(brelmor(command, "--help", cwd=tmp_path)).stdout
    for text in texts:
        assert text in " ".join(out.split())


# ---- interoperability ----

def test_pyjwt_and_openssl_accept_our_tokens(tmp_path, keys):
    token = sign_token(tmp_path, keys, expires=600)
    public = serialization.load_pem_public_key(keys[1].read_bytes())
    assert pyjwt.decode(token, public, algorithms=["ES256"])["sub"] == "a"
    if OPENSSL is None:
        pytest.skip("openssl command missing")
    header, payload, signature = token.split(".")
    raw = base64.urlsafe_b64decode(signature + "==")
    from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

    der = encode_dss_signature(int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big"))
    (tmp_path / "input").write_bytes(f"{header}.{payload}".encode())
    (tmp_path / "sig.der").write_bytes(der)
    check = subprocess.run([OPENSSL, "dgst", "-sha256", "-verify", str(keys[1]), "-signature", "sig.der", "input"],
                           cwd=tmp_path, capture_output=True, text=True)
    assert check.returncode == 0 and "Verified OK" in check.stdout


@needs_openssl
@pytest.mark.parametrize("make_key", [
    ["genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "ossl.pem"],
    ["ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "ossl.pem"],
    ["ecparam", "-name", "prime256v1", "-genkey", "-out", "ossl.pem"],
])
def test_openssl_keys_sign_and_pyjwt_tokens_show(tmp_path, make_key):
    subprocess.run([OPENSSL, *make_key], cwd=tmp_path, check=True, capture_output=True)
    subprocess.run([OPENSSL, "pkey", "-in", "ossl.pem", "-pubout", "-out", "ossl_pub.pem"], cwd=tmp_path,
                   check=True, capture_output=True)
    ok(brelmor("sign", "--private", "ossl.pem", '{"sub":"o"}', "t.jwt", cwd=tmp_path))
    assert ok(brelmor("show", "--public", "ossl_pub.pem", "t.jwt", cwd=tmp_path)).stdout == "{'sub': 'o'}\n"

    private = serialization.load_pem_private_key((tmp_path / "ossl.pem").read_bytes(), None)
    # An expiry decades ahead: the check cannot depend on how long the
    # commands take on a loaded machine.
    (tmp_path / "py.jwt").write_text(pyjwt.encode({"sub": "pyjwt", "exp": 4102444800}, private, algorithm="ES256"))
    shown = ok(brelmor("show", "--public", "ossl_pub.pem", "py.jwt", cwd=tmp_path)).stdout
    assert shown.startswith("{'sub': 'pyjwt', 'exp': ")


def _pem(key, private):
    if private:
        return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                 serialization.NoEncryption()).decode()
    return key.public_key().public_bytes(serialization.Encoding.PEM,
                                         serialization.PublicFormat.SubjectPublicKeyInfo).decode()


def _sec1(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                             serialization.NoEncryption()).decode()


@pytest.mark.parametrize("make, kind", [
    (lambda: _pem(ec.generate_private_key(ec.SECP256R1()), False), "EC P-256"),
    (lambda: _pem(ec.generate_private_key(ec.SECP384R1()), True), "EC P-384"),
    (lambda: _pem(ec.generate_private_key(ec.SECP256K1()), False), "EC secp256k1"),
    (lambda: _sec1(ec.generate_private_key(ec.SECP521R1())), "EC P-521"),
    (lambda: _pem(ed448.Ed448PrivateKey.generate(), True), "Ed448"),
    (lambda: "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "a CERTIFICATE block"),
    (lambda: "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", None),
    (lambda: "no armour at all", None),
])
def test_key_kind_names_the_algorithm_and_curve(make, kind):
    from brelmor.errors import key_kind

    assert key_kind(make()) == kind
