"""Finding the modules a program needs, starting from its entry.

Every module is read with ``ast`` and each import it can make is followed:
``import`` and ``from ... import`` statements at any depth (module level, in
functions, in ``try`` and ``if`` blocks, but not under ``if TYPE_CHECKING:``,
which never runs), relative imports, and calls of
``importlib.import_module``, ``__import__`` and ``importlib.util.find_spec``
with literal names.  Beyond those, what Python imports at run time
(finders): the modules that compiled modules name among their strings (the
interpreter's C modules, a third-party extension module's), those that the
package rules name (rules), every module of a package whose folder a module
lists (``pkgutil.iter_modules(__path__)``, ``os.listdir`` of a folder made
from ``__file__``), the modules of the entry points of each group a module
reads with a literal name (``entry_points(group="...")``), and, in the
application's own modules, the dotted names of its texts that name modules
(settings: ``"myproj.urls"``, ``"django.contrib.admin"``).  Names are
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
  into the program; ``-m NAME`` for a package installed elsewhere than the
  current directory compiles that package only, not the rest of the folder
  it is installed in (``compile_root`` False);
- ``standard``: a module of the interpreter's standard library, or built in;
- ``bundled``: any other module (a third-party dependency), shipped as it is
  installed (bytecode, extension modules, data files, metadata); also a
  module of the application that is not Python source (an extension
  module, a sourceless ``.pyc``): it is never read as text, and one inside
  a compiled package travels with that package's data files.

Standard modules are read too (a standalone folder holds only those the
program needs), but their imports that do not resolve are platform-specific
and are not reported, and their imports of the interactive tools
(``INTERACTIVE``) inside functions or conditions are not followed.  A
standard module is *needed* when the program's own modules or its
dependencies import it (at any depth), or a needed standard module imports
it when it runs (at module level, in ``try`` and ``if`` blocks too, but not
in an ``except`` handler, a fallback that does not run where the first
choice exists).  What needed standard modules import only inside their
functions, and what those modules import in turn (in their functions too),
is there *on demand*: a standalone folder carries such modules' source but
not their extension modules (and so not the libraries those need, OpenSSL
for ``hashlib`` and ``ssl``); so are the standard modules a compiled
module's strings name.

An import that does not resolve is reported once per place as a
``Missing`` entry (``missing``) when it fails where it is made: in the
application's own modules, and in a dependency that surely runs (one the
application imports, or that such a dependency imports at module level,
outside ``try`` and ``if``) at module level outside ``try`` and ``if``.
An optional import is never one: under ``try`` with an ``except`` that
catches ``ImportError`` (``ModuleNotFoundError``, ``Exception``, a bare
``except``), under ``contextlib.suppress(ImportError)``, behind a platform
test (``sys.platform``, ``os.name``) or an availability check
(``find_spec(...)``), or a ``find_spec`` itself; these, and a dependency's
imports that may never run, are ``optional_missing``.
"""

from __future__ import annotations

import ast
import importlib.machinery
import keyword
import os
import re
import sys
import sysconfig
from collections import deque
from dataclasses import dataclass, field
from pathlib import Path

from brelmor.build import finders
from brelmor.build.rules import Rule, load as load_rules

COMPILED, STANDARD, BUNDLED = "compiled", "standard", "bundled"

# Interactive tools of the standard library.  Standard modules import them
# only inside functions or under conditions (site's readline set-up,
# breakpoint(), help()); such imports are not followed, so a program gets
# them when it imports them itself.
INTERACTIVE = frozenset({"pdb", "pydoc", "pydoc_data", "_pyrepl", "readline", "rlcompleter", "code", "codeop",
                         "idlelib", "tkinter", "turtle", "turtledemo", "test", "ensurepip", "venv"})

