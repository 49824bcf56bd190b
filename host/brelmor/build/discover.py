"""Finding the modules a program needs, starting from its entry.

Every module is read with ``ast`` and each import it can make is followed:
``import`` and ``from ... import`` statements at any depth (module level, in
functions, in ``try`` and ``if`` blocks), relative imports, and calls of
``importlib.import_module`` and ``__import__`` with literal names.  Names are
resolved as ``python3.14`` resolves them on this machine, with the standard
library's path finder (``importlib.machinery.PathFinder``), over these
search entries in order:

1. the application's root: the program's folder, or the parent folder of the
   package that is run;
2. the building interpreter's ``sys.path`` (the environment where the user
   installed the program's dependencies), without its first entry (the
   ``brelmor`` command's own location);
3. the folders of ``--search-path``.

Each module is then one of:

- ``compiled``: a module of the application (found in its root, or inside a
  package named by ``--compile-package``), translated by Cython and linked
  into the program;
- ``standard``: a module of the interpreter's standard library, or built in;
- ``bundled``: any other module (a third-party dependency), shipped as it is
  installed (bytecode, extension modules, data files, metadata).

Standard modules are read too (a standalone folder holds only those the
program needs), but their imports that do not resolve are platform-specific
and are not reported, and their imports of the interactive tools
(``INTERACTIVE``) inside functions or conditions are not followed.  A
standard module is *needed* when the program's own modules or its
dependencies import it (at any depth), or a needed standard module imports
it when it runs (at module level, in ``try`` and ``if`` blocks too, but not
in an ``except`` handler, a fallback that does not run where the first
choice exists).  What needed standard modules import only inside their
functions, and what those modules import when they run, is there *on
demand*: a standalone folder carries such modules' source but not their
extension modules (and so not the libraries those need, OpenSSL for
``hashlib`` and ``ssl``); what modules on demand import inside their own
functions is not followed.  An import that does not resolve is reported once per
place as a ``Missing`` entry: always for the application's own modules, and
for a dependency when the import is unconditional (at module level, outside
``try`` and ``if``), where it would fail as soon as that module is imported.
"""

from __future__ import annotations

import ast
import importlib.machinery
import os
import sys
import sysconfig
from collections import deque
from dataclasses import dataclass, field
from pathlib import Path

COMPILED, STANDARD, BUNDLED = "compiled", "standard", "bundled"

# Interactive tools of the standard library.  Standard modules import them
# only inside functions or under conditions (site's readline set-up,
# breakpoint(), help()); such imports are not followed, so a program gets
# them when it imports them itself.
INTERACTIVE = frozenset({"pdb", "pydoc", "pydoc_data", "_pyrepl", "readline", "rlcompleter", "code", "codeop",
                         "idlelib", "tkinter", "turtle", "turtledemo", "test", "ensurepip", "venv"})

# Calls whose first argument, when it is a literal text, names a module.
_IMPORT_CALLS = {"import_module", "__import__"}


@dataclass
class Module:
    """One module the program will contain."""

    name: str
    kind: str                       # COMPILED, STANDARD or BUNDLED
    path: str | None                # its file (source, bytecode or extension); None when built in
    is_package: bool
    root: str | None                # the search entry its top-level package was found in
    reason: str                     # how it came in: "entry", "FILE:LINE", "--include-module", ...
    locations: list[str] = field(default_factory=list)  # a package's folders
    needed: bool = True             # False: a standard module only some function imports (see above)

    @property
    def relative(self) -> str:
        """The module's file relative to its search entry."""
        return os.path.relpath(self.path, self.root)

    @property
    def top(self) -> str:
        return self.name.partition(".")[0]


@dataclass(frozen=True)
class Missing:
    """An import that did not resolve."""

    name: str
    file: str
    line: int


@dataclass(frozen=True)
class Import:
    name: str           # absolute module name
    line: int
    conditional: bool   # inside try or if
    optional: bool      # a name of ``from X import name``: a submodule only if one exists
    deferred: bool = False  # inside a function (or lambda) or an except handler: made only when that runs


