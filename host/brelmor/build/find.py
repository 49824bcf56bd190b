"""The find-modules stage: every module the program needs, from its entry,
the include options and what the interpreter and the plug-ins' code import
whatever the program does, and the build's report of what it could not find
or left out (warnings, ``--list-modules``)."""

from __future__ import annotations

import re
import sys

from brelmor.adjust.fallback import RUNTIME_MODULE
from brelmor.build.discover import COMPILED, ModuleGraph
from brelmor.build.entry import Entry, option


# Standard modules every program imports, whatever its own imports: besides
# the whole ``encodings`` package (codecs are looked up by name at run
# time), ``site`` (the exit and quit built-ins) and ``traceback`` (the
# interpreter prints uncaught exceptions with it).  The modules the plug-ins' contributed code
# imports are added to these, and with ``sysconfig`` the data module it
# imports by a computed name.
RUNTIME_IMPORTS = ("site", "traceback")
# ... and what the start-up finder imports only when a program reads its
# data files (so their source is there, their extension modules only when
# something else needs them: zipfile's optional compressors).
RUNTIME_ON_DEMAND = ("importlib.resources.readers",)
STARTUP_CODECS = ("encodings.aliases", "encodings.utf_8", "encodings.ascii", "encodings.latin_1")
RUNTIME = "the program's runtime"


def find_modules(entry: Entry, args, memo=None) -> ModuleGraph:
    """Every module the program needs, from its entry and the include
    options (``memo``: a reader of imports that remembers them, see
    build_cache).  Raises when an included name does not resolve."""
    compile_packages = list(option(args, "compile_package", []))
    if entry.compile_top:
        compile_packages.append(entry.compile_top)
    graph = ModuleGraph(str(entry.root), [str(path) for path in option(args, "search_path", [])],
                        compile_packages, option(args, "exclude_module", []), compile_root=entry.compile_top is None)
    if memo is not None:
        graph.imports_of = memo
    graph.main = entry.main
    if entry.script:
        main = graph.add_script(entry.main, str(entry.path))
    else:
        main = graph.add(entry.main, "entry")
    if main is None or main.kind != COMPILED:
        raise ValueError(f"cannot compile the entry {entry.main} ({entry.path})")
    # Codecs other than those the interpreter starts with are there on
    # demand: their source, not the extension modules of the CJK codecs.
    graph.add_package("encodings", RUNTIME, standard_only=True, needed_below=False)
    for codec in STARTUP_CODECS:
        graph.add(codec, RUNTIME, standard_only=True)
    for name in RUNTIME_IMPORTS:
        graph.add(name, RUNTIME, standard_only=True)
    for name in RUNTIME_ON_DEMAND:
        graph.add(name, RUNTIME, standard_only=True, needed=False)
    if "sysconfig" in graph.modules:
        graph.add(sysconfig_data_module(), "sysconfig", standard_only=True)
    for include, add in (("include_module", graph.add), ("include_package", graph.add_package)):
        flag = f"--{include.replace('_', '-')}"
        for name in option(args, include, []):
            if add(name, flag) is None:
                raise ValueError(f"{flag} {name}: no such module on the search path")
    for name in compile_packages:
        if graph.resolve(name) is None and name != entry.compile_top:
            raise ValueError(f"--compile-package {name}: no such package on the search path")
    for module in graph.of_kind(COMPILED):
        if "." not in module.name and module.name != entry.main and (
                module.name in sys.stdlib_module_names or module.name == RUNTIME_MODULE):
            raise ValueError(f"{module.path}: the application's module {module.name!r} has the name of a "
                             "standard module, which the program itself needs; rename it")
    return graph


def sysconfig_data_module() -> str:
    import sysconfig

    return sysconfig._get_sysconfigdata_name()


def contributed_imports(contribution) -> list[str]:
    """The modules the plug-ins' contributed code imports."""
    names = []
    for text in contribution.get("code", {}).values():
        for match in re.finditer(r"^[ \t]*(?:import[ \t]+([\w.]+)|from[ \t]+([\w.]+)[ \t]+import\b)",
                                 text, re.MULTILINE):
            names.append(match[1] or match[2])
    return ["json", "time", *names]


def report_missing(graph: ModuleGraph, quiet: bool) -> None:
    """One warning per import that does not resolve, then a line that
    counts them; a note counts the dependencies' optional imports that do
    not resolve (not with ``quiet``)."""
    for missing in graph.missing:
        print(f"brelmor: warning: {missing.file}:{missing.line}: cannot find module {missing.name!r}",
              file=sys.stderr)
    count = len(graph.missing)
    if count:
        print(f"brelmor: warning: {count} import{'s' if count != 1 else ''} not found; "
              "the program fails where it makes them (--list-modules shows what it holds)", file=sys.stderr)
    if not quiet:
        for top, (name, file, line, rule) in _left_out_tops(graph).items():
            print(f"brelmor: note: {file}:{line}: left out {top!r}, which the program's own code does not import: "
                  f"{rule.reason}", file=sys.stderr)
    optional = len(graph.optional_missing)
    if optional and not quiet:
        print(f"brelmor: {optional} optional import{'s' if optional != 1 else ''} not found (guarded by try or "
              "an availability or platform check, or in a dependency where it may never run; --list-modules "
              "shows them)", file=sys.stderr)
    sys.stderr.flush()


def list_modules(graph: ModuleGraph) -> str:
    """The listing of ``--list-modules``: each module, how it is included,
    where it comes from and why."""
    lines = []
    for name, module in sorted(graph.modules.items()):
        where = module.path or "built in"
        demand = "" if module.needed else ", on demand"
        lines.append(f"{module.kind:8}  {name:40}  {where}  ({module.reason}{demand})")
    for missing in graph.missing:
        lines.append(f"{'missing':8}  {missing.name:40}  {missing.file}:{missing.line}")
    for missing in graph.optional_missing:
        lines.append(f"{'optional':8}  {missing.name:40}  {missing.file}:{missing.line} (not found)")
    for name, file, line, rule in graph.left_out:
        lines.append(f"{'omitted':8}  {name:40}  {file}:{line} (package rule for {rule.package})")
    return "\n".join(lines)


def _left_out_tops(graph: ModuleGraph) -> dict:
    """The first place each top-level package a package rule left out was
    imported, when nothing brought it in."""
    found = {}
    for name, file, line, rule in graph.left_out:
        top = name.partition(".")[0]
        if top not in graph.modules:
            found.setdefault(top, (name, file, line, rule))
    return found