# Calls whose first argument, when it is a literal text, names a module
# (``importlib.util.find_spec`` looks a module up: the program then imports
# what it found).
_IMPORT_CALLS = {"import_module", "__import__", "find_spec"}
# Calls that list a folder: given a package's ``__path__`` or a folder made
# from ``__file__``, the program finds modules there by listing them.
_LISTING_CALLS = {"iter_modules", "walk_packages", "listdir", "scandir", "walk", "glob", "iglob"}
# Exceptions that an ``except`` clause around an optional import names.
_IMPORT_ERRORS = {"ImportError", "ModuleNotFoundError", "Exception", "BaseException"}
# Names a test of the platform reads.
# (``sys.platform``, ``platform.system()``, ``os.name`` and the usual flags).
_PLATFORM_NAMES = {"platform", "WINDOWS", "MACOS", "IS_WINDOWS", "IS_MACOS", "WIN", "WIN32", "MS_WINDOWS",
                   "IS_WIN", "ON_WINDOWS", "PY_WINDOWS", "win32_ver", "mac_ver"}
# How an Import record names its modules (Import.how).
LISTING, ENTRY_POINTS, NAMED = "listing", "entry points", "named"
# Entry point groups of commands that installers turn into scripts.
SCRIPT_GROUPS = ("console_scripts", "gui_scripts")
_EXTENSION_SUFFIXES = tuple(importlib.machinery.EXTENSION_SUFFIXES)
_FILE_NAME = re.compile(r"\w+", re.ASCII)
# Standard modules never taken from a compiled module's strings: names that
# are also common words of C code and error messages, and the import system.
_NEVER_NAMED = frozenset({"this", "antigravity", "__hello__", "__phello__", "test", "string", "code", "copy",
                          "token", "types", "site", "sys", "builtins", "platform", "resource", "select",
                          "signal", "array", "math", "time", "errno", "stat", "io", "os", "abc", "gc"})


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
    name: str           # absolute module name (a group's name for ENTRY_POINTS)
    line: int
    conditional: bool   # inside try or if
    optional: bool      # a name of ``from X import name``: a submodule only if one exists
    deferred: bool = False  # inside a function (or lambda) or an except handler: made only when that runs
    guarded: bool = False   # its failure is expected: under ``try ... except ImportError``, ``if
    #                         TYPE_CHECKING``, a platform test or an availability check; a find_spec
    how: str = ""       # "": an import; LISTING: every module of the package ``name``;
    #                     ENTRY_POINTS: the modules of the entry points of group ``name``


