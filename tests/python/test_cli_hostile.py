"""The real ``brelmor`` command line against hostile files in every file
position, ``sign`` replacing the token file whole, ``keygen`` replacing its
key files, links planted in shared directories, and keys and payloads that
sign must refuse.

Every hostile case must end the way a failing command ends: one line
``brelmor: error: ...`` on standard error, nothing on standard output, status
1.  The child runs with its address space limited (so a blow-up stops there
instead of taking the machine, and the MemoryError it would raise fails the
case) and its peak resident size, read with ``os.wait4``, must stay far below
that limit.  That peak errs high: it starts from what the forked test process
had resident.  The timeout only guards against a hang; nothing here measures
speed.
"""

import argparse
import base64
import json
import os
import pathlib
import resource
import signal
import stat
import subprocess
import sys
import tempfile
import threading
from dataclasses import dataclass
from pathlib import Path

import pytest
from test_codec_model import CURVE_OIDS, KEYS, Key, pem, tlv

BRELMOR = Path(sys.executable).with_name("brelmor")
HANG_GUARD = 120            # seconds
ADDRESS_SPACE = 2 << 30     # the child's RLIMIT_AS
PEAK_RSS = 1 << 30          # what the child may really use
MiB = 1 << 20
# Under AddressSanitizer (`make sanitize` preloads its runtime, and children
# inherit it) the address space cannot be limited: the runtime reserves
# terabytes for its shadow memory at start-up. Its quarantine of freed
# memory and the shadow itself also raise the resident size.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
if SANITIZED:
    PEAK_RSS = 2 << 30


@dataclass
class Outcome:
    status: int
    stdout: bytes
    stderr: bytes
    peak_rss: int  # bytes
    timed_out: bool


def run_brelmor(*argv, cwd, file_size=None, umask=None, stdout=None, env=None) -> Outcome:
    """Runs the command line in a child with its address space limited (and,
    when asked, its file size and umask set, and variables added to its
    environment) and returns what it did."""

    def limit():
        if not SANITIZED:
            resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))
        if file_size is not None:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails with EFBIG
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size, file_size))
        if umask is not None:
            os.umask(umask)

    # The key and token files are ASCII; UTF-8 as the default text encoding
    # keeps the decoding errors below the same under any locale.
    env = dict(os.environ, PYTHONUTF8="1", **(env or {}))
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        child = subprocess.Popen([str(BRELMOR), *map(str, argv)], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                 stdout=out if stdout is None else stdout, stderr=err, preexec_fn=limit)
        fired = threading.Event()

        def kill():
            fired.set()
            child.kill()

        guard = threading.Timer(HANG_GUARD, kill)
        guard.start()
        try:
            _, status, usage = os.wait4(child.pid, 0)
        finally:
            guard.cancel()
        child.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return Outcome(child.returncode, out.read(), err.read(), usage.ru_maxrss * 1024, fired.is_set())


def error_line(outcome: Outcome) -> str:
    """The message of the one ``brelmor: error:`` line the child printed."""
    assert not outcome.timed_out, "killed by the hang guard"
    text = outcome.stderr.decode("utf-8", "backslashreplace")
    assert outcome.stdout == b""
    assert outcome.status == 1, text
    assert outcome.peak_rss < PEAK_RSS, f"peak RSS {outcome.peak_rss // MiB} MiB"
    assert text.endswith("\n") and len(text.splitlines()) == 1, text
    assert text.startswith("brelmor: error: "), text
    message = text[len("brelmor: error: "):-1]
    assert "MemoryError" not in message and "Traceback" not in message
    return message


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


HEADER = b64url(b'{"alg":"ES256","typ":"JWT"}')


def claims_of(token: str) -> dict:
    segment = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(segment + "=" * (-len(segment) % 4)))


# ---------------------------------------------------------------- hostile files


