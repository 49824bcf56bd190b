"""Passphrase-encrypted private keys written out in plain Python: a builder of
EncryptedPrivateKeyInfo DER (PBES2 with PBKDF2 and AES-CBC) with every
parameter open to change, and a reader that applies the rules of
`decodekey.pem_encrypted_private_key_to_pem` step by step (strict DER,
PBES2 only, PBKDF2 with HMAC-SHA1 or HMAC-SHA256, AES-128/192/256-CBC, the
PKCS#7 padding and the framing of the plaintext as one DER SEQUENCE).

The soak builds its hostile keys with `encrypt`; the fuzz driver compares
the library's outcome with `decrypt`'s."""

import hashlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from test_codec_model import tlv

PBES2 = bytes.fromhex("2A864886F70D01050D")
PBKDF2 = bytes.fromhex("2A864886F70D01050C")
PBES1_SHA1_DES = bytes.fromhex("2A864886F70D01050A")
SCRYPT = bytes.fromhex("2B06010401DA47040B")
PRFS = {"sha1": bytes.fromhex("2A864886F70D0207"), "sha256": bytes.fromhex("2A864886F70D0209")}
HMAC_SHA512 = bytes.fromhex("2A864886F70D020B")
CIPHERS = {"aes128": bytes.fromhex("608648016503040102"), "aes192": bytes.fromhex("608648016503040116"),
           "aes256": bytes.fromhex("60864801650304012A")}
KEY_SIZES = {CIPHERS["aes128"]: 16, CIPHERS["aes192"]: 24, CIPHERS["aes256"]: 32}
DES_EDE3_CBC = bytes.fromhex("2A864886F70D0307")
MAX_ITERATIONS = 10_000_000

SALT = bytes(range(16))
IV = bytes(range(16, 32))


