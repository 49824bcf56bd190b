"""Real native builds with `brelmor build` (slow: three executables per test
session, each built once by a module-scoped fixture): the example program
examples/licensed_tool.py built with a key from `brelmor keygen`, built
without a key, and rebuilt from its generated source with one byte of the key
material altered; the licence tokens come from `brelmor sign` and from the
engine directly."""

import ast
import base64
import json
import os
import shlex
import shutil
import stat
import subprocess
import sys
from pathlib import Path

import pytest

import brelmorpro.decodekey as decodekey
import brelmorpro.jwt_es256 as engine
from brelmor.build.sources import module_sources
from brelmor.adjust.compat import PROGRAM_INCLUDE
from brelmorpro.protemplate import proBootstrapPxdTemplate
from verifier_harness import cython_to_c

ROOT = Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "licensed_tool.py"
BRELMOR = Path(sys.executable).parent / "brelmor"
ISSUER, AUDIENCE = "brelmor-example", "licensed-tool"  # as in the example program


def brelmor(*args, cwd):
    return subprocess.run([str(BRELMOR), *map(str, args)], cwd=cwd, capture_output=True, text=True, timeout=600)


def build(cwd: Path, *options) -> Path:
    # Compiled afresh: the tests below read and replay the generated sources.
    done = brelmor("build", EXAMPLE, *options, "--no-cache", "-o", "tool", cwd=cwd)
    assert done.returncode == 0, done.stderr
    executable = Path(done.stdout.strip().splitlines()[-1])
    assert executable == cwd / "tool" and os.access(executable, os.X_OK)
    return executable


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    root = tmp_path_factory.mktemp("builds")
    for name in ("key", "keyless", "tampered"):
        (root / name).mkdir()
    for private, public in [("private.pem", "public.pem"), ("other.pem", "other_public.pem")]:
        done = brelmor("keygen", "--private", private, "--public", public, cwd=root)
        assert done.returncode == 0, done.stderr
    return root


@pytest.fixture(scope="module")
def tool(work):
    return build(work / "key", "--public", work / "public.pem")


@pytest.fixture(scope="module")
def keyless_tool(work):
    return build(work / "keyless")


def replay(log: Path, old: Path, new: Path) -> None:
    """Runs the commands of a compile.log again with every path under `old`
    moved to `new`."""
    cwd = None
    for line in log.read_text().splitlines():
        line = line.replace(str(old), str(new))
        if line.startswith("cd "):
            cwd = shlex.split(line)[1]
            continue
        command = shlex.split(line)
        if "-o" in command:
            Path(cwd or ".", command[command.index("-o") + 1]).parent.mkdir(parents=True, exist_ok=True)
        done = subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stderr


@pytest.fixture(scope="module")
def tampered_tool(work, tool):
    """The keyed build's generated module with one byte of the mask altered,
    translated, compiled and linked again by its own compile.log."""
    old, new = work / "key", work / "tampered"
    shutil.copytree(old / ".brelmor_build", new / ".brelmor_build")
    pyx = new / ".brelmor_build" / "licensed_tool" / "runtime" / "_brelmor_runtime.pyx"
    lines = pyx.read_text().splitlines(keepends=True)
    [index] = [i for i, line in enumerate(lines) if line.startswith("    mask = b")]
    mask = bytearray(ast.literal_eval(lines[index].split("=", 1)[1].strip()))
    mask[17] ^= 0x01
    lines[index] = f"    mask = {bytes(mask)!r}\n"
    pyx.write_text("".join(lines))
    replay(new / ".brelmor_build" / "licensed_tool" / "compile.log", old, new)
    return new / ".brelmor_build" / "licensed_tool" / "licensed_tool"


# ---------------------------------------------------------------- tokens


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def private_d(work, name="private.pem"):
    return engine.private_key_d_from_jwk(decodekey.pem_private_key_to_jwk((work / name).read_text()))


def make_token(header, payload, d, mutate=None):
    h = b64(json.dumps(header, separators=(",", ":")).encode())
    p = b64(json.dumps(payload, separators=(",", ":")).encode())
    signature = engine._sign_ecdsa_p256_sha256(f"{h}.{p}".encode(), d)
    return f"{h}.{p}.{b64(mutate(signature) if mutate else signature)}"