def write_repeated(path: Path, chunk: bytes, size: int, head: bytes = b"", tail: bytes = b"") -> None:
    with open(path, "wb") as out:
        out.write(head)
        for _ in range(size // len(chunk)):
            out.write(chunk)
        out.write(tail)


def base64_lines(size: int) -> bytes:
    line = base64.b64encode(bytes(range(48))) + b"\n"
    return line * (size // len(line))


@pytest.fixture(scope="session")
def hostile(tmp_path_factory):
    """The hostile files, made once per session (about 180 MB in all)."""
    root = tmp_path_factory.mktemp("hostile")
    files = {name: root / name for name in (
        "empty", "binary", "100 MB of A", "100 MB of PEM lines", "directory", "non-UTF-8 text",
        "20 MB PEM bodies", "10 MB token", "1e5 segments", "nested token", "missing", "missing\nline",
        "bad coding line")}
    files["empty"].write_bytes(b"")
    files["binary"].write_bytes(b"\xff" + os.urandom(64 * 1024))  # never UTF-8: starts with 0xFF
    write_repeated(files["100 MB of A"], b"A" * MiB, 100 * MiB)
    # Armour lines that never close: BEGIN lines of both labels, END lines of
    # the other private label, Base64 lines in between.
    pem_lines = (b"-----BEGIN PUBLIC KEY-----\n" + b"-----BEGIN PRIVATE KEY-----\n" + base64_lines(4096)
                 + b"-----END EC PRIVATE KEY-----\n")
    write_repeated(files["100 MB of PEM lines"], pem_lines, 100 * MiB)
    files["directory"].mkdir()
    files["non-UTF-8 text"].write_bytes("café au lait\n".encode("latin-1"))
    files["bad coding line"].write_bytes("# -*- coding: klingon -*-\nprint('café')\n".encode("latin-1"))
    # A well-formed PUBLIC KEY block and PRIVATE KEY block, each with 20 MB
    # of Base64 that is no key.
    body = base64_lines(20 * MiB)
    files["20 MB PEM bodies"].write_bytes(b"-----BEGIN PUBLIC KEY-----\n" + body + b"-----END PUBLIC KEY-----\n"
                                          + b"-----BEGIN PRIVATE KEY-----\n" + body + b"-----END PRIVATE KEY-----\n")
    # Hostile rather than valid: the 10 MB payload segment decodes to zero
    # bytes, which are no JSON (a payload that decoded would be printed).
    write_repeated(files["10 MB token"], b"A" * MiB, 10 * MiB, head=f"{HEADER}.".encode(), tail=b"." + b"A" * 86)
    # Every segment is one character, which no Base64 decoder accepts.
    files["1e5 segments"].write_bytes(b".".join([b"x"] * 100_000))
    # A payload of a million nested arrays for the JSON decoder's recursion.
    files["nested token"].write_text(f"{HEADER}.{b64url(b'[' * 1_000_000)}.{'A' * 86}")
    return root, files


@pytest.fixture(scope="session")
def session_keys(tmp_path_factory):
    """A key pair and a valid token."""
    root = tmp_path_factory.mktemp("keys")
    for argv in (["keygen", "--private", "priv.pem", "--public", "pub.pem"],
                 ["sign", "--private", "priv.pem", '{"sub":"valid"}', "good.jwt"]):
        done = subprocess.run([str(BRELMOR), *argv], cwd=root, capture_output=True, text=True, timeout=HANG_GUARD)
        assert done.returncode == 0, done.stderr
    (root / "prog.py").write_text("print('built')\n")
    return root


NOT_JSON = "{name}: not JSON (Expecting value: line 1 column 1 (char 0))"
PAYLOAD_NOT_JSON = "{name}: the payload is not JSON (Expecting value: line 1 column 1 (char 0))"
PART_NOT_JSON = "{name}: a part of the token is not JSON (Expecting value: line 1 column 1 (char 0))"
BAD_START = "{name}: not UTF-8 text (byte 0xff at position 0: invalid start byte)"
BAD_CONTINUATION = "{name}: not UTF-8 text (byte 0xe9 at position 3: invalid continuation byte)"
IS_DIR = "{name}: Is a directory"
NOT_FOUND = "{name}: No such file or directory"
NO_PAYLOAD = "payload must be a JSON object string or a path to a JSON file"
NO_PRIVATE = "PEM does not contain a supported private key block"
NO_PUBLIC = "PEM does not contain a BEGIN/END PUBLIC KEY block"
NOT_COMPACT = "{name}: not a compact token (expected three parts separated by '.')"
RECURSION = "{name}: the payload is nested too deeply to decode"
PART_RECURSION = "{name}: a part of the token is nested too deeply to decode"

# What each position reports for each file:
#   payload file of sign, --private of sign, token of show, token of show
#   with --public, --public of show and of build.
EXPECTED = {
    "empty": (NOT_JSON, NO_PRIVATE, NOT_COMPACT, NOT_COMPACT, NO_PUBLIC),
    "binary": (BAD_START,) * 5,
    "100 MB of A": (NOT_JSON, NO_PRIVATE, NOT_COMPACT, NOT_COMPACT, NO_PUBLIC),
    "100 MB of PEM lines": (NOT_JSON, NO_PRIVATE, NOT_COMPACT, NOT_COMPACT, NO_PUBLIC),
    "directory": (IS_DIR,) * 5,
    "non-UTF-8 text": (BAD_CONTINUATION,) * 5,
    "20 MB PEM bodies": (NOT_JSON, "Invalid EC private key DER", NOT_COMPACT, NOT_COMPACT, "Invalid DER SPKI"),
    "10 MB token": (NOT_JSON, NO_PRIVATE, PAYLOAD_NOT_JSON, PART_NOT_JSON, NO_PUBLIC),
    "1e5 segments": (NOT_JSON, NO_PRIVATE,
                     "{name}: the payload is not Base64url (Invalid base64-encoded string: number of data characters "
                     "(1) cannot be 1 more than a multiple of 4)", NOT_COMPACT, NO_PUBLIC),
    "nested token": (NOT_JSON, NO_PRIVATE, RECURSION, PART_RECURSION, NO_PUBLIC),
    "missing": (NO_PAYLOAD, NOT_FOUND, NOT_FOUND, NOT_FOUND, NOT_FOUND),
    "missing\nline": (NO_PAYLOAD, NOT_FOUND, NOT_FOUND, NOT_FOUND, NOT_FOUND),
}

# position: (argument list for the hostile file F, key directory K; column of EXPECTED)
POSITIONS = {
    "sign payload": (lambda f, k: ["sign", "--private", k / "priv.pem", f, "out.jwt"], 0),
    "sign --private": (lambda f, k: ["sign", "--private", f, '{"sub":"x"}', "out.jwt"], 1),
    "show token": (lambda f, k: ["show", f], 2),
    "show --public token": (lambda f, k: ["show", "--public", k / "pub.pem", f], 3),
    "show --public": (lambda f, k: ["show", "--public", f, k / "good.jwt"], 4),
    "build --public": (lambda f, k: ["build", k / "prog.py", "--public", f, "-o", "exe"], 4),
}


def check_message(message: str, expected: str, path: Path) -> None:
    # A file name's line break is joined like any other on the one line.
    assert message == expected.format(name=str(path).replace("\n", " | "))


def assert_nothing_made(cwd: Path) -> None:
    """No token, no executable, no build directory: the command stopped
    before writing anything (and a build before running any tool)."""
    assert sorted(p.name for p in cwd.iterdir()) == []


@pytest.mark.parametrize("kind", list(EXPECTED), ids=lambda kind: kind.replace("\n", "\\n"))
@pytest.mark.parametrize("position", list(POSITIONS))
def test_hostile_file_is_one_error_line(hostile, session_keys, tmp_path, position, kind):
    _, files = hostile
    make_argv, column = POSITIONS[position]
    outcome = run_brelmor(*make_argv(files[kind], session_keys), cwd=tmp_path)
    check_message(error_line(outcome), EXPECTED[kind][column], files[kind])
    assert_nothing_made(tmp_path)


# The program file of build: only the cases that fail before Cython runs
# (an empty or a huge program of valid text is built for real).
@pytest.mark.parametrize("kind, expected", [
    ("binary", "program is not UTF-8 text: {name} (invalid start byte)"),
    ("directory", "program not found: {name} (a folder without __main__.py)"),
    ("non-UTF-8 text", "program is not UTF-8 text: {name} (invalid continuation byte)"),
    ("bad coding line", "program is not readable text: {name} (unknown encoding: klingon)"),
    ("missing", "program not found: {name}"),
    ("missing\nline", "program not found: {dir}/missing | line"),  # the file name's line break, joined
], ids=lambda value: value.replace("\n", "\\n"))
def test_hostile_build_program_is_one_error_line(hostile, tmp_path, kind, expected):
    root, files = hostile
    message = error_line(run_brelmor("build", files[kind], "-o", "exe", cwd=tmp_path))
    assert message == expected.format(name=files[kind], dir=root)
    assert_nothing_made(tmp_path)


@pytest.mark.parametrize("error, line", [
    (ValueError("Cython failed (exit status 1):\nx.pyx:2:6: Expected\n\n  more\n"),
     "Cython failed (exit status 1): x.pyx:2:6: Expected | more"),
    (ValueError("program not found: a\rb\r\nc"), "program not found: a | b | c"),
    (OSError("a\x0cb\u2028c\x85d"), "OSError: a | b | c | d"),
    (ValueError(" kept as it is "), " kept as it is "),
    (KeyError("k"), "KeyError: 'k'"),
    (OSError(), "OSError"),
])
def test_messages_of_several_lines_become_one(error, line):
    from brelmor.cli import describe

    assert describe(error) == line


# ---------------------------------------------------------------- the token file


@pytest.fixture
def keys(tmp_path):
    done = subprocess.run([str(BRELMOR), "keygen", "--private", "priv.pem", "--public", "pub.pem"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=HANG_GUARD)
    assert done.returncode == 0, done.stderr
    return tmp_path / "priv.pem", tmp_path / "pub.pem"


def sign(keys, target, *, cwd, payload='{"sub":"new"}', **options) -> Outcome:
    return run_brelmor("sign", "--private", keys[0], payload, target, cwd=cwd, **options)


def signed(outcome: Outcome) -> None:
    assert not outcome.timed_out
    assert outcome.status == 0 and outcome.stderr == b"", outcome.stderr


def assert_token(text: str, claims=None) -> None:
    assert not text.endswith("\n") and text.count(".") == 2
    assert claims_of(text) == (claims or {"sub": "new"})


def listing(*directories: Path) -> dict:
    return {d: sorted(p.name for p in d.iterdir()) for d in directories}


OLD_TOKEN = f"{HEADER}.{b64url(b'{"sub":"old"}')}.{'B' * 86}"


@pytest.mark.parametrize("existing", [True, False], ids=["over an old token", "new file"])
def test_failed_write_leaves_the_old_token_and_no_temporary(keys, tmp_path, existing):
    # A payload whose token is far larger than the child may write.
    (tmp_path / "big.json").write_text(json.dumps({"blob": "x" * 200_000}))
    if existing:
        (tmp_path / "t.jwt").write_text(OLD_TOKEN)
        os.chmod(tmp_path / "t.jwt", 0o640)
    before = listing(tmp_path)
    outcome = sign(keys, "t.jwt", cwd=tmp_path, payload="big.json", file_size=64 * 1024)
    assert error_line(outcome) == "t.jwt: File too large"
    assert listing(tmp_path) == before
    if existing:
        assert (tmp_path / "t.jwt").read_bytes() == OLD_TOKEN.encode()
        assert stat.S_IMODE((tmp_path / "t.jwt").stat().st_mode) == 0o640


@pytest.mark.parametrize("umask, mode", [(0o022, 0o644), (0o077, 0o600), (0o002, 0o664)], ids=oct)
def test_new_token_file_has_the_default_mode(keys, tmp_path, umask, mode):
    signed(sign(keys, "t.jwt", cwd=tmp_path, umask=umask))
    assert stat.S_IMODE((tmp_path / "t.jwt").stat().st_mode) == mode
    assert_token((tmp_path / "t.jwt").read_text())
    assert listing(tmp_path) == {tmp_path: ["priv.pem", "pub.pem", "t.jwt"]}


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o604, 0o755], ids=oct)
def test_replaced_token_file_keeps_its_mode(keys, tmp_path, mode):
    (tmp_path / "t.jwt").write_text(OLD_TOKEN + "\nand a much longer old content\n" * 100)
    os.chmod(tmp_path / "t.jwt", mode)
    signed(sign(keys, "t.jwt", cwd=tmp_path, umask=0o022))
    assert stat.S_IMODE((tmp_path / "t.jwt").stat().st_mode) == mode
    assert_token((tmp_path / "t.jwt").read_text())
    assert listing(tmp_path) == {tmp_path: ["priv.pem", "pub.pem", "t.jwt"]}


def test_symbolic_links_stay_and_their_file_gets_the_token(keys, tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    (real / "t.jwt").write_text(OLD_TOKEN)
    os.chmod(real / "t.jwt", 0o640)
    os.symlink("real/t.jwt", tmp_path / "link.jwt")            # relative, into another directory
    os.symlink(tmp_path / "link.jwt", tmp_path / "chain.jwt")  # absolute, to a link
    before = listing(tmp_path, real)
    for name in ("link.jwt", "chain.jwt"):
        signed(sign(keys, name, cwd=tmp_path, payload=json.dumps({"sub": name})))
        assert os.readlink(tmp_path / "link.jwt") == "real/t.jwt"
        assert os.readlink(tmp_path / "chain.jwt") == str(tmp_path / "link.jwt")
        assert_token((real / "t.jwt").read_text(), {"sub": name})
        assert stat.S_IMODE((real / "t.jwt").stat().st_mode) == 0o640
        assert listing(tmp_path, real) == before


def test_dangling_link_creates_the_file_it_names(keys, tmp_path):
    os.symlink("absent.jwt", tmp_path / "link.jwt")
    signed(sign(keys, "link.jwt", cwd=tmp_path))
    assert os.readlink(tmp_path / "link.jwt") == "absent.jwt"
    assert_token((tmp_path / "absent.jwt").read_text())


def test_hard_linked_token_file_is_rewritten_in_place(keys, tmp_path):
    (tmp_path / "t.jwt").write_text(OLD_TOKEN)
    os.link(tmp_path / "t.jwt", tmp_path / "other.jwt")
    signed(sign(keys, "t.jwt", cwd=tmp_path))
    assert (tmp_path / "t.jwt").stat().st_ino == (tmp_path / "other.jwt").stat().st_ino
    assert_token((tmp_path / "other.jwt").read_text())


# /dev/stdout is a link to /proc/self/fd/1, which opens whatever descriptor 1
# refers to.  The tests use a link of their own with the same target: a
# faulty build that replaced the link would replace only that one, never the
# machine's /dev/stdout.
@pytest.fixture
def stdout_link(tmp_path):
    link = tmp_path / "stdout"
    os.symlink("/proc/self/fd/1", link)
    return link


@pytest.mark.parametrize("target", ["stdout link", "/proc/self/fd/1"])
def test_stdout_link_to_a_pipe(keys, tmp_path, stdout_link, target):
    outcome = sign(keys, stdout_link if target == "stdout link" else target, cwd=tmp_path)
    signed(outcome)
    assert_token(outcome.stdout.decode())
    assert os.readlink(stdout_link) == "/proc/self/fd/1"


def test_stdout_link_to_a_file_writes_into_that_file(keys, tmp_path, stdout_link):
    # The token goes into the file descriptor 1 refers to; that file is not
    # replaced by another one.
    target = tmp_path / "captured"
    target.write_text("")
    inode = target.stat().st_ino
    with open(target, "wb") as out:
        signed(sign(keys, stdout_link, cwd=tmp_path, stdout=out))
    assert target.stat().st_ino == inode
    assert_token(target.read_text())
    assert os.readlink(stdout_link) == "/proc/self/fd/1"


def test_character_device_stays_a_device(keys, tmp_path):
    # A node of its own, like /dev/null (1, 3).
    device = tmp_path / "null"
    try:
        os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("no permission to make a device node")
    signed(sign(keys, "null", cwd=tmp_path))
    assert stat.S_ISCHR(device.lstat().st_mode)
    assert os.major(device.lstat().st_rdev) == 1 and os.minor(device.lstat().st_rdev) == 3


def test_fifo_receives_the_token(keys, tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()), daemon=True)
    reader.start()
    signed(sign(keys, "fifo", cwd=tmp_path))
    reader.join(HANG_GUARD)
    assert stat.S_ISFIFO(fifo.lstat().st_mode)
    assert_token(received[0].decode())


def test_directory_target_is_the_ordinary_error(keys, tmp_path):
    (tmp_path / "d").mkdir()
    assert error_line(sign(keys, "d", cwd=tmp_path)) == "d: Is a directory"
    assert listing(tmp_path / "d") == {tmp_path / "d": []}


# In-process: objects other than the command line's paths keep their own
# write_text, called with the token.


class Recorder:
    def __init__(self):
        self.written = []

    def write_text(self, data):
        self.written.append(data)


class SubPath(type(pathlib.Path("."))):
    written = []

    def write_text(self, data, *args, **kwargs):
        SubPath.written.append(data)
        return super().write_text(data, *args, **kwargs)


def sign_args(keys, jwt):
    return argparse.Namespace(payload='{"sub":"new"}', expires=None, private=keys[0], jwt=jwt)


def test_sign_returns_what_it_wrote(keys, tmp_path):
    import brelmorpro.sign as sign_module

    token = sign_module.signJwt(sign_args(keys, tmp_path / "t.jwt"))
    assert (tmp_path / "t.jwt").read_text() == token
    assert_token(token)


def test_other_objects_keep_their_write_text(keys, tmp_path, monkeypatch):
    import brelmorpro.sign as sign_module

    recorder = Recorder()
    token = sign_module.signJwt(sign_args(keys, recorder))
    assert recorder.written == [token]

    SubPath.written.clear()
    token = sign_module.signJwt(sign_args(keys, SubPath(tmp_path / "sub.jwt")))
    assert SubPath.written == [token] and (tmp_path / "sub.jwt").read_text() == token

    # A replaced write_text of the path class itself is used as well.
    calls = []
    path_class = type(pathlib.Path("."))
    monkeypatch.setattr(path_class, "write_text", lambda self, data: calls.append((self, data)))
    token = sign_module.signJwt(sign_args(keys, tmp_path / "patched.jwt"))
    assert calls == [(tmp_path / "patched.jwt", token)]
    assert not (tmp_path / "patched.jwt").exists()


# ---------------------------------------------------------------- planted links
#
# A symbolic link that another user planted in a sticky, world-writable
# directory (/tmp) must not lead a command run by root to any file.  The
# commands refuse such a link as the kernel refuses it under
# fs.protected_symlinks, so the outcome is the same whatever
# /proc/sys/fs/protected_symlinks says; a link the kernel follows is written
# through, into its file.

OTHER_UID = 12345
PROTECTED_SYMLINKS = Path("/proc/sys/fs/protected_symlinks").read_text().strip()
needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="making files of another user needs root")