def standard_entries() -> set[str]:
    """The search entries that hold the interpreter's standard library."""
    stdlib = sysconfig.get_path("stdlib", vars={"installed_base": sys.base_prefix, "base": sys.base_prefix})
    dynload = sysconfig.get_config_var("DESTSHARED") or os.path.join(stdlib, "lib-dynload")
    version = f"{sys.version_info[0]}{sys.version_info[1]}"
    zipped = os.path.join(sys.base_prefix, "lib", f"python{version}.zip")
    return {os.path.realpath(path) for path in (stdlib, dynload, zipped)}


def interpreter_entries() -> list[str]:
    """The building interpreter's module search path, less its first entry
    (the location of the running command, not of the user's packages)."""
    return [entry for entry in sys.path[1:] if entry]


class ModuleGraph:
    """The modules reachable from an entry, found as described above."""

    def __init__(self, root: str, search_path: list[str], compile_packages=(), exclude=()) -> None:
        self.root = os.path.realpath(root)
        self.entries: list[str] = []
        for entry in [self.root, *interpreter_entries(), *search_path]:
            entry = os.path.realpath(entry)
            if entry not in self.entries and os.path.exists(entry):
                self.entries.append(entry)
        self.standard = standard_entries()
        self.compile_packages = set(compile_packages)
        self.exclude = tuple(exclude)
        self.modules: dict[str, Module] = {}
        self.missing: list[Missing] = []
        self.optional_missing: list[Missing] = []
        self._unresolved: set[tuple[str, bool]] = set()
        self._queue: deque[Module] = deque()
        self.main: str | None = None  # the module that runs as __main__
        # Reads a module's imports; a build may put a memo in front of it
        # for the modules that are not the application's own.
        self.imports_of = imports_of

    # ------------------------------------------------------------ resolving

    def _kind(self, top: str, entry: str | None) -> str:
        if top in self.compile_packages:
            return COMPILED
        if entry is None or entry in self.standard:
            return STANDARD
        if entry == self.root:
            return COMPILED
        return BUNDLED

    def _search(self, name: str, entries: list[str]):
        """(origin, package folders, entry) of ``name`` in the first of
        ``entries`` that has it, through the interpreter's path hooks (the
        finders of ``sys.path``); a namespace package gathers its portions
        from every entry.  None when no entry has it."""
        portions: list[str] = []
        portion_entry = None
        for entry in entries:
            finder = _finder(entry)
            spec = finder.find_spec(name) if finder is not None else None
            if spec is None:
                continue
            locations = list(spec.submodule_search_locations or [])
            if spec.loader is None or spec.origin is None:  # a portion of a namespace package
                portions += locations
                portion_entry = portion_entry or entry
                continue
            return spec.origin, locations, entry
        if portions:
            return None, portions, portion_entry
        return None

    def _find_top(self, name: str, standard_only: bool) -> Module | None:
        if name in sys.builtin_module_names:
            return Module(name, STANDARD, None, False, None, "")
        entries = [entry for entry in self.entries if entry in self.standard] if standard_only else self.entries
        found = self._search(name, entries)
        if found is not None:
            origin, locations, entry = found
            return Module(name, self._kind(name, entry), origin, bool(locations) or origin is None, entry, "",
                          locations)
        if importlib.machinery.FrozenImporter.find_spec(name) is not None:
            return Module(name, STANDARD, None, False, None, "")
        return None

    def _find(self, name: str, standard_only: bool) -> Module | None:
        parent_name, _, _ = name.rpartition(".")
        if not parent_name:
            return self._find_top(name, standard_only)
        # Found only to look inside: whether it is needed is the import's to say.
        parent = self.resolve(parent_name, "", standard_only, needed=False)
        if parent is None or not parent.is_package or not parent.locations:
            return None
        found = self._search(name, parent.locations)
        if found is None:
            return None
        origin, locations, _ = found
        return Module(name, parent.kind, origin, bool(locations) or origin is None, parent.root, "", locations)

    def excluded(self, name: str) -> bool:
        """Whether ``--exclude-module`` left ``name`` out (it or a package
        above it)."""
        return any(name == excluded or name.startswith(excluded + ".") for excluded in self.exclude)

    def resolve(self, name: str, reason: str = "", standard_only: bool = False,
                needed: bool = True) -> Module | None:
        """The module ``name``, added to the graph (and queued for reading)
        the first time it is found; None when it does not resolve.  With
        ``standard_only`` (an import made by a standard module) only the
        standard library is searched: the interpreter's own modules never
        pull in a third-party package.  ``needed`` False: a standard
        module's import on demand (see above); a module found so first and
        needed later is read again, its imports then needed too."""
        if name in self.modules:
            module = self.modules[name]
            if needed and not module.needed:
                module.needed = True
                module.reason = reason
                self._queue.append(module)
                parent = name.rpartition(".")[0]
                if parent:
                    self.resolve(parent, reason, standard_only)
            return module
        if (name, standard_only) in self._unresolved or self.excluded(name):
            return None
        module = self._find(name, standard_only)
        if module is None:
            self._unresolved.add((name, standard_only))
            return None
        module.reason = reason
        module.needed = needed or module.kind != STANDARD
        self.modules[name] = module
        self._queue.append(module)
        # A submodule is imported after its package, which runs too.
        parent = name.rpartition(".")[0]
        if parent:
            self.resolve(parent, reason, standard_only, needed)
        return module

    # ------------------------------------------------------------ following

    def add(self, name: str, reason: str, standard_only: bool = False, needed: bool = True) -> Module | None:
        module = self.resolve(name, reason, standard_only, needed)
        self.run()
        return module

    def add_script(self, name: str, path: str) -> Module:
        """The program's script: a compiled module that no import names."""
        module = Module(name, COMPILED, os.path.realpath(path), False, self.root, "entry")
        self.modules[name] = module
        self._queue.append(module)
        self.run()
        return module

    def add_package(self, name: str, reason: str, standard_only: bool = False,
                    needed_below: bool = True) -> Module | None:
        """A package and every module below it (with ``needed_below``
        False, those on demand)."""
        package = self.resolve(name, reason, standard_only)
        if package is not None and package.is_package:
            for folder in package.locations:
                for path in sorted(Path(folder).rglob("*")):
                    if path.suffix != ".py" and not any(path.name.endswith(s) for s in
                                                        importlib.machinery.EXTENSION_SUFFIXES):
                        continue
                    parts = path.relative_to(folder).with_suffix("").parts
                    if path.suffix != ".py":
                        parts = (*parts[:-1], path.name.split(".")[0])
                    if "__pycache__" in parts or not all(part.isidentifier() for part in parts):
                        continue
                    if parts[-1] == "__init__":
                        parts = parts[:-1]
                    if parts:
                        self.resolve(".".join((name, *parts)), reason, standard_only, needed_below)
        self.run()
        return package

    def run(self) -> None:
        while self._queue:
            module = self._queue.popleft()
            if module.path is None or not module.path.endswith(".py"):
                continue
            standard = module.kind == STANDARD
            reader = imports_of if module.kind == COMPILED else self.imports_of
            for found in reader(module, module.name == self.main):
                if standard and found.conditional and found.name.partition(".")[0] in INTERACTIVE:
                    continue
                if standard and found.deferred and not module.needed:
                    continue  # what a module on demand imports on demand is not followed
                reason = f"{module.path}:{found.line}"
                needed = module.needed and not (standard and found.deferred)
                if self.resolve(found.name, reason, standard, needed) is not None or found.optional or standard \
                        or self.excluded(found.name):
                    continue
                top = self.modules.get(found.name.partition(".")[0])
                if top is not None and top.kind == STANDARD:
                    continue  # a name a standard package sets up itself (collections.abc, os.path)
                missing = Missing(found.name, module.path, found.line)
                # In a dependency, a missing standard module is one of
                # another platform's (msvcrt, winreg, _winapi, ...).
                platform = found.name.partition(".")[0] in sys.stdlib_module_names
                if module.kind == COMPILED or not (found.conditional or platform):
                    self.missing.append(missing)
                else:
                    self.optional_missing.append(missing)

    def of_kind(self, kind: str) -> list[Module]:
        return [module for name, module in sorted(self.modules.items()) if module.kind == kind]


