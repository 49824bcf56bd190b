"""The compile cache: object files of compiled modules kept between builds,
so that what did not change is not translated and compiled again.

An entry is one file, ``<key>.entry``: a line of JSON (what the build needs
to know about the module besides its object: its initialisation functions,
its main-module flag, the parts kept as bytecode) and the object file's
bytes.  The key is a SHA-256 over everything the object depends on:

- for each module, the compile settings (compiler command, flags, macros,
  the plug-in's compile arguments, the interpreter's headers, Cython's
  version, this host's own code and what of the environment still reaches
  the compiler, tools.COMPILER_READS), its generated sources and the options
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
not a link and writable by nobody else, in folders nobody else can replace
(else the build does not use it and says so).  It is opened once, walking
from ``/`` one folder handle at a time with every step checked
(workspace.open_trusted_folder), and every entry is read and written
relative to that handle without following links: a folder renamed or swapped
after the check cannot redirect what the build reads.  Entries are written to
a new file and renamed into place, so a build that stops half way leaves no
partial entry; an entry that does not read back whole is ignored and
replaced.  Entries not used for 30 days are removed (looked for at most once
a day)."""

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
from brelmor.build.tools import compiler_environment
from brelmor.build.workspace import UntrustedFolder, open_trusted_folder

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
    for path in sorted(path for pattern in ("*.py", "*.c", "*.h") for path in root.rglob(pattern)):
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
        "environment": compiler_environment(),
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
        self.untrusted = False  # another user could replace a folder on its way
        self.handle: int | None = None  # the folder, opened once
        self.problem = self._open()

    def _open(self) -> str | None:
        folder = os.path.abspath(self.folder)
        name = os.path.basename(folder)
        try:
            parent = open_trusted_folder(os.path.dirname(folder), create=True)
        except UntrustedFolder as error:
            self.untrusted = True
            return str(error)
        except OSError as error:
            self.missing = True
            return f"cannot create it ({error.strerror or error})"
        try:
            try:
                os.mkdir(name, 0o700, dir_fd=parent)
            except FileExistsError:
                pass
            info = os.stat(name, dir_fd=parent, follow_symlinks=False)
            if not stat.S_ISDIR(info.st_mode):
                return "it is not a folder"
            handle = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=parent)
        except OSError as error:
            self.missing = True
            return f"cannot create it ({error.strerror or error})"
        finally:
            os.close(parent)
        info = os.fstat(handle)
        problem = None
        if info.st_uid != os.geteuid():
            problem = "it belongs to another user"
        elif info.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
            problem = "others may write to it"
        if problem is None:
            self.handle = handle
        else:
            os.close(handle)
        return problem

    def close(self) -> None:
        if self.handle is not None:
            os.close(self.handle)
            self.handle = None

    def __del__(self) -> None:
        self.close()

    @property
    def usable(self) -> bool:
        return self.problem is None and self.handle is not None

    # Every access names an entry relative to the folder's handle, never
    # through a link.

    def read(self, name: str) -> bytes | None:
        """The entry's bytes, or None."""
        if not self.usable:
            return None
        try:
            descriptor = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=self.handle)
        except OSError:
            return None
        with open(descriptor, "rb") as file:
            if not stat.S_ISREG(os.fstat(file.fileno()).st_mode):
                return None
            return file.read()

    def write(self, name: str, data: bytes) -> None:
        """Writes ``data`` to a new file beside ``name`` and renames it into
        place; quietly does nothing when it cannot (a cache is an aid)."""
        if not self.usable:
            return
        temporary = f".{name}.{os.getpid()}.{threading.get_ident()}.new"
        try:
            descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                                 0o600, dir_fd=self.handle)
            with open(descriptor, "wb") as file:
                file.write(data)
            os.replace(temporary, name, src_dir_fd=self.handle, dst_dir_fd=self.handle)
        except OSError:
            try:
                os.unlink(temporary, dir_fd=self.handle)
            except OSError:
                pass

    def touch(self, name: str) -> None:
        """Marks an entry as used (pruning keeps it)."""
        if not self.usable:
            return
        try:
            os.utime(name, dir_fd=self.handle, follow_symlinks=False)
        except OSError:
            pass

    def get(self, key: str) -> tuple[dict, bytes] | None:
        """The entry's facts and object, or None."""
        data = self.read(key + _SUFFIX)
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
        self.touch(key + _SUFFIX)
        return facts, body

    def prune(self) -> None:
        """Removes entries (and memos of imports) not used for ``_KEEP_DAYS``
        days; looks at most once a day."""
        if not self.usable:
            return
        now = time.time()
        try:
            if now - os.stat(".pruned", dir_fd=self.handle, follow_symlinks=False).st_mtime < 86400:
                return
        except OSError:
            pass
        self.write(".pruned", b"")
        for name in os.listdir(self.handle):
            try:
                info = os.stat(name, dir_fd=self.handle, follow_symlinks=False)
                if name.endswith((_SUFFIX, ".json")) and now - info.st_mtime > _KEEP_DAYS * 86400:
                    os.unlink(name, dir_fd=self.handle)
            except OSError:
                pass

    def put(self, key: str, facts: dict, data: bytes) -> None:
        """Stores an entry (quietly does nothing when it cannot)."""
        if not self.usable:
            return
        facts = {**facts, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()}
        self.write(key + _SUFFIX, json.dumps(facts, sort_keys=True).encode() + b"\n" + data)


class ImportsMemo:
    """What each module of the standard library and of the dependencies
    imports, read once and kept in the cache folder (``imports-*.json``),
    each file's entry checked against its size and modification time."""

    def __init__(self, cache: Cache | None) -> None:
        self.cache = cache
        self.name = None
        self.known: dict = {}
        self.changed = False
        if cache is None or not cache.usable:
            return
        version = hashlib.sha256((_FORMAT + sys.version + _host_code_digest()).encode()).hexdigest()
        self.name = f"imports-{version[:24]}.json"
        try:
            known = json.loads(cache.read(self.name) or b"{}")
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
        if self.name is None:
            return
        if not self.changed:
            self.cache.touch(self.name)
            return
        self.cache.write(self.name, json.dumps(self.known, separators=(",", ":")).encode())