def der(signature: bytes) -> bytes:
    def integer(value: bytes):
        value = value.lstrip(b"\0") or b"\0"
        value = b"\0" + value if value[0] & 0x80 else value
        return bytes([2, len(value)]) + value

    body = integer(signature[:32]) + integer(signature[32:])
    return bytes([0x30, len(body)]) + body


# The built program checks the time claims against the real clock: fixed
# dates decades away from any run keep each verdict whatever the time the
# tests run at and however long they take.
PAST, FUTURE = 946684800, 4102444800  # 2000-01-01, 2100-01-01 (UTC)
HEADER = {"alg": "ES256", "typ": "JWT"}
CLAIMS = {"sub": "ACME Ltd", "iss": ISSUER, "aud": AUDIENCE, "iat": PAST, "exp": FUTURE,
          "seats": 5, "features": ["export", "sync"], "contact": "Zoë Ünal"}

# (name, header, claims, signing key file, signature mutation, message or None for accepted)
CASES = [
    ("valid", HEADER, CLAIMS, "private.pem", None, None),
    ("expired", HEADER, {**CLAIMS, "exp": PAST}, "private.pem", None, "Token expired"),
    ("not_yet_valid", HEADER, {**CLAIMS, "nbf": FUTURE}, "private.pem", None, "Token not yet valid"),
    ("issued_in_future", HEADER, {**CLAIMS, "iat": FUTURE}, "private.pem", None, "Invalid iat"),
    ("wrong_issuer", HEADER, {**CLAIMS, "iss": "someone-else"}, "private.pem", None, "Invalid issuer"),
    ("wrong_audience", HEADER, {**CLAIMS, "aud": "other-tool"}, "private.pem", None, "Invalid audience"),
    ("audience_list", HEADER, {**CLAIMS, "aud": ["other-tool", AUDIENCE]}, "private.pem", None, None),
    ("other_key", HEADER, CLAIMS, "other.pem", None, "Invalid signature"),
    ("der_signature", HEADER, CLAIMS, "private.pem", der, None),
    ("raw_64_byte_zero", HEADER, CLAIMS, "private.pem", lambda s: bytes(64), "Invalid signature"),
    ("malformed_der", HEADER, CLAIMS, "private.pem", lambda s: s + b"\x00", "Not a DER ECDSA signature"),
    ("typ_absent", {"alg": "ES256"}, CLAIMS, "private.pem", None, None),
    ("typ_null", {"alg": "ES256", "typ": None}, CLAIMS, "private.pem", None, None),
    ("typ_lower_case", {"alg": "ES256", "typ": "jwt"}, CLAIMS, "private.pem", None, "Unexpected typ"),
    ("alg_hs256", {"alg": "HS256", "typ": "JWT"}, CLAIMS, "private.pem", None, "Unexpected alg"),
]


def token_for(work, case):
    _, header, claims, key, mutate, _ = case
    return make_token(header, claims, private_d(work, key), mutate)


def tampered_payload(token: str) -> str:
    header, payload, signature = token.split(".")
    claims = json.loads(base64.urlsafe_b64decode(payload + "=="))
    claims["seats"] = 500
    return f"{header}.{b64(json.dumps(claims).encode())}.{signature}"


def run_tool(executable: Path, token: str, tmp_path: Path, env=None):
    licence = tmp_path / "licence.jwt"
    licence.write_text(token)
    return subprocess.run([str(executable), str(licence)], capture_output=True, text=True, timeout=60, env=env)


def accepted_claims(done):
    assert done.returncode == 0, done.stderr
    first = done.stdout.splitlines()[0]
    assert first.startswith("licence accepted: ")
    return json.loads(first.removeprefix("licence accepted: "))


def assert_rejected(done, message):
    assert (done.returncode, done.stdout, done.stderr) == (1, "", f"licence rejected: {message}\n")


# ---------------------------------------------------------------- with a key


def test_token_from_brelmor_sign_is_accepted(work, tool, tmp_path):
    payload = {"sub": "Signed Ltd", "iss": ISSUER, "aud": AUDIENCE}
    done = brelmor("sign", "--private", work / "private.pem", "--expires", "600", json.dumps(payload),
                   tmp_path / "signed.jwt", cwd=work)
    assert done.returncode == 0, done.stderr
    token = (tmp_path / "signed.jwt").read_text()
    result = run_tool(tool, token, tmp_path)
    claims = accepted_claims(result)
    assert claims == json.loads(base64.urlsafe_b64decode(token.split(".")[1] + "=="))
    assert claims["sub"] == "Signed Ltd" and claims["exp"] - claims["iat"] == 600
    assert result.stdout.splitlines()[1] == "licensed_tool running for Signed Ltd"


