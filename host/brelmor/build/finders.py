"""What Python imports at run time that no import statement names.

- Compiled modules import by name from C: the interpreter's ``time`` imports
  ``_strptime`` for ``time.strptime``, ``_pickle`` imports ``copyreg``, a
  Cython-made extension module imports what its ``.pyx`` imported, a
  CFFI-made one ``_cffi_backend``.  Such a module carries the names it
  imports among its read-only strings, each a run of letters, digits,
  ``_`` and ``.`` between other bytes (``binary_names``).  The interpreter's
  built-in modules are read from its static library, each from the member
  that defines its ``PyInit_<name>`` (``builtin_names``); what the
  interpreter's shared names (``_Py_ID``) hide there, and what an
  interpreter without a static library has, comes from the package rules
  (rules).  A Cython module made with Cython 3.1 or newer keeps its strings
  in one packed (by default compressed) block, which is not read: the
  package rules name what such modules import.
- Entry points: a package that reads ``entry_points(group="...")`` loads
  the modules that installed distributions declare for that group in their
  ``entry_points.txt`` (``entry_point_modules``).
- Declared dependencies: a compiled module's strings name a module of
  another distribution only when the module's own distribution requires it
  (outside an extra): ``required_tops``.
"""

from __future__ import annotations

import configparser
import functools
import importlib.metadata
import os
import re
import sysconfig
from pathlib import Path

# A run of the bytes of dotted names, between other bytes; kept when it is
# one (identifiers joined by dots).
_RUN = re.compile(rb"[A-Za-z0-9_.]{2,}")
_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)*")
# A file larger than this is not read for names (no extension module is).
_LARGEST = 256 * 1024 * 1024


def names_in(data: bytes) -> set[str]:
    """Every dotted name standing alone in ``data``."""
    return {name for name in {run.decode("ascii") for run in _RUN.findall(data)}
            if len(name) <= 200 and _NAME.fullmatch(name)}


@functools.lru_cache(maxsize=None)
def _binary_names(path: str, size: int, mtime: int) -> frozenset[str]:
    try:
        with open(path, "rb") as file:
            return frozenset(names_in(file.read()))
    except OSError:
        return frozenset()


def binary_names(path: str) -> frozenset[str]:
    """The names among an extension module's bytes (none when it cannot be
    read or is not one)."""
    try:
        info = os.stat(path)
    except OSError:
        return frozenset()
    if info.st_size > _LARGEST:
        return frozenset()
    return _binary_names(os.path.realpath(path), info.st_size, info.st_mtime_ns)


def static_library() -> str | None:
    """The interpreter's static library (``libpython3.X.a``), if it has one."""
    config = sysconfig.get_config_var
    library = config("LIBRARY") or ""
    if not library.endswith(".a"):
        return None
    path = os.path.join(config("LIBPL") or config("LIBDIR") or "", library)
    return path if os.path.isfile(path) else None


@functools.lru_cache(maxsize=4)
def _archive_members(path: str) -> dict[str, bytes]:
    """The object file that defines each ``PyInit_<name>`` of an ``ar``
    archive (GNU symbol index), by module name."""
    try:
        with open(path, "rb") as file:
            data = file.read()
    except OSError:
        return {}
    if data[:8] != b"!<arch>\n":
        return {}
    header = data[8:68]
    name = header[:16].rstrip()
    if name not in (b"/", b"/SYM64/"):
        return {}
    size = int(header[48:58])
    index = data[68:68 + size]
    width = 8 if name == b"/SYM64/" else 4
    count = int.from_bytes(index[:width], "big")
    offsets = [int.from_bytes(index[width * (i + 1):width * (i + 2)], "big") for i in range(count)]
    symbols = index[width * (count + 1):].split(b"\0")[:count]
    members = {}
    for symbol, offset in zip(symbols, offsets):
        if symbol.startswith(b"PyInit_"):
            member = data[offset:offset + 60]
            try:
                length = int(member[48:58])
            except ValueError:
                continue
            members[symbol[7:].decode("ascii", "replace")] = data[offset + 60:offset + 60 + length]
    return members


@functools.lru_cache(maxsize=None)
def builtin_names(module: str) -> frozenset[str]:
    """The names among the strings of the built-in module ``module``'s
    object file in the interpreter's static library (none without one)."""
    library = static_library()
    member = _archive_members(library).get(module) if library else None
    return frozenset(names_in(member)) if member else frozenset()


# ---------------------------------------------------------------- distributions


@functools.lru_cache(maxsize=None)
def _distributions(entries: tuple[str, ...]) -> list[importlib.metadata.Distribution]:
    found, seen = [], set()
    for entry in entries:
        if not os.path.isdir(entry):
            continue
        for dist in importlib.metadata.distributions(path=[entry]):
            name = (dist.metadata["Name"] or "").lower().replace("_", "-")
            if name and name not in seen:
                seen.add(name)
                found.append(dist)
    return found


def entry_point_modules(group: str, entries: list[str]) -> list[tuple[str, str]]:
    """(module, where it is declared) of each entry point of ``group`` that
    the distributions installed in ``entries`` declare."""
    found = []
    for dist in _distributions(tuple(entries)):
        text = dist.read_text("entry_points.txt")
        if not text or group not in text:
            continue
        parser = configparser.ConfigParser(delimiters=("=",), interpolation=None)
        parser.optionxform = str
        try:
            parser.read_string(text)
        except configparser.Error:
            continue
        if not parser.has_section(group):
            continue
        declared = f"{dist.metadata['Name']} {dist.version} (entry_points.txt [{group}])"
        for value in parser[group].values():
            module = value.partition(":")[0].partition("[")[0].strip()
            if module and all(part.isidentifier() for part in module.split(".")):
                found.append((module, declared))
    return found


def _tops(dist) -> set[str]:
    tops = set((dist.read_text("top_level.txt") or "").split())
    for file in dist.files or []:
        parts = Path(str(file)).parts
        if parts and not parts[0].endswith((".dist-info", ".egg-info", ".data")) and parts[0] != "..":
            tops.add(parts[0].split(".")[0])
    return tops


@functools.lru_cache(maxsize=None)
def _tops_of_dists(entries: tuple[str, ...]) -> dict[str, tuple[str, set[str], list[str]]]:
    """By top-level name: (its distribution's name, that distribution's
    top-level names, its requirements)."""
    found = {}
    for dist in _distributions(entries):
        tops = _tops(dist)
        name = (dist.metadata["Name"] or "").lower().replace("_", "-")
        for top in tops:
            found.setdefault(top, (name, tops, list(dist.requires or [])))
    return found


def required_tops(top: str, entries: list[str]) -> set[str]:
    """The top-level names of the distributions that the distribution
    providing ``top`` requires outside its extras."""
    known = _tops_of_dists(tuple(entries))
    if top not in known:
        return set()
    required = set()
    for requirement in known[top][2]:
        requirement_name, _, marker = requirement.partition(";")
        if "extra" in marker:
            continue
        name = re.split(r"[\s\[<>=!~(]", requirement_name.strip(), maxsplit=1)[0].lower().replace("_", "-")
        required.add(name)
    return {other for other, (name, _, _) in known.items() if name in required}
