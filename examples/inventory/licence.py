"""The licence check: a token issued with ``brelmor sign`` for the audience
"inventory", verified by the verifier that ``brelmor build`` compiles into
the program with the vendor's public key."""

AUDIENCE = "inventory"


def licensee(path):
    """The name the licence was issued to; ValueError when it is not valid."""
    try:
        with open(path, encoding="ascii") as licence:
            token = licence.read().strip()
    except OSError as error:
        raise ValueError(f"cannot read {path}: {error.strerror}") from None
    claims = _runtime_verify_es256_jwt(token, expected_aud=AUDIENCE)
    return claims.get("sub", "an unnamed licensee")
