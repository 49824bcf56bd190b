"""What a program carries besides its compiled modules: the data files of
the application, and the third-party packages it imports.

Data files:

- every file inside the application's packages that is not Python source
  or bytecode (``__pycache__`` and names starting with "." left out), at
  its place relative to the application's root;
- ``--include-data SRC[=DEST]``: a file or a folder (all of its files),
  at DEST relative to the application's root (default: SRC's place below
  the root, or its name when it is elsewhere).

A link among them is followed only to a file inside the application's
folder (a folder given to ``--include-data``, inside the folder itself; a
bundled package, inside the package): one that leads out of it is skipped
with a warning naming the link and its target.  A file given to
``--include-data`` by name is the user's own choice and is copied even
when it is a link.

A plain build reads them where they are (its modules' ``__file__`` are the
sources' own paths); a standalone folder holds them in ``lib/app/``, where
its modules' ``__file__`` point.

Third-party packages (the ``bundled`` modules):

- a plain build finds them where they are installed: the search entries
  they were found in are fixed in the program's module search path;
- a standalone folder holds each bundled top-level package or module whole
  in ``lib/site-packages/`` (but for the package's own test folders,
  ``tests`` and ``test``, that are not modules of the program): Python source as bytecode only (``.pyc`` in
  place of ``.py``, naming the file relative to the folder in tracebacks),
  extension modules and data files as they are, and the metadata
  (``*.dist-info``) of the distributions that provide them, so that
  ``importlib.metadata`` (versions, entry points) and
  ``importlib.resources`` work as under the interpreter.  The shared
  libraries an extension module loads go with it: those installed beside
  the package (``<name>.libs``, found through ``$ORIGIN``) at the same
  place, the others into ``lib/``; search paths that are not relative to
  the module (``$ORIGIN``) are removed.

Metadata of compiled packages: a package named by ``--compile-package``
(or the installed package ``-m`` runs) keeps its distribution's
``*.dist-info``, so ``importlib.metadata`` finds its version and entry
points in the program: a plain build finds it where it is installed (its
search entry is in the program's module search path), a standalone folder
holds it in ``lib/site-packages/``.  So do the distributions whose metadata
a traced run read (trace).  An extension module inside a compiled package
is one of the package's data files, beside its compiled modules.
"""

from __future__ import annotations

import hashlib
import importlib.machinery
import importlib.metadata
import importlib.util
import marshal
import os
import shutil
import stat
import sys
from pathlib import Path

from brelmor.build.discover import BUNDLED, COMPILED, ModuleGraph

# Files of a package that are never data.
_SOURCE_SUFFIXES = (".py", ".pyc", ".pyo")


def _walk_files(folder: str, tree: str | None = None, warn: bool = True):
    """The files below ``folder``, without ``__pycache__`` and hidden names.

    A link is followed only to a file inside ``tree`` (default: ``folder``):
    one that leads anywhere else is skipped with a warning naming it and
    its target, so a repository that is only built cannot pull a file of
    the build machine into the program.  Linked folders are not entered."""
    tree = folder if tree is None else tree
    for directory, dirs, files in os.walk(folder):
        dirs[:] = sorted(name for name in dirs if name != "__pycache__" and not name.startswith("."))
        for name in sorted(files):
            if not name.startswith("."):
                path = os.path.join(directory, name)
                if _link_leaves(path, tree, warn):
                    continue
                yield path


def _inside(path: str, folder: str) -> bool:
    return os.path.commonpath([os.path.realpath(path), os.path.realpath(folder)]) == os.path.realpath(folder)


def _link_leaves(path: str, tree: str, warn: bool = True) -> bool:
    """Whether ``path`` is a link to something other than a file inside
    ``tree`` (said on standard error with ``warn``)."""
    if not os.path.islink(path):
        return False
    target = os.path.realpath(path)
    inside = _inside(target, tree)
    if inside and os.path.isfile(target):
        return False
    if warn:
        where = "which is not a file" if inside else f"outside {os.path.realpath(tree)}"
        print(f"brelmor: warning: {path}: not shipped: a link to {target}, {where}", file=sys.stderr, flush=True)
    return True