@pytest.mark.parametrize("case", CASES, ids=[case[0] for case in CASES])
def test_token_cases(work, tool, tmp_path, case):
    token = token_for(work, case)
    done = run_tool(tool, token, tmp_path)
    if case[-1] is None:
        assert accepted_claims(done) == case[2]
    else:
        assert_rejected(done, case[-1])


def test_tampered_payload_is_rejected(work, tool, tmp_path):
    good = token_for(work, CASES[0])
    accepted_claims(run_tool(tool, good, tmp_path))
    assert_rejected(run_tool(tool, tampered_payload(good), tmp_path), "Invalid signature")


def raw_token(header: bytes, payload: bytes, d=None) -> str:
    """A token of these exact JSON texts, signed with ``d`` (else a zero
    signature)."""
    signing_input = f"{b64(header)}.{b64(payload)}"
    signature = engine._sign_ecdsa_p256_sha256(signing_input.encode(), d) if d else bytes(64)
    return f"{signing_input}.{b64(signature)}"


# Damaged or forged licences whose content the verifier's own checks do not
# name: the program sees a ValueError all the same, one message per kind of
# fault, and `inspect` gives the same verdict.  (name, token maker, message)
SIGNED_HEADER = json.dumps(HEADER).encode()
MALFORMED = [
    ("two_parts", lambda work: "a.b", "not three parts separated by '.'"),
    ("four_parts", lambda work: "a.b.c.d", "not three parts separated by '.'"),
    ("not_base64", lambda work: "a.b.c", "the header is not Base64url"),
    ("signature_not_base64", lambda work: raw_token(SIGNED_HEADER, b"{}")[:-3] + "@@@@@", "the signature is not Base64url"),
    ("header_not_json", lambda work: raw_token(b"{alg}", b"{}"), "the header is not JSON"),
    ("payload_not_json", lambda work: raw_token(SIGNED_HEADER, b"\xff\xfe{"), "the payload is not JSON"),
    ("header_is_a_list", lambda work: raw_token(b"[1]", json.dumps(CLAIMS).encode()),
     "the header is not a JSON object"),
    ("header_nested_deeply", lambda work: raw_token(b"[" * 100_000 + b"]" * 100_000, b"{}"),
     "the header is nested too deeply"),
    ("payload_is_a_list", lambda work: make_token(HEADER, [CLAIMS], private_d(work)),
     "the payload is not a JSON object"),
    ("payload_is_a_number", lambda work: make_token(HEADER, 5, private_d(work)), "the payload is not a JSON object"),
    ("payload_is_a_signed_list", lambda work: raw_token(SIGNED_HEADER, b"[1, 2]", private_d(work)),
     "the payload is not a JSON object"),
    ("exp_null", lambda work: make_token(HEADER, {**CLAIMS, "exp": None}, private_d(work)), '"exp" is not a number'),
    ("exp_a_list", lambda work: make_token(HEADER, {**CLAIMS, "exp": [1]}, private_d(work)), '"exp" is not a number'),
    ("nbf_a_text", lambda work: make_token(HEADER, {**CLAIMS, "nbf": "soon"}, private_d(work)),
     '"nbf" is not a number'),
    ("exp_beyond_floats", lambda work: raw_token(SIGNED_HEADER, b'{"exp":1e400}', private_d(work)),
     '"exp" is not a number'),
    ("iat_nan", lambda work: raw_token(SIGNED_HEADER, b'{"iat":NaN}', private_d(work)), '"iat" is not a number'),
]


@pytest.mark.parametrize("make, message", [case[1:] for case in MALFORMED], ids=[case[0] for case in MALFORMED])
def test_malformed_licences_raise_value_error(work, tool, tmp_path, make, message):
    token = make(work)
    assert_rejected(run_tool(tool, token, tmp_path), f"Invalid token: {message}")
    (tmp_path / "t.jwt").write_text(token)
    done = brelmor("inspect", "t.jwt", "--public", work / "public.pem", cwd=tmp_path)
    # inspect shows a verdict for a token whose header and payload it can
    # show; one it cannot decode is an error of its own.
    parts = token.split(".")
    try:
        shown = len(parts) == 3 and [json.loads(base64.urlsafe_b64decode(p + "=" * (-len(p) % 4))) for p in parts[:2]]
    except (ValueError, RecursionError):
        shown = False
    if shown:
        assert (done.returncode, done.stdout.splitlines()[-1]) == (1, f"verdict    Invalid token: {message}")
    else:
        assert done.returncode == 1 and done.stderr.startswith("brelmor: error: t.jwt: "), done.stderr


