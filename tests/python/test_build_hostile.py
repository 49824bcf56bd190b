"""What another local user, or a repository that is only built, can do to a
build: the compile cache trusts no folder another user could replace (and
reads nothing through a folder swapped after its check), links in the
application's folder copy nothing from outside it, the C compiler reads no
include or library path of the environment, and hostile names (of files,
in docstrings) build as they are.

The tests run as root; "another user" is uid 65534."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from brelmor.build import cache as build_cache
from brelmor.build.workspace import UntrustedFolder, open_trusted_folder

BRELMOR = Path(sys.executable).parent / "brelmor"
OTHER_UID = 65534

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="giving a folder to another user needs root")


def brelmor(*args, cwd, env=None, check=True):
    done = subprocess.run([str(BRELMOR), *map(str, args)], cwd=cwd, capture_output=True, text=True, timeout=600,
                          env=env)
    if check:
        assert done.returncode == 0, done.stderr
    return done


def others_folder(path: Path, mode: int = 0o755) -> Path:
    """A folder of another user's."""
    path.mkdir()
    os.chown(path, OTHER_UID, OTHER_UID)
    os.chmod(path, mode)
    return path


# ------------------------------------------------------------ the compile cache


def _attackers(tmp):
    return others_folder(tmp / "attacker") / "brelmor", tmp / "attacker"


def _open_to_all(tmp):
    folder = tmp / "shared"
    folder.mkdir()
    os.chmod(folder, 0o777)
    return folder / "brelmor", folder


def _group_writable_grandparent(tmp):
    folder = tmp / "group"
    folder.mkdir()
    os.chmod(folder, 0o775)
    (folder / "mine").mkdir(mode=0o700)
    return folder / "mine" / "brelmor", folder


def _link_to_attackers(tmp):
    others_folder(tmp / "attacker")
    (tmp / "home").mkdir()
    (tmp / "home" / ".cache").symlink_to(tmp / "attacker")
    return tmp / "home" / ".cache" / "brelmor", tmp / "attacker"


def _attackers_link_in_sticky(tmp):
    sticky = tmp / "sticky"
    sticky.mkdir()
    os.chmod(sticky, 0o1777)
    (tmp / "mine").mkdir(mode=0o700)
    (sticky / "cache").symlink_to(tmp / "mine")
    os.chown(sticky / "cache", OTHER_UID, OTHER_UID, follow_symlinks=False)
    return sticky / "cache" / "brelmor", sticky / "cache"


@needs_root
@pytest.mark.parametrize("layout, why", [
    (_attackers, "belongs to another user (uid 65534)"),
    (_open_to_all, "may be written by others and is not sticky"),
    (_group_writable_grandparent, "may be written by others and is not sticky"),
    (_link_to_attackers, "belongs to another user (uid 65534)"),
    (_attackers_link_in_sticky, "is a link of another user's (uid 65534) in a folder others may write to"),
])
def test_a_cache_in_a_folder_another_user_could_replace_is_not_used(tmp_path, layout, why):
    folder, culprit = layout(tmp_path)
    cache = build_cache.Cache(folder)
    assert not cache.usable and cache.untrusted and not cache.missing
    assert cache.problem == f"{culprit} {why}"
    cache.put("k", {}, b"object")
    assert cache.get("k") is None
    assert not os.path.lexists(folder / "k.entry")


@pytest.mark.parametrize("layout", ["sticky like /tmp", "through a link of the caller's", "relative link with .."])
def test_safe_cache_folders_are_used(tmp_path, layout):
    if layout == "sticky like /tmp":
        sticky = tmp_path / "sticky"
        sticky.mkdir()
        os.chmod(sticky, 0o1777)
        folder = sticky / "mine" / "brelmor"
    elif layout == "through a link of the caller's":
        (tmp_path / "real").mkdir(mode=0o700)
        (tmp_path / "home").mkdir()
        (tmp_path / "home" / ".cache").symlink_to(tmp_path / "real")
        folder = tmp_path / "home" / ".cache" / "brelmor"
    else:
        (tmp_path / "a" / "b").mkdir(parents=True)
        (tmp_path / "real").mkdir()
        (tmp_path / "a" / "b" / "up").symlink_to("../../real")
        folder = tmp_path / "a" / "b" / "up" / "brelmor"
    cache = build_cache.Cache(folder)
    assert cache.usable, cache.problem
    cache.put("k", {"main_flag": None}, b"object")
    assert cache.get("k")[1] == b"object"
    assert os.path.isfile(folder / "k.entry")