def data_files(graph: ModuleGraph, include_data: list[str], shipped: bool = True) -> list[tuple[str, str]]:
    """(source file, place relative to the application's root) of every data
    file the program carries (``shipped``: copied into a folder or one file,
    else read where they are and links left out are not worth a word)."""
    found: dict[str, str] = {}
    compiled = {module.name: module for module in graph.of_kind(COMPILED)}
    for module in compiled.values():
        if not module.is_package or module.name.rpartition(".")[0] in compiled:
            continue
        for folder in module.locations:
            for path in _walk_files(folder, module.root, shipped):
                if not path.endswith(_SOURCE_SUFFIXES):
                    found[os.path.relpath(path, module.root)] = path
    for item in include_data:
        source, equals, destination = item.partition("=")
        if not source or (equals and not destination):
            raise ValueError(f"--include-data {item}: expected SRC or SRC=DEST")
        if not os.path.exists(source):
            raise ValueError(f"--include-data {item}: no such file or folder: {source}")
        if not equals:
            destination = os.path.relpath(source, graph.root) if _inside(source, graph.root) \
                else os.path.basename(os.path.abspath(source))
        destination = os.path.normpath(destination)
        if os.path.isabs(destination) or destination == ".." or destination.startswith("../"):
            raise ValueError(f"--include-data {item}: DEST must be a path inside the program's folder")
        if os.path.isdir(source):
            # Links inside may lead anywhere in the application's folder when
            # the folder is in it, else only into the folder itself.
            tree = graph.root if _inside(source, graph.root) else source
            for path in _walk_files(source, tree, shipped):
                found[os.path.join(destination, os.path.relpath(path, source))] = os.path.abspath(path)
        else:
            found[destination] = os.path.abspath(source)
    return sorted((source, destination) for destination, source in found.items())


def _bundled_tops(graph: ModuleGraph) -> dict:
    """The bundled top-level packages and modules, by name (an extension
    module of a compiled package goes with that package instead)."""
    tops = {}
    for module in graph.of_kind(BUNDLED):
        top = graph.modules.get(module.top, module)
        if top.kind == BUNDLED:
            tops[top.name] = top
    return tops


def metadata_folders(graph: ModuleGraph) -> list[tuple[str, str]]:
    """(root, metadata folder relative to it) of each distribution the
    program carries: those that provide a bundled package, a package of
    ``--compile-package`` (or the installed package ``-m`` runs), and those
    whose metadata a traced run read."""
    tops = _bundled_tops(graph)
    roots = {top.root for top in tops.values()}
    compiled = {name for name in graph.compile_packages
                if name in graph.modules and graph.modules[name].kind == COMPILED}
    roots |= {graph.modules[name].root for name in compiled}
    found = set(_distributions(roots, set(tops) | compiled)) | graph.distributions
    return sorted(found)


def needs_site(graph: ModuleGraph) -> bool:
    """Whether a standalone folder has a ``lib/site-packages``: bundled
    packages or distributions' metadata to hold."""
    return bool(_bundled_tops(graph)) or bool(metadata_folders(graph))


def plain_search_path(graph: ModuleGraph) -> list[str]:
    """The search entries a plain build's bundled modules (and the
    metadata it carries) were found in, in the order they are searched."""
    roots = {top.root for top in _bundled_tops(graph).values()}
    # Not the application's folder for its metadata (an ``*.egg-info``
    # there): a module of it that the build did not find is not loaded
    # from the source tree.
    roots |= {root for root, _ in metadata_folders(graph) if root != graph.root or not graph.compile_root}
    return [entry for entry in graph.entries if entry in roots]


# ---------------------------------------------------------------- standalone


