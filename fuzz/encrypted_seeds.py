"""Seeds for fuzzing the reader of passphrase-encrypted private keys: the DER
of EncryptedPrivateKeyInfo structures, every one under the passphrase
"fuzz", as the tools people use write them:

- `brelmor keygen --encrypt` (PBKDF2-HMAC-SHA256, 600,000 iterations,
  AES-256-CBC), and the same writer (the codec's
  pem_private_key_to_encrypted_pem, which keygen calls) at 1 to 3
  iterations, for the three curves;
- the openssl command line with the ciphers, PRFs and schemes it offers
  (AES-128/192/256-CBC, HMAC-SHA1 and HMAC-SHA256, and the PBES1, scrypt and
  Triple-DES ones the reader refuses), at small iteration counts;
- the written model (tests/python/pbes2_model.py): the PRF left out, a key
  length given, the PRF's NULL left out.

The fuzz targets skip inputs whose iteration count is over their cap: the
keygen key gives its structure to the mutations, the others run whole.

  encrypted_seeds.py DIR    writes each seed to DIR/<sha1>
"""

import base64
import hashlib
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import brelmorpro.decodekey as decodekey  # noqa: E402
import pbes2_model  # noqa: E402
from test_codec_model import KEYS  # noqa: E402

PASSPHRASE = b"fuzz"

# openssl pkcs8 arguments after `-topk8`, each giving one seed.
OPENSSL_VARIANTS = [
    ["-v2", "aes-256-cbc", "-iter", "1"],
    ["-v2", "aes-128-cbc", "-v2prf", "hmacWithSHA1", "-iter", "2"],
    ["-v2", "aes-192-cbc", "-iter", "3"],
    ["-v2", "aes-256-cbc", "-v2prf", "hmacWithSHA512", "-iter", "1"],
    ["-v2", "des3", "-iter", "1"],
    ["-v1", "PBE-SHA1-3DES", "-iter", "1"],
    ["-scrypt", "-scrypt_N", "16", "-scrypt_r", "1", "-scrypt_p", "1"],
]


def pem_body(text: str) -> bytes:
    return base64.b64decode("".join(line for line in text.splitlines() if line and not line.startswith("-----")))


def from_keygen(folder: Path) -> list[bytes]:
    brelmor = Path(sys.executable).with_name("brelmor")
    if not brelmor.exists():
        return []
    (folder / "pass.txt").write_bytes(PASSPHRASE + b"\n")
    done = subprocess.run([str(brelmor), "keygen", "--encrypt", "--passphrase-file", "pass.txt", "--private",
                           "key.pem", "--public", "key.pub"], cwd=folder, capture_output=True, timeout=300)
    if done.returncode != 0:
        raise SystemExit(f"keygen --encrypt failed: {done.stderr.decode(errors='replace')}")
    return [pem_body((folder / "key.pem").read_text())]


def from_openssl(folder: Path) -> list[bytes]:
    openssl = shutil.which("openssl")
    if openssl is None:
        print("encrypted seeds: no openssl command line, its seeds left out", file=sys.stderr)
        return []
    (folder / "plain.pem").write_text(KEYS["P-256"].pkcs8_pem)
    out = []
    for variant in OPENSSL_VARIANTS:
        done = subprocess.run([openssl, "pkcs8", "-topk8", *variant, "-in", "plain.pem", "-outform", "DER",
                               "-passout", "pass:" + PASSPHRASE.decode()], cwd=folder, capture_output=True,
                              timeout=120)
        if done.returncode == 0:  # an old openssl may lack an option: that seed is left out
            out.append(done.stdout)
    return out


def from_writer() -> list[bytes]:
    out = []
    for iterations, key in zip((1, 2, 3), KEYS.values()):
        out.append(pem_body(decodekey.pem_private_key_to_encrypted_pem(key.pkcs8_pem, PASSPHRASE, iterations)))
    return out


def from_model() -> list[bytes]:
    plain = KEYS["P-256"].pkcs8
    return [pbes2_model.encrypt(plain, PASSPHRASE, 2, prf=None, cipher="aes128"),
            pbes2_model.encrypt(plain, PASSPHRASE, 1, cipher="aes192", key_length=24),
            pbes2_model.encrypt(plain, PASSPHRASE, 1, prf="sha1", prf_params=())]


def seeds() -> list[bytes]:
    with tempfile.TemporaryDirectory() as folder:
        return from_keygen(Path(folder)) + from_openssl(Path(folder)) + from_writer() + from_model()


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: encrypted_seeds.py DIR")
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    found = seeds()
    for der in found:
        (out / hashlib.sha1(der).hexdigest()).write_bytes(der)
    print(f"{len(found)} encrypted-key seeds written to {out}")


if __name__ == "__main__":
    main()