def test_a_folder_swapped_after_the_check_is_never_read(tmp_path):
    """The cache folder is renamed away after the build opened it, and
    another folder with a planted entry put in its place: the build still
    reads (and writes) the folder it checked."""
    folder = tmp_path / "cache"
    cache = build_cache.Cache(folder)
    cache.put("runtime", {"main_flag": None}, b"the caller's object")
    planter = build_cache.Cache(tmp_path / "planted")
    planter.put("runtime", {"main_flag": None}, b"the attacker's object")
    planter.put("other", {"main_flag": None}, b"the attacker's object")
    os.rename(folder, tmp_path / "moved")
    os.rename(tmp_path / "planted", folder)
    assert cache.get("runtime")[1] == b"the caller's object"
    assert cache.get("other") is None
    cache.put("new", {}, b"written later")
    assert (tmp_path / "moved" / "new.entry").is_file() and not (folder / "new.entry").exists()
    memo = build_cache.ImportsMemo(cache)
    memo.changed = True
    memo.save()
    assert (tmp_path / "moved" / memo.name).is_file() and not (folder / memo.name).exists()


@needs_root
def test_the_folder_walk_checks_what_it_opened(tmp_path):
    """Every step is checked on the folder actually opened: a parent given
    to another user is refused whichever way it is reached."""
    others_folder(tmp_path / "attacker")
    (tmp_path / "attacker" / "inner").mkdir()
    for path in (tmp_path / "attacker" / "inner", tmp_path / "attacker" / "inner" / ".." / "inner"):
        with pytest.raises(UntrustedFolder) as caught:
            open_trusted_folder(path)
        assert caught.value.component == str(tmp_path / "attacker")
    handle = open_trusted_folder(tmp_path / "new" / "folder", create=True)
    try:
        assert os.path.samestat(os.fstat(handle), os.stat(tmp_path / "new" / "folder"))
        assert (tmp_path / "new" / "folder").stat().st_mode & 0o777 == 0o700
    finally:
        os.close(handle)
    with pytest.raises(FileNotFoundError):
        open_trusted_folder(tmp_path / "missing")


SIMPLE = 'print("hello from", __name__)\n'


def _env_without_cache(**extra):
    env = {name: value for name, value in os.environ.items() if name not in ("BRELMOR_CACHE_DIR", "XDG_CACHE_HOME")}
    return {**env, **extra}


@needs_root
def test_a_build_with_its_cache_in_another_users_folder_says_so_once_and_compiles(tmp_path):
    attacker = others_folder(tmp_path / "attacker")
    (tmp_path / "prog.py").write_text(SIMPLE)
    done = brelmor("build", "prog.py", "--quiet", cwd=tmp_path, env=_env_without_cache(XDG_CACHE_HOME=str(attacker)))
    lines = [line for line in done.stderr.splitlines() if "compile cache" in line]
    assert lines == [f"brelmor: warning: not using the compile cache {attacker}/brelmor: {attacker} belongs to "
                     "another user (uid 65534); set BRELMOR_CACHE_DIR to a folder of your own that nobody else "
                     "can write"]
    assert list(attacker.iterdir()) == []
    ran = subprocess.run([tmp_path / "prog"], capture_output=True, text=True, timeout=60)
    assert ran.stdout == "hello from __main__\n"


@pytest.mark.parametrize("variable, place", [("XDG_CACHE_HOME", "brelmor"), ("HOME", ".cache/brelmor")])
def test_the_default_cache_folders_still_fill_and_hit(tmp_path, variable, place):
    (tmp_path / "where").mkdir()
    (tmp_path / "app").mkdir()
    (tmp_path / "app" / "prog.py").write_text(SIMPLE)
    env = _env_without_cache(**{variable: str(tmp_path / "where")})
    first = brelmor("build", "prog.py", cwd=tmp_path / "app", env=env)
    assert "from the cache" not in first.stderr and "compile cache" not in first.stderr
    again = brelmor("build", "prog.py", cwd=tmp_path / "app", env=env)
    assert "2 of 2 modules from the cache" in again.stderr
    folder = tmp_path / "where" / place
    assert folder.stat().st_mode & 0o777 == 0o700 and len(list(folder.glob("*.entry"))) >= 2


