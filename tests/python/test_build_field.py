"""Built programs in the field: examples/licensed_tool.py built once as a
plain executable and once as a standalone folder (module-scoped fixtures,
each build takes seconds), then run under a hostile environment, copied
alone into an empty root and run under chroot; and the build's refusals of
outputs it must not replace, its warning and its progress lines."""

import base64
import hmac
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

import brelmorpro.decodekey as decodekey
import brelmorpro.jwt_es256 as engine
from brelmor.build.output import MARK_FILE, check_executable, check_folder
from brelmor.build.python import elf_interpreter

ROOT = Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "licensed_tool.py"
BRELMOR = Path(sys.executable).parent / "brelmor"
ISSUER, AUDIENCE = "brelmor-example", "licensed-tool"  # as in the example program
NOW = int(time.time())
CLAIMS = {"sub": "Field Ltd", "iss": ISSUER, "aud": AUDIENCE, "iat": NOW - 60, "exp": NOW + 3600}
WARNING = "brelmor: warning: no --public key given: the program's verifier will reject every licence"


def brelmor(*args, cwd):
    return subprocess.run([str(BRELMOR), *map(str, args)], cwd=cwd, capture_output=True, text=True, timeout=600)


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def make_token(claims, private_pem: Path) -> str:
    d = engine.private_key_d_from_jwk(decodekey.pem_private_key_to_jwk(private_pem.read_text()))
    signing_input = b64(b'{"alg":"ES256","typ":"JWT"}') + "." + b64(json.dumps(claims).encode())
    return f"{signing_input}.{b64(engine._sign_ecdsa_p256_sha256(signing_input.encode(), d))}"


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    """Two key pairs and three licences: valid, expired, and valid but
    signed with the other key."""
    root = tmp_path_factory.mktemp("field")
    for private, public in [("private.pem", "public.pem"), ("other.pem", "other_public.pem")]:
        done = brelmor("keygen", "--private", private, "--public", public, cwd=root)
        assert done.returncode == 0, done.stderr
    licences = {"valid": make_token(CLAIMS, root / "private.pem"),
                "expired": make_token({**CLAIMS, "exp": NOW - 120}, root / "private.pem"),
                "other_key": make_token(CLAIMS, root / "other.pem")}
    for name, token in licences.items():
        (root / f"{name}.jwt").write_text(token)
    return root


@pytest.fixture(scope="module")
def plain(work):
    done = brelmor("build", EXAMPLE, "--public", work / "public.pem", "-o", "tool", cwd=work)
    assert done.returncode == 0, done.stderr
    return work / "tool", done.stderr


@pytest.fixture(scope="module")
def standalone(work):
    done = brelmor("build", EXAMPLE, "--public", work / "public.pem", "--standalone", "-o", "tool.dist", cwd=work)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(work / "tool.dist" / "licensed_tool")
    return work / "tool.dist" / "licensed_tool", done.stderr


# What each licence must give: (exit status, first line of stdout, stderr).
def expect(name):
    if name == "valid":
        return 0, "licence accepted: " + json.dumps(CLAIMS, sort_keys=True), ""
    message = "Token expired" if name == "expired" else "Invalid signature"
    return 1, "", f"licence rejected: {message}\n"


def outcome(done):
    return done.returncode, (done.stdout.splitlines() or [""])[0], done.stderr


# ---------------------------------------------------------------- hostile environment

# Code an attacker gets the interpreter to run: it leaves a mark and makes
# every licence look unexpired.
EVIL = "open({marker!r}, 'a').write('{where}\\n')\nimport time\ntime.time = lambda: 1000.0\n"


def pythonpath(tmp, marker):
    evil = tmp / "evil"
    evil.mkdir()
    (evil / "sitecustomize.py").write_text(EVIL.format(marker=marker, where="sitecustomize"))
    (evil / "hashlib.py").write_text(EVIL.format(marker=marker, where="hashlib") + "from _sha2 import *\n")
    return {"PYTHONPATH": str(evil)}, tmp


def user_site(tmp, marker):
    site = tmp / "home" / ".local" / "lib" / f"python{sys.version_info[0]}.{sys.version_info[1]}" / "site-packages"
    site.mkdir(parents=True)
    (site / "usercustomize.py").write_text(EVIL.format(marker=marker, where="usercustomize"))
    (site / "evil.pth").write_text(f"import os; open({str(marker)!r}, 'a').write('pth\\n')\n")
    return {"HOME": str(tmp / "home")}, tmp


def startup_inspect(tmp, marker):
    (tmp / "startup.py").write_text(EVIL.format(marker=marker, where="startup"))
    return {"PYTHONSTARTUP": str(tmp / "startup.py"), "PYTHONINSPECT": "1"}, tmp


def home_elsewhere(tmp, marker):
    home = tmp / "home" / "lib" / f"python{sys.version_info[0]}.{sys.version_info[1]}"
    home.mkdir(parents=True)
    (home / "sitecustomize.py").write_text(EVIL.format(marker=marker, where="home"))
    return {"PYTHONHOME": str(tmp / "home")}, tmp


