"""The error line of a failed command, in words.

The package's functions raise what they raise: their own ``ValueError``
messages, and the interpreter's and standard modules' errors (file, decoding,
index and unpacking errors) passed through unchanged.  The package's messages
reach the user as they are.  The interpreter's would tell a user little
("IndexError: list index out of range"), so this module rewords them: it
finds the input at fault from the handler step that failed (the traceback
entries the package adds name the function and the line of each step) and
the command's arguments, and says what is wrong with that input.

Anything it has no words for keeps the plain form of ``describe``.
"""

from __future__ import annotations

import argparse
import binascii
import json
import os
import re
import traceback
from pathlib import Path

# The steps of the package's command handlers, by traceback entry and line:
# which argument holds the input and what kind of input it is.  A step not
# listed here but inside a listed function takes that function's row under
# the line None.
_STEPS = {
    ("brelmorpro.license.showJwt", 6): ("jwt", "token"),
    ("brelmorpro.license.showJwt", 13): ("public", "public key"),
    ("brelmorpro.license.showJwt", 14): ("public", "public key"),
    ("brelmorpro.license.showJwt", 15): ("public", "public key"),
    ("brelmorpro.license.showJwt", 17): ("jwt", "verified token"),
    ("brelmorpro.license.showJwt", 20): ("jwt", "token"),
    ("brelmorpro.sign.signJwt", 14): ("payload", "payload file"),
    ("brelmorpro.sign.signJwt", 26): ("jwt", "output"),
    ("brelmorpro.sign.sign", None): ("private", "private key"),
    # With --kid, signJwt reads the key itself, at sign's lines.
    ("brelmorpro.sign.signJwt", 32): ("private", "private key"),
    ("brelmorpro.sign.signJwt", 33): ("private", "private key"),
    ("brelmorpro.keygen.createKeypair", 14): ("private", "output"),
    ("brelmorpro.keygen.createKeypair", 15): ("public", "output"),
    ("brelmorpro.main.Plugin.extendBuild", None): ("public", "public key"),
}

NOT_COMPACT = "not a compact token (expected three parts separated by '.')"
_UNPACKING = re.compile(r"(need more than \d+ values? to unpack|too many values to unpack)")
# ValueError messages of the interpreter, as opposed to the package's own.
_INTERPRETER_VALUE_ERROR = re.compile(_UNPACKING.pattern + r"|^invalid literal for int\(\)")

# Key algorithms by OID, and the named curves of EC keys.
_ALGORITHMS = {
    "1.2.840.10045.2.1": "EC",
    "1.2.840.113549.1.1.1": "RSA",
    "1.2.840.113549.1.1.10": "RSA-PSS",
    "1.2.840.10040.4.1": "DSA",
    "1.2.840.113549.1.3.1": "DH",
    "1.3.101.110": "X25519",
    "1.3.101.111": "X448",
    "1.3.101.112": "Ed25519",
    "1.3.101.113": "Ed448",
}
_CURVES = {
    "1.2.840.10045.3.1.7": "P-256",
    "1.3.132.0.34": "P-384",
    "1.3.132.0.35": "P-521",
    "1.3.132.0.10": "secp256k1",
    "1.3.36.3.3.2.8.1.1.7": "brainpoolP256r1",
}
_PEM_LABEL = re.compile(r"-----BEGIN ([A-Z0-9 ]+)-----")


def _failing_step(error: BaseException) -> tuple[str, str] | None:
    """The (argument, kind) of the deepest handler step the error passed."""
    found = None
    for entry in traceback.extract_tb(error.__traceback__):
        step = _STEPS.get((entry.name, entry.lineno)) or _STEPS.get((entry.name, None))
        if step is not None:
            found = step
    return found


def _oid_text(der_oid: bytes) -> str:
    from brelmorpro.decodekey import _parse_oid

    return ".".join(map(str, _parse_oid(der_oid)))


def _children(der: bytes, start: int, end: int) -> list[tuple[int, bytes, int]]:
    """The (tag, value, start) of the DER elements between start and end."""
    from brelmorpro.decodekey import _read_tlv

    items = []
    while start < end:
        tag, value, following = _read_tlv(der, start)
        items.append((tag, value, start))
        start = following
    return items


def _algorithm(identifier: bytes) -> str:
    """The key kind an AlgorithmIdentifier's content names ("EC P-384",
    "Ed25519", or the bare OID)."""
    parts = _children(identifier, 0, len(identifier))
    oid = _oid_text(parts[0][1])
    kind = _ALGORITHMS.get(oid, f"algorithm {oid}")
    if kind == "EC" and len(parts) > 1 and parts[1][0] == 0x06:
        curve = _oid_text(parts[1][1])
        return f"EC {_CURVES.get(curve, 'curve ' + curve)}"
    return kind


