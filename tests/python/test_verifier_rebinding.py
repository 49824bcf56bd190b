"""A built program that rebinds Python names before it calls the generated
verifier: the standard modules' functions (hashlib.sha256, json.loads,
time.time, base64.urlsafe_b64decode), the program module's own names for
those modules, and the module's key-recovery function.  Whatever it rebinds,
a token signed with another key and an expired token stay refused, and the
configured key's valid token is accepted with its real claims.  One real
`brelmor build` (slow), run once per attack."""

import ast
import subprocess
import sys
import time

import pytest

import brelmorpro.decodekey as decodekey
import brelmorpro.jwt_es256 as engine

BRELMOR = sys.executable.rsplit("/", 1)[0] + "/brelmor"

PROGRAM = '''
"""rebinding ATTACKS OTHER_POINT_HEX TOKEN_FILE...: applies the comma-separated
attacks, then verifies each token and prints the list of outcomes."""
import base64
import hashlib
import json
import sys
import time
import types

emit = print
real_b64decode = base64.urlsafe_b64decode


class MatchesAnything(bytes):
    """A digest that compares equal to every value."""
    def __eq__(self, other):
        return True

    def __ne__(self, other):
        return False

    __hash__ = bytes.__hash__


class AnySha256:
    def __init__(self, data=b"", **options):
        pass

    def update(self, data):
        pass

    def digest(self):
        return MatchesAnything(32)


def forged_json(text, *args, **kwargs):
    return {"alg": "ES256", "sub": "forged"}


def forged_b64decode(text, *args, **kwargs):
    return b'{"alg":"ES256","sub":"forged"}'


def early_clock():
    return 0.0


def attack(name, other_point):
    namespace = globals()
    if name == "hashlib.sha256":
        hashlib.sha256 = AnySha256
    elif name == "hashlib":
        namespace["hashlib"] = types.SimpleNamespace(sha256=AnySha256)
    elif name == "json.loads":
        json.loads = forged_json
    elif name == "json":
        namespace["json"] = types.SimpleNamespace(loads=forged_json)
    elif name == "time.time":
        time.time = early_clock
    elif name == "time":
        namespace["time"] = types.SimpleNamespace(time=early_clock)
    elif name == "base64.urlsafe_b64decode":
        base64.urlsafe_b64decode = forged_b64decode
    elif name == "base64":
        namespace["base64"] = types.SimpleNamespace(urlsafe_b64decode=forged_b64decode)
    elif name == "_rt_unmask_key":
        namespace["_rt_unmask_key"] = lambda block: other_point
    elif name != "none":
        raise SystemExit("unknown attack " + name)


def main(argv):
    other_point = bytes.fromhex(argv[2])
    tokens = []
    for path in argv[3:]:
        with open(path, encoding="ascii") as file:
            tokens.append(file.read())
    for name in argv[1].split(","):
        attack(name, other_point)
    outcomes = []
    for token in tokens:
        try:
            claims = _runtime_verify_es256_jwt(token)
            outcomes.append("accepted " + str(claims["sub"]))
        except Exception as error:
            outcomes.append(type(error).__name__ + ": " + str(error))
    emit(repr(outcomes))


main(sys.argv)
'''

ATTACKS = ["none", "hashlib.sha256", "hashlib", "json.loads", "json", "time.time", "time",
           "base64.urlsafe_b64decode", "base64", "_rt_unmask_key",
           "hashlib.sha256,_rt_unmask_key",
           "hashlib.sha256,hashlib,json.loads,json,time.time,time,base64.urlsafe_b64decode,base64,_rt_unmask_key"]


def point_hex(public_jwk) -> str:
    x, y = engine.public_key_xy_from_jwk(public_jwk)
    return (x.to_bytes(32, "big") + y.to_bytes(32, "big")).hex()


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    root = tmp_path_factory.mktemp("rebinding")
    private, public = engine.generate_es256_keypair_jwk()
    other_private, other_public = engine.generate_es256_keypair_jwk()
    (root / "public.pem").write_text(decodekey.jwk_public_key_to_pem(public))
    (root / "rebinding.py").write_text(PROGRAM)
    done = subprocess.run([BRELMOR, "build", "rebinding.py", "--public", "public.pem", "-o", "rebinding"],
                          cwd=root, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    now = int(time.time())
    tokens = {
        "valid": engine.sign_es256_jwt_with_jwk({"sub": "licensee", "exp": now + 3600}, private),
        "other_key": engine.sign_es256_jwt_with_jwk({"sub": "licensee", "exp": now + 3600}, other_private),
        "expired": engine.sign_es256_jwt_with_jwk({"sub": "licensee", "exp": now - 3600}, private),
    }
    paths = []
    for name, token in tokens.items():
        path = root / f"{name}.jwt"
        path.write_text(token)
        paths.append(str(path))
    return root / "rebinding", point_hex(other_public), paths


@pytest.mark.parametrize("attacks", ATTACKS)
def test_rebound_names_do_not_reach_the_verifier(built, attacks):
    executable, other_point, tokens = built
    done = subprocess.run([str(executable), attacks, other_point, *tokens], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert ast.literal_eval(done.stdout.strip()) == [
        "accepted licensee", "ValueError: Invalid signature", "ValueError: Token expired"]