def snapshot(path: Path):
    """What a later write must not change: bytes, mode, owner and inode (for
    a link: its text, owner and inode); None when nothing is there."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    if stat.S_ISLNK(st.st_mode):
        content = os.readlink(path)
    elif stat.S_ISREG(st.st_mode):
        content = path.read_bytes()
    else:
        content = stat.S_IFMT(st.st_mode)  # a FIFO is not read: that would wait for a writer
    return content, stat.S_IMODE(st.st_mode), st.st_uid, st.st_ino


@pytest.fixture
def shared_dir(tmp_path):
    """A directory like /tmp (mode 1777), and a root-owned 0640 file outside
    it that a planted link may point to."""
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chmod(shared, 0o1777)
    secret = tmp_path / "secret"
    secret.write_text("root's own file\n")
    os.chmod(secret, 0o640)
    return shared, secret


def plant_link(shared: Path, secret: Path, *, link_owner: int, dir_owner: int = 0, dir_mode: int = 0o1777) -> Path:
    os.chown(shared, dir_owner, -1)
    os.chmod(shared, dir_mode)
    link = shared / "out"
    os.symlink(secret, link)
    os.lchown(link, link_owner, link_owner)
    return link


# link owner, directory owner, directory mode: refused, or followed into the file
LINK_CASES = {
    "another user's link in a sticky directory": (OTHER_UID, 0, 0o1777, True),
    "own link in a sticky directory": (0, 0, 0o1777, False),
    "the directory owner's link": (OTHER_UID, OTHER_UID, 0o1777, False),
    "another user's link, directory not sticky": (OTHER_UID, 0, 0o0777, False),
}


@needs_root
@pytest.mark.parametrize("command", ["sign", "keygen --public"])
@pytest.mark.parametrize("case", list(LINK_CASES))
def test_links_in_shared_directories(keys, tmp_path, shared_dir, command, case):
    link_owner, dir_owner, dir_mode, refused = LINK_CASES[case]
    shared, secret = shared_dir
    link = plant_link(shared, secret, link_owner=link_owner, dir_owner=dir_owner, dir_mode=dir_mode)
    before = snapshot(secret), snapshot(link)
    if command == "sign":
        outcome = sign(keys, link, cwd=tmp_path)
    else:
        outcome = run_brelmor("keygen", "--private", "new.pem", "--public", link, cwd=tmp_path)
    if refused:
        assert error_line(outcome) == f"{link}: Permission denied", \
            f"fs.protected_symlinks = {PROTECTED_SYMLINKS}"
        assert (snapshot(secret), snapshot(link)) == before
        assert not (tmp_path / "new.pem").exists()
        return
    signed(outcome)
    assert snapshot(link) == before[1]
    # Written through the link: the same file (inode, owner, mode), new bytes.
    assert snapshot(secret)[1:] == before[0][1:]
    if command == "sign":
        assert_token(secret.read_text())
    else:
        assert secret.read_text().startswith("-----BEGIN PUBLIC KEY-----\n")


@needs_root
@pytest.mark.parametrize("command", ["sign", "keygen --private", "keygen --public"])
def test_planted_link_among_the_folders_is_refused(keys, tmp_path, shared_dir, command):
    """shared/d -> elsewhere, planted by another user: shared/d/out must not
    let its owner choose the folder a file is replaced in."""
    shared, _ = shared_dir
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "out").write_text("root's own file\n")
    os.symlink(elsewhere, shared / "d")
    os.lchown(shared / "d", OTHER_UID, OTHER_UID)
    target = shared / "d" / "out"
    before = snapshot(elsewhere / "out"), listing(elsewhere, tmp_path)
    if command == "sign":
        outcome = sign(keys, target, cwd=tmp_path)
    elif command == "keygen --private":
        outcome = run_brelmor("keygen", "--private", target, "--public", "pub.pem", "--force", cwd=tmp_path)
    else:
        outcome = run_brelmor("keygen", "--private", "new.pem", "--public", target, cwd=tmp_path)
    assert error_line(outcome) == f"{target}: Permission denied"
    assert (snapshot(elsewhere / "out"), listing(elsewhere, tmp_path)) == before


# ---------------------------------------------------------------- killed while writing
#
# A command killed while it writes leaves no file behind: the new file has no
# name until it is complete (where the file system allows it).  The library
# below kills the process at its first fsync, i.e. after the bytes were
# written and before the file is put in place.

KILL_AT_FSYNC = r"""
#include <signal.h>
#include <unistd.h>
int fsync(int fd) { (void)fd; kill(getpid(), SIGKILL); return 0; }
"""


@pytest.fixture(scope="module")
def kill_at_fsync(tmp_path_factory):
    folder = tmp_path_factory.mktemp("kill_at_fsync")
    (folder / "kill.c").write_text(KILL_AT_FSYNC)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", folder / "kill.so", folder / "kill.c"], check=True)
    # Added after what is preloaded already: under the sanitizers their
    # runtime must stay first in the list (it does not intercept fsync, so
    # the call still reaches this library's).
    return {"LD_PRELOAD": " ".join([*os.environ.get("LD_PRELOAD", "").split(), str(folder / "kill.so")])}


def unnamed_files_work(folder: Path) -> bool:
    try:
        os.close(os.open(folder, os.O_TMPFILE | os.O_WRONLY, 0o600))
    except OSError:
        return False
    return True


@pytest.mark.parametrize("command", ["keygen", "sign over a token", "sign a new token"])
def test_killed_while_writing_leaves_nothing(keys, tmp_path, kill_at_fsync, command):
    if not unnamed_files_work(tmp_path):
        pytest.skip("the file system of the tests has no unnamed files")
    if command == "sign over a token":
        (tmp_path / "t.jwt").write_text(OLD_TOKEN)
    before = listing(tmp_path)
    if command == "keygen":
        outcome = run_brelmor("keygen", "--private", "new.pem", "--public", "new_pub.pem", cwd=tmp_path,
                              env=kill_at_fsync)
    else:
        outcome = sign(keys, "t.jwt", cwd=tmp_path, env=kill_at_fsync)
    assert outcome.status == -signal.SIGKILL
    assert listing(tmp_path) == before
    if command == "sign over a token":
        assert (tmp_path / "t.jwt").read_text() == OLD_TOKEN


# ---------------------------------------------------------------- key files of keygen


@pytest.mark.parametrize("existing", ["file", "dangling link"])
def test_keygen_keeps_an_existing_private_key_without_force(tmp_path, existing):
    if existing == "file":
        old_file(tmp_path / "priv.pem", 0o600)
    else:
        os.symlink("absent.pem", tmp_path / "priv.pem")
    before = {p: snapshot(p) for p in tmp_path.iterdir()}
    outcome = run_brelmor("keygen", "--private", "priv.pem", "--public", "pub.pem", cwd=tmp_path)
    assert error_line(outcome) == ("priv.pem exists: a new key would make every licence signed with it fail in "
                                   "new builds; give --force to replace it")
    assert {p: snapshot(p) for p in tmp_path.iterdir()} == before


def test_keygen_force_replaces_the_private_key(tmp_path):
    old_file(tmp_path / "priv.pem", 0o600)
    signed(run_brelmor("keygen", "--private", "priv.pem", "--public", "pub.pem", "--force", cwd=tmp_path))
    assert_key_pair(tmp_path / "priv.pem", tmp_path / "pub.pem")


@pytest.mark.parametrize("expires, warned", [("-60", True), ("0", True), ("1", False)])
def test_sign_warns_of_a_token_expired_when_issued(keys, tmp_path, expires, warned):
    outcome = run_brelmor("sign", "--private", keys[0], "--expires", expires, '{"sub":"a"}', "t.jwt", cwd=tmp_path)
    assert outcome.status == 0 and (tmp_path / "t.jwt").exists()
    warning = f"brelmor: warning: --expires {expires}: the token is already expired\n".encode()
    assert outcome.stderr == (warning if warned else b"")

OLD_KEY = b"-----BEGIN PRIVATE KEY-----\nold key\n-----END PRIVATE KEY-----\n"
SAME_FILE = "Private and public key paths name the same file"
PRIVATE_LINK = "Private key path is a symbolic link"


def old_file(path: Path, mode: int = 0o644, owner: int | None = None) -> Path:
    path.write_bytes(OLD_KEY)
    os.chmod(path, mode)
    if owner is not None:
        os.chown(path, owner, owner)
    return path


def scene_same_path(d):
    old_file(d / "k.pem")
    return "k.pem", "k.pem"


def scene_link_to_the_private_file(d):
    old_file(d / "k.pem")
    os.symlink("k.pem", d / "pub.pem")
    return "k.pem", "pub.pem"


def scene_same_file_through_a_directory_link(d):
    os.symlink(".", d / "here")
    return "k.pem", "here/k.pem"


def scene_hard_link(d):
    os.link(old_file(d / "k.pem"), d / "h.pem")
    return "k.pem", "h.pem"


def scene_link_at_private_path(d):
    old_file(d / "target.pem")
    os.symlink("target.pem", d / "priv.pem")
    return "priv.pem", "pub.pem"


def scene_dangling_link_at_private_path(d):
    os.symlink("absent.pem", d / "priv.pem")
    return "priv.pem", "pub.pem"


def scene_fifo_at_private_path(d):
    os.mkfifo(d / "priv.pem")
    return "priv.pem", "pub.pem"


def scene_file_size_limit(d):
    old_file(d / "priv.pem", 0o600)
    old_file(d / "pub.pem")
    return "priv.pem", "pub.pem"


# scene, the error line, the child's file-size limit
KEYGEN_REFUSALS = [
    (scene_same_path, SAME_FILE, None),
    (scene_link_to_the_private_file, SAME_FILE, None),
    (scene_same_file_through_a_directory_link, SAME_FILE, None),
    (scene_hard_link, SAME_FILE, None),
    (scene_link_at_private_path, PRIVATE_LINK, None),
    (scene_dangling_link_at_private_path, PRIVATE_LINK, None),
    (scene_fifo_at_private_path, "Private key path is not a regular file", None),
    (scene_file_size_limit, "priv.pem: File too large", 100),
]


@pytest.mark.parametrize("scene, message, file_size", KEYGEN_REFUSALS, ids=lambda v: getattr(v, "__name__", None))
def test_keygen_refusals_touch_nothing(tmp_path, scene, message, file_size):
    private, public = scene(tmp_path)
    before = {p: snapshot(p) for p in tmp_path.iterdir()}
    outcome = run_brelmor("keygen", "--private", private, "--public", public, "--force", cwd=tmp_path,
                          file_size=file_size)
    assert error_line(outcome) == message
    assert {p: snapshot(p) for p in tmp_path.iterdir()} == before  # no temporary left either


def assert_key_pair(private: Path, public: Path, *, public_mode=0o644):
    from cryptography.hazmat.primitives import serialization

    key = serialization.load_pem_private_key(private.read_bytes(), None)
    assert key.public_key().public_numbers() == \
        serialization.load_pem_public_key(public.read_bytes()).public_numbers()
    assert private.read_bytes().startswith(b"-----BEGIN PRIVATE KEY-----\n")
    assert stat.S_IMODE(private.lstat().st_mode) == 0o600 and private.lstat().st_uid == os.geteuid()
    assert stat.S_IMODE(public.lstat().st_mode) == public_mode and public.lstat().st_uid == os.geteuid()


@pytest.mark.parametrize("umask, public_mode", [(0o000, 0o644), (0o022, 0o644), (0o027, 0o640), (0o277, 0o400)],
                         ids=oct)
def test_keygen_modes_whatever_the_umask(tmp_path, umask, public_mode):
    signed(run_brelmor("keygen", "--private", "priv.pem", "--public", "pub.pem", cwd=tmp_path, umask=umask))
    assert_key_pair(tmp_path / "priv.pem", tmp_path / "pub.pem", public_mode=public_mode)
    assert listing(tmp_path) == {tmp_path: ["priv.pem", "pub.pem"]}


@pytest.mark.parametrize("owner", [None, pytest.param(OTHER_UID, marks=needs_root)],
                         ids=["own files", "another user's files"])
def test_keygen_replaces_existing_files_without_touching_their_inodes(tmp_path, owner):
    # The old files are world readable; a reader that opened the private key
    # file before must not read the new key through its descriptor.
    private = old_file(tmp_path / "priv.pem", 0o644, owner)
    public = old_file(tmp_path / "pub.pem", 0o666, owner)
    before = snapshot(private), snapshot(public)
    with open(private, "rb") as reader:
        signed(run_brelmor("keygen", "--private", "priv.pem", "--public", "pub.pem", "--force", cwd=tmp_path,
                           umask=0o022))
        assert reader.read() == OLD_KEY
        assert os.fstat(reader.fileno()).st_ino == before[0][3]
    assert_key_pair(private, public)
    assert snapshot(private)[3] != before[0][3] and snapshot(public)[3] != before[1][3]
    assert listing(tmp_path) == {tmp_path: ["priv.pem", "pub.pem"]}


def test_keygen_writes_the_public_key_through_own_link(tmp_path):
    (tmp_path / "real").mkdir()
    target = old_file(tmp_path / "real" / "pub.pem", 0o644)
    os.symlink("real/pub.pem", tmp_path / "pub.pem")
    before = snapshot(target), snapshot(tmp_path / "pub.pem")
    signed(run_brelmor("keygen", "--private", "priv.pem", "--public", "pub.pem", cwd=tmp_path))
    assert snapshot(tmp_path / "pub.pem") == before[1]
    assert snapshot(target)[1:] == before[0][1:]
    assert_key_pair(tmp_path / "priv.pem", target)


# ---------------------------------------------------------------- keys that contradict themselves
#
# The key codec reads leniently; signing must not.  A key whose parts
# disagree would sign tokens that fail at every verifier holding the public
# key, so sign stops with an error and writes nothing.

P256 = KEYS["P-256"]
OTHER = Key("P-256", 0x1234567890ABCDEF << 128 | 0xFEDCBA)
SHORT = Key("P-256", 0xC0FFEE << 200 | 0x5EED)  # below 2^232: its scalar starts with zero octets
N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551


def ec_private_key(scalar: bytes, point: bytes | None) -> bytes:
    parts = [tlv(0x02, b"\x01"), tlv(0x04, scalar)]
    if point is not None:
        parts.append(tlv(0xA1, tlv(0x03, b"\x00", point)))
    return tlv(0x30, *parts)


def pkcs8(inner: bytes) -> str:
    return pem("PRIVATE KEY", P256.pkcs8_der(inner=inner))


OFF_CURVE = P256.point[:-1] + bytes([P256.point[-1] ^ 1])
SCALAR_CUT = tlv(0x30, tlv(0x02, b"\x01"), bytes([0x04, 32]) + P256.d[:10])       # 04 20, then 10 octets
POINT_CUT = tlv(0x30, tlv(0x02, b"\x01"), tlv(0x04, P256.d),
                tlv(0xA1, bytes([0x03, 66]) + b"\x00" + P256.point[:40]))          # 03 42, then 41 octets
TRUNCATED = "Private key DER declares more bytes than it holds"
FOREIGN = "EC private key holds an element other than its curve and public key"
DAMAGED_D = bytes([P256.d[0] ^ 0x40]) + P256.d[1:]


def with_tail(scalar: bytes, *tail: bytes) -> bytes:
    return tlv(0x30, tlv(0x02, b"\x01"), tlv(0x04, scalar), *tail)


PUBLIC = tlv(0xA1, tlv(0x03, b"\x00", P256.point))

HOSTILE_KEYS = {
    "public point of another key": (pkcs8(ec_private_key(P256.d, OTHER.point)),
                                    "Public point of the private key does not match its private scalar"),
    "public point off the curve": (pkcs8(ec_private_key(P256.d, OFF_CURVE)),
                                   "Public point of the private key is not on the curve"),
    "d = 0": (pkcs8(ec_private_key(bytes(32), None)), "Invalid private key"),
    "d = n": (pkcs8(ec_private_key(N.to_bytes(32, "big"), None)), "Invalid private key"),
    "d = 2^256 - 1": (pkcs8(ec_private_key(b"\xff" * 32, None)), "Invalid private key"),
    "scalar cut short": (pkcs8(SCALAR_CUT), TRUNCATED),
    "public point cut short": (pkcs8(POINT_CUT), TRUNCATED),
    # The public key's tag damaged (as one flipped bit in an encrypted key's
    # last blocks does) together with the scalar: the codec skips the element,
    # and with it the comparison with d·G.
    **{f"scalar damaged, [1] tag made {tag:02x}": (
        pkcs8(with_tail(DAMAGED_D, bytes([tag]) + PUBLIC[1:])), FOREIGN) for tag in (0xA5, 0x04, 0x30, 0x02, 0xA2)},
    "[1] before [0]": (pkcs8(with_tail(P256.d, PUBLIC, tlv(0xA0, tlv(0x06, CURVE_OIDS["P-256"])))), FOREIGN),
    "[1] twice": (pkcs8(with_tail(P256.d, PUBLIC, PUBLIC)), FOREIGN),
    "[0] holding no OID": (pkcs8(with_tail(P256.d, tlv(0xA0, tlv(0x04, CURVE_OIDS["P-256"])), PUBLIC)), FOREIGN),
    "[0] of another curve": (pkcs8(with_tail(P256.d, tlv(0xA0, tlv(0x06, CURVE_OIDS["P-384"])), PUBLIC)),
                             "EC private key names a curve other than its PKCS#8 algorithm"),
    **{f"scalar damaged, [1] {name}": (pkcs8(with_tail(DAMAGED_D, tlv(0xA1, inner))),
                                       "Public key of the private key cannot be read") for name, inner in [
        ("unused-bits octet 01", tlv(0x03, b"\x01", P256.point)),
        ("compressed point", tlv(0x03, b"\x00\x02", P256.point[1:33])),
        ("an OCTET STRING", tlv(0x04, b"\x00", P256.point)),
        ("point one octet short", tlv(0x03, b"\x00", P256.point[:-1])),
    ]},
}


@pytest.mark.parametrize("case", list(HOSTILE_KEYS))
def test_sign_refuses_keys_that_contradict_themselves(tmp_path, case):
    text, message = HOSTILE_KEYS[case]
    (tmp_path / "key.pem").write_text(text)
    assert error_line(run_brelmor("sign", "--private", "key.pem", '{"sub":"x"}', "t.jwt", cwd=tmp_path)) == message
    assert listing(tmp_path) == {tmp_path: ["key.pem"]}


@pytest.mark.parametrize("key, text", [
    (P256, P256.pkcs8_pem),
    (P256, P256.sec1_pem),
    (P256, pkcs8(ec_private_key(P256.d, None))),
    (SHORT, pkcs8(ec_private_key(SHORT.d[1:], SHORT.point))),  # 31 octets, declared as such
], ids=["PKCS#8", "SEC1 with parameters", "no public point", "31-octet scalar"])
def test_sign_accepts_keys_that_agree(tmp_path, key, text):
    import jwt as pyjwt

    (tmp_path / "key.pem").write_text(text)
    signed(run_brelmor("sign", "--private", "key.pem", '{"sub":"x"}', "t.jwt", cwd=tmp_path))
    assert pyjwt.decode((tmp_path / "t.jwt").read_text(), key.private.public_key(), algorithms=["ES256"]) == \
        {"sub": "x"}


# ---------------------------------------------------------------- payloads that are not JSON


@pytest.mark.parametrize("payload, file_text, message", [
    ('{"a": NaN}', None, "nan"),
    ('{"a": Infinity}', None, "inf"),
    ('{"a": [1, -Infinity]}', None, "-inf"),
    ('{"a": 1e400}', None, "inf"),
    ('{"a": {"b": -1e999}}', None, "-inf"),
    ("claims.json", '{"sub": "file", "n": NaN}', "nan"),
    ("claims.json", '{"sub": "file", "n": 2e308}', "inf"),
])
def test_sign_refuses_numbers_json_lacks(keys, tmp_path, payload, file_text, message):
    if file_text is not None:
        (tmp_path / "claims.json").write_text(file_text)
    before = listing(tmp_path)
    outcome = sign(keys, "t.jwt", cwd=tmp_path, payload=payload)
    assert error_line(outcome) == f"Out of range float values are not JSON compliant: {message}"
    assert listing(tmp_path) == before


def test_sign_keeps_the_largest_finite_numbers(keys, tmp_path):
    signed(sign(keys, "t.jwt", cwd=tmp_path, payload='{"sub": "new", "big": 1.7976931348623157e308, "small": -5e-324}'))
    assert_token((tmp_path / "t.jwt").read_text(), {"sub": "new", "big": 1.7976931348623157e308, "small": -5e-324})
