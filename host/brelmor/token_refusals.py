"""The error a refused licence token gets when what failed was not one of the
verifier's own checks but a decoder or a conversion of the interpreter
(Base64, JSON, unpacking the three parts, a time claim made an integer).

Such errors say little to a user ("need more than 1 value to unpack",
"cannot convert float NaN to integer", a ``binascii.Error``), and some are
not ``ValueError``s at all (a header that is a list fails with
``AttributeError``).  A program catches ``ValueError`` for a licence it
cannot accept, so every refusal becomes one, with one line per kind of fault:
"Invalid token: the payload is not JSON", and so on.  A payload that is not
a JSON object is refused too: claims are an object, and the time claims of
anything else would never be looked at.

The same code serves built programs (this file is compiled into their
runtime module, so it is plain Python that Cython takes as it stands, with
names that cannot clash with a program's), development mode and
``inspect``.  It runs only once a token has been refused, so it may decode
the token again to find the fault.
"""

# ValueError texts of the interpreter's, as opposed to the verifier's own
# messages, which pass unchanged.
_BRELMOR_INTERPRETER_TEXTS = (
    "to unpack",
    "invalid literal for int()",
    "cannot convert float",
    "string argument should contain only ASCII characters",
)


def _brelmor_token_problem(token):
    """What is wrong with ``token``, as the message of its ValueError."""
    import base64
    import json

    if not isinstance(token, str):
        return "Invalid token: not a text"
    parts = token.split(".")
    if len(parts) != 3:
        return "Invalid token: not three parts separated by '.'"
    values = []
    for name, part in zip(("header", "payload", "signature"), parts):
        try:
            data = base64.urlsafe_b64decode(part + "=" * (-len(part) % 4))
        except (TypeError, ValueError):
            return "Invalid token: the " + name + " is not Base64url"
        if name == "signature":
            break
        try:
            values.append(json.loads(data))
        except RecursionError:
            return "Invalid token: the " + name + " is nested too deeply"
        except ValueError:
            return "Invalid token: the " + name + " is not JSON"
    header, payload = values
    if type(header) is not dict:
        return "Invalid token: the header is not a JSON object"
    if type(payload) is not dict:
        return "Invalid token: the payload is not a JSON object"
    for claim in ("exp", "nbf", "iat"):
        if claim in payload:
            try:
                int(payload[claim])
            except Exception:  # noqa: BLE001 - any failure of the conversion
                return 'Invalid token: "' + claim + '" is not a number'
    return "Invalid token"


def _brelmor_token_refusal(error, token):
    """The ValueError to raise for ``token``, which the verifier refused
    with ``error``: ``error`` itself when it is one of the verifier's own
    messages, else a new one that names the fault."""
    if type(error) is ValueError:
        text = str(error)
        for part in _BRELMOR_INTERPRETER_TEXTS:
            if part in text:
                break
        else:
            return error
    return ValueError(_brelmor_token_problem(token))


def _brelmor_token_claims(payload):
    """``payload`` when it is the JSON object claims are, else the refusal."""
    if type(payload) is not dict:
        raise ValueError("Invalid token: the payload is not a JSON object")
    return payload