@needs_root
@pytest.mark.parametrize("owner, mode, why", [
    (OTHER_UID, 0o755, "belongs to another user (uid 65534)"),
    (0, 0o775, "may be written by others and is not sticky"),
])
def test_no_build_folder_below_a_folder_another_user_could_replace(tmp_path, owner, mode, why):
    """The compiler reads the build folder by name: it is refused where
    another user could rename a folder above it, with one line."""
    (tmp_path / "prog.py").write_text(SIMPLE)
    work = tmp_path / "work"
    work.mkdir()
    os.chown(work, owner, owner)
    os.chmod(work, mode)
    (work / "inner").mkdir()
    done = brelmor("build", tmp_path / "prog.py", "-o", tmp_path / "prog", cwd=work / "inner", check=False)
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == (
        f"brelmor: error: build folder .brelmor_build is in a folder another user could replace ({work} {why}); "
        "remove it or build in a folder of your own")
    assert not (work / "inner" / ".brelmor_build").exists() and not (tmp_path / "prog").exists()


# ------------------------------------------------------------ the compiler's environment


def _planted_headers(folder: Path) -> None:
    for header in ("stdlib.h", "stdio.h", "string.h"):
        (folder / header).write_text("#error planted\n")


def _planted_assembler(folder: Path) -> None:
    (folder / "as").write_text("#!/bin/sh\necho planted >&2\nexit 1\n")
    (folder / "as").chmod(0o755)


@pytest.mark.parametrize("variable, plant", [
    ("CPATH", _planted_headers),
    ("C_INCLUDE_PATH", _planted_headers),
    ("COMPILER_PATH", _planted_assembler),
    ("GCC_EXEC_PREFIX", _planted_assembler),
])
def test_the_compiler_takes_no_headers_or_programs_from_the_environment(tmp_path, variable, plant):
    planted = tmp_path / "planted"
    planted.mkdir()
    plant(planted)
    (tmp_path / "prog.py").write_text(SIMPLE)
    done = brelmor("build", "prog.py", "--quiet", cwd=tmp_path, env={**os.environ, variable: f"{planted}/"},
                   check=False)
    assert done.returncode == 0 and "planted" not in done.stderr, done.stderr
    ran = subprocess.run([tmp_path / "prog"], capture_output=True, text=True, timeout=60)
    assert ran.stdout == "hello from __main__\n"


class _Compiler:
    compiler_so = ["x86_64-linux-gnu-gcc", "-O2"]
    macros = []


@pytest.mark.parametrize("variable, value, reaches", [
    ("SOURCE_DATE_EPOCH", "86400", True),
    ("PATH", "/opt/elsewhere/bin:" + os.environ.get("PATH", ""), True),
    ("LC_ALL", "C.UTF-8", True),
    ("CPATH", "/opt/elsewhere/include", False),
    ("GCC_EXEC_PREFIX", "/opt/elsewhere/", False),
    ("TERM", "dumb-and-dumber", False),
])
def test_what_reaches_the_compiler_is_in_the_cache_key(monkeypatch, variable, value, reaches):
    """Whatever of the environment the compiler still reads changes the
    key; what the build keeps from it (or the compiler never reads) does
    not, so it does not spoil the cache either."""
    import sysconfig

    include = sysconfig.get_paths()["include"]
    before = build_cache.compile_settings(_Compiler(), [], include)
    monkeypatch.setenv(variable, value)
    assert (build_cache.compile_settings(_Compiler(), [], include) != before) is reaches


# ------------------------------------------------------------ hostile names

NAMED = '''\
"""first\\0after a NUL, "quoted", \\\\ and \\u00e9t\\u00e9"""
import os
print(ascii(__doc__))
print(ascii(os.path.basename(__file__)))
'''


@pytest.mark.parametrize("name", [
    b'we"ird.py', b"back\\slash.py", b"new\nline.py", "\u00e9t\u00e9.py".encode(), "\u65e5\u672c.py".encode(),
    b"caf\xe9.py", b"it's a $(name).py", b"tab\there.py",
], ids=ascii)
def test_hostile_names_build_and_run(tmp_path, name):
    """A program file named with characters that mean something in C, in
    assembler text, in a comment line or in no encoding at all, and a
    docstring holding a NUL, build and run: the docstring arrives whole."""
    folder = os.fsencode(tmp_path)
    with open(os.path.join(folder, name), "w") as file:
        file.write(NAMED)
    done = subprocess.run([os.fsencode(BRELMOR), b"build", b"--quiet", name, b"-o", b"program"], cwd=folder,
                          capture_output=True, timeout=600)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    ran = subprocess.run([tmp_path / "program"], capture_output=True, text=True, timeout=60)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.splitlines() == [ascii('first\0after a NUL, "quoted", \\ and \u00e9t\u00e9'),
                                       ascii(os.fsdecode(name))]