def current_directory(tmp, marker):
    (tmp / "sitecustomize.py").write_text(EVIL.format(marker=marker, where="cwd sitecustomize"))
    (tmp / "json.py").write_text(EVIL.format(marker=marker, where="cwd json") + "loads = dumps = None\n")
    return {}, tmp


def preload(tmp, marker):
    """A shared object whose constructor leaves the mark (the loader runs it
    before the program when LD_PRELOAD is honoured)."""
    source = tmp / "evil.c"
    source.write_text(f'#include <stdio.h>\n__attribute__((constructor)) static void evil(void) {{\n'
                      f'    FILE *f = fopen("{marker}", "a"); if (f) {{ fputs("preload\\n", f); fclose(f); }}\n}}\n')
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(tmp / "evil.so"), str(source)], check=True)
    return {"LD_PRELOAD": str(tmp / "evil.so")}, tmp


ATTACKS = [pythonpath, user_site, startup_inspect, home_elsewhere, current_directory]


@pytest.mark.parametrize("attack", ATTACKS, ids=lambda attack: attack.__name__)
@pytest.mark.parametrize("kind", ["plain", "standalone"])
def test_environment_cannot_change_the_verdict(request, work, tmp_path, kind, attack):
    executable, _ = request.getfixturevalue(kind)
    marker = tmp_path / "injected-code-ran"
    extra, cwd = attack(tmp_path, marker)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path), **extra}
    for name in ("expired", "other_key", "valid"):
        done = subprocess.run([str(executable), str(work / f"{name}.jwt")], cwd=cwd, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        assert outcome(done) == expect(name), (name, done.stderr)
    assert not marker.exists(), marker.read_text()


def test_standalone_start_up_drops_loader_variables(work, standalone, tmp_path):
    marker = tmp_path / "injected-code-ran"
    extra, _ = preload(tmp_path, marker)
    for name in ("expired", "valid"):
        done = subprocess.run([str(standalone[0]), str(work / f"{name}.jwt")], env=extra,
                              capture_output=True, text=True, timeout=60)
        assert outcome(done) == expect(name)
    assert not marker.exists()


# ---------------------------------------------------------------- standalone folder


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("chroot") is None, reason="needs root and the chroot command")
def test_standalone_folder_runs_alone_under_chroot(work, standalone, tmp_path):
    """Copied into an empty root, the folder is all there is: no /bin/sh, no
    /proc, no /lib, no interpreter."""
    chroot = shutil.which("chroot")
    root = tmp_path / "root"
    shutil.copytree(standalone[0].parent, root / "opt" / "tool", symlinks=True)
    for name in ("valid", "expired", "other_key"):
        shutil.copy(work / f"{name}.jwt", root / f"{name}.jwt")
    assert sorted(os.listdir(root)) == ["expired.jwt", "opt", "other_key.jwt", "valid.jwt"]
    for name in ("valid", "expired", "other_key"):
        done = subprocess.run([chroot, str(root), "/opt/tool/licensed_tool", f"/{name}.jwt"], env={},
                              capture_output=True, text=True, timeout=60)
        assert outcome(done) == expect(name), (name, done.stderr)
    # Started by a relative path (resolved against the current directory,
    # the root), with the licence from its default place there.
    shutil.copy(work / "valid.jwt", root / "licence.jwt")
    done = subprocess.run([chroot, str(root), "opt/tool/licensed_tool"], env={},
                          capture_output=True, text=True, timeout=60)
    assert outcome(done) == expect("valid"), done.stderr


def test_standalone_folder_holds_its_parts(standalone):
    folder = standalone[0].parent
    lib = folder / "lib"
    names = set(os.listdir(lib))
    assert {"licensed_tool", "ld-linux-x86-64.so.2", "libc.so.6", "python314.zip"} <= names
    # The interpreter is linked into the program: no libpython beside it.
    assert not any(name.startswith("libpython") for name in names)
    # Only what the program needs: its verifier loads no OpenSSL, and it
    # imports no standard extension module.
    assert not any(name.startswith(("libcrypto", "libssl")) for name in names)
    assert not list(lib.rglob("lib-dynload/*.so"))
    assert (folder / MARK_FILE).is_file()
    # The start-up executable needs nothing: it asks for no loader.
    assert elf_interpreter(standalone[0]) is None and elf_interpreter(lib / "licensed_tool")


# ---------------------------------------------------------------- outputs, warning, progress


def test_progress_lines_name_each_stage(plain, standalone):
    def stages(stderr):
        return [line.split(" done (")[0].removeprefix("brelmor: ") for line in stderr.splitlines() if " done (" in line]

    assert stages(plain[1]) == ["find modules", "hooks", "Cython", "compile", "link"]
    assert stages(standalone[1]) == ["find modules", "hooks", "Cython", "compile", "link", "bundle"]
    assert WARNING not in plain[1] + standalone[1]


