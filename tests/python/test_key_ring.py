"""Several trusted keys chosen by "kid", and licences bound to a machine.

One program is built with two trusted keys (a PEM key and a JWK Set whose
key has a kid of its own) and printing its machine code; a second with one
PEM key and --machine-salt.  The same table of tokens is judged by the built
program, by development mode (`brelmor run`) and by `brelmor inspect`: all
three must give the same verdict.  PyJWT reads the JWK Set that `brelmor
jwk` prints and verifies the tokens `brelmor sign --kid` writes.
"""

import base64
import json
import subprocess
import sys
from pathlib import Path

import jwt as pyjwt
import pytest
from cryptography.hazmat.primitives import serialization

from brelmor import keys as host_keys
from brelmorpro.decodekey import pem_private_key_to_jwk
from brelmorpro.jwt_es256 import private_key_d_from_jwk, sign_es256_jwt

BRELMOR = Path(sys.executable).parent / "brelmor"

PROGRAM = '''\
import sys
print("code", _runtime_machine_code())
for name in sys.argv[1:]:
    try:
        claims = _runtime_verify_es256_jwt(open(name).read())
        print(name, "valid", claims["sub"])
    except ValueError as error:
        print(name, error)
'''


def brelmor(*args, cwd, check=True):
    done = subprocess.run([str(BRELMOR), *map(str, args)], cwd=cwd, capture_output=True, text=True, timeout=600)
    if check:
        assert done.returncode == 0, done.stderr
    return done


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def public_point(path: Path) -> tuple[int, int]:
    numbers = serialization.load_pem_public_key(path.read_bytes()).public_numbers()
    return numbers.x, numbers.y


@pytest.fixture(scope="module")
def ring(tmp_path_factory):
    root = tmp_path_factory.mktemp("ring")
    for name in "abc":
        brelmor("keygen", "--private", f"{name}.pem", "--public", f"{name}.pub", cwd=root)
    # b is trusted through a JWK Set whose key carries its own kid.
    x, y = public_point(root / "b.pub")
    (root / "b.jwks").write_text(json.dumps({"keys": [host_keys.public_jwk(x, y, "release-2027")]}))
    (root / "prog.py").write_text(PROGRAM)
    brelmor("build", "prog.py", "--public", "a.pub", "--public", "b.jwks", "-o", "ring_prog", "--quiet", cwd=root)
    return root


def d_of(root: Path, name: str) -> int:
    return private_key_d_from_jwk(pem_private_key_to_jwk((root / f"{name}.pem").read_text()))


def thumb(root: Path, name: str) -> str:
    return host_keys.thumbprint(*public_point(root / f"{name}.pub"))


# (case, signing key, header members, expected verdict)
CASES = [
    ("a_without_kid", "a", {}, "valid"),
    ("a_with_its_thumbprint", "a", {"kid": "thumb:a"}, "valid"),
    ("b_with_its_own_kid", "b", {"kid": "release-2027"}, "valid"),
    ("b_without_kid", "b", {}, "valid"),
    ("b_with_its_thumbprint", "b", {"kid": "thumb:b"}, "Unknown kid"),  # its JWK names it otherwise
    ("a_naming_b", "a", {"kid": "release-2027"}, "Invalid signature"),
    ("third_key_without_kid", "c", {}, "Invalid signature"),
    ("third_key_with_its_kid", "c", {"kid": "thumb:c"}, "Unknown kid"),
    ("kid_not_a_text", "a", {"kid": 7}, "Unknown kid"),
    ("kid_null_tries_every_key", "b", {"kid": None}, "valid"),
    ("alg_checked_before_kid", "a", {"alg": "none", "kid": "nobody"}, "Unexpected alg"),
]


def make_token(root: Path, key: str, header: dict, sub: str) -> str:
    header = {name: thumb(root, value[6:]) if isinstance(value, str) and value.startswith("thumb:") else value
              for name, value in header.items()}
    if header.get("alg") == "none":
        body = b64url(json.dumps({"alg": "none", **header}).encode()) + "." + b64url(json.dumps({"sub": sub}).encode())
        return body + "." + b64url(bytes(64))
    return sign_es256_jwt({"sub": sub}, d_of(root, key), header)


@pytest.fixture(scope="module")
def tokens(ring):
    for case, key, header, _ in CASES:
        (ring / f"{case}.jwt").write_text(make_token(ring, key, header, case))
    return ring


def verdicts_from_program(output: str) -> dict:
    lines = output.splitlines()[1:]
    return {line.split(" ", 1)[0].removesuffix(".jwt"): line.split(" ", 2)[1] if " valid " in line
            else line.split(" ", 1)[1] for line in lines}