# A library that would move the clock back before a licence's expiry, and
# that leaves a mark when a process it was loaded into exits normally.
PRELOAD = r"""
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#define BEFORE 946000000L  /* 1999-12-24 */
time_t time(time_t *out) { if (out) *out = BEFORE; return BEFORE; }
int clock_gettime(clockid_t clock, struct timespec *now) {
    if (clock != CLOCK_REALTIME) return syscall(SYS_clock_gettime, clock, now);
    now->tv_sec = BEFORE; now->tv_nsec = 0; return 0;
}
int gettimeofday(struct timeval *now, void *zone) { now->tv_sec = BEFORE; now->tv_usec = 0; return 0; }
__attribute__((destructor)) static void stayed(void) {
    const char *mark = getenv("PRELOAD_MARK");
    if (mark) fclose(fopen(mark, "w"));
}
"""


def test_preloaded_clock_does_not_reach_the_program(work, tool, tmp_path):
    """A licence that expired in 2000 stays expired with a library in
    LD_PRELOAD that turns the C library's clock back, and the library's code
    does not stay in the program (it restarts without LD_*)."""
    (tmp_path / "clock.c").write_text(PRELOAD)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", tmp_path / "clock.so", tmp_path / "clock.c"], check=True)
    claims = {key: value for key, value in CLAIMS.items() if key != "iat"}
    expired = make_token(HEADER, {**claims, "exp": PAST}, private_d(work))
    mark = tmp_path / "stayed"
    env = {"LD_PRELOAD": str(tmp_path / "clock.so"), "PRELOAD_MARK": str(mark)}
    probe = subprocess.run(["/bin/true"], env=env)
    assert probe.returncode == 0 and mark.exists()  # the library works where nothing restarts
    mark.unlink()
    assert_rejected(run_tool(tool, expired, tmp_path, env=env), "Token expired")
    assert not mark.exists()
    assert accepted_claims(run_tool(tool, token_for(work, CASES[0]), tmp_path, env=env)) == CLAIMS


def test_executable_needs_no_environment(work, tool, tmp_path):
    """The interpreter's home is compiled in: no PYTHONHOME, no PATH."""
    done = run_tool(tool, token_for(work, CASES[0]), tmp_path, env={})
    assert accepted_claims(done) == CLAIMS


def test_licence_location_from_environment_and_default(work, tool, tmp_path):
    (tmp_path / "elsewhere.jwt").write_text(token_for(work, CASES[0]))
    done = subprocess.run([str(tool)], capture_output=True, text=True, timeout=60,
                          env={"LICENSED_TOOL_LICENCE": str(tmp_path / "elsewhere.jwt")})
    assert accepted_claims(done) == CLAIMS
    done = subprocess.run([str(tool)], capture_output=True, text=True, timeout=60, cwd=tmp_path, env={})
    assert_rejected(done, "cannot read licence.jwt: No such file or directory")


def test_compile_log_and_generated_sources(tool):
    build_dir = tool.parent / ".brelmor_build" / "licensed_tool"
    log = (build_dir / "compile.log").read_text().splitlines()
    compile_lines = [shlex.split(line) for line in log if line.endswith("module.o") and " -c " in line]
    compile_lines += [shlex.split(line) for line in log if line.endswith("_brelmor_runtime.o") and " -c " in line]
    assert len(compile_lines) == 2
    assert all("-DCYTHON_COMPRESS_STRINGS=90" in line for line in compile_lines)
    runtime = build_dir / "runtime"
    c_source = (runtime / "_brelmor_runtime.c").read_text()
    assert "#ifndef CYTHON_COMPRESS_STRINGS" in c_source and "(CYTHON_COMPRESS_STRINGS)" in c_source
    assert (runtime / "_brelmor_runtime.pxd").read_text().endswith(proBootstrapPxdTemplate)
    assert "cdef _runtime_verify_es256_jwt(" in (runtime / "_brelmor_runtime.pyx").read_text()
    [module_dir] = (build_dir / "modules").iterdir()
    pyx = (module_dir / "module.pyx").read_text()
    assert pyx.index("cdef object _runtime_verify_es256_jwt") < pyx.index(f'include "{PROGRAM_INCLUDE}"')
    assert (module_dir / PROGRAM_INCLUDE).read_text() == EXAMPLE.read_text()