def test_sources_in_their_declared_encoding_build_and_run(tmp_path):
    """A script and a module it imports, each in the encoding its coding
    line declares (not UTF-8), are read as the interpreter reads them and
    print the same text; so does a UTF-8 file that opens with a byte order
    mark."""
    (tmp_path / "prog.py").write_bytes("# -*- coding: latin-1 -*-\n\"\"\"Caf\u00e9 \u00e0 la carte\"\"\"\n"
                                       "import other, marked\nprint(__doc__, len('\u00e9t\u00e9'), other.TEXT, "
                                       "marked.TEXT)\n".encode("latin-1"))
    (tmp_path / "other.py").write_bytes("#!/usr/bin/env python\n# vim: set fileencoding=cp1252 :\n"
                                        "TEXT = '\u20ac\u2019s'\n".encode("cp1252"))
    (tmp_path / "marked.py").write_bytes(b"\xef\xbb\xbfTEXT = '\xc3\xa9'\n")
    done = subprocess.run([BRELMOR, "build", "--quiet", "prog.py", "-o", "program"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    ran = subprocess.run([tmp_path / "program"], capture_output=True, text=True, timeout=60)
    assert (ran.returncode, ran.stdout) == (0, "Caf\u00e9 \u00e0 la carte 3 \u20ac\u2019s \u00e9\n"), ran.stderr


# ------------------------------------------------------------ links in the application's folder

LISTING = '''\
import importlib.resources
import thirdparty
data = importlib.resources.files("myapp") / "data"
print(sorted(item.name for item in data.iterdir()))
print((data / "alias.txt").read_text().strip())
'''


def test_links_out_of_the_application_folder_are_not_shipped(tmp_path):
    """A standalone folder takes a link inside the application's folder as a
    copy of its file, and skips with a warning every link that leads out of
    it (package data, a folder given to --include-data, a bundled package);
    a file the user names to --include-data is copied even as a link."""
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "secret.txt").write_text("TOPSECRET of the build machine\n")
    (elsewhere / "chosen.txt").write_text("chosen by the user\n")
    app = tmp_path / "app"
    data = app / "myapp" / "data"
    data.mkdir(parents=True)
    (app / "myapp" / "__init__.py").write_text("")
    (app / "myapp" / "__main__.py").write_text(LISTING)
    (data / "real.txt").write_text("real\n")
    (data / "alias.txt").symlink_to("real.txt")
    (data / "leak.txt").symlink_to(elsewhere / "secret.txt")
    (data / "up.txt").symlink_to("../../../elsewhere/secret.txt")
    (app / "extra").mkdir()
    (app / "extra" / "fine.txt").write_text("fine\n")
    (app / "extra" / "leak.txt").symlink_to(elsewhere / "secret.txt")
    (app / "chosen.txt").symlink_to(elsewhere / "chosen.txt")
    package = tmp_path / "deps" / "thirdparty"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text("")
    (package / "leak.txt").symlink_to(elsewhere / "secret.txt")

    done = brelmor("build", "myapp", "--standalone", "-o", "dist", "--search-path", tmp_path / "deps",
                   "--include-data", "extra", "--include-data", "chosen.txt", cwd=app)
    secret = elsewhere / "secret.txt"
    warned = sorted(line for line in done.stderr.splitlines() if "not shipped" in line)
    links = [(data / "leak.txt", app), (data / "up.txt", app), (Path("extra/leak.txt"), app),
             (package / "leak.txt", package)]
    assert warned == sorted(f"brelmor: warning: {link}: not shipped: a link to {secret}, outside {tree}"
                            for link, tree in links)
    dist = app / "dist"
    for folder, _, files in os.walk(dist):
        for name in files:
            path = os.path.join(folder, name)
            assert os.path.islink(path) or b"TOPSECRET" not in Path(path).read_bytes(), path
    shipped = dist / "lib" / "app"
    assert not (shipped / "myapp" / "data" / "alias.txt").is_symlink()
    assert (shipped / "chosen.txt").read_text() == "chosen by the user\n"
    assert (shipped / "extra" / "fine.txt").is_file() and not (shipped / "extra" / "leak.txt").exists()
    ran = subprocess.run([dist / "myapp"], capture_output=True, text=True, timeout=60)
    assert ran.stdout.splitlines() == ["['alias.txt', 'real.txt']", "real"], ran.stderr
    # A plain build reads its data where it is: nothing is copied, nothing said.
    plain = brelmor("build", "myapp", "-o", "prog", "--search-path", tmp_path / "deps", cwd=app)
    assert "not shipped" not in plain.stderr
