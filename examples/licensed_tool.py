"""licensed_tool: a command-line tool that refuses to start without a valid
licence.

A licence is an ES256 token issued with ``brelmor sign``.  The tool checks it
with ``_runtime_verify_es256_jwt``, the verifier that ``brelmor build`` puts
into the program together with the public key given at build time:

    brelmor keygen --private private.pem --public public.pem
    brelmor sign --private private.pem --expires 86400 \\
        '{"sub": "ACME Ltd", "iss": "brelmor-example", "aud": "licensed-tool"}' licence.jwt
    brelmor build examples/licensed_tool.py --public public.pem -o licensed_tool
    ./licensed_tool licence.jwt

The licence file is the first command-line argument, else the file named by
LICENSED_TOOL_LICENCE, else ``licence.jwt`` in the current directory.
``licensed_tool --machine-code`` prints the code of the machine it runs on,
for a licence bound to that machine (``"machine": "<code>"`` in its
payload).  The verifier exists only in the built program (``brelmor run``
provides a stand-in); run as plain Python this file stops with a NameError.
"""

import json
import os
import sys

# The issuer and audience a licence must name.
ISSUER = "brelmor-example"
AUDIENCE = "licensed-tool"


def licence_path(argv):
    if len(argv) > 1:
        return argv[1]
    return os.environ.get("LICENSED_TOOL_LICENCE", "licence.jwt")


def check_licence(path):
    """The licence's claims; raises when the licence is missing or invalid."""
    try:
        with open(path, encoding="ascii") as licence:
            token = licence.read().strip()
    except OSError as error:
        raise ValueError(f"cannot read {path}: {error.strerror}") from None
    return _runtime_verify_es256_jwt(token, expected_iss=ISSUER, expected_aud=AUDIENCE)


def main(argv):
    if argv[1:] == ["--machine-code"]:
        try:
            print(_runtime_machine_code())
        except ValueError as error:
            print(error, file=sys.stderr)
            return 1
        return 0
    try:
        claims = check_licence(licence_path(argv))
    except Exception as error:  # any failure of the check refuses the licence
        print(f"licence rejected: {str(error) or type(error).__name__}", file=sys.stderr)
        return 1
    print("licence accepted:", json.dumps(claims, sort_keys=True))
    print(f"licensed_tool running for {claims.get('sub', 'an unnamed licensee')}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