def cython_module_name(name: str) -> str:
    """The name Cython compiles a module under: its own, but for the parts
    that are not identifiers (a module found by listing its folder, as
    Django's ``migrations/0001_initial.py``), which get a ``_`` in front.
    The program registers and imports the module under its own name (its
    ``__name__``); classes defined in such a module name the other one as
    their ``__module__``."""
    return ".".join(part if part.isidentifier() and not keyword.iskeyword(part) else f"_{part}"
                    for part in name.split("."))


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

    def __init__(self, root: str, search_path: list[str], compile_packages=(), exclude=(),
                 compile_root: bool = True) -> None:
        self.root = os.path.realpath(root)
        self.compile_root = compile_root
        self.entries: list[str] = []
        for entry in [self.root, *interpreter_entries(), *search_path]:
            entry = os.path.realpath(entry)
            if entry not in self.entries and os.path.exists(entry):
                self.entries.append(entry)
        self.standard = standard_entries()
        self.compile_packages = set(compile_packages)
        self.exclude = tuple(exclude)
        self.modules: dict[str, Module] = {}
        self._unresolved: set[tuple[str, bool]] = set()
        # What each module read imports (resolved), and the imports that did
        # not resolve, by place: the warnings are made from both (see missing).
        self._edges: dict[str, list[tuple[str, Import]]] = {}
        self._failed: dict[tuple[str, str, int], tuple[Module, Import]] = {}
        # Imports a package rule did not follow: (name, file, line, rule).
        self.left_out: list[tuple[str, str, int, Rule]] = []
        self.rules = load_rules()
        self._ruled: set[str] = set()  # top-level names whose rules were applied
        self._read_names: set[str] = set()  # modules whose texts name modules (rules' read_names)
        self._app_packages: list[tuple[tuple[str, ...], str]] = []
        self._app_seen: set[tuple[str, tuple[str, ...]]] = set()
        self._queue: deque[Module] = deque()
        self.main: str | None = None  # the module that runs as __main__
        # What a traced run added (trace): the files it read inside bundled
        # packages, shipped even where a package's folder is left out, and
        # the metadata folders (root, folder) of the distributions it read.
        self.kept_files: set[str] = set()
        self.distributions: set[tuple[str, str]] = set()
        # Reads a module's imports; a build may put a memo in front of it
        # for the modules that are not the application's own.
        self.imports_of = imports_of

    # ------------------------------------------------------------ resolving

    def _kind(self, top: str, entry: str | None, origin: str | None = None) -> str:
        if entry is not None and entry not in self.standard and origin is not None and not origin.endswith(".py"):
            return BUNDLED  # an extension module or bytecode: shipped as it is, never read as text
        if top in self.compile_packages:
            return COMPILED
        if entry is None or entry in self.standard:
            return STANDARD
        if entry == self.root and self.compile_root:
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
            return Module(name, self._kind(name, entry, origin), origin, bool(locations) or origin is None, entry,
                          "", locations)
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
        kind = BUNDLED if parent.kind == COMPILED and origin is not None and not origin.endswith(".py") \
            else parent.kind
        return Module(name, kind, origin, bool(locations) or origin is None, parent.root, "", locations)

    def own(self, module: Module) -> bool:
        """Whether ``module`` is of the application's own code: compiled,
        and not of a package ``--compile-package`` names (an installed
        package compiled with the program, which is still a dependency for
        the package rules and the warnings), unless that package is the one
        that runs (``-m`` for an installed package)."""
        return module.kind == COMPILED and (module.top not in self.compile_packages
                                            or module.top == (self.main or "").partition(".")[0])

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
            if not module.reason:  # first found only to look inside
                module.reason = reason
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
        while True:
            while self._queue:
                self._read(self._queue.popleft())
            if not self._apply_rules():
                return

    def _read(self, module: Module) -> None:
        if module.path is None or not module.path.endswith(".py"):
            if module.path is None and module.name in sys.builtin_module_names:
                self._add_named(module, finders.builtin_names(module.name))
            elif module.path is not None and module.path.endswith(_EXTENSION_SUFFIXES):
                self._add_named(module, finders.binary_names(module.path))
            return
        standard = module.kind == STANDARD
        compiled = module.kind == COMPILED
        reader = imports_of if compiled else self.imports_of
        edges = self._edges[module.name] = []
        for found in reader(module, module.name == self.main):
            if standard and found.conditional and found.name.partition(".")[0] in INTERACTIVE:
                continue
            reason = f"{module.path}:{found.line}"
            # What a standard module imports only in its functions is there
            # on demand, and so, in turn, is all that such a module imports.
            needed = module.needed and not (standard and found.deferred)
            if found.how == LISTING:
                if found.name.partition(".")[0] == module.top or compiled:
                    self._add_below(found.name, reason, standard, needed)
                continue
            if found.how == ENTRY_POINTS:
                # The commands of console_scripts and gui_scripts are the
                # shell's: a dependency that lists them (an installer, a
                # plug-in manager's help) does not run them.
                if not standard and (compiled or found.name not in SCRIPT_GROUPS):
                    for name, declared in finders.entry_point_modules(found.name, self.entries):
                        self.resolve(name, f"{reason} (entry point of {declared})", False, needed)
                continue
            if found.how == NAMED:
                if compiled or module.name in self._read_names:
                    self._resolve_named(found.name, reason)
                continue
            if not standard and not self.own(module):
                rule = self.rules.leaving_out(module.top, found.name.partition(".")[0],
                                              found.conditional or found.deferred or found.guarded)
                if rule is not None:
                    if not found.optional:
                        self.left_out.append((found.name, module.path, found.line, rule))
                    continue
            if self.resolve(found.name, reason, standard, needed) is not None:
                edges.append((found.name, found))
                continue
            if found.optional or standard or self.excluded(found.name):
                continue
            top = self.modules.get(found.name.partition(".")[0])
            if top is not None and top.kind == STANDARD:
                continue  # a name a standard package sets up itself (collections.abc, os.path)
            self._failed[(found.name, module.path, found.line)] = (module, found)

    def _add_below(self, name: str, reason: str, standard_only: bool, needed: bool) -> None:
        """Every module of the package ``name`` (found by listing it)."""
        package = self.resolve(name, reason, standard_only, needed)
        if package is None or not package.is_package:
            return
        for folder in package.locations:
            for path in sorted(Path(folder).rglob("*")):
                if path.suffix != ".py" and not path.name.endswith(_EXTENSION_SUFFIXES):
                    continue
                parts = path.relative_to(folder).with_suffix("").parts
                if path.suffix != ".py":
                    parts = (*parts[:-1], path.name.split(".")[0])
                # A module found by listing is imported by its file's name,
                # which need not be an identifier (migrations/0001_initial.py).
                if "__pycache__" in parts or not all(_FILE_NAME.fullmatch(part) for part in parts):
                    continue
                if parts[-1] == "__init__":
                    parts = parts[:-1]
                if not parts:
                    continue
                self.resolve(".".join((name, *parts)), reason, standard_only, needed)

    def _add_named(self, module: Module, names) -> None:
        """The modules a compiled module names among its strings: the
        standard library's (on demand: their source), its own package's,
        and those of the distributions its distribution requires; and what
        the package rules say such a module of the interpreter imports."""
        reason = f"{module.path or module.name} (named in the compiled module)"
        imports, why = self.rules.c_imports.get(module.name, ((), ""))
        for name in imports:
            self.resolve(name, f"{module.name} ({why})", True, module.needed)
        if not names:
            return
        required = None
        for name in sorted(names):
            top = name.partition(".")[0]
            if name == module.name or top in INTERACTIVE or top in _NEVER_NAMED:
                continue
            if top in sys.stdlib_module_names:
                self.resolve(name, reason, True, False)
            elif module.kind != STANDARD and top == module.top:
                self.resolve(name, reason)
            elif module.kind == BUNDLED:
                if required is None:
                    required = finders.required_tops(module.top, self.entries)
                if top in required:
                    self.resolve(name, reason)

    def _resolve_named(self, name: str, reason: str) -> None:
        """A dotted name in the application's text (a setting naming a
        module, or a class in one): the longest leading part that is a
        module, when its top-level package is one the program can import."""
        parts = name.split(".")
        top = parts[0]
        found = self.modules.get(top) or (None if top in INTERACTIVE else self._find_top(top, False))
        if found is None or (found.path is None and found.kind != STANDARD):
            return  # no module, or a folder of files that is a namespace package only by accident
        script = self.modules.get(self.main) if self.main else None
        if script is not None and found.path is not None and os.path.realpath(found.path) == script.path:
            return  # the script itself ("calendar.css" in calendar.py): it has a name of its own
        for end in range(len(parts), 0, -1):
            if self.resolve(".".join(parts[:end]), reason) is not None:
                return

    def _apply_rules(self) -> bool:
        """The package rules of the top-level packages in the graph not yet
        applied; whether they added anything to read."""
        for top in sorted({module.top for module in self.modules.values()} - self._ruled):
            self._ruled.add(top)
            for rule in self.rules.of(top):
                why = f"package rule for {top}: {rule.reason}"
                for name in rule.hidden:
                    self.resolve(name, why)
                for name in rule.packages:
                    self._add_below(name, why, False, True)
                self._read_names.update(rule.read_names)
                for name in rule.read_names:
                    if name in self.modules:
                        self._queue.append(self.modules[name])
                    else:
                        self.resolve(name, why)
                if rule.app_packages:
                    self._app_packages.append((rule.app_packages, why))
        # The application's packages, each time one comes in.
        for subpackages, why in self._app_packages:
            for module in self.of_kind(COMPILED):
                if module.is_package and (module.name, subpackages) not in self._app_seen:
                    self._app_seen.add((module.name, subpackages))
                    for sub in subpackages:
                        if self._find(f"{module.name}.{sub}", False) is not None:
                            self._add_below(f"{module.name}.{sub}", why, False, True)
        return bool(self._queue)

    # ------------------------------------------------------------ warnings

    def _certain(self) -> set[str]:
        """The modules that surely run when the program runs as far as they
        are concerned: the application's own, and what a module that surely
        runs imports where a failure is not expected (any such import of
        the application's; a dependency's at module level, outside try and
        if)."""
        certain = {module.name for module in self.modules.values() if self.own(module)}
        stack = list(certain)
        while stack:
            name = stack.pop()
            importer = self.modules.get(name)
            for target, found in self._edges.get(name, []):
                if found.guarded or (not self.own(importer) and (found.conditional or found.deferred)):
                    continue
                while target and target not in certain:
                    certain.add(target)
                    stack.append(target)
                    target = target.rpartition(".")[0]
        return certain

    def surely_imported(self) -> set[str]:
        """The modules the program surely imports when it runs (see
        ``_certain``)."""
        return self._certain()

    def _warnings(self) -> tuple[list[Missing], list[Missing]]:
        certain = self._certain()
        missing, optional = [], []
        for (name, path, line), (module, found) in self._failed.items():
            # In a dependency, a missing standard module is one of another
            # platform's (msvcrt, winreg, _winapi, ...).
            platform = name.partition(".")[0] in sys.stdlib_module_names
            fails = not found.guarded and (self.own(module) or (
                module.name in certain and not (found.conditional or found.deferred or platform)))
            (missing if fails else optional).append(Missing(name, path, line))
        return missing, optional

    @property
    def missing(self) -> list[Missing]:
        """The imports that do not resolve where a failure is not expected:
        the program fails where it makes them."""
        return self._warnings()[0]

    @property
    def optional_missing(self) -> list[Missing]:
        """The imports that do not resolve where the module expects it
        (optional ones), or in a dependency that may never import them."""
        return self._warnings()[1]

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


