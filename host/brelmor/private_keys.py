"""Private keys encrypted at rest: what the host adds to "keygen" and "sign".

- ``keygen --encrypt`` asks for a passphrase twice, without echo, on the
  terminal (or reads it from ``--passphrase-file FILE``: its first line) and
  writes the private key as an encrypted PKCS#8 "ENCRYPTED PRIVATE KEY":
  PBES2 with PBKDF2-HMAC-SHA256 (600,000 iterations, a random 16-byte salt)
  and AES-256-CBC, as OpenSSL and pyca/cryptography read it.
- ``sign`` reads such a key, and those OpenSSL writes (AES-128/192/256-CBC,
  PBKDF2 with HMAC-SHA-1 or HMAC-SHA-256), asking for the passphrase or
  taking ``--passphrase-file``.  The key is decrypted in memory; a wrong
  passphrase is one line, "wrong passphrase or damaged key", and nothing is
  written.

The key derivation and the cipher are the package's own (its core, in
constant time); the passphrase is handed to them in a buffer that is zeroed
once they are done, and they wipe what they derive from it.  A passphrase
typed at the prompt passes through the interpreter's text first, which
cannot be wiped.
"""

from __future__ import annotations

import argparse
import getpass
import os
from pathlib import Path

ITERATIONS = 600_000
ENCRYPTED_LABEL = "-----BEGIN ENCRYPTED PRIVATE KEY-----"
WRONG_PASSPHRASE = "wrong passphrase or damaged key"

ENCRYPT_HELP = ("encrypt the private key with a passphrase (asked twice on the terminal, or read from "
                "--passphrase-file): PKCS#8 with PBKDF2-HMAC-SHA256 and AES-256-CBC, as OpenSSL reads it")
PASSPHRASE_FILE_HELP = "read the passphrase from the first line of FILE instead of asking on the terminal"


def _wiped(secret: bytearray) -> None:
    secret[:] = bytes(len(secret))


def read_passphrase_file(path: Path) -> bytearray:
    """The first line of ``path``, without its line break (as OpenSSL's
    ``-passin file:`` reads it)."""
    with open(path, "rb") as file:
        data = bytearray(file.read())
    end = len(data)
    for mark in (b"\n", b"\r"):
        found = data.find(mark)
        if 0 <= found < end:
            end = found
    passphrase = bytearray(data[:end])
    _wiped(data)
    return passphrase


def _ask(prompt: str) -> bytearray:
    try:
        with open("/dev/tty", "rb"):
            pass
    except OSError:
        raise ValueError("a passphrase is needed and there is no terminal to ask for it: give "
                         "--passphrase-file FILE") from None
    return bytearray(getpass.getpass(prompt).encode("utf-8"))


def passphrase_for(args: argparse.Namespace, prompt: str, *, twice: bool = False) -> bytearray:
    """The passphrase: from ``--passphrase-file``, else asked on the terminal
    (``twice``: asked again and compared, for a new key)."""
    file = getattr(args, "passphrase_file", None)
    if file is not None:
        return read_passphrase_file(file)
    first = _ask(prompt)
    if twice:
        again = _ask("Repeat the passphrase: ")
        same = first == again
        _wiped(again)
        if not same:
            _wiped(first)
            raise ValueError("the two passphrases differ; nothing was written")
    return first


def generate_encrypted(args: argparse.Namespace) -> None:
    """``keygen --encrypt``: a new key pair, the private key encrypted."""
    from brelmorpro.keygen import createEncryptedKeypair

    passphrase = passphrase_for(args, "Passphrase for the new private key: ", twice=True)
    try:
        if not passphrase:
            raise ValueError("an empty passphrase protects nothing; give one")
        createEncryptedKeypair(args.private, args.public, passphrase, ITERATIONS)
    finally:
        _wiped(passphrase)


class DecryptedKey(os.PathLike):
    """A private key file whose encrypted key was decrypted in memory: it
    names the file (messages, ``os.fspath``) and reads as the plain key."""

    def __init__(self, path: Path, text: str) -> None:
        self._path = Path(path)
        self._text = text

    def __fspath__(self) -> str:
        return os.fspath(self._path)

    def __str__(self) -> str:
        return str(self._path)

    def read_text(self, *args, **kwargs) -> str:
        return self._text


def decrypted_key(args: argparse.Namespace, path) -> object:
    """``path`` as ``sign`` reads it: itself for a plain key, a
    ``DecryptedKey`` for an encrypted one (asking for its passphrase)."""
    from brelmorpro.decodekey import pem_encrypted_private_key_to_pem

    if not isinstance(path, os.PathLike):
        return path
    try:
        text = Path(path).read_text(encoding="ascii", errors="replace")
    except OSError:
        return path  # sign reports it in its own words
    if ENCRYPTED_LABEL not in text:
        if "Proc-Type: 4,ENCRYPTED" in text:
            raise ValueError(f"{path}: a key encrypted the traditional way (Proc-Type, DEK-Info) is not read; "
                             "convert it with: openssl pkcs8 -topk8 -v2 aes-256-cbc -in KEY -out NEW")
        return path
    passphrase = passphrase_for(args, f"Passphrase for {path}: ")
    try:
        return DecryptedKey(path, pem_encrypted_private_key_to_pem(text, passphrase))
    except ValueError as error:
        raise ValueError(f"{path}: {error}") from None
    finally:
        _wiped(passphrase)
