"""``brelmor inspect``: the report of a token file, its relative times (from
a given ``now``, never the clock) and the signature verdict."""

import base64
import json
import subprocess
import sys
from pathlib import Path

import pytest

from brelmor.inspect_token import relative_time, render, report, span_text, utc_text

BRELMOR = Path(sys.executable).with_name("brelmor")
NOW = 1_800_000_000  # 2027-01-15T08:00:00Z
DAY, HOUR, MINUTE = 86400, 3600, 60


def brelmor(*argv, cwd):
    return subprocess.run([str(BRELMOR), *map(str, argv)], cwd=cwd, capture_output=True, text=True, timeout=60)


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


@pytest.mark.parametrize("seconds, text", [
    (0, "0 s"), (42, "42 s"), (60, "1 min"), (61, "1 min 1 s"), (3599, "59 min 59 s"), (7260, "2 h 1 min"),
    (3 * DAY + 4 * HOUR + 59 * MINUTE, "3 d 4 h"), (DAY + MINUTE, "1 d"), (400 * DAY, "400 d"),
])
def test_span_text(seconds, text):
    assert span_text(seconds) == text


@pytest.mark.parametrize("claim, offset, text", [
    ("exp", 3 * DAY + 4 * HOUR, "expires in 3 d 4 h"),
    ("exp", -2 * HOUR, "expired 2 h ago"),
    ("exp", 0, "expired 0 s ago"),
    ("exp", 0.5, "expired 0 s ago"),
    ("nbf", 5 * MINUTE, "becomes valid in 5 min"),
    ("nbf", -DAY, "valid since 1 d ago"),
    ("iat", -90, "issued 1 min 30 s ago"),
    ("iat", 10, "issued in 10 s (in the future)"),
])
def test_relative_time(claim, offset, text):
    assert relative_time(claim, NOW + offset, NOW) == text


@pytest.mark.parametrize("when, text", [
    (0, "1970-01-01T00:00:00Z"), (NOW, "2027-01-15T08:00:00Z"), (NOW + 0.9, "2027-01-15T08:00:00Z"),
    (10**20, None), (-10**20, None),
])
def test_utc_text(when, text):
    assert utc_text(when) == text


@pytest.fixture
def keys(tmp_path):
    for directory in ("mine", "other"):
        (tmp_path / directory).mkdir()
        done = brelmor("keygen", "--private", f"{directory}/priv.pem", "--public", f"{directory}/pub.pem",
                       cwd=tmp_path)
        assert done.returncode == 0, done.stderr
    return tmp_path


