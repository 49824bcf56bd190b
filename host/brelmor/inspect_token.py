"""``brelmor inspect``: a token's header and claims, for people and scripts.

Unlike "show" (the plug-in's command, which prints the payload as the
interpreter renders it), "inspect" reads a token file and reports

- the header and the claims, as JSON values;
- for the time claims "iat", "nbf" and "exp" also the UTC date and a
  relative text ("expires in 3 d 4 h", "expired 2 h ago");
- with "--public KEY": whether the signature is valid for that key, and the
  verdict of the full verification, done by the package's token engine
  with the settings of a built program: no leeway on the time claims
  unless "--leeway SECONDS" gives one, the issuer and audience of "--iss"
  and "--aud".  So the verdict is what a program built with that key
  decides; a token that passes only thanks to the leeway says so.

With "--json" the report is one JSON object on standard output.  The
command ends with status 0, or 1 when a key was given and the verification
failed (the report is printed either way).

A token's names and values are whatever its issuer (or a forger) wrote:
every control character (C0, DEL, C1), line and paragraph separator,
format character (the bidirectional overrides among them) and lone
surrogate is shown escaped (``\\u001b``), in both forms of the report, so
nothing in a token can move the cursor, hide text or redraw the verdict.

The relative texts depend on the current time only through the ``now``
argument of ``report`` and ``relative_time``.
"""

from __future__ import annotations

import argparse
import datetime
import json
import math
import secrets
import time
import unicodedata
from pathlib import Path

from brelmor import keys
from brelmor.errors import NOT_COMPACT, input_problem

TIME_CLAIMS = ("iat", "nbf", "exp")

# Units of a time span, largest first: (seconds, symbol).
_UNITS = ((86400, "d"), (3600, "h"), (60, "min"), (1, "s"))


def span_text(seconds: int) -> str:
    """A non-negative span in its largest unit and the next one when that is
    not zero, the rest dropped: 273600 -> "3 d 4 h", 7260 -> "2 h 1 min",
    86460 -> "1 d", 42 -> "42 s", 0 -> "0 s"."""
    for index, (size, symbol) in enumerate(_UNITS):
        if seconds >= size:
            count, rest = divmod(seconds, size)
            text = f"{count} {symbol}"
            if index + 1 < len(_UNITS) and rest // _UNITS[index + 1][0]:
                text += f" {rest // _UNITS[index + 1][0]} {_UNITS[index + 1][1]}"
            return text
    return "0 s"


def relative_time(claim: str, when: int | float, now: int | float) -> str:
    """The time claim ``claim`` at ``when`` seen from ``now`` (both Unix
    seconds), in words: "issued 2 h ago", "becomes valid in 5 min",
    "expires in 3 d 4 h", "expired 2 h ago"."""
    try:
        delta = int(when - now)
    except OverflowError:  # an integer beyond every float
        delta = int(when) - int(now)
    ahead, behind = span_text(delta), span_text(-delta)
    if claim == "exp":
        return f"expires in {ahead}" if delta > 0 else f"expired {behind} ago"
    if claim == "nbf":
        return f"becomes valid in {ahead}" if delta > 0 else f"valid since {behind} ago"
    return f"issued in {ahead} (in the future)" if delta > 0 else f"issued {behind} ago"


def utc_text(when: int | float) -> str | None:
    """``when`` as an ISO 8601 UTC date ("2026-12-12T19:30:00Z"), or None
    when it is beyond the calendar's range."""
    try:
        moment = datetime.datetime.fromtimestamp(when, datetime.UTC)
    except (OverflowError, ValueError, OSError):
        return None
    return moment.replace(microsecond=0).isoformat().replace("+00:00", "Z")


def _is_time(value) -> bool:
    """A JSON number that can be a time: no truth value, no NaN or infinity
    (which the JSON reader accepts)."""
    if isinstance(value, bool):
        return False
    return isinstance(value, int) or isinstance(value, float) and math.isfinite(value)


# Characters a terminal acts on or that reorder what it shows: controls
# (C0, DEL, C1), format characters (the bidirectional embeddings, overrides
# and isolates, zero-width characters), line and paragraph separators, and
# lone surrogates (which no output encoding takes).
_UNSAFE_CATEGORIES = frozenset(("Cc", "Cf", "Cs", "Zl", "Zp"))


def _escape(char: str) -> str:
    code = ord(char)
    if code <= 0xFFFF:
        return f"\\u{code:04x}"
    code -= 0x10000  # as JSON writes it: a surrogate pair
    return f"\\u{0xD800 + (code >> 10):04x}\\u{0xDC00 + (code & 0x3FF):04x}"


