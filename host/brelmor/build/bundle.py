"""Standalone folders: ``brelmor build PROGRAM --standalone -o DIR``.

The folder holds everything the program needs and runs wherever it is
copied, with nothing installed there (not even ``/bin/sh`` or ``/proc``)::

    DIR/<name>                      static start-up executable
    DIR/.brelmor-standalone         marks the folder as made by brelmor build
    DIR/lib/<name>                  the program (the interpreter linked in,
                                    or embedded from libpython)
    DIR/lib/ld-linux-x86-64.so.2    the interpreter's dynamic loader
    DIR/lib/lib*.so*                the C library and every library the
                                    program and its extension modules need
                                    (libpython among them when it is shared)
    DIR/lib/python3XY.zip           the standard modules it imports, compiled
    DIR/lib/python3.X/lib-dynload/  the standard extension modules it imports
    DIR/lib/site-packages/          the bundled third-party packages (packages)
    DIR/lib/app/                    the application's data files; its
                                    compiled modules' __file__ point here

``DIR/<name>`` is statically linked and so runs anywhere: it finds its folder
and hands the program to the folder's loader, which looks for libraries in
``DIR/lib`` only (build_launcher).  The program takes its folder from the
path of that loader (or of the libpython it mapped) and sets the
interpreter's home and module search path to the folder.  The libraries keep no search path of the
build machine (their DT_RPATH and DT_RUNPATH are removed with patchelf).

Only the standard modules in the program's module graph go in (discover):
those the program and its dependencies import, with what these import in
turn, and those the program itself needs whatever it imports (the runtime's,
``build.RUNTIME_IMPORTS``).  Never included: the standard library's tests
and test extension modules, IDLE, tkinter, turtledemo, ensurepip, pydoc's
topic data, site-packages and the build configuration directory.
"""

from __future__ import annotations

import os
import re
import shutil
import zipfile
from pathlib import Path

from brelmor.build.launcher import STANDALONE_LIB
from brelmor.build.output import MARK_FILE
from brelmor.build.discover import BUNDLED, STANDARD
from brelmor.build.packages import bundle_packages, bytecode, copy_file, needs_site
from brelmor.build.python import EmbeddedPython, elf_has_search_path

# Where a folder keeps the application's data files (its modules' __file__
# point there) and the bundled packages, below lib/.
APP_DIR = "app"
SITE_PACKAGES = "site-packages"

# Parts of the standard library a program does not need.
_STDLIB_SKIP_DIRS = {"test", "tests", "idlelib", "tkinter", "turtledemo", "ensurepip", "pydoc_data",
                     "site-packages", "dist-packages", "lib-dynload", "__pycache__"}
_STDLIB_SKIP_FILES = {"sitecustomize.py", "usercustomize.py"}
_EXTENSION_SKIP = re.compile(r"(_test|_xxtest|_ctypes_test|xx)")

# One line of ``ld.so --list``: "libname => /path/libname (0x...)".
_LISTED = re.compile(r"^\s*(\S+)\s+=>\s+(.*?)\s+\(0x[0-9a-f]+\)\s*$")
_NOT_FOUND = re.compile(r"^\s*(\S+)\s+=>\s+not found\s*$")

# A fixed time stamp for the zip entries, so the same input gives the same zip.
_ZIP_TIME = (2020, 1, 1, 0, 0, 0)


def _extension_modules(python: EmbeddedPython, graph) -> list[Path]:
    """The standard extension modules the program needs (all of them
    without a module graph): not those only a standard module's function
    imports (discover), which would bring in their libraries too."""
    directory = Path(python.dynload_dir)
    if not directory.is_dir():
        return []
    if graph is not None:
        used = {os.path.realpath(module.path) for module in graph.of_kind(STANDARD)
                if module.path and module.needed}
        return sorted(path for path in directory.iterdir()
                      if os.path.realpath(path) in used and not _EXTENSION_SKIP.match(path.name))
    return sorted(path for path in directory.iterdir()
                  if path.name.endswith(".so") and not _EXTENSION_SKIP.match(path.name))


def _libraries(log, loader: str, python: EmbeddedPython, objects) -> dict[str, str]:
    """The shared libraries ``objects`` need, directly or not, as the loader
    resolves them: a mapping of the name they are asked for to the file."""
    found: dict[str, str] = {}
    for path in objects:
        output = log.run("the dynamic loader", [loader, "--library-path", python.library_dir, "--list", path])
        for line in output.splitlines():
            missing = _NOT_FOUND.match(line)
            if missing:
                raise ValueError(f"library {missing[1]} of {path} not found")
            listed = _LISTED.match(line)
            if listed and os.path.basename(listed[1]) != os.path.basename(loader):
                found.setdefault(listed[1], os.path.realpath(listed[2]))
    return found


