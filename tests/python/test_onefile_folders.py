"""One-file programs: the folders the start-up program trusts, its
leftovers, and its unpacking (inflate at a buffer boundary, the cause of each
failure).

These tests pack small folders of their own with the start-up program built
with its test hooks (BRELMOR_ONEFILE_TEST_PAUSE stops it at a named point),
so that a test can act at exactly that point: swap a folder as another user,
or kill a run in the middle of unpacking.  The folder's "loader" is a shell
script that says where it ran from and prints the "program" file."""

import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

import pytest

from brelmor.build import onefile
from brelmor.build.tools import CommandLog

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="acts as root and as another user (uid 65534)")

OTHER = 65534  # the other user: nobody
CHUNK = 65536  # the start-up program's input and output buffers
LOADER = '#!/bin/sh\nprintf "ran %s\\n" "$2"\ncat "$3"\n'
BIG = bytes((index * 7919 + index // 251) % 256 for index in range(300_000))


@pytest.fixture(scope="module")
def stub(tmp_path_factory):
    """The start-up program with its test hooks."""
    folder = tmp_path_factory.mktemp("stub")
    return onefile.link_stub("cc", CommandLog(folder / "log"), folder, "program", "loader", False, test_hooks=True)


def make_folder(root: Path, program: bytes = b"genuine\n", big: bytes = BIG) -> Path:
    folder = root / "folder"
    (folder / "lib").mkdir(parents=True)
    (folder / "lib" / "big").write_bytes(big)  # the first file unpacked
    (folder / "lib" / "loader").write_text(LOADER)
    (folder / "lib" / "loader").chmod(0o755)
    (folder / "lib" / "program").write_bytes(program)
    return folder


def pack(stub: Path, folder: Path, output: Path, stored=None, monkeypatch=None) -> Path:
    """Packs ``folder``; ``stored`` maps a file name to a function giving
    the data stored for that file from its content (in place of zlib's)."""
    if stored:
        real = onefile._packed

        def packed(path):
            mode, data, size, digests = real(path)
            if path.name in stored:
                data = stored[path.name](path.read_bytes())
            return mode, data, size, digests

        monkeypatch.setattr(onefile, "_packed", packed)
    output.touch()
    onefile.pack(folder, stub, output)
    return output


@pytest.fixture
def program(stub, tmp_path):
    return pack(stub, make_folder(tmp_path), tmp_path / "tool")


def program_id(program: Path) -> str:
    return program.read_bytes()[-32:][:16].hex()


def run(program, env, **kwargs):
    return subprocess.run([str(program)], env=env, capture_output=True, text=True, timeout=60, **kwargs)


def folder(path: Path, mode=0o700, owner=0) -> Path:
    path.mkdir(parents=True, exist_ok=True)
    os.chown(path, owner, owner)
    path.chmod(mode)
    return path


def ran_from(done) -> Path:
    """Where the program ran from (its lib folder's parent)."""
    first, rest = done.stdout.split("\n", 1)
    assert first.startswith("ran ") and rest == "genuine\n", done.stdout
    return Path(first[4:]).parent


def as_other_user(code: str) -> None:
    done = subprocess.run([sys.executable, "-c", code], user=OTHER, group=OTHER, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr


def stopped(process) -> bool:
    """Waits until ``process`` stops or ends (leaving it to be reaped): True
    when it stopped."""
    info = os.waitid(os.P_PID, process.pid, os.WSTOPPED | os.WEXITED | os.WNOWAIT)
    return info.si_code == os.CLD_STOPPED


# ------------------------------------------------------------------ trusted folders

def _home_under_others(tmp):
    return folder(folder(tmp / "theirs", 0o755, OTHER) / "home"), f"{tmp}/theirs belongs to another user (uid {OTHER})"


def _home_under_open_folder(tmp):
    return folder(folder(tmp / "open", 0o777) / "home"), f"{tmp}/open may be written by others (mode 0777)"


def _cache_link_to_others(tmp):
    home = folder(tmp / "home")
    (home / ".cache").symlink_to(folder(tmp / "theirs", 0o700, OTHER))
    return home, f"{tmp}/theirs belongs to another user (uid {OTHER})"


def _cache_owned_by_other(tmp):
    home = folder(tmp / "home")
    folder(home / ".cache", 0o755, OTHER)
    return home, f"{home}/.cache belongs to another user (uid {OTHER})"


def _cache_link_owned_by_other(tmp):
    home = folder(tmp / "home", 0o1777)
    target = folder(tmp / "mine")
    os.symlink(target, home / ".cache")
    os.lchown(home / ".cache", OTHER, OTHER)
    return home, f"{home}/.cache belongs to another user (uid {OTHER})"


@pytest.mark.parametrize("setting", [_home_under_others, _home_under_open_folder, _cache_link_to_others,
                                     _cache_owned_by_other, _cache_link_owned_by_other])
def test_a_cache_folder_someone_else_could_replace_is_refused(program, tmp_path, setting):
    home, why = setting(tmp_path / "t")
    scratch = folder(tmp_path / "scratch")
    done = run(program, {"HOME": str(home), "TMPDIR": str(scratch)})
    assert done.returncode == 0, done.stderr
    assert ran_from(done).parent == scratch
    assert done.stderr == (f"tool: not unpacking into {home}/.cache: {why}; set XDG_CACHE_HOME to a folder only "
                           f"you can change, or correct that folder's owner or mode (unpacked for this run only)\n")
    assert not list((tmp_path / "t").rglob("brelmor-onefile")) and list(scratch.iterdir()) == []


@pytest.mark.parametrize("make, why", [
    (lambda path: folder(path, 0o777), "may be written by others (mode 0777)"),
    (lambda path: folder(path, 0o700, OTHER), f"belongs to another user (uid {OTHER})"),
    (lambda path: path.symlink_to(folder(path.parent / "elsewhere")), "is a symbolic link"),
    (lambda path: path.write_text(""), "is not a folder"),
], ids=["others-may-write", "another-users", "link", "file"])
def test_a_brelmor_onefile_not_the_users_own_is_refused(program, tmp_path, make, why):
    cache, scratch = folder(tmp_path / "home" / ".cache"), folder(tmp_path / "scratch")
    make(cache / "brelmor-onefile")
    done = run(program, {"HOME": str(tmp_path / "home"), "TMPDIR": str(scratch)})
    assert done.returncode == 0 and ran_from(done).parent == scratch
    assert done.stderr == (f"tool: not unpacking into {cache}/brelmor-onefile: {cache}/brelmor-onefile {why}; "
                           f"remove it, or make it yours with mode 0700 (unpacked for this run only)\n")
    assert not (cache / "elsewhere").exists() or list((cache / "elsewhere").iterdir()) == []


def _plain_home(tmp):
    home = folder(tmp / "home")
    return {"HOME": str(home)}, home / ".cache"


def _home_in_sticky_folder(tmp):
    home = folder(folder(tmp / "sticky", 0o1777) / "home")
    return {"HOME": str(home)}, home / ".cache"


def _cache_linked_to_own_folder(tmp):
    home, target = folder(tmp / "home"), folder(tmp / "elsewhere" / "cache", 0o755)
    (home / ".cache").symlink_to("../elsewhere/./cache")
    return {"HOME": str(home)}, target


def _new_xdg_cache(tmp):
    return {"XDG_CACHE_HOME": str(folder(tmp / "xdg") / "new"), "HOME": "/nonexistent"}, tmp / "xdg" / "new"


@pytest.mark.parametrize("setting", [_plain_home, _home_in_sticky_folder, _cache_linked_to_own_folder,
                                     _new_xdg_cache])
def test_a_trusted_cache_folder_is_kept(program, tmp_path, setting):
    env, cache = setting(tmp_path / "t")
    done = run(program, env)
    assert (done.returncode, done.stderr) == (0, "")
    kept = cache / "brelmor-onefile" / program_id(program)
    assert ran_from(done).resolve() == kept.resolve()
    again = run(program, env)
    assert (again.returncode, again.stdout, again.stderr) == (0, done.stdout, "")


@pytest.fixture
def reachable(tmp_path):
    """A folder of root's that the other user may pass through (tmp_path's
    parents are root's alone)."""
    path = Path(tempfile.mkdtemp(dir="/tmp"))
    path.chmod(0o711)
    yield path
    shutil.rmtree(path)


def test_a_folder_swapped_before_the_program_starts_is_never_used(program, tmp_path, reachable):
    """The other user owns the folder above HOME: they could rename HOME away
    between the check and the start and put a folder of their own there.
    The start-up program stops where it would start the program; the other
    user swaps in a folder whose loader would say so."""
    theirs = folder(reachable / "theirs", 0o755, OTHER)
    home = folder(theirs / "home", 0o755)
    scratch = folder(tmp_path / "scratch")
    planted = theirs / "home" / ".cache" / "brelmor-onefile" / program_id(program) / "lib"
    process = subprocess.Popen([str(program)], env={"HOME": str(home), "TMPDIR": str(scratch),
                                                    "BRELMOR_ONEFILE_TEST_PAUSE": "exec"},
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if stopped(process):
            as_other_user(f"import os\nos.rename({str(home)!r}, {str(home) + '.old'!r})\n"
                          f"os.makedirs({str(planted)!r})\n"
                          f"open({str(planted / 'loader')!r}, 'w').write('#!/bin/sh\\necho PLANTED\\n')\n"
                          f"os.chmod({str(planted / 'loader')!r}, 0o755)\n")
            process.send_signal(signal.SIGCONT)
        out, err = process.communicate(timeout=60)
    finally:
        process.kill()
        process.wait()
    assert "PLANTED" not in out and process.returncode == 0, (out, err)
    assert out.startswith(f"ran {scratch}/.brelmor-tool.") and out.endswith("genuine\n")
    assert err.startswith(f"tool: not unpacking into {home}/.cache: {theirs} belongs to another user")


# ------------------------------------------------------------------ leftovers and the program's ID

def test_a_run_killed_while_unpacking_is_cleared_away_by_the_next(program, tmp_path):
    home = folder(tmp_path / "home")
    kept = home / ".cache" / "brelmor-onefile"
    env = {"HOME": str(home)}
    first = subprocess.Popen([str(program)], env={**env, "BRELMOR_ONEFILE_TEST_PAUSE": "unpack"},
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert stopped(first)
        [staging] = kept.iterdir()
        assert staging.name.startswith(f".{program_id(program)}.") and (staging / "lib" / "big").is_file()
        # While it lives (stopped, holding its lock), its folder is left alone.
        done = run(program, env)
        assert done.returncode == 0 and ran_from(done) == kept / program_id(program)
        assert staging.is_dir()
    finally:
        first.kill()
        first.wait()
    assert sorted(path.name for path in kept.iterdir()) == sorted([staging.name, program_id(program)])
    done = run(program, env)
    assert done.returncode == 0 and ran_from(done) == kept / program_id(program)
    assert [path.name for path in kept.iterdir()] == [program_id(program)]


def test_a_run_killed_while_unpacking_for_itself_is_cleared_away(program, tmp_path):
    scratch = folder(tmp_path / "scratch", 0o1777)
    outside = folder(tmp_path / "outside")
    (outside / "keep").write_text("mine\n")
    env = {"TMPDIR": str(scratch)}
    # Not leftovers of a run: names of another form, another user's folder,
    # a link (never followed).
    folder(scratch / ".brelmor-notes")
    folder(scratch / ".brelmor-tool.THEIRS", 0o700, OTHER)
    (scratch / ".brelmor-tool.LINKED").symlink_to(outside)
    first = subprocess.Popen([str(program)], env={**env, "BRELMOR_ONEFILE_TEST_PAUSE": "unpack"},
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert stopped(first)
    finally:
        first.kill()
        first.wait()
    [left] = [path for path in scratch.iterdir() if path.name not in (".brelmor-notes", ".brelmor-tool.THEIRS",
                                                                         ".brelmor-tool.LINKED")]
    assert left.name.startswith(".brelmor-tool.") and (left / "lib" / "big").is_file()
    (left / "lib" / "outside").symlink_to(outside)  # a link inside: removed, not followed
    done = run(program, env)
    assert done.returncode == 0 and ran_from(done).parent == scratch, done.stderr
    assert sorted(path.name for path in scratch.iterdir()) == [".brelmor-notes", ".brelmor-tool.LINKED",
                                                               ".brelmor-tool.THEIRS"]
    assert (outside / "keep").read_text() == "mine\n"


def _manifest_offset(data: bytes) -> int:
    return struct.unpack("<Q", data[-48:-40])[0]


def test_a_tampered_copy_with_the_same_id_removes_nothing(program, tmp_path):
    home = folder(tmp_path / "home")
    env = {"HOME": str(home)}
    assert run(program, env).returncode == 0
    kept = home / ".cache" / "brelmor-onefile" / program_id(program)
    before = {path: path.lstat() for path in kept.rglob("*")}
    data = bytearray(program.read_bytes())
    data[_manifest_offset(bytes(data)) + 4 + 2 + len("lib/big")] ^= 0o100  # a mode bit of lib/big
    tampered = tmp_path / "tampered"
    tampered.write_bytes(bytes(data))
    tampered.chmod(0o755)
    done = run(tampered, env)
    assert (done.returncode, done.stdout) == (127, "")
    assert done.stderr == "tampered: damaged program file: the manifest does not match its ID\n"
    after = {path: path.lstat() for path in kept.rglob("*")}
    assert {path: (info.st_ino, info.st_mtime_ns) for path, info in after.items()} == \
           {path: (info.st_ino, info.st_mtime_ns) for path, info in before.items()}
    assert [path.name for path in kept.parent.iterdir()] == [kept.name]


def test_the_start_up_program_comes_from_the_compile_cache(tmp_path):
    """A second build with the same start-up source and settings takes the
    linked start-up program from the compile cache (the same bytes, and it
    runs); another program name, or other settings, compile it anew."""
    from brelmor.build import cache as build_cache

    cache = build_cache.Cache(tmp_path / "cache")
    made = []
    for index, (name, settings) in enumerate([("program", "s1"), ("program", "s1"), ("other", "s1"),
                                              ("program", "s2")]):
        where = tmp_path / f"build{index}"
        where.mkdir()
        stub = onefile.link_stub("cc", CommandLog(where / "log"), where, name, "loader", False, cache=cache,
                                 settings=settings)
        made.append((stub.read_bytes(), "compile cache" in (where / "log").read_text()))
    assert [from_cache for _, from_cache in made] == [False, True, False, False]
    assert made[1][0] == made[0][0]
    program = pack(tmp_path / "build1" / "onefile", make_folder(tmp_path), tmp_path / "tool")
    assert ran_from(run(program, {"HOME": str(folder(tmp_path / "home"))}))


# ------------------------------------------------------------------ the seal

SEAL = "brelmor.seal"


def _flip_big(kept: Path) -> None:
    data = bytearray((kept / "lib" / "big").read_bytes())
    data[-1] ^= 1
    (kept / "lib" / "big").write_bytes(bytes(data))


def _junk_seal(kept: Path) -> None:
    (kept / SEAL).write_bytes(b"BRLMSEAL" + bytes(200))


def _old_seal(kept: Path) -> None:
    os.utime(kept / SEAL, ns=(0, 0))


def _seal_others_may_write(kept: Path) -> None:
    (kept / SEAL).chmod(0o666)


def _no_seal(kept: Path) -> None:
    (kept / SEAL).unlink()


@pytest.mark.parametrize("change, unpacked_again, sealed_again", [
    (None, False, False),
    (_flip_big, True, True),
    (_junk_seal, False, True),
    (_old_seal, False, True),
    (_seal_others_may_write, False, True),
    (_no_seal, False, True),
], ids=lambda value: getattr(value, "__name__", str(value)).lstrip("_"))
def test_the_seal_vouches_only_for_files_nothing_touched(program, tmp_path, change, unpacked_again, sealed_again):
    """A kept folder is sealed when it is unpacked; a later run takes the
    seal's word for files it recorded (and leaves it as it is), reads again
    a file that changed since (and unpacks afresh), and checks the whole
    folder and seals it again when the seal is missing, damaged, older than
    the files or not the user's alone."""
    home = folder(tmp_path / "home")
    env = {"HOME": str(home)}
    assert run(program, env).returncode == 0
    kept = home / ".cache" / "brelmor-onefile" / program_id(program)
    assert sorted(path.name for path in kept.iterdir()) == ["brelmor.seal", "lib"]
    if change is not None:
        change(kept)
    seal = (kept / SEAL).lstat() if (kept / SEAL).exists() else None
    # Inode numbers may be reused by a fresh unpacking: change times are not.
    files = {path.name: path.lstat().st_ctime_ns for path in (kept / "lib").iterdir()}
    done = run(program, env)
    assert (done.returncode, done.stderr) == (0, "") and ran_from(done) == kept
    assert (kept / "lib" / "big").read_bytes() == BIG
    assert ({path.name: path.lstat().st_ctime_ns for path in (kept / "lib").iterdir()} != files) is unpacked_again
    after = (kept / SEAL).lstat()
    assert (seal is None or (after.st_ino, after.st_mtime_ns, after.st_mode) != (seal.st_ino, seal.st_mtime_ns,
                                                                                  seal.st_mode)) is sealed_again
    assert (after.st_mode & 0o777, after.st_size) == (0o600, 8 + 32 + 8 + 32 * 3)
    newest = max(path.lstat().st_ctime_ns for path in (kept / "lib").iterdir())
    assert after.st_mtime_ns > newest
    # Sealed again, the seal is taken at its word by the next run.
    assert run(program, env).returncode == 0
    assert (kept / SEAL).lstat().st_mtime_ns == after.st_mtime_ns


def test_names_that_sort_around_a_folder_are_found(stub, tmp_path):
    """Files named like a folder followed by '-' or '.' sort between the
    folder's name and its files: the kept folder with all of them still
    matches its manifest (and is not unpacked again)."""
    root = make_folder(tmp_path)
    for name in ("lib/a-b", "lib/a.py", "lib/a/x", "lib/a/y/z", "lib/a0", "lib/a/y-1"):
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(name)
    program = pack(stub, root, tmp_path / "tool")
    home = folder(tmp_path / "home")
    env = {"HOME": str(home)}
    assert run(program, env).returncode == 0
    kept = home / ".cache" / "brelmor-onefile" / program_id(program)
    changed = {path: path.lstat().st_ctime_ns for path in kept.rglob("*")}
    (kept / SEAL).unlink()  # the whole folder is checked
    assert run(program, env).returncode == 0
    assert {path: path.lstat().st_ctime_ns for path in kept.rglob("*") if path.name != SEAL} == \
           {path: when for path, when in changed.items() if path.name != SEAL}


def test_a_manifest_out_of_order_is_refused(stub, tmp_path, monkeypatch):
    """The check relies on the manifest's order: a program whose manifest is
    not sorted by path (whatever its ID) is refused before anything is
    unpacked."""
    real = onefile._files
    monkeypatch.setattr(onefile, "_files", lambda root: list(reversed(real(root))))
    program = pack(stub, make_folder(tmp_path), tmp_path / "tool")
    home = folder(tmp_path / "home")
    done = run(program, {"HOME": str(home)})
    assert (done.returncode, done.stdout, done.stderr) == (127, "", "tool: damaged program file: bad manifest order\n")
    assert not (home / ".cache" / "brelmor-onefile").exists() or \
        list((home / ".cache" / "brelmor-onefile").iterdir()) == []


# ------------------------------------------------------------------ unpacking

def boundary_stream(content_tail: bytes) -> tuple[bytes, bytes]:
    """(content, zlib stream) whose first CHUNK bytes of stream inflate to
    exactly CHUNK bytes of content, all of that input consumed: zeros
    (deflated, then a sync flush) and a stored block that runs on past the
    first chunk."""
    for zeros in range(1, 200):
        deflate = zlib.compressobj(9, zlib.DEFLATED, -15)
        head = deflate.compress(bytes(zeros)) + deflate.flush(zlib.Z_SYNC_FLUSH)
        if zeros == 7 + len(head):
            break
    else:
        raise AssertionError("no boundary found")
    stored = content_tail[:CHUNK - 7 - len(head) + 10]  # a stored block holds at most 65535 bytes
    content = bytes(zeros) + stored
    stream = (b"\x78\x9c" + head + bytes([1]) + struct.pack("<HH", len(stored), len(stored) ^ 0xFFFF) + stored
              + struct.pack(">I", zlib.adler32(content)))
    return content, stream


def test_boundary_stream_meets_the_buffer_boundary():
    content, stream = boundary_stream(BIG)
    assert zlib.decompress(stream) == content
    assert len(zlib.decompressobj().decompress(stream[:CHUNK])) == CHUNK and len(stream) > CHUNK


@pytest.mark.parametrize("where", ["kept", "for-the-run"])
def test_output_filling_just_as_input_runs_out_unpacks(stub, tmp_path, monkeypatch, where):
    content, stream = boundary_stream(BIG)
    tool = pack(stub, make_folder(tmp_path, big=content), tmp_path / "tool", {"big": lambda data: stream},
                monkeypatch)
    scratch = folder(tmp_path / "scratch")
    env = {"HOME": str(folder(tmp_path / "home"))} if where == "kept" else {"TMPDIR": str(scratch)}
    done = run(tool, env)
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    if where == "kept":
        assert (ran_from(done) / "lib" / "big").read_bytes() == content
    else:
        assert ran_from(done).parent == scratch and list(scratch.iterdir()) == []


@pytest.mark.parametrize("stored, cause", [
    (lambda data: zlib.compress(data)[:2] + b"\xff" + zlib.compress(data)[3:],
     "damaged compressed data (invalid block type)"),
    (lambda data: zlib.compress(data)[:-10], "its compressed data ends early"),
    (lambda data: zlib.compress(data[:-1] + b"?"), "its content differs from the manifest's SHA-256"),
    (lambda data: zlib.compress(data + b"!"), f"it inflates to more than its {len(BIG)} bytes"),
    (lambda data: zlib.compress(data[:-1]), f"it inflates to {len(BIG) - 1} bytes, not {len(BIG)}"),
    (lambda data: zlib.compress(data) + b"more", "data follows the end of its compressed data"),
], ids=["bad-block", "cut-short", "other-content", "too-long", "too-short", "trailing-data"])
@pytest.mark.parametrize("home", [True, False], ids=["home", "no-home"])
def test_each_unpacking_failure_names_its_cause(stub, tmp_path, monkeypatch, stored, cause, home):
    tool = pack(stub, make_folder(tmp_path), tmp_path / "tool", {"big": stored}, monkeypatch)
    scratch = folder(tmp_path / "scratch")
    env = {"TMPDIR": str(scratch)}
    if home:
        env["HOME"] = str(folder(tmp_path / "home"))
    done = run(tool, env)
    assert (done.returncode, done.stdout) == (127, "")
    assert done.stderr == f"tool: cannot unpack the program: lib/big: {cause}\n"
    assert list(scratch.iterdir()) == []
    if home:
        assert list((tmp_path / "home" / ".cache" / "brelmor-onefile").iterdir()) == []


def test_without_home_an_unsound_tmpdir_is_passed_over(program, tmp_path):
    done = run(program, {"TMPDIR": str(folder(tmp_path / "open", 0o777))})
    assert (done.returncode, done.stderr) == (0, "")
    assert ran_from(done).parent == Path("/tmp") and not ran_from(done).exists()


@pytest.mark.skipif(shutil.which("chroot") is None, reason="needs the chroot command")
def test_with_nowhere_to_unpack_the_message_says_why_for_each_place(program, tmp_path):
    root = folder(tmp_path / "root", 0o755)
    shutil.copy(program, folder(root / "opt", 0o777) / "tool")
    done = subprocess.run([shutil.which("chroot"), str(root), "/opt/tool"], env={"TMPDIR": "/scratch"},
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (127, "")
    assert done.stderr == ("tool: cannot unpack the program: no folder to unpack and run it in (no HOME or "
                           "XDG_CACHE_HOME to keep it in; /scratch: No such file or directory; /tmp: No such file or "
                           "directory; /var: No such file or directory; /dev: No such file or directory; "
                           "/opt may be written by others (mode 0777))\n")
    assert sorted(path.name for path in (root / "opt").iterdir()) == ["tool"]