def safe_text(text: str) -> str:
    """``text`` with every character of the categories above escaped as in
    JSON (``\\u202e``).  In a JSON text they occur only inside strings, so
    the result is the same JSON value."""
    return "".join(_escape(char) if unicodedata.category(char) in _UNSAFE_CATEGORIES else char for char in text)


def _json(value) -> str:
    return safe_text(json.dumps(value, ensure_ascii=False))


class _Unbounded(float):
    """A JSON number beyond the range of floats ("1e999"): ±inf, as
    ``json.loads`` reads it, with the number's text kept for ``--json``."""

    def __new__(cls, text: str):
        value = super().__new__(cls, text)
        value.text = text
        return value


def _number(text: str) -> float:
    value = float(text)
    return value if math.isfinite(value) else _Unbounded(text)


def json_report(result: dict) -> str:
    """``result`` as JSON text, and JSON only: a number beyond the range of
    floats is written as the token holds it (JSON numbers have no range),
    and NaN and ±Infinity, which a token can hold only as the parser's
    extensions, as the strings "NaN", "Infinity" and "-Infinity"."""
    marker = f"\0{secrets.token_hex(8)}:"
    texts = []

    def swap(value):
        if isinstance(value, dict):
            return {key: swap(item) for key, item in value.items()}
        if isinstance(value, list):
            return [swap(item) for item in value]
        if isinstance(value, float) and not math.isfinite(value):
            named = {"nan": '"NaN"', "inf": '"Infinity"', "-inf": '"-Infinity"'}[repr(value)]
            texts.append(value.text if isinstance(value, _Unbounded) else named)
            return f"{marker}{len(texts) - 1}"
        return value

    text = json.dumps(swap(result), ensure_ascii=False, allow_nan=False)
    quoted_marker = json.dumps(marker, ensure_ascii=False)[1:-1]
    for index, number in enumerate(texts):
        text = text.replace(f'"{quoted_marker}{index}"', number, 1)
    return safe_text(text)


def _segment_json(segment: str, name: str, part: str):
    from brelmorpro.jwt_es256 import _b64url_decode

    try:
        return json.loads(_b64url_decode(segment), parse_float=_number)
    except RecursionError:
        raise ValueError(f"{name}: the {part} is nested too deeply to decode") from None
    except ValueError as error:  # Base64, UTF and JSON errors
        raise ValueError(f"{name}: the {part} is not Base64url JSON ({error})") from None


def _read(path: Path, role: str) -> str:
    try:
        return path.read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as error:
        raise ValueError(input_problem(error, path, role)) from None


def _key_ring(paths: list[Path]) -> keys.KeyRing:
    """The keys a program built with ``--public`` ``paths`` trusts."""
    for path in paths:
        _read(path, "public key")  # an unreadable file, in words
    try:
        return keys.read_ring(paths)
    except ValueError as error:
        if type(error) is ValueError:  # the codec's or the ring's own message
            message = str(error)
            raise ValueError(message if len(paths) > 1 else f"{paths[0]}: {message}") from None
        raise ValueError(input_problem(error, paths[0], "public key")) from None
    except (IndexError, KeyError, TypeError) as error:
        raise ValueError(input_problem(error, paths[0], "public key")) from None


def _signature_valid(signing_input: str, signature_segment: str, xy) -> bool:
    from brelmorpro.jwt_es256 import _b64url_decode, _der_ecdsa_signature_to_raw64, _verify_ecdsa_p256_sha256

    try:
        signature = _b64url_decode(signature_segment)
        if len(signature) != 64:  # the verifier takes a DER signature as well
            signature = _der_ecdsa_signature_to_raw64(signature)
    except ValueError:
        return False
    return _verify_ecdsa_p256_sha256(signing_input.encode("ascii"), signature, xy)


def verdict(token: str, ring: keys.KeyRing, expected_iss=None, expected_aud=None, leeway: int = 0) -> str:
    """What a program built with the keys of ``ring`` decides for ``token``
    (checks, order and messages of its verifier): "valid", or the reason
    it refuses.  ``leeway`` seconds widen the time claims.  A "machine"
    claim is not judged here: it names the machines the licence is for."""
    try:
        keys.verify(token, ring, expected_iss, expected_aud, leeway)
    except ValueError as error:
        return str(error) or type(error).__name__
    return "valid"


