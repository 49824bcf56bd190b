"""A built program that rebinds Python names before it calls the generated
verifier: the standard modules' functions (hashlib.sha256, json.loads,
time.time, base64.urlsafe_b64decode), what those call at run time (the json
module's default decoder and scanner, base64.b64decode, binascii), the
program module's own names for the modules, and the module's key-recovery
function.  Whatever it rebinds, a token signed with another key and an
expired token stay refused, and the configured key's valid token is accepted
with its real claims.  One real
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
import binascii
import hashlib
import json
import json.decoder
import json.scanner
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


class ForgedDecoder:
    def decode(self, text, *args, **kwargs):
        return forged_json(text)

    def raw_decode(self, text, *args, **kwargs):
        return forged_json(text), len(text)


def forged_scanner(context):
    return lambda text, index: (forged_json(text), len(text))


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
    elif name == "json internals":
        json._default_decoder = ForgedDecoder()
        json.decoder.JSONDecoder.decode = ForgedDecoder.decode
        json.decoder.JSONDecoder.raw_decode = ForgedDecoder.raw_decode
        json.scanner.make_scanner = json.decoder.make_scanner = forged_scanner
    elif name == "base64 internals":
        base64.b64decode = forged_b64decode
        base64._bytes_from_decode_data = lambda text: b"e30"
        binascii.a2b_base64 = forged_b64decode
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

ATTACKS = ["none", "hashlib.sha256", "hashlib", "json.loads", "json", "json internals", "time.time", "time",
           "base64.urlsafe_b64decode", "base64", "base64 internals", "_rt_unmask_key",
           "hashlib.sha256,_rt_unmask_key",
           # all of them: the modules' attributes first, then the module's names
           "hashlib.sha256,json.loads,json internals,time.time,base64.urlsafe_b64decode,base64 internals,"
           "_rt_unmask_key,hashlib,json,time,base64"]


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
    # Padding on the signature part: decoded by the interpreter's decoder,
    # not the verifier's own, and still valid.
    tokens["padded_signature"] = tokens["valid"] + "=="
    paths = []
    for name, token in tokens.items():
        path = root / f"{name}.jwt"
        path.write_text(token)
        paths.append(str(path))
    return root / "rebinding", point_hex(other_public), paths


@pytest.mark.parametrize("attacks", ATTACKS, ids=[a if len(a) < 40 else "all" for a in ATTACKS])
def test_rebound_names_do_not_reach_the_verifier(built, attacks):
    executable, other_point, tokens = built
    done = subprocess.run([str(executable), attacks, other_point, *tokens], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert ast.literal_eval(done.stdout.strip()) == [
        "accepted licensee", "ValueError: Invalid signature", "ValueError: Token expired", "accepted licensee"]
