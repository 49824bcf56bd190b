"""Speed of the verifier that `brelmor build` puts into programs.

Builds bench/verifier_program.py twice in .brelmor_build/bench, with the same
public key: once with the plug-in's generated verifier, once with the plain
affine verifier of bench/affine_verifier.pyx.in (same checks, same messages,
same key material, but every call recovers and checks the key again, tests
the order with a full scalar multiplication and runs two affine scalar
multiplications).  Each executable verifies the same valid token for a fixed
time, and then a set of case tokens (valid, tampered, other key, expired,
wrong audience, DER signature, ...) whose outcomes must be identical between
the two builds.  In the same run it times the library's own
`brelmorpro.jwt_es256.verify_es256_jwt` on the same token and key, and the
first call of the generated verifier in a few fresh processes (the one-time
key preparation included).  Prints verifications per second, the best time
per call (the best of ten slices, for each of the three), and the two ratios
to the library with their targets: per call at most 2.0x, first call at most
5.0x.

    python bench/verifier_bench.py [--seconds S] [--first-calls K] [--json]

--json prints the figures as one JSON object instead of the table.  Exits 1
when the two builds disagree on any token; asserts nothing else (a missed
speed target is reported, not an error).
"""

from __future__ import annotations

import argparse
import base64
import json
import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
WORK = ROOT / ".brelmor_build" / "bench"
PROGRAM = ROOT / "bench" / "verifier_program.py"
AFFINE_TEMPLATE = ROOT / "bench" / "affine_verifier.pyx.in"

ISSUER = "brelmor-bench"
AUDIENCE = "verifier-bench"


def brelmor(*args: str) -> None:
    """Runs the installed `brelmor` command (next to this interpreter)."""
    command = Path(sys.executable).parent / "brelmor"
    subprocess.run([str(command), *args], check=True, cwd=WORK)


class AffinePlugin:
    """The plug-in with its "code" contribution swapped for the plain affine
    verifier, substituted with the key material of the same build."""

    def __init__(self, plugin) -> None:
        self.plugin = plugin

    def extendBuild(self, args):
        return self.plugin.extendBuild(args)

    def extendCompiler(self, compiler):
        return self.plugin.extendCompiler(compiler)

    def extendTemplate(self):
        from Cython.Tempita import Template

        contribution = self.plugin.extendTemplate()
        material = {name: getattr(self.plugin, attr, None) or b""
                    for name, attr in (("proKeyMask", "_proKeyMask"), ("proKeyTag", "_proKeyTag"))}
        material["proKeyBlock"] = getattr(self.plugin, "_proKeyBlock", None)
        code = Template(AFFINE_TEMPLATE.read_text()).substitute(**material)
        contribution["code"] = {"pro": code}
        return contribution

    def getCompileArgs(self):
        return self.plugin.getCompileArgs()

    def getLinkerArgs(self, exe_name, library_path):
        return self.plugin.getLinkerArgs(exe_name, library_path)


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def der_integer(value: bytes) -> bytes:
    value = value.lstrip(b"\0") or b"\0"
    if value[0] & 0x80:
        value = b"\0" + value
    return b"\x02" + bytes([len(value)]) + value


def with_der_signature(token: str) -> str:
    head, payload, signature = token.split(".")
    raw = base64.urlsafe_b64decode(signature + "==")
    body = der_integer(raw[:32]) + der_integer(raw[32:])
    return f"{head}.{payload}.{b64url(b'0' + bytes([len(body)]) + body)}"