# ---------------------------------------------------------------- without a usable key


@pytest.mark.parametrize("case", [c for c in CASES if c[0] in (
    "valid", "other_key", "der_signature", "expired", "typ_null", "alg_hs256", "malformed_der")],
    ids=lambda case: case[0])
def test_keyless_build_rejects_every_signature(work, keyless_tool, tmp_path, case):
    header_failure = case[-1] in ("Unexpected alg", "Not a DER ECDSA signature")
    assert_rejected(run_tool(keyless_tool, token_for(work, case), tmp_path),
                    case[-1] if header_failure else "Invalid signature")


def test_altered_key_material_rejects_every_token(work, tampered_tool, tmp_path):
    for case in CASES:
        if case[-1] is None:
            assert_rejected(run_tool(tampered_tool, token_for(work, case), tmp_path), "Invalid signature")


# ---------------------------------------------------------------- failures and sources


def test_build_failures_are_one_line_errors(tmp_path):
    (tmp_path / "broken.py").write_text("print('fine')\ndef f(:\n    pass\n")
    (tmp_path / "no_header.py").write_text('cdef extern from "no_such_header_here.h":\n    int f()\nprint(f())\n')
    cases = [
        ("missing.py", "brelmor: error: program not found: missing.py\n"),
        ("broken.py", "brelmor: error: Cython failed (exit status 1): "),
        ("no_header.py", "brelmor: error: C compiler failed (exit status 1): "),
    ]
    for program, start in cases:
        # The error is the last line; only the warning of a build without
        # --public may come before it.
        done = brelmor("build", program, "--quiet", cwd=tmp_path)
        *before, error = done.stderr.splitlines()
        assert done.returncode == 1 and (error + "\n").startswith(start), (program, done.stderr)
        assert all(line.startswith("brelmor: warning: ") for line in before), done.stderr
        assert done.stderr.endswith("\n"), done.stderr
    assert brelmor("build", "broken.py", cwd=tmp_path).stderr.endswith(" broken.py:2:6: Expected ')', found ':'\n")
    assert "no_such_header_here.h" in brelmor("build", "no_header.py", cwd=tmp_path).stderr
    assert not (tmp_path / "broken").exists() and not (tmp_path / "no_header").exists()


# Valid Python that Cython cannot compile, or compiles differently: each
# part is kept as the interpreter's bytecode and runs as under the
# interpreter.  (The program prints what each part gives.)
KEPT_AS_BYTECODE = """\
import dataclasses
import sys


class Base:
    def hello(self):
        return "base"


class Child(Base):
    def hello(self, *, suffix="!"):
        got = [super().hello() for _ in range(1)][0]
        return "child+" + got + suffix


def cell_deleted():
    y = 1
    def inner():
        return y
    got = inner()
    del y
    try:
        inner()
    except NameError:
        return got, "NameError"


def handler_in_closure():
    try:
        1 / 0
    except ZeroDivisionError as e:
        f = lambda: e
        return type(f()).__name__


def break_in_finally():
    for i in range(3):
        try:
            return i
        finally:
            break
    return "broke"


def tag(value):
    def wrap(function):
        function.tag = value
        return function
    return wrap


@tag("t")
def first[T](items: list[T], start=1, *, end=None) -> T:
    return items[start:end][0]


type Pair = tuple[int, int]


def several():
    try:
        1 / 0
    except ValueError, ZeroDivisionError:
        return "caught"


def reserved_word():
    include = 3
    return include


class Meta(int):
    def __init__(*args, **kwargs):
        pass

    def __new__(cls, name, bases, attrs, **kwargs):
        return bases, kwargs


class Odd(0, 1, **{"metaclass": Meta}): pass


class Explicit:
    def whoami(self):
        return __class__.__name__


@dataclasses.dataclass(slots=True)
class Slotted(Base):
    value: int = 1

    def hello(self):
        return super().hello() + "+slots"


print(Child().hello(), cell_deleted(), handler_in_closure(), break_in_finally(), several(), reserved_word())
print(Explicit().whoami(), Slotted().hello(), Slotted.hello.__closure__[0].cell_contents is Slotted)
print(first([5, 6, 7]), first.tag, first.__defaults__, first.__kwdefaults__, first.__name__, Pair.__value__, Odd)
try:
    first([])
except IndexError:
    print(type(sys.exc_info()[2].tb_next.tb_frame.f_code).__name__, sys.exc_info()[2].tb_next.tb_lineno)
"""