@pytest.mark.parametrize("judge", ["built program", "development mode", "inspect"])
def test_every_judge_chooses_keys_by_kid_alike(tokens, judge):
    names = [f"{case}.jwt" for case, *_ in CASES]
    if judge == "built program":
        got = verdicts_from_program(subprocess.run([str(tokens / "ring_prog"), *names], cwd=tokens, text=True,
                                                   capture_output=True, timeout=60, check=True).stdout)
    elif judge == "development mode":
        got = verdicts_from_program(brelmor("run", "--public", "a.pub", "--public", "b.jwks", "prog.py", *names,
                                            cwd=tokens).stdout)
    else:
        got = {}
        for name in names:
            done = brelmor("inspect", "--json", "--public", "a.pub", "--public", "b.jwks", name, cwd=tokens,
                           check=False)
            got[name.removesuffix(".jwt")] = json.loads(done.stdout)["verdict"]
    assert got == {case: expected for case, _, _, expected in CASES}


def test_inspect_names_the_key_that_signed(tokens):
    report = json.loads(brelmor("inspect", "--json", "--public", "a.pub", "--public", "b.jwks",
                                "b_with_its_thumbprint.jwt", cwd=tokens, check=False).stdout)
    # The signature is b's even though the token names a kid no key has.
    assert report["signature"] == "valid" and report["verdict"] == "Unknown kid"
    assert report["signed_by"] == {"key": "b.jwks", "kid": "release-2027"}
    text = brelmor("inspect", "--public", "a.pub", "--public", "b.jwks", "a_with_its_thumbprint.jwt",
                   cwd=tokens).stdout
    assert f"signature  valid for a.pub (kid {thumb(tokens, 'a')})" in text


def test_one_pem_key_never_looks_at_the_kid(tokens):
    """A program built with one PEM key (the classic build) trusts it whatever "kid" a token names."""
    brelmor("build", "prog.py", "--public", "a.pub", "-o", "classic_prog", "--quiet", cwd=tokens)
    names = ["a_with_its_thumbprint.jwt", "a_naming_b.jwt", "kid_not_a_text.jwt", "b_without_kid.jwt"]
    done = subprocess.run([str(tokens / "classic_prog"), *names], cwd=tokens, capture_output=True, text=True,
                          timeout=60, check=True)
    assert verdicts_from_program(done.stdout) == {"a_with_its_thumbprint": "valid", "a_naming_b": "valid",
                                                  "kid_not_a_text": "valid", "b_without_kid": "Invalid signature"}


