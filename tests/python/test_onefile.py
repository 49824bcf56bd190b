"""One-file programs (`brelmor build --onefile`): one executable that holds
the standalone folder.  Built once; run with a home (unpacked once into a
folder of the user's own, checked on every later run), without one (a
folder for the run only, removed afterwards), alone in an empty root, and
against an attacker who alters, adds to or opens up the unpacked folder.
The start-up program's SHA-256 (both implementations) is checked against
hashlib."""

import hashlib
import os
import shutil
import signal
import stat
import subprocess
import sys
from pathlib import Path

import pytest

from brelmor.build import onefile
from brelmorpro.decodekey import pem_private_key_to_jwk
from brelmorpro.jwt_es256 import private_key_d_from_jwk, sign_es256_jwt

BRELMOR = Path(sys.executable).parent / "brelmor"

PROGRAM = '''\
import json
import os
import sys
if sys.argv[1:2] == ["kill"]:
    os.kill(os.getpid(), 15)
claims = _runtime_verify_es256_jwt(open(sys.argv[1]).read())
print(claims["sub"], json.dumps(sys.argv[2:]))
sys.exit(int(os.environ.get("STATUS", "0")))
'''


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    root = tmp_path_factory.mktemp("onefile")
    done = subprocess.run([str(BRELMOR), "keygen", "--private", "k.pem", "--public", "k.pub"], cwd=root,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    d = private_key_d_from_jwk(pem_private_key_to_jwk((root / "k.pem").read_text()))
    (root / "good.jwt").write_text(sign_es256_jwt({"sub": "ACME"}, d))
    (root / "tool.py").write_text(PROGRAM)
    done = subprocess.run([str(BRELMOR), "build", "tool.py", "--onefile", "--public", "k.pub", "--quiet"],
                          cwd=root, capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stderr
    assert Path(done.stdout.strip()) == root / "tool"
    return root


def run(program, *args, env, timeout=120, cwd=None):
    return subprocess.run([str(program), *map(str, args)], env=env, capture_output=True, text=True,
                          timeout=timeout, cwd=cwd)


def kept_folders(cache: Path) -> list[Path]:
    base = cache / "brelmor-onefile"
    return sorted(base.iterdir()) if base.is_dir() else []


def test_one_file_runs_and_keeps_its_unpacked_folder(built, tmp_path):
    env = {"HOME": str(tmp_path), "STATUS": "3"}
    first = run(built / "tool", built / "good.jwt", "a b", "ü", env=env)
    assert (first.returncode, first.stdout, first.stderr) == (3, 'ACME ["a b", "\\u00fc"]\n', "")
    [folder] = kept_folders(tmp_path / ".cache")
    assert stat.S_IMODE(folder.stat().st_mode) == 0o700 and (folder / "lib").is_dir()
    assert stat.S_IMODE((tmp_path / ".cache" / "brelmor-onefile").stat().st_mode) == 0o700
    inode = folder.stat().st_ino
    again = run(built / "tool", built / "good.jwt", env={"HOME": str(tmp_path)})
    assert (again.returncode, again.stdout) == (0, "ACME []\n")
    assert kept_folders(tmp_path / ".cache") == [folder] and folder.stat().st_ino == inode
    # The loader's variables never reach the program; its end by a signal is
    # the one-file program's end.
    killed = run(built / "tool", "kill", env={"HOME": str(tmp_path), "LD_PRELOAD": "/nonexistent.so"})
    assert killed.returncode == -signal.SIGTERM and "nonexistent" not in killed.stderr


def test_runs_started_together_share_one_unpacked_folder(built, tmp_path):
    env = {"HOME": str(tmp_path)}
    runs = [subprocess.Popen([str(built / "tool"), str(built / "good.jwt"), str(index)], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for index in range(6)]
    outcomes = [(run.wait(timeout=120), run.stdout.read(), run.stderr.read()) for run in runs]
    assert outcomes == [(0, f'ACME ["{index}"]\n', "") for index in range(6)]
    [folder] = kept_folders(tmp_path / ".cache")
    assert sorted(path.name for path in folder.parent.iterdir()) == [folder.name]


def _append(path: Path) -> None:
    with open(path, "ab") as file:
        file.write(b"\0")


def _flip_last_byte(path: Path) -> None:
    data = bytearray(path.read_bytes())
    data[-1] ^= 1
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("attack", [
    pytest.param(lambda lib: _flip_last_byte(next(lib.glob("libc.so*"))), id="altered-byte"),
    pytest.param(lambda lib: _append(next(lib.glob("python*.zip"))), id="grown-file"),
    pytest.param(lambda lib: (lib / "libevil.so").write_bytes(b"\x7fELF"), id="added-file"),
    pytest.param(lambda lib: (lib / "sub").mkdir(), id="added-folder"),
    pytest.param(lambda lib: next(lib.glob("libc.so*")).unlink(), id="removed-file"),
    pytest.param(lambda lib: os.chmod(next(lib.glob("libc.so*")), 0o666), id="file-others-may-write"),
    pytest.param(lambda lib: os.chmod(lib, 0o777), id="folder-others-may-write"),
])
def test_an_altered_unpacked_folder_is_unpacked_again(built, tmp_path, attack):
    env = {"HOME": str(tmp_path)}
    assert run(built / "tool", built / "good.jwt", env=env).returncode == 0
    [folder] = kept_folders(tmp_path / ".cache")
    unpacked = snapshot(folder)
    attack(folder / "lib")
    assert snapshot(folder) != unpacked
    done = run(built / "tool", built / "good.jwt", env=env)
    assert (done.returncode, done.stdout) == (0, "ACME []\n"), done.stderr
    assert kept_folders(tmp_path / ".cache") == [folder] and snapshot(folder) == unpacked


def snapshot(folder: Path) -> dict:
    """Each path below ``folder`` with its mode and content digest (but the
    seal's, which records when the files were written)."""
    found = {}
    for path in sorted(folder.rglob("*")):
        if path.name == "brelmor.seal" and path.parent == folder:
            continue
        info = path.lstat()
        digest = hashlib.sha256(path.read_bytes()).hexdigest() if stat.S_ISREG(info.st_mode) else None
        found[path.relative_to(folder).as_posix()] = (stat.S_IMODE(info.st_mode), digest)
    found["."] = stat.S_IMODE(folder.stat().st_mode)
    return found


@pytest.mark.parametrize("case", ["no-home", "home-others-may-write"])
def test_without_a_folder_of_its_own_it_unpacks_for_the_run_only(built, tmp_path, case):
    scratch = tmp_path / "scratch"
    scratch.mkdir(mode=0o700)
    env = {"TMPDIR": str(scratch), "STATUS": "5"}
    if case == "home-others-may-write":
        (tmp_path / "home" / ".cache" / "brelmor-onefile").mkdir(parents=True)
        os.chmod(tmp_path / "home" / ".cache" / "brelmor-onefile", 0o777)
        env["HOME"] = str(tmp_path / "home")
    done = run(built / "tool", built / "good.jwt", "x", env=env)
    assert (done.returncode, done.stdout) == (5, 'ACME ["x"]\n'), done.stderr
    assert list(scratch.iterdir()) == []
    if case == "home-others-may-write":
        assert list((tmp_path / "home" / ".cache" / "brelmor-onefile").iterdir()) == []
        ours = tmp_path / "home" / ".cache" / "brelmor-onefile"
        assert done.stderr == (f"tool: not unpacking into {ours}: {ours} may be written by others (mode 0777); "
                               f"remove it, or make it yours with mode 0700 (unpacked for this run only)\n")
    else:
        assert done.stderr == ""
    killed = run(built / "tool", "kill", env=env)
    assert killed.returncode == -signal.SIGTERM and list(scratch.iterdir()) == []


def test_a_home_programs_may_not_run_from_is_passed_over(built, tmp_path):
    home, scratch = tmp_path / "home", tmp_path / "scratch"
    home.mkdir()
    scratch.mkdir(mode=0o700)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "noexec,mode=0755", "tmpfs", str(home)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a noexec file system here: {mounted.stderr.strip()}")
    try:
        done = run(built / "tool", built / "good.jwt", env={"HOME": str(home), "TMPDIR": str(scratch)})
        assert (done.returncode, done.stdout) == (0, "ACME []\n"), done.stderr
        assert list(scratch.iterdir()) == []
    finally:
        subprocess.run(["umount", str(home)], check=True)


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("chroot") is None, reason="needs root and the chroot command")
def test_one_file_runs_alone_in_an_empty_root(built, tmp_path):
    root = tmp_path / "root"
    (root / "opt").mkdir(parents=True)
    shutil.copy(built / "tool", root / "opt" / "tool")
    shutil.copy(built / "good.jwt", root / "good.jwt")
    done = subprocess.run([shutil.which("chroot"), str(root), "/opt/tool", "/good.jwt"], env={},
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "ACME []\n"), done.stderr
    assert sorted(path.name for path in (root / "opt").iterdir()) == ["tool"]


def test_a_damaged_one_file_program_says_so(built, tmp_path):
    data = (built / "tool").read_bytes()
    for name, damaged in [("truncated", data[:-100]), ("altered", data[:len(data) // 2] + bytes([data[len(data) // 2] ^ 1])
                                                       + data[len(data) // 2 + 1:])]:
        program = tmp_path / name
        program.write_bytes(damaged)
        program.chmod(0o755)
        done = run(program, built / "good.jwt", env={"HOME": str(tmp_path / name) + ".home"})
        assert done.returncode == 127 and done.stdout == "", name
        assert ("damaged program file" in done.stderr or "cannot unpack the program" in done.stderr), done.stderr


def test_a_one_file_build_replaces_its_own_output_only(built, tmp_path):
    (tmp_path / "tool.py").write_text('print("v2")\n')
    shutil.copy(built / "tool", tmp_path / "tool")
    done = subprocess.run([str(BRELMOR), "build", "tool.py", "--onefile", "--quiet"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stderr
    assert run(tmp_path / "tool", env={"HOME": str(tmp_path)}).stdout == "v2\n"
    (tmp_path / "notes").write_text("mine\n")
    done = subprocess.run([str(BRELMOR), "build", "tool.py", "--onefile", "-o", "notes", "--quiet"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=900)
    assert done.returncode == 1 and (tmp_path / "notes").read_text() == "mine\n"


HARNESS = r'''
#define PROGRAM "program"
#define LOADER "loader"
#define main stub_main
#include SOURCES
#undef main
int main(int argc, char **argv) {
    static unsigned char data[1 << 21];
    size_t n = fread(data, 1, sizeof data, stdin), i, step = (size_t)atoi(argv[2]);
    unsigned char out[32];
    sha256_t h;
#if defined(__x86_64__)
    if (argv[1][0] == 's' || argv[1][0] == 't') {
        if (!have_shani()) return 2;
        sha256_compress = compress_shani;
    }
#endif
    if (argv[1][0] == 't') {  /* two halves side by side */
        unsigned char other[32];
        digests_of_pair(data, data + n / 2, n / 2, out, other);
        for (i = 0; i < 32; i++) printf("%02x", out[i]);
        for (i = 0; i < 32; i++) printf("%02x", other[i]);
        return 0;
    }
    sha256_init(&h);
    for (i = 0; i < n; i += step) sha256_update(&h, data + i, n - i < step ? n - i : step);
    sha256_final(&h, out);
    for (i = 0; i < 32; i++) printf("%02x", out[i]);
    return 0;
}
'''


def test_start_up_sha256_agrees_with_hashlib(tmp_path):
    (tmp_path / "harness.c").write_text(HARNESS)
    (tmp_path / "sources.h").write_text("".join(f'#include "{source}"\n' for source in onefile.STUB_SOURCES))
    done = subprocess.run(["cc", "-O2", '-DSOURCES="sources.h"', "-o", tmp_path / "harness",
                           tmp_path / "harness.c", "-lz", "-lpthread"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    data = bytes(range(256)) * 8192
    # Two streams side by side (the check of whole pieces), halves of 64-byte blocks.
    for size in (0, 128, 1 << 12, 1 << 21):
        halves = data[:size // 2], bytes(reversed(data[size // 2:size]))
        got = subprocess.run([tmp_path / "harness", "two", "0"], input=b"".join(halves), capture_output=True,
                             timeout=60)
        if got.returncode != 2:
            assert got.stdout.decode() == "".join(hashlib.sha256(half).hexdigest() for half in halves), size
    for implementation in ("portable", "sha-ni"):
        for size in (0, 1, 55, 56, 63, 64, 65, 119, 120, 1000, 1 << 20, (1 << 21) - 1):
            for step in (1, 7, 64, 100, 1 << 21):
                if step < 64 and size > 5000:
                    continue
                got = subprocess.run([tmp_path / "harness", implementation, str(step)], input=data[:size],
                                     capture_output=True, timeout=60)
                if got.returncode == 2 and implementation == "sha-ni":
                    return  # this processor has no SHA extensions: the portable code is what runs
                assert got.stdout.decode() == hashlib.sha256(data[:size]).hexdigest(), (implementation, size, step)
