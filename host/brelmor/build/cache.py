"""The compile cache: object files of compiled modules kept between builds,
so that what did not change is not translated and compiled again.

An entry is one file, ``<key>.entry``: a line of JSON (what the build needs
to know about the module besides its object: its initialisation functions,
its main-module flag, the parts kept as bytecode) and the object file's
bytes.  The key is a SHA-256 over everything the object depends on:

- for each module, the compile settings (compiler command, flags, macros,
  the plug-in's compile arguments, the interpreter's headers, Cython's
  version and this host's own code), its generated sources and the options
  Cython runs with;
- for the runtime module, whose source holds the plug-in's key material
  drawn afresh for each build, the same compile settings, the plug-in's
  library, the build options the plug-in reads (every option but the
  host's own that only choose and place the program) and the content of the
  files they name.  A build with the same keys and settings reuses the
  verifier compiled earlier, its material included; ``--no-cache`` makes
  fresh material and compiles it.

The cache is ``$BRELMOR_CACHE_DIR``, else ``$XDG_CACHE_HOME/brelmor``, else
``~/.cache/brelmor``: a folder created 0700 that must be the caller's own,
not a link and writable by nobody else (else the build does not use it and
says so).  Entries are written to a new file and renamed into place, so a
build that stops half way leaves no partial entry; an entry that does not
read back whole is ignored and replaced.  Entries not used for 30 days are
removed (looked for at most once a day).
"""

from __future__ import annotations

import functools
import hashlib
import json
import os
import shutil
import stat
import sys
import threading
import time
from dataclasses import astuple
from pathlib import Path

from brelmor.build.discover import Import, imports_of
from brelmor.build.workspace import write_new

# Bumped when the layout of entries or what a key covers changes.
_FORMAT = "brelmor compile cache v1"
_SUFFIX = ".entry"
# Entries not used for this many days are removed.
_KEEP_DAYS = 30

# Options of ``brelmor build`` that only choose, place and report the
# program: they never change what the plug-in contributes.
HOST_OPTIONS = frozenset({
    "program", "module", "output", "standalone", "onefile", "include_module", "include_package",
    "exclude_module", "compile_package", "search_path", "include_data", "list_modules", "quiet",
    "no_cache", "build_dir", "func", "traceback", "command",
})


def _write_new_then_rename(path: Path, data: bytes) -> None:
    """Writes ``data`` to a new file beside ``path`` and renames it into
    place; quietly does nothing when it cannot (a cache is an aid)."""
    temporary = path.with_name(f".{path.name}.{os.getpid()}.{threading.get_ident()}.new")
    try:
        write_new(temporary, data)
        os.replace(temporary, path)
    except OSError:
        try:
            os.unlink(temporary)
        except OSError:
            pass


def _read(path: Path) -> bytes | None:
    """The file's bytes (never through a link), or None."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return None
    with open(descriptor, "rb") as file:
        return file.read()


def _touch(path: Path) -> None:
    """Marks a file as used (pruning keeps it)."""
    try:
        os.utime(path)
    except OSError:
        pass


def cache_dir() -> Path:
    """Where the cache is (not created here)."""
    given = os.environ.get("BRELMOR_CACHE_DIR")
    if given:
        return Path(given)
    base = os.environ.get("XDG_CACHE_HOME")
    if not base or not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "brelmor"


def _digest_file(digest, path) -> None:
    with open(path, "rb") as file:
        digest.update(hashlib.file_digest(file, "sha256").digest())


@functools.cache
def _host_code_digest() -> str:
    """A digest of this host's own code: its Python modules (the generated
    sources and Cython's settings come from them) and the C sources they put
    into programs."""
    digest = hashlib.sha256()
    root = Path(__file__).resolve().parent.parent
    for path in sorted(path for pattern in ("*.py", "*.c") for path in root.rglob(pattern)):
        digest.update(str(path.relative_to(root)).encode() + b"\0")
        _digest_file(digest, path)
    return digest.hexdigest()


def compile_settings(compiler, compile_args, include_dir: str) -> str:
    """The part of every key that says how modules are translated and
    compiled."""
    import Cython

    digest = hashlib.sha256(_FORMAT.encode() + b"\0")
    executable = shutil.which(compiler.compiler_so[0]) if compiler.compiler_so else None
    facts = {
        "compiler": list(compiler.compiler_so),
        "macros": [list(macro) for macro in getattr(compiler, "macros", [])],
        "compile_args": list(compile_args),
        "include_dir": include_dir,
        "python": sys.version,
        "cython": Cython.__version__,
        "host": _host_code_digest(),
    }
    if executable:
        info = os.stat(executable)
        facts["compiler_file"] = [os.path.realpath(executable), info.st_size, info.st_mtime_ns]
    digest.update(json.dumps(facts, sort_keys=True).encode())
    patchlevel = Path(include_dir) / "patchlevel.h"
    if patchlevel.is_file():
        _digest_file(digest, patchlevel)
    return digest.hexdigest()


def _option_value(digest, value) -> None:
    """An option's value, and the content of a file it names."""
    if isinstance(value, (list, tuple)):
        for item in value:
            _option_value(digest, item)
        return
    digest.update(repr(value).encode() + b"\0")
    if isinstance(value, (str, os.PathLike)) and value:
        try:
            if os.path.isfile(value):
                _digest_file(digest, value)
        except (OSError, ValueError):
            pass