_FINDERS: dict[str, object] = {}


def _finder(entry: str):
    """The path-entry finder the interpreter's path hooks make for
    ``entry`` (a folder or a zip file), or None."""
    if entry not in _FINDERS:
        _FINDERS[entry] = None
        for hook in sys.path_hooks:
            try:
                _FINDERS[entry] = hook(entry)
                break
            except ImportError:
                continue
    return _FINDERS[entry]


# ---------------------------------------------------------------- reading imports


def _package_of(module: Module) -> str:
    return module.name if module.is_package else module.name.rpartition(".")[0]


def _absolute(module: Module, level: int, target: str | None) -> str | None:
    """The absolute name of a relative import, or None when it climbs out
    of the top-level package."""
    if level == 0:
        return target
    package = _package_of(module)
    parts = package.split(".") if package else []
    if level > len(parts):
        return None
    base = parts[:len(parts) - level + 1]
    return ".".join(base + ([target] if target else []))


def _literal_call_target(node: ast.Call, module: Module) -> str | None:
    function = node.func
    name = function.attr if isinstance(function, ast.Attribute) else getattr(function, "id", None)
    if name not in _IMPORT_CALLS or not node.args:
        return None
    first = node.args[0]
    if not (isinstance(first, ast.Constant) and isinstance(first.value, str)):
        return None
    target = first.value
    if name == "import_module" and target.startswith("."):
        package = node.args[1] if len(node.args) > 1 else next(
            (kw.value for kw in node.keywords if kw.arg == "package"), None)
        if isinstance(package, ast.Name) and package.id in ("__package__", "__name__"):
            anchor = _package_of(module)
        elif isinstance(package, ast.Constant) and isinstance(package.value, str):
            anchor = package.value
        else:
            return None
        level = len(target) - len(target.lstrip("."))
        parts = anchor.split(".")
        if level - 1 >= len(parts):
            return None
        base = parts[:len(parts) - (level - 1)]
        rest = target[level:]
        return ".".join(base + ([rest] if rest else []))
    if all(part.isidentifier() for part in target.split(".")):
        return target
    return None