def make_tokens() -> tuple[Path, list[Path]]:
    """Keys from `brelmor keygen`, the timed token from `brelmor sign`, the
    case tokens from the engine directly."""
    import brelmorpro.decodekey as decodekey
    import brelmorpro.jwt_es256 as engine

    brelmor("keygen", "--private", "private.pem", "--public", "public.pem", "--force")
    brelmor("keygen", "--private", "other.pem", "--public", "other_public.pem", "--force")
    claims = {"sub": "bench", "iss": ISSUER, "aud": AUDIENCE}
    brelmor("sign", "--private", "private.pem", "--expires", "86400", json.dumps(claims), "timed.jwt")

    key = decodekey.pem_private_key_to_jwk((WORK / "private.pem").read_text())
    other = decodekey.pem_private_key_to_jwk((WORK / "other.pem").read_text())
    now = int(time.time())
    valid = {**claims, "iat": now, "exp": now + 86400}

    def sign(payload, jwk=key, header=None):
        return engine.sign_es256_jwt_with_jwk(payload, jwk, header)

    good = sign(valid)
    head, payload, signature = good.split(".")
    tampered = f"{head}.{b64url(json.dumps({**valid, 'sub': 'mallory'}).encode())}.{signature}"
    cases = {
        "valid": good,
        "der_signature": with_der_signature(good),
        "tampered_payload": tampered,
        "other_key": sign(valid, other),
        "expired": sign({**valid, "exp": now - 60}),
        "not_yet_valid": sign({**valid, "nbf": now + 3600}),
        "wrong_issuer": sign({**valid, "iss": "someone-else"}),
        "wrong_audience": sign({**valid, "aud": ["another-tool"]}),
        "typ_lower_case": sign(valid, header={"typ": "jwt"}),
        "zero_signature": f"{head}.{payload}.{b64url(bytes(64))}",
    }
    paths = []
    for name, token in cases.items():
        path = WORK / f"case_{name}.jwt"
        path.write_text(token)
        paths.append(path)
    return WORK / "timed.jwt", paths


def build(plugin, output: str) -> Path:
    from brelmor.build import build_program

    (WORK / output).unlink(missing_ok=True)  # the bench's own scratch output, maybe from an older build
    args = argparse.Namespace(program=PROGRAM, output=WORK / output, public=WORK / "public.pem",
                              build_dir=WORK / f"build_{output}", quiet=True)
    return build_program(plugin, args)


