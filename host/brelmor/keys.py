"""Trusted keys and machine codes as the host's commands see them.

A program built with ``--public`` trusts one key or a key ring; ``inspect``
and ``run`` must decide as that program does, so the ring is read by the
plug-in itself (``Plugin.extendBuild``, the code that builds programs) and
only unpacked here:

- one PEM public key: the classic verifier, which never looks at a token's
  "kid";
- several keys, or a JWK Set file: each key has a "kid" (its JWK's, or its
  RFC 7638 thumbprint); a token that names a "kid" is checked only against
  the keys with that kid ("Unknown kid" when there is none), a token without
  one against every key in order.

``machine_code`` is the Python twin of the built programs' C code behind
``_runtime_machine_code()``: the same sources of the machine's identity, in
the same order, hashed with the same salt into the same text.
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import json
from dataclasses import dataclass
from pathlib import Path

from brelmor import token_refusals

# Where a machine's identity is read, first usable one wins (see the README).
MACHINE_SOURCES = ("/etc/machine-id", "/var/lib/dbus/machine-id", "/sys/class/dmi/id/product_uuid")
_MACHINE_DOMAIN = b"brelmor machine code v1\x00"
_CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
UNKNOWN_KID = "Unknown kid"
INVALID_MACHINE = "Invalid machine"


def _b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def thumbprint(x: int, y: int) -> str:
    """The RFC 7638 thumbprint of the P-256 public key (x, y)."""
    canonical = json.dumps({"crv": "P-256", "kty": "EC", "x": _b64url(x.to_bytes(32, "big")),
                            "y": _b64url(y.to_bytes(32, "big"))}, separators=(",", ":"), sort_keys=True)
    return _b64url(hashlib.sha256(canonical.encode("ascii")).digest())


def public_jwk(x: int, y: int, kid: str | None = None) -> dict:
    """The public JWK of (x, y) for publishing: its kid the thumbprint unless given."""
    return {"kty": "EC", "crv": "P-256", "x": _b64url(x.to_bytes(32, "big")), "y": _b64url(y.to_bytes(32, "big")),
            "kid": kid if kid is not None else thumbprint(x, y), "use": "sig", "alg": "ES256"}


@dataclass(frozen=True)
class TrustedKey:
    kid: str
    point: tuple[int, int]
    source: str  # the file it came from


@dataclass(frozen=True)
class KeyRing:
    keys: tuple[TrustedKey, ...]
    select_by_kid: bool
    machine_salt: bytes  # the salt of a program built with these keys


def _points(block: bytes, mask: bytes) -> list[tuple[int, int]]:
    raw = bytes(a ^ b for a, b in zip(block, mask))
    return [(int.from_bytes(raw[i:i + 32], "big"), int.from_bytes(raw[i + 32:i + 64], "big"))
            for i in range(0, len(raw), 64)]


def read_ring(paths, machine_salt: str | None = None) -> KeyRing:
    """The keys a program built with ``--public`` ``paths`` (and
    ``--machine-salt``) trusts, read by the plug-in."""
    from brelmorpro.main import Plugin

    paths = [Path(path) for path in paths]
    if not paths:
        raise ValueError("no public key given")
    keys: list[TrustedKey] = []
    select = len(paths) > 1
    for path in paths:
        plugin = Plugin(None)
        plugin.extendBuild(argparse.Namespace(public=[path], machine_salt=machine_salt))
        ids = plugin._proKeyIds
        points = _points(plugin._proKeyBlock, plugin._proKeyMask)
        select = select or ids is not None
        for index, point in enumerate(points):
            kid = ids[index] if ids is not None else thumbprint(*point)
            keys.append(TrustedKey(kid, point, str(path)))
    if len(paths) > 1:
        plugin = Plugin(None)  # the whole ring: its limits and its salt (that of its first key)
        plugin.extendBuild(argparse.Namespace(public=paths, machine_salt=machine_salt))
    return KeyRing(tuple(keys), select, plugin._proMachineSalt)


def candidates(ring: KeyRing, header) -> list[TrustedKey]:
    """The keys a token with ``header`` may be signed with (empty: "Unknown kid")."""
    if not ring.select_by_kid or not isinstance(header, dict) or header.get("kid") is None:
        return list(ring.keys)
    kid = header["kid"]
    return [key for key in ring.keys if type(kid) is str and key.kid == kid]


def _header(token: str):
    from brelmorpro.jwt_es256 import _b64url_decode

    try:
        return json.loads(_b64url_decode(token.split(".")[0]))
    except Exception:  # noqa: BLE001 - the verification reports what is wrong
        return None


def verify(token: str, ring: KeyRing, expected_iss=None, expected_aud=None, leeway: int = 0,
           machine: str | None = None):
    """The payload of ``token`` and the key that verified it, as a program
    built with ``ring`` decides (checks, order and messages), with
    ``leeway`` seconds on the time claims.  ``machine``, when given, is the
    code of the machine a "machine" claim must name.  Every refusal is a
    ``ValueError``, as in a built program."""
    try:
        payload, key = _verify(token, ring, expected_iss, expected_aud, leeway, machine)
    except Exception as error:  # noqa: BLE001 - refusals are named below
        refusal = token_refusals._brelmor_token_refusal(error, token)
        if refusal is error:
            raise
        raise refusal from error
    return token_refusals._brelmor_token_claims(payload), key


def _verify(token, ring, expected_iss, expected_aud, leeway, machine):
    from brelmorpro.jwt_es256 import verify_es256_jwt

    keys = candidates(ring, _header(token))
    if not keys:
        # The checks before the signature (format, alg, typ) come first.
        try:
            verify_es256_jwt(token, ring.keys[0].point, expected_iss, expected_aud, leeway)
        except ValueError as error:
            if str(error) != "Invalid signature":
                raise
        raise ValueError(UNKNOWN_KID)
    for number, key in enumerate(keys, 1):
        try:
            payload = verify_es256_jwt(token, key.point, expected_iss, expected_aud, leeway)
        except ValueError as error:
            if str(error) == "Invalid signature" and number < len(keys):
                continue
            raise
        if machine is not None and isinstance(payload, dict) and "machine" in payload \
                and not machine_allowed(payload["machine"], machine):
            raise ValueError(INVALID_MACHINE)
        return payload, key
    raise AssertionError("unreachable")


def machine_identity() -> bytes | None:
    """This machine's identity: the first of ``MACHINE_SOURCES`` that holds
    at least 16 letters and digits (not all zeros), lower-cased, white space
    and dashes dropped; None when none does."""
    for source in MACHINE_SOURCES:
        try:
            with open(source, "rb") as file:
                raw = file.read(128)
        except OSError:
            continue
        if not raw or len(raw) == 128:
            continue
        kept = bytes(c for c in raw.lower() if c not in b" -\t\n\r")
        if 16 <= len(kept) <= 64 and kept.isalnum() and kept.isascii() and kept.strip(b"0"):
            return kept
    return None


def machine_code(salt: bytes) -> str | None:
    """The code a program built with ``salt`` gives this machine
    ("XXXX-XXXX-XXXX-XXXX"), or None when the machine has no identity."""
    identity = machine_identity()
    if identity is None:
        return None
    digest = hashlib.sha256(_MACHINE_DOMAIN + len(salt).to_bytes(4, "big") + salt + identity).digest()
    bits = int.from_bytes(digest[:10], "big")
    letters = "".join(_CROCKFORD[(bits >> (75 - 5 * i)) & 31] for i in range(16))
    return "-".join(letters[i:i + 4] for i in range(0, 16, 4))


def machine_allowed(claim, code: str | None) -> bool:
    """Whether a "machine" claim (a text or a list of texts) names ``code``,
    dashes and case aside."""
    if not code:
        return False
    allowed = [claim] if type(claim) is str else claim if type(claim) is list else []
    wanted = code.replace("-", "")
    return any(type(entry) is str and entry.replace("-", "").upper() == wanted for entry in allowed)


def run_jwk(args: argparse.Namespace) -> int:
    """``brelmor jwk KEY...``: the JWK Set of the keys (their "kid" as a
    program built with them has it), or with ``--thumbprint`` the kid of
    each key on a line of its own."""
    ring = read_ring(args.keys)
    if args.thumbprint:
        for key in ring.keys:
            print(thumbprint(*key.point))
    else:
        print(json.dumps({"keys": [public_jwk(*key.point, key.kid) for key in ring.keys]}, indent=2))
    return 0


def add_parser(sub_parsers) -> None:
    parser = sub_parsers.add_parser(
        "jwk", help="Print public keys as a JWK Set, or their thumbprints",
        description="Prints the public keys in the files KEY (PEM public keys, JWK Sets) as one JWK Set for "
                    "publishing, each key with its kid: its JWK's own, else its RFC 7638 thumbprint (what "
                    "brelmor sign --kid writes into a token's header). A JWK Set file is what brelmor build "
                    "--public takes too.")
    parser.add_argument("keys", metavar="KEY", type=Path, nargs="+", help="a PEM public key or a JWK Set file")
    parser.add_argument("--thumbprint", action="store_true",
                        help="print only the RFC 7638 thumbprint of each key, one a line")
    parser.set_defaults(func=run_jwk)