def _call_name(node: ast.Call) -> str | None:
    function = node.func
    return function.attr if isinstance(function, ast.Attribute) else getattr(function, "id", None)


def _literal(node: ast.AST | None) -> str | None:
    return node.value if isinstance(node, ast.Constant) and isinstance(node.value, str) else None


def _literal_call_target(node: ast.Call, module: Module) -> str | None:
    name = _call_name(node)
    if name not in _IMPORT_CALLS or not node.args:
        return None
    target = _literal(node.args[0])
    if target is None:
        return None
    if name in ("import_module", "find_spec") and target.startswith("."):
        package = node.args[1] if len(node.args) > 1 else next(
            (kw.value for kw in node.keywords if kw.arg == "package"), None)
        if isinstance(package, ast.Name) and package.id in ("__package__", "__name__"):
            anchor = _package_of(module)
        elif _literal(package) is not None:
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


def _dotted(node: ast.AST) -> str | None:
    """``a.b.c`` written as names and attributes, else None."""
    parts = []
    while isinstance(node, ast.Attribute):
        parts.insert(0, node.attr)
        node = node.value
    if not isinstance(node, ast.Name):
        return None
    return ".".join([node.id, *parts])


def _names_in(node: ast.AST) -> set[str]:
    """The names and attribute names an expression mentions."""
    return {getattr(child, "id", None) or getattr(child, "attr", None) for child in ast.walk(node)} - {None}