def integer(value: int) -> bytes:
    """The contents octets of a DER INTEGER."""
    return value.to_bytes(value.bit_length() // 8 + 1, "big", signed=True)


def oid(contents: bytes) -> bytes:
    return tlv(0x06, contents)


def algorithm(contents: bytes, *params: bytes) -> bytes:
    return tlv(0x30, oid(contents), *params)


def cbc(key: bytes, iv: bytes, data: bytes, encrypt: bool) -> bytes:
    cipher = Cipher(algorithms.AES(key), modes.CBC(iv))
    worker = cipher.encryptor() if encrypt else cipher.decryptor()
    return worker.update(data) + worker.finalize()


def encrypt(plain: bytes, passphrase: bytes, iterations: int = 1, *, prf="sha256", cipher="aes256", salt=SALT,
            iv=IV, key_length=None, prf_params=(b"\x05\x00",), iterations_der=None, scheme=PBES2, kdf=PBKDF2,
            cipher_oid=None, prf_oid=None, padding=None) -> bytes:
    """An EncryptedPrivateKeyInfo of `plain` (the PKCS#8 DER).  The keyword
    arguments change one part each: prf=None leaves the PRF out (HMAC-SHA1
    then), `*_der` and `*_oid` put other octets in place of the encoded
    value, `padding` replaces the PKCS#7 padding."""
    key_size = {"aes128": 16, "aes192": 24, "aes256": 32}[cipher]
    digest = "sha1" if prf in (None, "sha1") else "sha256"
    key = hashlib.pbkdf2_hmac(digest, passphrase, salt, iterations, key_size)
    pad = 16 - len(plain) % 16
    ciphertext = cbc(key, iv, plain + (bytes([pad]) * pad if padding is None else padding), True)
    params = [tlv(0x04, salt), iterations_der or tlv(0x02, integer(iterations))]
    if key_length is not None:
        params.append(tlv(0x02, integer(key_length)))
    if prf is not None:
        params.append(algorithm(prf_oid or PRFS[prf], *prf_params))
    pbes2 = tlv(0x30, algorithm(kdf, tlv(0x30, *params)),
                algorithm(cipher_oid or CIPHERS[cipher], tlv(0x04, iv)))
    return tlv(0x30, algorithm(scheme, pbes2), tlv(0x04, ciphertext))


# ---------------------------------------------------------------- the reader

class Refused(Exception):
    """What `decrypt` refuses an input with: `kind` is "malformed", "wrong
    passphrase" or "unsupported", `what` (for "unsupported") names the part
    ("scheme", "key derivation", "salt source", "PRF", "cipher",
    "iterations")."""

    def __init__(self, kind, what=""):
        super().__init__(f"{kind} {what}".strip())
        self.kind, self.what = kind, what


def _malformed():
    return Refused("malformed")


class _Cursor:
    def __init__(self, data: bytes):
        self.data, self.pos = data, 0

    def at_end(self):
        return self.pos == len(self.data)

    def peek(self):
        return 0 if self.at_end() else self.data[self.pos]

    def next(self, tag=0):
        """(tag, contents) of the next element, in DER's shortest form and
        complete, its tag `tag` (0: any single-octet tag)."""
        data, pos = self.data, self.pos
        if pos + 1 >= len(data):
            raise _malformed()
        got, first = data[pos], data[pos + 1]
        if (got & 0x1F) == 0x1F or (tag and got != tag):
            raise _malformed()
        start = pos + 2
        length = first
        if first & 0x80:
            count = first & 0x7F
            octets = data[start:start + count]
            if count == 0 or len(octets) < count or count > 8:
                raise _malformed()
            length = int.from_bytes(octets, "big")
            if length < 0x80 or (length.bit_length() + 7) // 8 != count:
                raise _malformed()
            start += count
        if start + length > len(data):
            raise _malformed()
        self.pos = start + length
        return got, data[start:start + length]

    def algorithm(self):
        """(oid, params tag or None, params) of an AlgorithmIdentifier."""
        inner = _Cursor(self.next(0x30)[1])
        oid_contents = inner.next(0x06)[1]
        if not oid_contents:
            raise _malformed()
        params_tag, params = None, b""
        if not inner.at_end():
            params_tag, params = inner.next()
        if not inner.at_end():
            raise _malformed()
        return oid_contents, params_tag, params


def _positive(contents: bytes) -> int:
    if not contents or contents[0] & 0x80 or (len(contents) > 1 and contents[0] == 0 and not contents[1] & 0x80):
        raise _malformed()
    value = int.from_bytes(contents, "big")
    if value == 0:
        raise _malformed()
    return value


def parameters(der: bytes) -> dict:
    """The parts of an EncryptedPrivateKeyInfo, checked in the reader's
    order; Refused for what the reader refuses before deriving a key."""
    top = _Cursor(der)
    body = _Cursor(top.next(0x30)[1])
    if not top.at_end():
        raise _malformed()
    scheme, scheme_tag, scheme_params = body.algorithm()
    ciphertext = body.next(0x04)[1]
    if not body.at_end():
        raise _malformed()
    if scheme != PBES2:
        raise Refused("unsupported", "scheme")
    if scheme_tag != 0x30:
        raise _malformed()
    pbes2 = _Cursor(scheme_params)
    kdf, kdf_tag, kdf_params = pbes2.algorithm()
    cipher, cipher_tag, iv = pbes2.algorithm()
    if not pbes2.at_end():
        raise _malformed()
    if kdf != PBKDF2:
        raise Refused("unsupported", "key derivation")
    if kdf_tag != 0x30:
        raise _malformed()
    params = _Cursor(kdf_params)
    if params.peek() == 0x30:
        raise Refused("unsupported", "salt source")
    salt = params.next(0x04)[1]
    iterations = _positive(params.next(0x02)[1])
    key_length = _positive(params.next(0x02)[1]) if params.peek() == 0x02 else 0
    prf = "sha1"
    if params.peek() == 0x30:
        prf_oid, prf_tag, prf_params = params.algorithm()
        if prf_tag is not None and (prf_tag != 0x05 or prf_params):
            raise _malformed()
        if prf_oid == PRFS["sha256"]:
            prf = "sha256"
        elif prf_oid != PRFS["sha1"]:
            raise Refused("unsupported", "PRF")
    if not params.at_end():
        raise _malformed()
    if cipher not in KEY_SIZES:
        raise Refused("unsupported", "cipher")
    if cipher_tag != 0x04 or len(iv) != 16:
        raise _malformed()
    key_size = KEY_SIZES[cipher]
    if key_length and key_length != key_size:
        raise _malformed()
    if not ciphertext or len(ciphertext) % 16:
        raise _malformed()
    if iterations > MAX_ITERATIONS:
        raise Refused("unsupported", "iterations")
    return {"salt": salt, "iterations": iterations, "prf": prf, "key_size": key_size, "iv": iv,
            "ciphertext": ciphertext}


def _framed(plain: bytes) -> bool:
    """One DER SEQUENCE exactly, its length in at most four octets."""
    if len(plain) < 2 or plain[0] != 0x30:
        return False
    first = plain[1]
    if first < 0x80:
        return first + 2 == len(plain)
    count = first & 0x7F
    if not 1 <= count <= 4 or first != 0x80 | count:
        return False
    value = int.from_bytes(plain[2:2 + count], "big")
    shortest = 0x80 if count == 1 else 1 << (8 * (count - 1))
    return value >= shortest and value + 2 + count == len(plain)


def decrypt(der: bytes, passphrase: bytes) -> bytes:
    """The PrivateKeyInfo DER inside `der`, or Refused."""
    p = parameters(der)
    key = hashlib.pbkdf2_hmac(p["prf"], passphrase, p["salt"], p["iterations"], p["key_size"])
    out = cbc(key, p["iv"], p["ciphertext"], False)
    pad = out[-1]
    if not 1 <= pad <= 16 or out[-pad:] != bytes([pad]) * pad or not _framed(out[:-pad]):
        raise Refused("wrong passphrase")
    return out[:-pad]


# The library's message for each kind of refusal (its start, for "unsupported").
MESSAGES = {"malformed": "Invalid encrypted private key DER", "wrong passphrase": "wrong passphrase or damaged key"}


def message_matches(refusal: Refused, message: str) -> bool:
    if refusal.kind in MESSAGES:
        return message == MESSAGES[refusal.kind]
    if refusal.what == "iterations":
        return message == f"Unsupported key encryption: more than {MAX_ITERATIONS} iterations"
    return message == f"Unsupported key encryption: {refusal.what}" or message.startswith(
        f"Unsupported key encryption: {refusal.what} ")