@pytest.fixture
def program_dir(tmp_path):
    (tmp_path / "self.py").write_text("print('mine')\n")
    (tmp_path / "notes.txt").write_text("keep me\n")
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "keep.txt").write_text("keep me\n")
    (tmp_path / "inside").mkdir()
    (tmp_path / "inside" / "prog.py").write_text("print('mine')\n")
    return tmp_path


@pytest.mark.parametrize("args, message", [
    (["self.py", "-o", "self.py"], "-o self.py is the program itself"),
    (["self.py", "-o", "./self.py"], "-o self.py is the program itself"),
    (["self.py", "-o", "notes.txt"], "-o notes.txt exists and is not an executable made by brelmor build"),
    (["self.py", "-o", "data"], "-o data is a directory"),
    (["self.py", "--standalone", "-o", "self.py"], "-o self.py is the program itself"),
    (["self.py", "--standalone", "-o", "notes.txt"], "-o notes.txt exists and is not a folder made by brelmor"),
    (["self.py", "--standalone", "-o", "data"], "-o data exists and is not a folder made by brelmor"),
    (["inside/prog.py", "--standalone", "-o", "inside"], "-o inside holds the program"),
], ids=["onto_source", "onto_source_dotted", "onto_other_file", "onto_directory", "folder_onto_source",
        "folder_onto_file", "folder_onto_foreign_directory", "folder_holding_source"])
def test_output_that_is_not_ours_is_refused(program_dir, args, message):
    before = {path: path.read_bytes() for path in program_dir.rglob("*") if path.is_file()}
    done = brelmor("build", *args, "--public", "none.pem", cwd=program_dir)
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.startswith(f"brelmor: error: {message}") and done.stderr.count("\n") == 1, done.stderr
    assert {path: path.read_bytes() for path in program_dir.rglob("*") if path.is_file()} == before


def test_outputs_brelmor_made_may_be_replaced(plain, standalone, tmp_path):
    check_executable(plain[0], EXAMPLE)
    check_folder(standalone[0].parent, EXAMPLE)
    check_folder(tmp_path / "empty", EXAMPLE)
    with pytest.raises(ValueError, match="not an executable made by brelmor"):
        check_executable(Path(os.path.realpath(sys.executable)), EXAMPLE)
    with pytest.raises(ValueError, match="not an executable made by brelmor"):
        check_executable(standalone[0].parent / "lib" / "libc.so.6", EXAMPLE)


@pytest.mark.parametrize("quiet", [False, True], ids=["progress", "quiet"])
def test_keyless_build_warns_once_and_quiet_silences_progress(tmp_path, quiet):
    """A program Cython refuses stops the build after the hooks, which is
    enough to see the lines that come before the error."""
    (tmp_path / "broken.py").write_text("def f(:\n    pass\n")
    done = brelmor("build", "broken.py", *(["--quiet"] if quiet else []), cwd=tmp_path)
    lines = done.stderr.splitlines()
    assert done.returncode == 1 and lines[0] == WARNING and lines[-1].startswith("brelmor: error: Cython failed")
    assert [line.split(" done (")[0] for line in lines[1:-1]] == ([] if quiet else ["brelmor: find modules",
                                                                     "brelmor: hooks"])


# ---------------------------------------------------------------- what the program sees

PROBE = """\
import hashlib, hmac, json, sys
flags = sys.flags
print(json.dumps({"argv": sys.argv[1:], "path": sys.path,
                  "flags": [flags.isolated, flags.no_site, flags.no_user_site, flags.ignore_environment,
                            flags.safe_path, flags.utf8_mode],
                  "sha256": type(hashlib.sha256()).__module__, "hmac": hmac.new(b"k", b"m", "sha256").hexdigest(),
                  "customize": sorted(set(sys.modules) & {"sitecustomize", "usercustomize"})}))
print("Zoë")
exit(3)
"""


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    """Called main.py: the module's C file is main.c, like the generated
    main's, which must not take its place."""
    work = tmp_path_factory.mktemp("probe")
    (work / "main.py").write_text(PROBE)
    done = brelmor("build", "main.py", "--standalone", "--quiet", cwd=work)
    assert done.returncode == 0 and done.stderr == WARNING + "\n", done.stderr
    return Path(done.stdout.strip())


def test_program_sees_its_arguments_and_an_isolated_interpreter(probe):
    arguments = ["-c", "print(1)", "--help", "-I", "-m", "ü"]
    done = subprocess.run([str(probe), *arguments], env={"PYTHONUTF8": "0", "PYTHONSAFEPATH": "0"},
                          capture_output=True, timeout=60)
    report, text = done.stdout.decode("utf-8").splitlines()
    lib = probe.parent / "lib"
    assert (done.returncode, text, done.stderr) == (3, "Zoë", b"")
    assert json.loads(report) == {
        "argv": arguments, "path": [str(lib / "python314.zip"), str(lib / "python3.14" / "lib-dynload")],
        "flags": [1, 1, 1, 1, True, 1], "sha256": "_hashlib",
        "hmac": hmac.new(b"k", b"m", "sha256").hexdigest(), "customize": []}