def run(executable: Path, seconds: float, timed: Path, cases: list[Path]) -> dict:
    done = subprocess.run([str(executable), str(seconds), str(timed), *map(str, cases)],
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def time_library(seconds: float, timed: Path) -> dict:
    """The library's verify_es256_jwt on the timed token, measured as the
    built program measures its verifier: ten slices of `seconds`, the total
    rate and the best slice's time per call."""
    import brelmorpro.decodekey as decodekey
    import brelmorpro.jwt_es256 as engine

    token = timed.read_text().strip()
    jwk = decodekey.der_spki_ec_to_jwk(decodekey.pem_public_key_to_der((WORK / "public.pem").read_text()))
    point = engine.public_key_xy_from_jwk(jwk)
    verify = engine.verify_es256_jwt
    verify(token, point, ISSUER, AUDIENCE)
    rounds, best, start = 0, None, time.perf_counter()
    while True:
        slice_start, slice_rounds = time.perf_counter(), 0
        while True:
            verify(token, point, ISSUER, AUDIENCE)
            slice_rounds += 1
            now = time.perf_counter()
            if now - slice_start >= seconds / 10 and slice_rounds >= 3:
                break
        rounds += slice_rounds
        per_call = (now - slice_start) / slice_rounds
        best = per_call if best is None else min(best, per_call)
        if now - start >= seconds:
            return {"rounds": rounds, "seconds": now - start, "best_per_call": best}


PER_CALL_TARGET = 2.0  # generated verifier per call / library per call
FIRST_CALL_TARGET = 5.0  # first call in a fresh process / library per call


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=2.0, help="time spent verifying per executable")
    parser.add_argument("--first-calls", type=int, default=5,
                        help="fresh processes whose first call is timed (the best counts)")
    parser.add_argument("--json", action="store_true", help="print the figures as one JSON object")
    options = parser.parse_args()

    import brelmorpro  # noqa: F401  (activates the library's loader)
    from brelmorpro.main import Plugin

    WORK.mkdir(parents=True, exist_ok=True)
    os.chdir(WORK)
    timed, cases = make_tokens()
    started = time.perf_counter()
    fast_exe = build(Plugin(None), "template_verifier")
    affine_exe = build(AffinePlugin(Plugin(None)), "affine_verifier")
    build_seconds = time.perf_counter() - started

    # The library and the generated verifier alternate, so that both see
    # much the same load on the machine.
    library = time_library(options.seconds / 2, timed)
    fast = run(fast_exe, options.seconds, timed, cases)
    library_after = time_library(options.seconds / 2, timed)
    affine = run(affine_exe, options.seconds, timed, cases)
    first_calls = [fast["first_call"]] + [run(fast_exe, 0, timed, [])["first_call"]
                                          for _ in range(max(options.first_calls - 1, 0))]

    library_per_call = min(library["best_per_call"], library_after["best_per_call"])
    library_rate = (library["rounds"] + library_after["rounds"]) / (library["seconds"] + library_after["seconds"])
    fast_rate = fast["rounds"] / fast["seconds"]
    affine_rate = affine["rounds"] / affine["seconds"]
    first_call = min(first_calls)
    per_call_ratio = fast["best_per_call"] / library_per_call
    first_call_ratio = first_call / library_per_call
    same = fast["timed_outcomes"] == affine["timed_outcomes"] and fast["cases"] == affine["cases"]
    figures = {
        "build_seconds": build_seconds,
        "generated": {"rate": fast_rate, "best_per_call": fast["best_per_call"], "first_call": first_call,
                      "first_calls": first_calls},
        "affine": {"rate": affine_rate, "best_per_call": affine["best_per_call"], "first_call": affine["first_call"]},
        "library": {"rate": library_rate, "best_per_call": library_per_call},
        "per_call_ratio": per_call_ratio, "per_call_target": PER_CALL_TARGET,
        "per_call_met": per_call_ratio <= PER_CALL_TARGET,
        "first_call_ratio": first_call_ratio, "first_call_target": FIRST_CALL_TARGET,
        "first_call_met": first_call_ratio <= FIRST_CALL_TARGET,
        "generated_over_affine": fast_rate / affine_rate,
        "identical": same, "case_tokens": len(cases),
    }

    if options.json:
        print(json.dumps(figures, indent=2))
    else:
        print(f"ES256 token verification inside a built executable ({build_seconds:.1f} s to build both)")
        print(f"{'verifier':<44}{'verifications/s':>16}{'best per call':>15}{'first call':>13}")
        print(f"{'generated (C, comb u1*G + u2*Q)':<44}{fast_rate:>16.1f}{fast['best_per_call'] * 1e6:>12.1f} us"
              f"{first_call * 1e6:>10.0f} us")
        print(f"{'plain affine, nothing cached':<44}{affine_rate:>16.1f}{affine['best_per_call'] * 1e6:>12.1f} us"
              f"{affine['first_call'] * 1e6:>10.0f} us")
        print(f"{'library verify_es256_jwt (same token)':<44}{library_rate:>16.1f}{library_per_call * 1e6:>12.1f} us")
        print(f"generated / plain affine: {fast_rate / affine_rate:.1f}x faster")
        for label, ratio, target in [("per call", per_call_ratio, PER_CALL_TARGET),
                                     ("first call", first_call_ratio, FIRST_CALL_TARGET)]:
            print(f"generated {label} / library per call: {ratio:.2f}x (target <= {target:.1f}x: "
                  f"{'met' if ratio <= target else 'NOT met'})")
        print(f"outcomes identical on the timed token and {len(cases)} case tokens: {'yes' if same else 'NO'}")
    if not same or len(fast["timed_outcomes"]) != 1:
        for name, a, b in zip([p.stem for p in cases], fast["cases"], affine["cases"]):
            print(f"  {name}: generated {a!r} / affine {b!r}", file=sys.stderr)
        print(f"  timed: generated {fast['timed_outcomes']} / affine {affine['timed_outcomes']}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