def _stdlib_zip(python: EmbeddedPython, target: Path, graph=None, cache=None) -> None:
    """The standard library as compiled modules in one zip: the modules the
    program imports (all of them without a module graph), their bytecode
    from the compile ``cache`` when it has it.

    The modules the program surely imports when it runs (what its own
    modules import, and what those import at their top level, and so on)
    are stored as they are: inflating them at every start cost a Markdown
    application 15 % of its start-up.  The others, which many runs never
    load, are compressed."""
    root = python.stdlib_dir
    standard = [] if graph is None else [module for module in graph.of_kind(STANDARD)
                                         if module.path and module.path.endswith(".py")]
    used = None if graph is None else {os.path.realpath(module.path) for module in standard}
    surely = set() if graph is None else graph.surely_imported()
    stored = {os.path.realpath(module.path) for module in standard if module.name in surely}
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        for directory, dirs, files in os.walk(root):
            dirs[:] = sorted(name for name in dirs if name not in _STDLIB_SKIP_DIRS
                             and not name.startswith("config-"))
            for name in sorted(files):
                if not name.endswith(".py") or name in _STDLIB_SKIP_FILES:
                    continue
                path = os.path.join(directory, name)
                if used is not None and os.path.realpath(path) not in used:
                    continue
                relative = os.path.relpath(path, root)
                compiled = bytecode(path, relative, cache)
                if compiled is None:
                    raise ValueError(f"the standard module {path} does not compile")
                entry = zipfile.ZipInfo(relative[:-3] + ".pyc", _ZIP_TIME)
                archive.writestr(entry, compiled, compress_type=zipfile.ZIP_STORED if os.path.realpath(path) in stored
                                 else zipfile.ZIP_DEFLATED, compresslevel=9)


def search_path(python: EmbeddedPython, with_packages: bool = False) -> list[str]:
    """The module search path of a standalone program, relative to its folder."""
    return [f"{STANDALONE_LIB}/python{python.version.replace('.', '')}.zip",
            f"{STANDALONE_LIB}/python{python.version}/lib-dynload",
            *([f"{STANDALONE_LIB}/{SITE_PACKAGES}"] if with_packages else [])]


def check_ready(python: EmbeddedPython) -> None:
    """Refuses a standalone build this machine cannot make, before the build."""
    if not python.shared:
        raise ValueError("--standalone needs an interpreter with a shared libpython")
    if not python.loader or not os.path.isfile(python.loader):
        raise ValueError("--standalone: cannot find the interpreter's dynamic loader")
    if shutil.which("patchelf") is None:
        raise ValueError("--standalone needs patchelf (Debian package patchelf)")


def _bundle_extensions(lib: Path, site: Path, extensions, graph, log, loader: str, python: EmbeddedPython,
                       patchelf: str) -> None:
    """The libraries of the bundled extension modules: those installed
    below a search entry (``<name>.libs`` beside a package) at the same
    place in ``site``, the others in ``lib``; a search path of the module's
    that is not relative to it is dropped."""
    roots = sorted({module.root for module in graph.of_kind(BUNDLED)}, key=len, reverse=True)
    for original, target in extensions:
        for needed, path in _libraries(log, loader, python, [original]).items():
            root = next((root for root in roots if path.startswith(root + os.sep)), None)
            destination = site / os.path.relpath(path, root) if root else lib / needed
            if not destination.exists():
                copy_file(path, destination)
                if root is None and elf_has_search_path(destination):
                    log.run("patchelf", [patchelf, "--remove-rpath", destination])
        if elf_has_search_path(target):
            rpath = log.run("patchelf", [patchelf, "--print-rpath", target]).strip()
            kept = [part for part in rpath.split(":") if part.startswith("$ORIGIN")]
            if kept != rpath.split(":"):
                log.run("patchelf", [patchelf, "--set-rpath", ":".join(kept), target] if kept
                        else [patchelf, "--remove-rpath", target])


def assemble(folder: Path, name: str, program: Path, starter: Path, python: EmbeddedPython, log,
             graph=None, data=(), cache=None) -> None:
    """Fills the new ``folder`` with the program ``name``: the linked
    ``program``, the static ``starter`` (None: none, for a folder that is
    packed into one file), the data files ``data`` (source, place below
    ``lib/app``), the bundled packages of ``graph`` and everything they
    need."""
    check_ready(python)
    patchelf = shutil.which("patchelf")
    loader = os.path.realpath(python.loader)
    lib = folder / STANDALONE_LIB
    lib.mkdir(parents=True)

    copied = []
    copy_file(program, lib / name)
    copied.append(lib / name)
    dynload = lib / f"python{python.version}" / "lib-dynload"
    extensions = _extension_modules(python, graph)
    for module in extensions:
        copy_file(module, dynload / module.name)
        copied.append(dynload / module.name)
    for needed, path in _libraries(log, loader, python, [program, *extensions]).items():
        copy_file(path, lib / needed)
        copied.append(lib / needed)
    copy_file(loader, lib / os.path.basename(python.loader))

    for path in copied:
        if elf_has_search_path(path):
            log.run("patchelf", [patchelf, "--remove-rpath", path])
    _stdlib_zip(python, lib / f"python{python.version.replace('.', '')}.zip", graph, cache)
    for source, destination in data:
        copy_file(source, lib / APP_DIR / destination)
    if graph is not None and needs_site(graph):
        site = lib / SITE_PACKAGES
        extensions = bundle_packages(site, graph, cache)
        _bundle_extensions(lib, site, extensions, graph, log, loader, python, patchelf)
    (folder / MARK_FILE).write_text(
        f"{name}: a standalone program made by brelmor build; brelmor build replaces this folder whole.\n",
        encoding="utf-8")
    if starter is not None:
        copy_file(starter, folder / name)


def folder_size(folder: Path) -> int:
    """The bytes of all files in ``folder``."""
    return sum(path.stat().st_size for path in folder.rglob("*") if path.is_file() and not path.is_symlink())