def test_sign_kid_option(ring, tmp_path):
    payload = '{"sub": "x"}'
    brelmor("sign", "--private", ring / "a.pem", payload, tmp_path / "plain.jwt", cwd=tmp_path)
    brelmor("sign", "--private", ring / "a.pem", payload, tmp_path / "thumb.jwt", "--kid", cwd=tmp_path)
    brelmor("sign", "--private", ring / "a.pem", "--kid=2027-01", payload, tmp_path / "named.jwt", cwd=tmp_path)
    headers = {name: json.loads(base64.urlsafe_b64decode((tmp_path / f"{name}.jwt").read_text().split(".")[0] + "=="))
               for name in ("plain", "thumb", "named")}
    assert headers == {"plain": {"alg": "ES256", "typ": "JWT"},
                       "thumb": {"alg": "ES256", "kid": thumb(ring, "a"), "typ": "JWT"},
                       "named": {"alg": "ES256", "kid": "2027-01", "typ": "JWT"}}
    # Without --kid the token is what it always was.
    assert (tmp_path / "plain.jwt").read_text() == sign_es256_jwt({"sub": "x"}, d_of(ring, "a"))
    # A key file at fault is named in words, with --kid as without.
    from cryptography.hazmat.primitives.asymmetric import ed25519

    (tmp_path / "ed.pem").write_bytes(ed25519.Ed25519PrivateKey.generate().private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    for key, message in [("missing.pem", "missing.pem: No such file or directory"),
                         ("ed.pem", "Invalid EC private key version")]:
        for kid in ([], ["--kid"]):
            done = brelmor("sign", "--private", key, payload, "t.jwt", *kid, cwd=tmp_path, check=False)
            assert (done.returncode, done.stderr) == (1, f"brelmor: error: {message}\n"), (kid, done.stderr)


def test_published_key_set_works_with_pyjwt(ring, tmp_path):
    jwks = json.loads(brelmor("jwk", "a.pub", "b.jwks", cwd=ring).stdout)
    assert [key["kid"] for key in jwks["keys"]] == [thumb(ring, "a"), "release-2027"]
    assert brelmor("jwk", "--thumbprint", "a.pub", "b.pub", cwd=ring).stdout.split() == [thumb(ring, "a"),
                                                                                       thumb(ring, "b")]
    brelmor("sign", "--private", ring / "a.pem", '{"sub": "pyjwt"}', tmp_path / "t.jwt", "--kid", cwd=tmp_path)
    token = (tmp_path / "t.jwt").read_text()
    key_set = pyjwt.PyJWKSet.from_dict(jwks)
    signing_key = key_set[pyjwt.get_unverified_header(token)["kid"]]
    assert pyjwt.decode(token, signing_key.key, algorithms=["ES256"]) == {"sub": "pyjwt"}


BAD_KEY_FILES = [
    ("private_member", lambda x, y: {"keys": [{**host_keys.public_jwk(x, y), "d": "AAAA"}]}, "holds a private key"),
    ("rsa", lambda x, y: {"keys": [{"kty": "RSA", "n": "AQAB", "e": "AQAB"}]}, "not a P-256 public key"),
    ("off_curve", lambda x, y: {"keys": [host_keys.public_jwk(x, y + 1)]}, "not a point of P-256"),
    ("empty_set", lambda x, y: {"keys": []}, "holds no key"),
    ("kid_number", lambda x, y: {"keys": [{**host_keys.public_jwk(x, y), "kid": 3}]}, "is not a text"),
    ("seventeen_keys", lambda x, y: {"keys": [host_keys.public_jwk(x, y)] * 17}, "at most 16"),
]


@pytest.mark.parametrize("make, message", [case[1:] for case in BAD_KEY_FILES], ids=[c[0] for c in BAD_KEY_FILES])
def test_unusable_key_sets_stop_the_build(ring, tmp_path, make, message):
    (tmp_path / "keys.jwks").write_text(json.dumps(make(*public_point(ring / "a.pub"))))
    (tmp_path / "prog.py").write_text(PROGRAM)
    done = brelmor("build", "prog.py", "--public", "keys.jwks", "--quiet", cwd=tmp_path, check=False)
    assert done.returncode == 1 and message in done.stderr and "keys.jwks" in done.stderr, done.stderr
    assert not (tmp_path / "prog").exists()


# ---------------------------------------------------------------- machines


def machine_code_of(executable: Path) -> str:
    done = subprocess.run([str(executable)], capture_output=True, text=True, timeout=60, check=True)
    return done.stdout.split()[1]


@pytest.mark.skipif(host_keys.machine_identity() is None, reason="this machine has no identity to bind to")
def test_licences_bound_to_this_machine(tokens, tmp_path):
    code = machine_code_of(tokens / "ring_prog")
    # The salt defaults to the first key's thumbprint: the same code as the Python twin's.
    assert code == host_keys.machine_code(thumb(tokens, "a").encode())
    assert len(code) == 19 and code.count("-") == 3
    d = d_of(tokens, "a")
    other = "0000-0000-0000-0000" if code != "0000-0000-0000-0000" else "1111-1111-1111-1111"
    cases = {"this_machine": (code, "valid"), "other_machine": (other, "Invalid machine"),
             "in_a_list": ([other, code.replace("-", "").lower()], "valid"),
             "not_in_the_list": ([other], "Invalid machine"), "not_a_text": (12, "Invalid machine"),
             "empty_list": ([], "Invalid machine")}
    for name, (claim, _) in cases.items():
        (tmp_path / f"{name}.jwt").write_text(sign_es256_jwt({"sub": name, "machine": claim}, d))
    done = subprocess.run([str(tokens / "ring_prog"), *(f"{name}.jwt" for name in cases)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=60, check=True)
    assert verdicts_from_program(done.stdout) == {name: verdict for name, (_, verdict) in cases.items()}

    # Another salt, another code; the same salt, the same code in every program.
    (tmp_path / "prog.py").write_text(PROGRAM)
    for name, key in [("salted", "c.pub"), ("salted_again", "a.pub")]:
        brelmor("build", "prog.py", "--public", tokens / key, "--machine-salt", "vendor-x", "-o", name, "--quiet",
                cwd=tmp_path)
    salted = machine_code_of(tmp_path / "salted")
    assert salted == machine_code_of(tmp_path / "salted_again") == host_keys.machine_code(b"vendor-x") != code
    done = subprocess.run([str(tmp_path / "salted_again"), "this_machine.jwt"], cwd=tmp_path, capture_output=True,
                          text=True, timeout=60, check=True)
    assert done.stdout.splitlines()[1] == "this_machine.jwt Invalid machine"