def test_parts_cython_cannot_compile_run_as_the_interpreter_runs_them(tmp_path):
    (tmp_path / "prog.py").write_text(KEPT_AS_BYTECODE)
    done = brelmor("build", "prog.py", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    notes = [line for line in done.stderr.splitlines() if line.startswith("brelmor: note: ")]
    assert notes == [
        "brelmor: note: prog.py:11: Child.hello runs as the interpreter's bytecode: "
        "super() or __class__ in a nested function or comprehension",
        "brelmor: note: prog.py:16: cell_deleted runs as the interpreter's bytecode: "
        "it deletes a variable that a nested function uses",
        "brelmor: note: prog.py:28: handler_in_closure runs as the interpreter's bytecode: "
        "a nested function uses the name of an 'except ... as' clause",
        "brelmor: note: prog.py:36: break_in_finally runs as the interpreter's bytecode: "
        "break or continue in a finally block",
        "brelmor: note: prog.py:52: first runs as the interpreter's bytecode: "
        "type parameters or a type statement (syntax Cython does not know)",
        "brelmor: note: prog.py:57: Pair runs as the interpreter's bytecode: "
        "type parameters or a type statement (syntax Cython does not know)",
        "brelmor: note: prog.py:60: several runs as the interpreter's bytecode: "
        "an except clause naming several exceptions without parentheses",
        "brelmor: note: prog.py:67: reserved_word runs as the interpreter's bytecode: "
        "Cython cannot compile it (include statement not allowed here)",
        "brelmor: note: prog.py:80: Odd runs as the interpreter's bytecode: "
        "a class statement with ** arguments or bases that are not names",
        "brelmor: note: prog.py:84: Explicit.whoami runs as the interpreter's bytecode: "
        "it names __class__, the class cell, which compiled methods do not have",
        "brelmor: note: prog.py:92: Slotted.hello runs as the interpreter's bytecode: "
        "super() or __class__ in a dataclass with slots, which makes a new class that compiled methods would "
        "not follow",
    ], done.stderr
    interpreter = subprocess.run([sys.executable, "-I", "prog.py"], cwd=tmp_path, capture_output=True, text=True)
    built = subprocess.run(["./prog"], cwd=tmp_path, capture_output=True, text=True)
    assert built.returncode == 0, built.stderr
    assert built.stdout == interpreter.stdout, built.stdout


# Parts kept as bytecode that decide on the licence: their code objects can
# be read and patched like any .pyc, so the note says so, and
# --require-compiled stops the build.
LICENCE_IN_BYTECODE = """\
import sys

claims = _runtime_verify_es256_jwt(sys.argv[1]) if len(sys.argv) > 1 else {}
seats = claims.get("seats", 0) * 2


def describe():
    try:
        1 / 0
    except ZeroDivisionError as error:
        f = lambda: error
        return claims, seats, f()


def allowed():
    y = 1
    def inner():
        return y
    del y
    return seats > 1


def unrelated():
    for i in range(3):
        try:
            return i
        finally:
            break
"""


def test_licence_logic_kept_as_bytecode_is_named(tmp_path):
    from brelmor.adjust import fallback

    describe, allowed = (
        "a nested function uses the name of an 'except ... as' clause; it reads claims, seats, which hold the "
        "licence check's result",
        "it deletes a variable that a nested function uses; it reads seats, which holds the licence check's result")
    assert [(unit.qualified_name, unit.reason) for unit in fallback.find(LICENCE_IN_BYTECODE)] == [
        ("describe", describe), ("allowed", allowed), ("unrelated", "break or continue in a finally block")]
    (tmp_path / "prog.py").write_text(LICENCE_IN_BYTECODE)
    done = brelmor("build", "prog.py", "--require-compiled", "--quiet", cwd=tmp_path)
    assert done.returncode == 1
    assert [line for line in done.stderr.splitlines() if "no --public key" not in line] == [
        f"brelmor: error: prog.py:7: describe would run as the interpreter's bytecode: {describe}",
        f"brelmor: error: prog.py:15: allowed would run as the interpreter's bytecode: {allowed}",
        "brelmor: error: prog.py:23: unrelated would run as the interpreter's bytecode: break or continue in a "
        "finally block",
        "brelmor: error: --require-compiled: 3 parts of the program would run as the interpreter's bytecode "
        "(named above); nothing was built",
    ], done.stderr
    assert not (tmp_path / "prog").exists()


def test_future_imports_move_to_the_top_of_the_module(tmp_path):
    program = '"""Doc."""\nfrom __future__ import annotations\n\ndef f(x: Undefined) -> int:\n    return 1\n'
    pyx, body = module_sources(program, "prog.py", main=True, script=True)
    assert pyx.splitlines()[1:3] == ["'Doc.'", "from __future__ import annotations"]
    assert body.splitlines()[1] == "# (moved to the top of the generated module) from __future__ import annotations"
    (tmp_path / PROGRAM_INCLUDE).write_text(body)
    done = cython_to_c(tmp_path, "prog", "", pyx)
    assert done.returncode == 0, done.stderr + done.stdout


# ---------------------------------------------------------------- the build folder


def test_build_folder_found_in_place_is_made_new(tmp_path):
    """A build folder that exists before the build (a cloned repository's, or
    another build's): no header in it is compiled, no link in it written
    through; the build folder is made new, private to the caller."""
    victim = tmp_path / "victim.txt"
    victim.write_text("keep\n")
    planted = tmp_path / ".brelmor_build" / "licensed_tool"
    for folder in (planted, planted / "runtime", planted / "modules" / "000-program_licensed_tool", planted / "launcher.d"):
        folder.mkdir(parents=True)
        (folder / "Python.h").write_text('#error "a planted header was compiled"\n')
    (planted / "compile.log").symlink_to(victim)
    done = brelmor("build", EXAMPLE, "--debug", "--quiet", "-o", "tool", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert victim.read_text() == "keep\n" and not list(planted.rglob("Python.h"))
    assert stat.S_IMODE(planted.stat().st_mode) == 0o700 and not (planted / "compile.log").is_symlink()
    # --debug keeps the symbols that a build strips by default.
    symbols = subprocess.run(["nm", tmp_path / "tool"], capture_output=True, text=True).stdout
    assert "brelmor_runtime_verify" in symbols


def build_root_link(tmp_path):
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / ".brelmor_build").symlink_to(tmp_path / "elsewhere")


def build_root_of_another_user(tmp_path):
    (tmp_path / ".brelmor_build").mkdir()
    os.chown(tmp_path / ".brelmor_build", 12345, 12345)


def open_folder(tmp_path):
    os.chmod(tmp_path, 0o777)


@pytest.mark.parametrize("scene, why", [
    (build_root_link, "is not a folder"),
    pytest.param(build_root_of_another_user, "belongs to another user",
                 marks=pytest.mark.skipif(os.geteuid() != 0, reason="making a folder of another user needs root")),
    (open_folder, "is in a folder anyone may write to (and it is not sticky)"),
], ids=lambda value: getattr(value, "__name__", None))
def test_unsafe_build_folders_are_refused(tmp_path, scene, why):
    shutil.copy(EXAMPLE, tmp_path / "prog.py")
    scene(tmp_path)
    done = brelmor("build", "prog.py", "--quiet", cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == (f"brelmor: error: build folder .brelmor_build {why}; "
                                            "remove it or build in a folder of your own")
    assert not (tmp_path / "elsewhere" / "prog").exists() and not (tmp_path / "prog").exists()


def test_a_licence_check_is_never_kept_as_bytecode(tmp_path):
    """The verifier is a C-level name of compiled code: a function that
    calls it and cannot be compiled stops the build, naming it."""
    (tmp_path / "prog.py").write_text(
        "class Base:\n    def check(self, token):\n        return token\n\n\n"
        "class Checker(Base):\n    def check(self, token):\n"
        "        return [super().check(_runtime_verify_es256_jwt(token)) for _ in range(1)]\n")
    done = brelmor("build", "prog.py", "--quiet", cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == (
        "brelmor: error: prog.py:7: Checker.check calls _runtime_verify_es256_jwt but cannot be compiled "
        "(super() or __class__ in a nested function or comprehension); move the licence check into a function "
        "of its own")