def _listed_package(node: ast.Call, module: Module) -> str | None:
    """The package whose folder a call lists, when it lists one the module
    names by ``__path__`` or ``__file__``: ``pkgutil.iter_modules(__path__)``,
    ``pkgutil.walk_packages(pkg.__path__)``, ``os.listdir(os.path.dirname(__file__))``,
    ``os.scandir``, ``Path(__file__).parent.iterdir()``, ``glob``."""
    name = _call_name(node)
    if name in _LISTING_CALLS and node.args:
        argument = node.args[0]
    elif name in ("iterdir", "glob", "rglob") and isinstance(node.func, ast.Attribute):
        argument = node.func.value
    else:
        return None
    mentioned = _names_in(argument)
    if "__path__" in mentioned:
        for child in ast.walk(argument):
            if isinstance(child, ast.Attribute) and child.attr == "__path__":
                return _dotted(child.value) or _package_of(module) or None
        return _package_of(module) or None
    if "__file__" in mentioned:
        return _package_of(module) or None
    return None


def _entry_point_group(node: ast.Call) -> str | None:
    """The literal group of ``entry_points(group="...")``,
    ``entry_points().select(group="...")``, ``.get("...")`` on entry points,
    or a plug-in manager's ``load_setuptools_entrypoints("...")`` (pluggy's,
    which loads that group's entry points)."""
    name = _call_name(node)
    group = next((kw.value for kw in node.keywords if kw.arg == "group"), None)
    if name in ("entry_points", "select") and _literal(group) is not None:
        return group.value
    if name == "load_setuptools_entrypoints":
        return _literal(node.args[0] if node.args else group)
    if name == "get" and node.args and isinstance(node.func, ast.Attribute) \
            and isinstance(node.func.value, ast.Call) and _call_name(node.func.value) == "entry_points":
        return _literal(node.args[0])
    return None