def _is_main_block(node: ast.AST) -> bool:
    """``if __name__ == "__main__":``"""
    if not isinstance(node, ast.If) or not isinstance(node.test, ast.Compare):
        return False
    test = node.test
    sides = [test.left, *test.comparators]
    return len(sides) == 2 and isinstance(test.ops[0], ast.Eq) \
        and {getattr(side, "id", None) for side in sides} >= {"__name__"} \
        and any(isinstance(side, ast.Constant) and side.value == "__main__" for side in sides)


def imports_of(module: Module, main: bool = False) -> list[Import]:
    """Every import the module's source can make, with its line; the
    ``if __name__ == "__main__":`` block only for the main module (it never
    runs in an imported one)."""
    try:
        with open(module.path, "rb") as file:
            tree = ast.parse(file.read(), module.path)
    except (OSError, SyntaxError, ValueError):
        return []
    found: list[Import] = []

    def visit(node: ast.AST, conditional: bool, deferred: bool) -> None:
        if not main and _is_main_block(node):
            for orelse in node.orelse:
                visit(orelse, True, deferred)
            return
        if isinstance(node, ast.Import):
            for alias in node.names:
                found.append(Import(alias.name, node.lineno, conditional, False, deferred))
        elif isinstance(node, ast.ImportFrom):
            target = _absolute(module, node.level, node.module)
            if target is not None:
                found.append(Import(target, node.lineno, conditional, False, deferred))
                for alias in node.names:
                    if alias.name != "*":
                        found.append(Import(f"{target}.{alias.name}", node.lineno, conditional, True, deferred))
        elif isinstance(node, ast.Call):
            target = _literal_call_target(node, module)
            if target is not None:
                found.append(Import(target, node.lineno, conditional, False, deferred))
        inner = conditional or isinstance(node, (ast.Try, ast.TryStar, ast.If, ast.IfExp, ast.FunctionDef,
                                                 ast.AsyncFunctionDef, ast.Lambda, ast.Match))
        later = deferred or isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda,
                                              ast.ExceptHandler))
        for child in ast.iter_child_nodes(node):
            visit(child, inner, later)

    sys.setrecursionlimit(max(sys.getrecursionlimit(), 10000))
    visit(tree, False, False)
    return found
