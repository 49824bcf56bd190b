"""`make demo`: the P-256 arithmetic of brelmorpro.jwt_es256 at work.

Makes a key pair d·G from a random d, checks it, shows the group law at work
and prints the public key as a JWK-style record, then lets pyca/cryptography
derive the same public key from d for comparison.
"""

import secrets

import brelmorpro.jwt_es256 as es

G = (es._P256_GX, es._P256_GY)


def short(n):
    """An integer as hex, shortened to its ends."""
    text = f"{n:064x}"
    return f"{text[:12]}…{text[-12:]}"


def check(label, ok):
    print(f"  [{'ok' if ok else 'FAILED'}] {label}")
    return ok


def main():
    print("Curve P-256:  y² = x³ + a·x + b  (mod p)")
    print(f"  p = {es._P256_P:#x}")
    print("  a = p - 3")
    print(f"  b = {es._P256_B:#x}")
    print(f"  n = {es._P256_N:#x}  (order of G)")
    print(f"  G = ({short(G[0])}, {short(G[1])})")
    print()

    all_ok = True
    d = secrets.randbelow(es._P256_N - 1) + 1
    public = es._scalar_mult(d, G)
    print("Key pair")
    print(f"  d   = {short(d)}  (random, from secrets)")
    print(f"  d·G = ({short(public[0])}, {short(public[1])})")
    all_ok &= check("d·G lies on the curve", es._is_on_curve(public))
    all_ok &= check("n·G is the point at infinity", es._scalar_mult(es._P256_N, G) == es._INF)
    print()

    a = secrets.randbelow(es._P256_N)
    b = secrets.randbelow(es._P256_N)
    print("Group law")
    print(f"  a = {short(a)}, b = {short(b)}")
    lhs = es._scalar_mult((a + b) % es._P256_N, G)
    rhs = es._point_add(es._scalar_mult(a, G), es._scalar_mult(b, G))
    all_ok &= check("(a+b)·G == a·G + b·G", lhs == rhs)
    neg = (public[0], es._P256_P - public[1])
    all_ok &= check("d·G + (−d·G) is the point at infinity", es._point_add(public, neg) == es._INF)
    print()

    jwk = {
        "kty": "EC",
        "crv": "P-256",
        "x": es._int_to_b64url_32(public[0]),
        "y": es._int_to_b64url_32(public[1]),
    }
    print("Public key as a JWK (coordinates: 32 bytes big-endian, unpadded Base64url)")
    for key, value in jwk.items():
        print(f"  {key:>3}: {value}")
    decoded = (
        int.from_bytes(es._b64url_decode(jwk["x"]), "big"),
        int.from_bytes(es._b64url_decode(jwk["y"]), "big"),
    )
    all_ok &= check("x and y decode back to d·G", decoded == public)
    print()

    print("Cross-check with pyca/cryptography")
    try:
        from cryptography.hazmat.primitives.asymmetric import ec
    except ImportError:
        print("  (cryptography is not installed: skipped)")
    else:
        numbers = ec.derive_private_key(d, ec.SECP256R1()).public_key().public_numbers()
        all_ok &= check("the same d gives the same public key", (numbers.x, numbers.y) == public)

    print()
    print("All checks passed." if all_ok else "Some checks FAILED.")
    return 0 if all_ok else 1


if __name__ == "__main__":
    raise SystemExit(main())