def report(token_path: Path, public: Path | list[Path] | None, now: int | float, *, iss: str | None = None,
           aud: str | None = None, leeway: int = 0) -> dict:
    """The report of one token file as a JSON-ready dictionary.  ``public``
    is a key file or a list of them (PEM public keys, JWK Sets), as
    ``brelmor build --public`` takes them."""
    name = str(token_path)
    token = _read(token_path, "token").strip()
    parts = token.split(".")
    shown = safe_text(name)
    if len(parts) != 3 or not token.isascii():
        raise ValueError(f"{shown}: {NOT_COMPACT}")
    header = _segment_json(parts[0], shown, "header")
    claims = _segment_json(parts[1], shown, "payload")
    times = {}
    if isinstance(claims, dict):
        for claim in TIME_CLAIMS:
            value = claims.get(claim)
            if _is_time(value):
                times[claim] = {"utc": utc_text(value), "relative": relative_time(claim, value, now)}
    result = {"token": name, "header": header, "claims": claims, "times": times,
              "signature": None, "verdict": None}
    paths = [] if public is None else [public] if isinstance(public, (str, Path)) else list(public)
    if paths:
        ring = _key_ring([Path(path) for path in paths])
        result["key"] = ", ".join(map(str, paths))
        # The trusted key whose signature it is, whatever the token's "kid" says.
        signer = next((key for key in ring.keys
                       if _signature_valid(f"{parts[0]}.{parts[1]}", parts[2], key.point)), None)
        result["signature"] = "invalid" if signer is None else "valid"
        result["signed_by"] = None if signer is None else {"key": signer.source, "kid": signer.kid}
        result["verdict"] = verdict(token, ring, iss, aud, leeway)
        result["leeway"] = leeway
        if leeway and result["verdict"] == "valid":
            # What the token lacks without the leeway, when anything.
            strict = verdict(token, ring, iss, aud, 0)
            result["without_leeway"] = strict
    return result


def render(result: dict) -> str:
    """The report for people, one item a line."""
    lines = [f"token      {safe_text(result['token'])}", f"header     {_json(result['header'])}"]
    claims = result["claims"]
    if isinstance(claims, dict):
        lines.append("claims")
        names = {key: safe_text(key) for key in claims}
        width = max((len(shown) for shown in names.values()), default=0)
        for key, value in claims.items():
            line = f"  {names[key]:<{width}}  {_json(value)}"
            when = result["times"].get(key)
            if when is not None:
                line += f"  {when['utc'] or 'beyond the calendar'}  {when['relative']}"
            lines.append(line)
    else:
        lines.append(f"claims     {_json(claims)} (not a JSON object)")
    if result["signature"] is None:
        lines.append("signature  not checked (no --public key given)")
    else:
        signer = result.get("signed_by")
        if signer is None:
            lines.append(f"signature  {result['signature']} for {safe_text(result['key'])}")
        else:
            lines.append(f"signature  valid for {safe_text(signer['key'])} (kid {safe_text(signer['kid'])})")
        shown = safe_text(result["verdict"])
        strict = result.get("without_leeway")
        if strict is not None and strict != "valid":
            shown += f" (only with the leeway of {result['leeway']} s; without it: {safe_text(strict)})"
        lines.append(f"verdict    {shown}")
    return "\n".join(lines)


def run(args: argparse.Namespace) -> int:
    result = report(args.token_file, args.public, time.time(), iss=getattr(args, "iss", None),
                    aud=getattr(args, "aud", None), leeway=getattr(args, "leeway", 0))
    print(json_report(result) if args.json else render(result))
    return 1 if result["verdict"] not in (None, "valid") else 0


def _seconds(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number of seconds: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"a leeway cannot be negative: {value}")
    return value


def add_parser(sub_parsers) -> None:
    parser = sub_parsers.add_parser(
        "inspect", help="Show a token's header, claims, dates and signature verdict",
        description="Show the header and claims of the token in TOKEN_FILE, the time claims also as UTC dates "
                    "and relative to now; with --public also whether the signature is valid for that key and "
                    "what a program built with that key decides.")
    parser.add_argument("token_file", metavar="TOKEN_FILE", type=Path, help="file that holds the token")
    parser.add_argument("--public", metavar="KEY", type=Path, action="append",
                        help="PEM public key or JWK Set file to check the signature with; repeatable, as for "
                             "brelmor build (the verdict is then that of a program built with every key given)")
    parser.add_argument("--iss", metavar="ISSUER", help="issuer the token must name, as the program checks it")
    parser.add_argument("--aud", metavar="AUDIENCE", help="audience the token must name, as the program checks it")
    parser.add_argument("--leeway", metavar="SECONDS", type=_seconds, default=0,
                        help="seconds of tolerance on the time claims (default 0, as in built programs)")
    parser.add_argument("--json", action="store_true", help="print the report as one JSON object")
    parser.set_defaults(func=run)