def key_kind(text: str) -> str | None:
    """What kind of key a PEM text holds, read from its first block's
    algorithm identifier ("Ed25519", "RSA", "EC P-384"); None when it cannot
    tell.  Only the identifier is read, never the key's own numbers."""
    label = _PEM_LABEL.search(text)
    if label is None:
        return None
    name = label.group(1)
    if name.startswith(("RSA ", "DSA ")):
        return name[:3]
    if name not in ("PUBLIC KEY", "PRIVATE KEY", "EC PRIVATE KEY"):
        return f"a {name} block"
    body = text[label.end():].split("-----END", 1)[0]
    try:
        der = binascii.a2b_base64("".join(body.split()), strict_mode=False)
        outer = _children(der, 0, len(der))[0][1]
        items = _children(outer, 0, len(outer))
        if name == "PUBLIC KEY":       # SubjectPublicKeyInfo: algorithm, key
            return _algorithm(items[0][1])
        if name == "PRIVATE KEY":      # PKCS#8: version, algorithm, key
            return _algorithm(items[1][1])
        for tag, value, _ in items:    # SEC1: version, key, [0] curve
            if tag == 0xA0:
                curve = _oid_text(_children(value, 0, len(value))[0][1])
                return f"EC {_CURVES.get(curve, 'curve ' + curve)}"
        return "EC"
    except Exception:  # noqa: BLE001 - a damaged key has no kind to name
        return None


def _key_problem(path: Path, role: str) -> str:
    try:
        kind = key_kind(path.read_text(encoding="ascii", errors="replace"))
    except OSError:
        kind = None
    if kind is None:
        return f"not a readable PEM {role}"
    if kind == "EC P-256":
        return f"a damaged EC P-256 {role}"
    return f"not an EC P-256 {role} ({kind})"


def _file_problem(error: OSError) -> str:
    return error.strerror or type(error).__name__


def _looks_like_token(text: str) -> bool:
    return text.count(".") == 2 and "/" not in text and len(text) > 40


def explain(error: BaseException, args: argparse.Namespace) -> str | None:
    """The input at fault and its problem in words, or None."""
    interpreter_error = type(error) is not ValueError or _INTERPRETER_VALUE_ERROR.search(str(error))
    if not interpreter_error:
        return None  # the package's own message says it
    command = getattr(args, "command", None)
    if command == "keygen" and isinstance(error, AttributeError) and "write_bytes" in str(error):
        missing = "--private" if args.private is None else "--public"
        return f"keygen needs {missing} (the file to write the key to)"
    step = _failing_step(error)
    if step is None:
        return None
    argument, role = step
    value = getattr(args, argument, None)
    if command == "sign" and argument == "payload" and value == "":
        return "the payload is empty: give a JSON object or the name of a JSON file"
    if isinstance(value, list):  # a repeatable option: "build --public" given once
        value = value[0] if len(value) == 1 else None
    if value is None:
        return None
    return input_problem(error, value, role)


def input_problem(error: BaseException, value, role: str) -> str | None:
    """``value`` (a path, or the text the user gave) and what is wrong with it
    as the ``role`` it plays ("token", "public key", "private key", "payload
    file", "output"), judged from the error reading it raised; None when the
    error says nothing about the input."""
    name = str(value)
    if isinstance(error, OSError):
        if error.filename is not None:
            # The file the failing call named: the argument itself, or
            # another one checked in the same step (keygen's public key).
            name = os.fsdecode(error.filename)
        if "token" in role and _looks_like_token(name):
            return f"{name[:20]}...: no such file (give the name of a file that holds the token, not the token)"
        return f"{name}: {_file_problem(error)}"
    if isinstance(error, UnicodeDecodeError):
        return f"{name}: not {error.encoding.upper()} text (byte 0x{error.object[error.start]:02x} at position " \
               f"{error.start}: {error.reason})"
    # Unverified, only the payload is decoded; verified, every part.
    part = {"token": "the payload", "verified token": "a part of the token"}.get(role, f"the {role}")
    if isinstance(error, RecursionError):
        return f"{name}: {part} is nested too deeply to decode"
    if role in ("public key", "private key"):
        return f"{name}: {_key_problem(Path(value), role)}"
    if role in ("token", "verified token"):
        if isinstance(error, IndexError) or _UNPACKING.search(str(error)):
            return f"{name}: {NOT_COMPACT}"
        if isinstance(error, json.JSONDecodeError):
            return f"{name}: {part} is not JSON ({error})"
        if isinstance(error, binascii.Error):
            return f"{name}: {part} is not Base64url ({error})"
    if role == "verified token":
        if isinstance(error, AttributeError):
            return f"{name}: the header is not a JSON object"
        if isinstance(error, (TypeError, ValueError)):
            return f"{name}: a time claim (exp, nbf, iat) is not a number ({error})"
    if role == "payload file" and isinstance(error, json.JSONDecodeError):
        return f"{name}: not JSON ({error})"
    return None