def copy_file(source, target: Path) -> None:
    """Copies a file's content (following symbolic links) and permissions."""
    target.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(source, target)
    mode = os.stat(source).st_mode
    os.chmod(target, stat.S_IMODE(mode) | stat.S_IRUSR | stat.S_IWUSR)


# A bytecode file's header without source: flags, time stamp and size unchecked.
_PYC_HEADER = importlib.util.MAGIC_NUMBER + bytes(12)


def bytecode(path: str, name_in_tracebacks: str, cache=None) -> bytes | None:
    """A source file compiled to a ``.pyc`` file's bytes; None when it does
    not compile (it is then shipped as source and fails where the
    interpreter would).  With a compile ``cache``, the bytes of a source
    compiled before (same text, name and interpreter) come from there: a
    standalone build compiles hundreds of standard and bundled modules."""
    with open(path, "rb") as source:
        text = source.read()
    key = None
    if cache is not None:
        key = hashlib.sha256(b"\0".join([b"bytecode", sys.version.encode(), _PYC_HEADER,
                                         os.fsencode(name_in_tracebacks), text])).hexdigest()
        found = cache.get(key)
        if found is not None:
            return found[1]
    try:
        code = compile(text, name_in_tracebacks, "exec", dont_inherit=True)
    except (SyntaxError, ValueError):
        return None
    compiled = _PYC_HEADER + marshal.dumps(code)
    if cache is not None:
        cache.put(key, {}, compiled)
    return compiled


def _copy_module_file(path: str, root: str, site: Path, cache=None) -> Path:
    relative = os.path.relpath(path, root)
    if path.endswith(".py"):
        compiled = bytecode(path, relative, cache)
        if compiled is not None:
            target = site / (relative[:-3] + ".pyc")
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(compiled)
            return target
    copy_file(path, site / relative)
    return site / relative


def _distributions(roots: set[str], tops: set[str]):
    """The metadata folders (relative to their root) of the distributions
    that provide any of ``tops``, with their root."""
    for root in sorted(roots):
        for dist in importlib.metadata.distributions(path=[root]):
            files = dist.files or []
            provided = {Path(str(file)).parts[0].split(".")[0] for file in files if Path(str(file)).parts}
            provided |= set((dist.read_text("top_level.txt") or "").split())
            metadata = [file for file in files if str(file).endswith((".dist-info/METADATA", ".egg-info/PKG-INFO"))]
            if provided & tops and metadata:
                yield root, str(Path(str(metadata[0])).parent)


# The folders of a package's own tests.
_TEST_FOLDERS = {"tests", "test"}


def unused_tests(path: str, folder: str, package: str, graph: ModuleGraph) -> bool:
    """Whether ``path`` lies in a test folder of ``package`` (``tests`` or
    ``test`` at any depth) that is not a module of the program: a library's
    own tests (pandas/tests: 27 MB) stay out."""
    parts = Path(os.path.relpath(path, folder)).parts[:-1]
    for depth, part in enumerate(parts):
        if part in _TEST_FOLDERS:
            return ".".join((package, *parts[:depth + 1])) not in graph.modules \
                and os.path.realpath(path) not in graph.kept_files
    return False


def bundle_packages(site: Path, graph: ModuleGraph, cache=None) -> list[Path]:
    """Copies every bundled top-level package or module into ``site`` with
    its distributions' metadata, and the metadata of the compiled packages'
    distributions; returns the copied extension modules."""
    tops = _bundled_tops(graph)
    extensions = []
    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES)
    for top in tops.values():
        if top.is_package:
            files = [path for folder in top.locations for path in _walk_files(folder)
                     if not unused_tests(path, folder, top.name, graph)]
        else:
            files = [top.path] if top.path and not _link_leaves(top.path, top.root) else []
        for path in files:
            target = _copy_module_file(path, top.root, site, cache)
            if path.endswith(suffixes):
                extensions.append((path, target))
    for root, metadata in metadata_folders(graph):
        for path in _walk_files(os.path.join(root, metadata), root):
            copy_file(path, site / os.path.relpath(path, root))
    return extensions