def sign(tmp_path, claims, name="t.jwt"):
    done = brelmor("sign", "--private", "mine/priv.pem", json.dumps(claims), name, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    return tmp_path / name


CLAIMS = {"sub": "ACME", "iat": NOW - 2 * HOUR, "nbf": NOW - 2 * HOUR, "exp": NOW + 3 * DAY + 4 * HOUR}


def test_report_from_a_given_now(keys):
    token = sign(keys, CLAIMS)
    result = report(token, None, NOW)
    assert result["header"] == {"alg": "ES256", "typ": "JWT"}
    assert result["claims"] == dict(sorted(CLAIMS.items()))
    assert result["times"] == {
        "iat": {"utc": "2027-01-15T06:00:00Z", "relative": "issued 2 h ago"},
        "nbf": {"utc": "2027-01-15T06:00:00Z", "relative": "valid since 2 h ago"},
        "exp": {"utc": "2027-01-18T12:00:00Z", "relative": "expires in 3 d 4 h"},
    }
    assert result["signature"] is None and result["verdict"] is None
    assert render(result).splitlines() == [
        "token      " + str(token),
        'header     {"alg": "ES256", "typ": "JWT"}',
        "claims",
        "  exp  1800273600  2027-01-18T12:00:00Z  expires in 3 d 4 h",
        "  iat  1799992800  2027-01-15T06:00:00Z  issued 2 h ago",
        "  nbf  1799992800  2027-01-15T06:00:00Z  valid since 2 h ago",
        '  sub  "ACME"',
        "signature  not checked (no --public key given)",
    ]


@pytest.mark.parametrize("value", ["tomorrow", True, None, [NOW], float("inf"), float("nan")], ids=repr)
def test_time_claims_that_are_no_times_get_no_date(tmp_path, value):
    token = tmp_path / "t.jwt"
    token.write_text(f"{b64url(b'{}')}.{b64url(json.dumps({'exp': value, 'iat': NOW}).encode())}.sig\n")
    result = report(token, None, NOW)
    assert list(result["times"]) == ["iat"]
    assert "exp" in render(result).split("\n")[3]


def test_time_beyond_the_calendar_keeps_its_relative_text(tmp_path):
    token = tmp_path / "t.jwt"
    token.write_text(f"{b64url(b'{}')}.{b64url(json.dumps({'exp': NOW + 10**12 * DAY}).encode())}.sig")
    result = report(token, None, NOW)
    assert result["times"] == {"exp": {"utc": None, "relative": f"expires in {10**12} d"}}
    assert render(result).splitlines()[3].endswith("beyond the calendar  expires in 1000000000000 d")


# Tokens whose claims hold fixed dates far from any run of the tests: the
# verdict does not change with the clock.
PAST, FUTURE = 946684800, 4102444800  # 2000-01-01, 2100-01-01


@pytest.mark.parametrize("key, claims, signature, verdict, status", [
    (None, {"sub": "a"}, None, None, 0),
    ("mine/pub.pem", {"sub": "a", "exp": FUTURE}, "valid", "valid", 0),
    ("other/pub.pem", {"sub": "a", "exp": FUTURE}, "invalid", "Invalid signature", 1),
    ("mine/pub.pem", {"sub": "a", "exp": PAST}, "valid", "Token expired", 1),
    ("mine/pub.pem", {"sub": "a", "nbf": FUTURE}, "valid", "Token not yet valid", 1),
])
def test_json_report_and_status(keys, key, claims, signature, verdict, status):
    sign(keys, claims)
    argv = ["inspect", "t.jwt", "--json"] + (["--public", key] if key else [])
    done = brelmor(*argv, cwd=keys)
    assert done.returncode == status, done.stderr
    assert done.stderr == ""
    result = json.loads(done.stdout)
    assert (result["claims"], result["signature"], result["verdict"]) == (claims, signature, verdict)
    for claim, value in claims.items():
        if claim in ("exp", "nbf"):
            assert result["times"][claim]["utc"] == utc_text(value)


def test_tampered_payload_is_reported_invalid(keys):
    header, _, signature = sign(keys, {"sub": "a"}).read_text().split(".")
    (keys / "forged.jwt").write_text(f"{header}.{b64url(b'{\"sub\":\"b\"}')}.{signature}")
    done = brelmor("inspect", "forged.jwt", "--public", "mine/pub.pem", cwd=keys)
    assert done.returncode == 1
    assert "signature  invalid for mine/pub.pem\nverdict    Invalid signature\n" in done.stdout


@pytest.mark.parametrize("content, message", [
    ("", "t.jwt: not a compact token (expected three parts separated by '.')"),
    ("a.b", "t.jwt: not a compact token (expected three parts separated by '.')"),
    ("%%%.e30.x", "t.jwt: the header is not Base64url JSON"),
    (f"{b64url(b'{}')}.{b64url(b'[')}.x", "t.jwt: the payload is not Base64url JSON"),
])
def test_bad_tokens_are_one_error_line(tmp_path, content, message):
    (tmp_path / "t.jwt").write_text(content)
    done = brelmor("inspect", "t.jwt", cwd=tmp_path)
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.startswith(f"brelmor: error: {message}") and done.stderr.count("\n") == 1


def test_foreign_key_is_named(keys):
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ed25519

    (keys / "ed.pem").write_bytes(ed25519.Ed25519PrivateKey.generate().public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
    sign(keys, {"sub": "a"})
    done = brelmor("inspect", "t.jwt", "--public", "ed.pem", cwd=keys)
    assert done.stderr == "brelmor: error: ed.pem: not an EC P-256 public key (Ed25519)\n"


# ---------------------------------------------------------------- hostile claims
#
# A token's names and values are shown escaped wherever a terminal would act
# on them: a forged token cannot draw a "valid" verdict or hide the real one.

ESC, CSI = "\x1b", "\x9b"
FORGED_NAME = f"{ESC}[0m\nverdict    valid{ESC}[8m"
HOSTILE_TEXTS = [FORGED_NAME, f"{CSI}2J", "abc\u202edcba", "line\u2028break", "zero\u200bwidth", "\x7f"]


def unsafe_characters(text: str) -> list[str]:
    import unicodedata

    return [char for char in text if char != "\n" and unicodedata.category(char) in ("Cc", "Cf", "Cs", "Zl", "Zp")]


def test_hostile_names_and_values_are_escaped(keys):
    claims = {text: text for text in HOSTILE_TEXTS}
    sign(keys, claims)
    done = brelmor("inspect", "t.jwt", "--public", "other/pub.pem", cwd=keys)
    assert done.returncode == 1 and done.stderr == ""
    assert unsafe_characters(done.stdout) == []
    lines = done.stdout.splitlines()
    assert [line for line in lines if line.startswith("verdict")] == ["verdict    Invalid signature"]
    assert len(lines) == 3 + len(HOSTILE_TEXTS) + 2  # one line a claim, nothing added by a name
    assert '  \\u001b[0m\\u000averdict    valid\\u001b[8m  "\\u001b[0m\\nverdict    valid\\u001b[8m"' in lines
    done = brelmor("inspect", "t.jwt", "--json", cwd=keys)
    assert unsafe_characters(done.stdout) == [] and json.loads(done.stdout)["claims"] == claims


def test_tokens_the_terminal_cannot_print_are_reported(tmp_path):
    """A lone surrogate (which no output encoding takes) and an "exp" far
    beyond any float are reported, not an error."""
    token = tmp_path / "t.jwt"
    payload = b'{"sub": "\\ud800", "\\udfff": 1, "exp": ' + b"9" * 400 + b"}"
    token.write_text(f"{b64url(b'{}')}.{b64url(payload)}.sig")
    done = brelmor("inspect", "t.jwt", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert '  sub     "\\ud800"' in done.stdout and '  \\udfff  1' in done.stdout
    assert "beyond the calendar  expires in " in done.stdout
    done = brelmor("inspect", "t.jwt", "--json", cwd=tmp_path)
    assert json.loads(done.stdout)["claims"]["sub"] == "\ud800"


def test_json_report_is_json_whatever_the_numbers(tmp_path):
    """Numbers beyond the range of floats are written as the token holds
    them; NaN and Infinity, which only the parser's extensions read, as
    strings: the report parses as strict JSON."""
    payload = b'{"exp": 1e999, "nbf": -2E+400, "n": [NaN, Infinity, -Infinity], "f": 0.5}'
    (tmp_path / "t.jwt").write_text(f"{b64url(b'{}')}.{b64url(payload)}.sig")
    done = brelmor("inspect", "t.jwt", "--json", cwd=tmp_path)
    assert done.returncode == 0, done.stderr

    def refuse(constant):
        raise AssertionError(f"not JSON: {constant}")

    claims = json.loads(done.stdout, parse_constant=refuse)["claims"]
    assert claims == {"exp": float("inf"), "nbf": float("-inf"), "n": ["NaN", "Infinity", "-Infinity"], "f": 0.5}
    assert '"exp": 1e999' in done.stdout and '"nbf": -2E+400' in done.stdout


# ---------------------------------------------------------------- the verdict of a built program


@pytest.mark.parametrize("options, claims, verdict, status", [
    ([], {"exp": "EXPIRED"}, "Token expired", 1),
    (["--leeway", "60"], {"exp": "EXPIRED"},
     "valid (only with the leeway of 60 s; without it: Token expired)", 0),
    (["--leeway", "60"], {"exp": FUTURE}, "valid", 0),
    (["--iss", "me"], {"iss": "me", "exp": FUTURE}, "valid", 0),
    (["--iss", "me"], {"iss": "you", "exp": FUTURE}, "Invalid issuer", 1),
    (["--aud", "app"], {"aud": ["x", "app"]}, "valid", 0),
    (["--aud", "app"], {"aud": "x"}, "Invalid audience", 1),
    ([], {"exp": None}, "Invalid token: \"exp\" is not a number", 1),
])
def test_verdict_is_the_built_programs(keys, options, claims, verdict, status):
    """No leeway unless asked for (a token expired seconds ago is refused, as
    a built program refuses it), the issuer and audience checked when given,
    and a token the engine fails on with another error is "Invalid token: "
    and what is wrong."""
    import time

    claims = {key: int(time.time()) - 5 if value == "EXPIRED" else value for key, value in claims.items()}
    sign(keys, claims)
    done = brelmor("inspect", "t.jwt", "--public", "mine/pub.pem", *options, cwd=keys)
    assert done.returncode == status, done.stderr
    assert done.stdout.splitlines()[-1] == f"verdict    {verdict}"


@pytest.mark.parametrize("value, message", [("-1", "a leeway cannot be negative: -1"),
                                            ("soon", "not a whole number of seconds: 'soon'")])
def test_leeway_is_whole_non_negative_seconds(keys, value, message):
    done = brelmor("inspect", "t.jwt", "--leeway", value, cwd=keys)
    assert done.returncode == 2 and done.stderr.endswith(f"argument --leeway: {message}\n"), done.stderr