def _catches_import_error(handlers: list[ast.ExceptHandler]) -> bool:
    """Whether an ``except`` clause catches a failed import."""
    for handler in handlers:
        if handler.type is None:
            return True
        types = handler.type.elts if isinstance(handler.type, ast.Tuple) else [handler.type]
        if any((_dotted(kind) or "").rpartition(".")[2] in _IMPORT_ERRORS for kind in types):
            return True
    return False


def _guards(test: ast.AST) -> tuple[bool, bool, bool]:
    """(body, else, never) of an ``if``: whether a failed import in its body
    or its else is expected, and whether its body never runs.  A platform
    test chooses one platform's modules either way; an availability check
    (``find_spec(...)``) imports what it found; ``TYPE_CHECKING`` is never
    true at run time."""
    names = _names_in(test)
    platform = bool(names & _PLATFORM_NAMES) or {"os", "name"} <= names
    never = isinstance(test, (ast.Name, ast.Attribute)) and (_dotted(test) or "").endswith("TYPE_CHECKING")
    return platform or "find_spec" in names or never, platform, never


def _setting_names(node: ast.Constant) -> str | None:
    """A text that reads as a dotted module name (``"myproj.settings"``,
    ``"django.contrib.admin"``, ``"logging.StreamHandler"``)."""
    text = node.value
    if not isinstance(text, str) or "." not in text or len(text) > 200:
        return None
    parts = text.split(".")
    return text if len(parts) <= 8 and all(part.isidentifier() for part in parts) else None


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
    runs in an imported one).  Also the modules it names to
    ``importlib.util.find_spec`` (guarded: looking does not fail), the
    package folders it lists (LISTING) and the entry point groups it reads
    (ENTRY_POINTS)."""
    try:
        with open(module.path, "rb") as file:
            tree = ast.parse(file.read(), module.path)
    except (OSError, SyntaxError, ValueError):
        return []
    found: list[Import] = []
    # The application's texts (and those the package rules name) may name
    # modules that are loaded by name: settings.
    named = module.kind == COMPILED or module.name in _rules_read_names()
    consumed: set[int] = set()

    def visit(node: ast.AST, conditional: bool, deferred: bool, guarded: bool) -> None:
        if not main and _is_main_block(node):
            for orelse in node.orelse:
                visit(orelse, True, deferred, guarded)
            return
        if isinstance(node, ast.Import):
            for alias in node.names:
                found.append(Import(alias.name, node.lineno, conditional, False, deferred, guarded))
        elif isinstance(node, ast.ImportFrom):
            target = _absolute(module, node.level, node.module)
            if target is not None:
                found.append(Import(target, node.lineno, conditional, False, deferred, guarded))
                for alias in node.names:
                    if alias.name != "*":
                        found.append(Import(f"{target}.{alias.name}", node.lineno, conditional, True, deferred,
                                            guarded))
        elif isinstance(node, ast.Call):
            target = _literal_call_target(node, module)
            if target is not None:
                found.append(Import(target, node.lineno, conditional, False, deferred,
                                    guarded or _call_name(node) == "find_spec"))
            listed = _listed_package(node, module)
            if listed is not None:
                found.append(Import(listed, node.lineno, True, False, deferred, True, LISTING))
            group = _entry_point_group(node)
            if group is not None:
                found.append(Import(group, node.lineno, True, False, deferred, True, ENTRY_POINTS))
            if target is not None or group is not None:
                # Its texts are a module's and a group's names, not settings.
                consumed.update(id(child) for child in [*node.args, *(kw.value for kw in node.keywords)])
        elif isinstance(node, ast.Expr) and isinstance(node.value, ast.Constant):
            return  # a docstring
        elif isinstance(node, ast.JoinedStr):
            return
        elif named and isinstance(node, ast.Constant) and id(node) not in consumed:
            text = _setting_names(node)
            if text is not None:
                found.append(Import(text, node.lineno, True, False, deferred, True, NAMED))
        inner = conditional or isinstance(node, (ast.Try, ast.TryStar, ast.If, ast.IfExp, ast.FunctionDef,
                                                 ast.AsyncFunctionDef, ast.Lambda, ast.Match))
        later = deferred or isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda,
                                              ast.ExceptHandler))
        if isinstance(node, (ast.Try, ast.TryStar)):
            body_guarded = guarded or _catches_import_error(node.handlers)
            for child in node.body:
                visit(child, inner, later, body_guarded)
            for child in [*node.handlers, *node.orelse, *node.finalbody]:
                visit(child, inner, later, guarded)
            return
        if isinstance(node, ast.If):
            body_guarded, else_guarded, never = _guards(node.test)
            visit(node.test, inner, later, guarded)
            for child in node.body if not never else ():
                visit(child, inner, later, guarded or body_guarded)
            for child in node.orelse:
                visit(child, inner, later, guarded or else_guarded)
            return
        if isinstance(node, (ast.With, ast.AsyncWith)) and any(
                isinstance(item.context_expr, ast.Call) and _call_name(item.context_expr) == "suppress"
                and _names_in(item.context_expr) & _IMPORT_ERRORS for item in node.items):
            guarded = True
        for child in ast.iter_child_nodes(node):
            visit(child, inner, later, guarded)

    sys.setrecursionlimit(max(sys.getrecursionlimit(), 10000))
    visit(tree, False, False, False)
    # ``X.__path__`` is listed when X is a module this one imports.
    imported = {item.name for item in found if not item.how}
    return [item for item in found if item.how != LISTING or item.name in imported
            or item.name == _package_of(module)]


def _rules_read_names() -> set[str]:
    return {name for rules in load_rules().by_package.values() for rule in rules for name in rule.read_names}