def runtime_key(settings: str, plugin, args, runtime_name: str) -> str:
    """The key of the runtime module: the compile settings, the plug-in's
    library and the options it reads with the files they name."""
    digest = hashlib.sha256(f"runtime\0{settings}\0{runtime_name}\0".encode())
    library = getattr(sys.modules.get(type(plugin).__module__), "__file__", None)
    digest.update(repr(library).encode() + b"\0")
    if library and os.path.isfile(library):
        _digest_file(digest, library)
    for name, value in sorted(vars(args).items()):
        if name not in HOST_OPTIONS:
            digest.update(name.encode() + b"\0")
            _option_value(digest, value)
    return digest.hexdigest()


def module_key(settings: str, init: str, command: list[str], sources: list[Path]) -> str:
    """The key of one compiled module of the program."""
    digest = hashlib.sha256(f"module\0{settings}\0{init}\0".encode())
    digest.update(json.dumps(command).encode() + b"\0")
    for path in sources:
        _digest_file(digest, path)
    return digest.hexdigest()


class Cache:
    """The cache folder of this user; ``problem`` says why it is not used
    (None when it is)."""

    def __init__(self, folder: Path) -> None:
        self.folder = folder
        self.missing = False  # it cannot be created (no home, a read-only one)
        self.problem = self._open()

    def _open(self) -> str | None:
        try:
            self.folder.parent.mkdir(parents=True, exist_ok=True, mode=0o700)
            try:
                os.mkdir(self.folder, 0o700)
            except FileExistsError:
                pass
            info = os.lstat(self.folder)
        except OSError as error:
            self.missing = True
            return f"cannot create it ({error.strerror or error})"
        if not stat.S_ISDIR(info.st_mode):
            return "it is not a folder"
        if info.st_uid != os.geteuid():
            return "it belongs to another user"
        if info.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
            return "others may write to it"
        return None

    @property
    def usable(self) -> bool:
        return self.problem is None

    def _path(self, key: str) -> Path:
        return self.folder / (key + _SUFFIX)

    def get(self, key: str) -> tuple[dict, bytes] | None:
        """The entry's facts and object, or None."""
        data = _read(self._path(key)) if self.usable else None
        if data is None:
            return None
        head, newline, body = data.partition(b"\n")
        try:
            facts = json.loads(head)
        except ValueError:
            return None
        if not newline or not isinstance(facts, dict) or facts.get("size") != len(body) \
                or facts.get("sha256") != hashlib.sha256(body).hexdigest():
            return None
        _touch(self._path(key))
        return facts, body

    def prune(self) -> None:
        """Removes entries (and memos of imports) not used for ``_KEEP_DAYS``
        days; looks at most once a day."""
        if not self.usable:
            return
        stamp = self.folder / ".pruned"
        now = time.time()
        try:
            if now - os.lstat(stamp).st_mtime < 86400:
                return
        except OSError:
            pass
        _write_new_then_rename(stamp, b"")
        for path in self.folder.iterdir():
            try:
                info = os.lstat(path)
                if path.suffix in (_SUFFIX, ".json") and now - info.st_mtime > _KEEP_DAYS * 86400:
                    os.unlink(path)
            except OSError:
                pass

    def put(self, key: str, facts: dict, data: bytes) -> None:
        """Stores an entry (quietly does nothing when it cannot)."""
        if not self.usable:
            return
        facts = {**facts, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()}
        _write_new_then_rename(self._path(key), json.dumps(facts, sort_keys=True).encode() + b"\n" + data)


class ImportsMemo:
    """What each module of the standard library and of the dependencies
    imports, read once and kept in the cache folder (``imports-*.json``),
    each file's entry checked against its size and modification time."""

    def __init__(self, cache: Cache | None) -> None:
        self.path = None
        self.known: dict = {}
        self.changed = False
        if cache is None or not cache.usable:
            return
        version = hashlib.sha256((_FORMAT + sys.version + _host_code_digest()).encode()).hexdigest()
        self.path = cache.folder / f"imports-{version[:24]}.json"
        try:
            known = json.loads(_read(self.path) or b"{}")
        except ValueError:
            known = {}
        if isinstance(known, dict):
            self.known = known

    def __call__(self, module, main: bool = False):
        try:
            info = os.stat(module.path)
        except OSError:
            return imports_of(module, main)
        key = f"{module.name}\0{int(module.is_package)}\0{int(main)}\0{module.path}"
        stamp = [info.st_size, info.st_mtime_ns]
        entry = self.known.get(key)
        if isinstance(entry, list) and len(entry) == 2 and entry[0] == stamp:
            try:
                return [Import(*fields) for fields in entry[1]]
            except TypeError:
                pass
        found = imports_of(module, main)
        self.known[key] = [stamp, [list(astuple(item)) for item in found]]
        self.changed = True
        return found

    def save(self) -> None:
        """Writes the memo back when it learnt something (else marks it
        used)."""
        if self.path is None:
            return
        if not self.changed:
            _touch(self.path)
            return
        _write_new_then_rename(self.path, json.dumps(self.known, separators=(",", ":")).encode())
