"""Native builds: ``brelmor build PATH | -m MODULE [--public KEY.pem] [-o OUTPUT]
[--standalone] [--quiet] ...``.

``build_program`` turns a Python program (a script, a package, or a module
of one) into a native executable that embeds the interpreter the host runs
on.  The stages, each in a file of its own, data flowing one way:

1. entry: what runs (a script, a package's ``__main__``, ``-m``) and where
   the application lives (entry);
2. find modules: every import, followed from the entry, resolved as the
   interpreter resolves it, each module compiled, standard or bundled
   (discover); with ``--trace``, what one run of the program imported and
   read, on top (trace);
3. the plug-in's hooks, in the order it relies on: ``extendBuild``,
   ``extendCompiler`` (the "Pro" plug-in defines
   ``CYTHON_COMPRESS_STRINGS=90`` there), ``extendTemplate``,
   ``getCompileArgs``, ``getLinkerArgs``;
4. sources: the runtime module (the contributed verifier, the start-up
   finder) and one Cython module per compiled module (sources), written
   into ``.brelmor_build/<name>/`` under the current directory, a folder
   made new for each build that only the caller can write (workspace);
5. compile: Cython (``python -m brelmor.compat``: the settings that keep
   Python semantics) and the C compiler, module by module, in parallel;
   what Cython cannot compile as the interpreter runs it is kept as the
   interpreter's bytecode, function by function (brelmor.fallback); an
   object that an earlier build made from the same inputs comes from the
   compile cache instead (cache);
6. link: every module with a generated ``main`` (which also holds the
   table of compiled modules) against the interpreter's libpython
   (launcher, python); every command line goes to ``compile.log`` in the
   build directory;
7. bundle: with ``--standalone`` the output is a folder that also holds
   libpython, the standard library, the bundled packages, the data files,
   the dynamic loader and the C library, and a static start-up executable
   (bundle, packages);
8. one file: with ``--onefile`` that folder is packed into one executable
   (onefile).

Why a generated ``main`` instead of the one ``cython --embed`` writes: the
program's interpreter must start isolated from the environment it runs in
(no ``PYTHON*`` variable, no ``site``, no user site directory, an explicit
module search path), which Cython's ``main`` does not offer (launcher).
A plain build fixes the home of the interpreter that built it
(``sys.base_prefix``) in the executable, and the folders its bundled
dependencies were found in: it runs on this machine, finding the same
modules in the same places.

An existing output is replaced only when ``brelmor build`` made it
(output).  The build says on standard error when it runs without
``--public`` (the program's verifier then rejects every licence), warns
once for each import that does not resolve, and, unless ``--quiet``, prints
one line per finished stage with its time.

Failures are ``ValueError`` with a short message: a missing program, an
output that may not be replaced, or Cython, the compiler or the linker
failing (with the end of their output).
"""

from __future__ import annotations

import ast
import hashlib
import os
import re
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from brelmor import compat, fallback
from brelmor.build import bundle as build_bundle, cache as build_cache, onefile as build_onefile, \
    output as build_output, packages, trace as build_trace
from brelmor.build.discover import BUNDLED, COMPILED, ModuleGraph, cython_module_name
from brelmor.build.entry import Entry, from_module, from_path
from brelmor.build.launcher import main_flag, program_main, starter
from brelmor.build.python import EmbeddedPython, link_keywords
from brelmor.build.sources import BOOT_INCLUDE, module_sources, module_table_c, runtime_sources, text_name
from brelmor.build.tools import CommandLog, Progress, check_cython, init_symbols, new_compiler
from brelmor.build.workspace import folder_name, new_build_folder, shown_path, write_new
from brelmor.fallback import RUNTIME_MODULE

BUILD_ROOT = ".brelmor_build"
SANITIZE_FLAGS = ["-fsanitize=address,undefined", "-fno-omit-frame-pointer", "-fno-sanitize-recover=all"]
# A sanitized program reports no leaks (the interpreter it embeds does not
# free everything at exit) whatever its environment holds.
SANITIZE_DEFAULTS = ('\n__attribute__((used, visibility("default"))) const char *__asan_default_options(void) '
                     '{ return "detect_leaks=0"; }\n')
COMPILE_LOG = "compile.log"

# The suffix of a standalone folder's default name.
STANDALONE_SUFFIX = ".dist"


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


def _option(args, name, default=None):
    return getattr(args, name, None) or default


def entry_of(args) -> Entry:
    """The build's entry from ``args.program`` or ``args.module``."""
    if _option(args, "module"):
        if _option(args, "program"):
            raise ValueError("give a program or -m MODULE, not both")
        return from_module(args.module, [str(path) for path in _option(args, "search_path", [])])
    if not _option(args, "program"):
        raise ValueError("give the program to build: a file, a package folder or -m MODULE")
    return from_path(Path(args.program))


def find_modules(entry: Entry, args, memo=None) -> ModuleGraph:
    """Every module the program needs, from its entry and the include
    options (``memo``: a reader of imports that remembers them, see
    build_cache).  Raises when an included name does not resolve."""
    compile_packages = list(_option(args, "compile_package", []))
    if entry.compile_top:
        compile_packages.append(entry.compile_top)
    graph = ModuleGraph(str(entry.root), [str(path) for path in _option(args, "search_path", [])],
                        compile_packages, _option(args, "exclude_module", []), compile_root=entry.compile_top is None)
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
    for option, add in (("include_module", graph.add), ("include_package", graph.add_package)):
        for name in _option(args, option, []):
            if add(name, f"--{option.replace('_', '-')}") is None:
                raise ValueError(f"--{option.replace('_', '-')} {name}: no such module on the search path")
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


def build_program(plugin, args) -> Path | str:
    """Builds the program of ``args`` into a native executable and returns
    its path (with ``args.list_modules``, the listing instead).

    ``args.output`` names the executable (default: the program's or
    package's name in the current directory), or with ``args.standalone``
    the folder (default: that name with ".dist"; the executable is then
    ``<folder>/<name>``).  ``args.quiet`` silences the progress lines.
    ``args.build_dir`` (optional, not a command-line option) replaces the
    build directory ``.brelmor_build/<name>``.  Every other attribute of
    ``args`` (the plug-in's ``public`` option) is the plug-in's.
    """
    progress = Progress(bool(_option(args, "quiet", False)))
    entry = entry_of(args)
    cache = None if _option(args, "no_cache", False) else build_cache.Cache(build_cache.cache_dir())
    memo = build_cache.ImportsMemo(cache)
    graph = find_modules(entry, args, memo)
    # --trace: what one run of the program imports and reads, on top.
    traced_data = build_trace.include(entry, graph, args) if getattr(args, "trace", None) is not None else []
    if _option(args, "list_modules"):
        memo.save()
        report_missing(graph, bool(_option(args, "quiet", False)))
        return list_modules(graph)
    # A one-file program is a standalone folder packed into one executable.
    onefile = bool(_option(args, "onefile", False))
    standalone = onefile or bool(_option(args, "standalone", False))
    data = packages.data_files(graph, [str(item) for item in _option(args, "include_data", [])] + traced_data,
                               standalone)
    name = entry.stem
    default = name + (STANDALONE_SUFFIX if standalone and not onefile else "")
    output = Path(args.output) if _option(args, "output") else Path(default)
    sources = [module.path for module in graph.of_kind(COMPILED)]
    if standalone and not onefile:
        build_output.check_folder(output, sources)
    else:
        build_output.check_executable(output, sources)
    output = Path.cwd() / output
    build_dir = Path.cwd() / (_option(args, "build_dir") or Path(BUILD_ROOT) / folder_name(name))
    report_missing(graph, bool(_option(args, "quiet", False)))
    if not _option(args, "public"):
        print("brelmor: warning: no --public key given: the program's verifier will reject every licence",
              file=sys.stderr, flush=True)
    progress.hold("find modules", f"{len(graph.of_kind(COMPILED))} compiled, "
                                  f"{len(graph.of_kind(BUNDLED))} bundled")

    # The plug-in's hooks, in the order it relies on.
    plugin.extendBuild(args)
    compiler = new_compiler()
    if not _option(args, "debug", False):
        # The program is stripped of debug information: none is made.
        compiler.compiler_so = [arg for arg in compiler.compiler_so if arg != "-g"]
    if os.environ.get("BRELMOR_SANITIZE") == "1":
        # For the tests only (`make sanitize`): the program's own C code and
        # the verifier's runtime built with AddressSanitizer and UBSan.  The
        # flags are part of compiler_so, so of every compile cache key.
        compiler.compiler_so = [*compiler.compiler_so, *SANITIZE_FLAGS]
        compiler.linker_exe = [*compiler.linker_exe, *SANITIZE_FLAGS]
    plugin.extendCompiler(compiler)
    contribution = plugin.extendTemplate()
    for imported in contributed_imports(contribution):
        graph.add(imported, RUNTIME, standard_only=True)
    memo.save()
    compile_args = [str(arg) for arg in plugin.getCompileArgs()]
    python = EmbeddedPython()
    if standalone:
        build_bundle.check_ready(python)
    link_settings = plugin.getLinkerArgs(output.name, python.library_dir)
    progress.done("hooks")

    new_build_folder(build_dir)
    log = CommandLog(build_dir / COMPILE_LOG)
    compiler.call = compiler.spawn = log.compiler_call
    compiler.force = True  # always relink: the key material changes per build
    check_cython(compiler)
    # A cache folder that exists but that others could change is worth a
    # word; one that cannot be made (no home) only makes builds slower.
    if cache is not None and not cache.usable and not cache.missing:
        print(f"brelmor: warning: not using the compile cache {cache.folder}: {cache.problem}; "
              "set BRELMOR_CACHE_DIR to a folder of your own that nobody else can write", file=sys.stderr,
              flush=True)
    settings = build_cache.compile_settings(compiler, compile_args, python.include_dir)

    units = _write_sources(build_dir, entry, graph, contribution, plugin, args, settings)
    reused = _reuse_cached(cache, units, log)
    fresh = [unit for unit in units if unit not in reused]
    _run_parallel(lambda unit: _cython(log, unit), fresh)
    progress.done("Cython", f"{len(reused)} of {len(units)} modules from the cache" if reused else "")
    kept = [(unit.error_name, line, qualified_name, reason)
            for unit in units for line, qualified_name, reason in unit.facts()["kept"]]
    if kept and _option(args, "require_compiled", False):
        for file, line, qualified_name, reason in kept:
            print(f"brelmor: error: {file}:{line}: {qualified_name} would run as the interpreter's bytecode: "
                  f"{reason}", file=sys.stderr, flush=True)
        raise ValueError(f"--require-compiled: {len(kept)} part{'s' if len(kept) > 1 else ''} of the program "
                         "would run as the interpreter's bytecode (named above); nothing was built")
    if not _option(args, "quiet", False):
        for file, line, qualified_name, reason in kept:
            print(f"brelmor: note: {file}:{line}: {qualified_name} runs as the "
                  f"interpreter's bytecode: {reason}", file=sys.stderr, flush=True)

    compiled = graph.of_kind(COMPILED)
    if standalone:
        # Below the folder's lib/app, where the data files are.
        table, root = {module.name: module.relative for module in compiled}, None
        search_path = build_bundle.search_path(python, packages.needs_site(graph))
        main_c = program_main(units, search_path, None, module_table_c(table, root))
    else:
        table = {module.name: os.path.realpath(module.path) for module in compiled}
        main_c = program_main(units, python.search_path() + packages.plain_search_path(graph), python.home,
                              module_table_c(table, str(entry.root)))
    # The generated C of the launcher has a directory of its own.
    launcher_dir = build_dir / "launcher.d"
    launcher_dir.mkdir()
    if os.environ.get("BRELMOR_SANITIZE") == "1":
        main_c += SANITIZE_DEFAULTS
    write_new(launcher_dir / "main.c", main_c)

    # Sources named relative to the current directory put each object file
    # next to its source; each module's initialisation function gets a
    # name of its own (two modules may share a last name component).
    def compile_unit(unit):
        macros = [(symbol, unit.init) for symbol in unit.facts()["init_symbols"]]
        found = compiler.compile([os.path.relpath(unit.c_file)], output_dir=None, macros=macros,
                                 include_dirs=[python.include_dir], extra_postargs=compile_args)
        if cache is not None and unit.key is not None:
            cache.put(unit.key, unit.facts(), Path(found[0]).read_bytes())
        return found

    objects = {unit: found for unit, found in zip(fresh, _run_parallel(compile_unit, fresh))}
    objects = [obj for unit in units for obj in ([os.path.relpath(unit.object)] if unit in reused
                                                 else objects[unit])]
    objects += compiler.compile([os.path.relpath(launcher_dir / "main.c")], output_dir=None,
                                include_dirs=[python.include_dir], extra_postargs=compile_args)
    static_objects = _static_objects(compiler, python.static_sources(), launcher_dir, cache, settings, log,
                                     python.include_dir)
    progress.done("compile")
    if cache is not None:
        cache.prune()

    # The program is linked in the build directory (so compile.log reruns
    # alone) and then put in place, replacing the old output only at the end.
    linked = build_dir / name

    def link_program(static_library: bool) -> None:
        link = link_keywords(python, link_settings, standalone, static_library)
        if not _option(args, "debug", False):
            # No symbol table and no debug information: nothing in the shipped
            # file names the verifier's functions or the build machine's paths.
            link["extra_postargs"] = [*link.get("extra_postargs", []), "-s"]
        compiler.link_executable(objects + (static_objects if static_library else []), linked.name,
                                 output_dir=str(build_dir), **link)

    try:
        link_program(bool(static_objects))
    except ValueError as error:
        if not static_objects:
            raise
        # A library the interpreter's static library needs may be missing
        # here (its -dev package): the program links libpython instead.
        lines = str(error).splitlines()
        reason = next((line for line in lines[1:] if not line.startswith("collect2")), lines[-1])
        log.note("linking the interpreter's static library failed; linking libpython instead")
        if not _option(args, "quiet", False):
            print(f"brelmor: note: linked against libpython: the interpreter's static library did not link "
                  f"({reason.strip()})", file=sys.stderr, flush=True)
        link_program(False)
    progress.done("link")
    build_output.make_folders(output.parent)
    staged = build_output.stage(output, folder=standalone and not onefile)
    try:
        if not standalone:
            build_output.fill_executable(staged, linked)
            build_output.replace(staged, output)
            return output
        if onefile:
            # The folder is made in the build directory, then packed.
            folder = build_dir / "onefile.d"
            folder.mkdir()
            build_bundle.assemble(folder, name, linked, None, python, log, graph, data, cache)
            progress.done("bundle", f"{build_bundle.folder_size(folder) / 1e6:.1f} MB")
            loader, pass_argv0 = _loader_of(log, python)
            stub = build_onefile.link_stub(_c_compiler(compiler), log, launcher_dir, name, loader, pass_argv0)
            build_onefile.pack(folder, stub, staged)
            build_output.replace(staged, output)
            progress.done("one file", f"{output.stat().st_size / 1e6:.1f} MB")
            return output
        start_up = _link_starter(compiler, log, launcher_dir, name, python)
        build_bundle.assemble(staged, name, linked, start_up, python, log, graph, data, cache)
        build_output.seal(staged)
        build_output.replace(staged, output)
    finally:
        build_output.discard(staged)
    progress.done("bundle", f"{build_bundle.folder_size(output) / 1e6:.1f} MB")
    return output / name


def _run_parallel(work, items):
    with ThreadPoolExecutor(max_workers=max(1, os.cpu_count() or 1)) as pool:
        return list(pool.map(work, items))


class Unit:
    """One Cython module of the program: its folder, name and C file."""

    def __init__(self, folder: Path, module: str, init: str, *, copy: Path | None = None,
                 traceback_name: str | None = None, error_name: str | None = None, main: bool = False,
                 text: str | None = None, script: bool = False, contribution=None) -> None:
        # traceback_name: the module's file relative to the application's
        # folder (no path of the build machine goes into the program).
        # text: a compiled module's source; script: whether it runs as a
        # script; kept: its parts kept as bytecode (brelmor.fallback);
        # contribution: the runtime module's, what the plug-ins contribute.
        self.folder, self.module, self.init = folder, module, init
        self.contribution = contribution
        self.copy, self.traceback_name, self.error_name, self.main = copy, traceback_name, error_name, main
        self.text, self.script = text, script
        self.kept = fallback.find(text) if text is not None else []
        self.pyx = folder / ("module.pyx" if copy else f"{module}.pyx")
        self.c_file = self.pyx.with_suffix(".c")
        self.object = self.pyx.with_suffix(".o")
        # key: its entry in the compile cache; _facts: what the build needs
        # of it besides its object (see facts).
        self.key: str | None = None
        self._facts: dict | None = None

    def facts(self) -> dict:
        """Its initialisation functions, its main-module flag (the main
        module's) and the parts kept as bytecode, as (line, qualified name,
        reason): from the cache entry its object came from, else read once
        from its C file after Cython."""
        if self._facts is None:
            self._facts = {"init_symbols": init_symbols(self.c_file),
                           "main_flag": main_flag(self.c_file) if self.main else None,
                           "kept": [[kept.first_line, kept.qualified_name, kept.reason] for kept in self.kept]}
        return self._facts

    def reuse(self, facts: dict) -> None:
        """Takes the facts of the cache entry its object comes from (its C
        file is then never written)."""
        self._facts = facts

    def write_sources(self) -> None:
        """Writes the module's ``.pyx`` and its text as compiled."""
        pyx, body = module_sources(self.text, Path(self.traceback_name).name, self.main, self.script, self.kept,
                                   self.traceback_name)
        for path, content in ((self.pyx, pyx), (self.copy, body)):
            path.unlink(missing_ok=True)
            write_new(path, content)

    def keep_what_failed(self, error: str) -> bool:
        """Keeps as bytecode the parts of the module at the lines Cython's
        ``error`` names; False when there is nothing more to keep."""
        if self.text is None:
            return False
        try:
            tree = ast.parse(self.text)
        except SyntaxError:
            return False  # not Python: Cython's error stands
        known = {unit.key for unit in self.kept}
        added = False
        for line, message in re.findall(rf"^{re.escape(self.error_name)}:(\d+):\d+: (.*)$", error, re.MULTILINE):
            unit = fallback.unit_at(tree, int(line))
            if unit is not None and unit.key not in known:
                unit.reason = f"Cython cannot compile it ({message})" + fallback.licence_note(tree, unit)
                self.kept.append(unit)
                known.add(unit.key)
                added = True
        if added:
            self.kept = fallback.outermost(self.kept)
            self.write_sources()
        return added

    def cython_command(self) -> list[str]:
        """Cython run through the driver of ``compat`` (its settings for
        Python semantics; messages and tracebacks name the user's file)."""
        command = [sys.executable, "-m", "brelmor.compat"]
        if self.copy is not None:
            command += ["--program", str(self.copy), self.traceback_name, self.error_name]
        if self.main:
            command.append("--main")
        return command + ["-3", "--module-name", cython_module_name(self.module), "-o", self.c_file.name, self.pyx.name]


def _write_sources(build_dir: Path, entry: Entry, graph: ModuleGraph, contribution, plugin, args,
                   settings: str) -> list[Unit]:
    """The runtime module first, then one unit per compiled module, each
    with its key in the compile cache."""
    runtime_dir = build_dir / "runtime"
    runtime_dir.mkdir()
    runtime = Unit(runtime_dir, RUNTIME_MODULE, "brelmor_init_runtime", contribution=contribution)
    runtime.key = build_cache.runtime_key(settings, plugin, args, RUNTIME_MODULE)
    units = [runtime]
    for index, module in enumerate(graph.of_kind(COMPILED)):
        folder = build_dir / "modules" / f"{index:03d}-{module.name}"
        folder.mkdir(parents=True)
        try:
            text = Path(module.path).read_text(encoding="utf-8")
        except UnicodeDecodeError as error:
            raise ValueError(f"{module.path}: not UTF-8 text ({error.reason})") from None
        main = module.name == entry.main
        error_name = entry.given if main and entry.given else shown_path(module.path)
        unit = Unit(folder, module.name, f"brelmor_init_{index:03d}", copy=folder / compat.PROGRAM_INCLUDE,
                    traceback_name=text_name(module.relative), error_name=text_name(error_name), main=main,
                    text=text, script=main and entry.script)
        unit.write_sources()
        # The key names the module's files by their names, not by where this
        # build folder is.
        command = [part.replace(str(unit.folder), ".") for part in unit.cython_command()]
        unit.key = build_cache.module_key(settings, unit.init, command, [unit.pyx, unit.copy])
        units.append(unit)
    return units


def _write_runtime_sources(unit: "Unit") -> None:
    pxd, pyx, boot = runtime_sources(unit.contribution)
    write_new(unit.folder / f"{RUNTIME_MODULE}.pxd", pxd)
    write_new(unit.pyx, pyx)
    write_new(unit.folder / BOOT_INCLUDE, boot)


def _reuse_cached(cache, units: list["Unit"], log: CommandLog) -> set["Unit"]:
    """The units whose object comes from the cache, put in place (the copy
    goes into compile.log); the runtime module's sources are written only
    when it is compiled."""
    reused = set()
    for unit in units:
        found = cache.get(unit.key) if cache is not None else None
        if found is None:
            if unit.copy is None:
                _write_runtime_sources(unit)
            continue
        facts, data = found
        unit.reuse(facts)
        write_new(unit.object, data)
        log.note(f"{unit.module}: object file from the compile cache ({unit.key[:16]}...)")
        reused.add(unit)
    return reused


def _static_objects(compiler, sources: list[Path], folder: Path, cache, settings: str, log: CommandLog,
                    include_dir: str) -> list[str]:
    """The objects of the host's own C sources a program linked against the
    interpreter's static library needs, from the compile cache when they are
    there (their key: the compile settings, which cover the host's code)."""
    objects = []
    for source in sources:
        target = folder / source.name
        write_new(target, source.read_text(encoding="utf-8"))
        key = hashlib.sha256(f"{settings}\0{source.name}".encode()).hexdigest()
        found = cache.get(key) if cache is not None else None
        if found is not None:
            write_new(target.with_suffix(".o"), found[1])
            log.note(f"{source.name}: the host's own, compiled before (compile cache {key[:16]}...)")
            objects.append(os.path.relpath(target.with_suffix(".o")))
            continue
        [built] = compiler.compile([os.path.relpath(target)], output_dir=None,
                                   include_dirs=[include_dir, str(source.parent)])  # and the host's headers
        if cache is not None:
            cache.put(key, {}, Path(built).read_bytes())
        objects.append(built)
    return objects


def _cython(log: CommandLog, unit: "Unit") -> None:
    """Runs Cython on ``unit``; where it cannot compile a part of the
    program (an error at one of its lines), that part is kept as the
    interpreter's bytecode and Cython runs again."""
    while True:
        try:
            log.run("Cython", unit.cython_command(), cwd=unit.folder)
            return
        except ValueError as error:
            if not unit.keep_what_failed(str(error)):
                raise


def _loader_of(log, python: EmbeddedPython) -> tuple[str, bool]:
    """The file name of the folder's dynamic loader, and whether it takes
    ``--argv0`` (glibc 2.33 and newer)."""
    help_text = log.run("the dynamic loader", [os.path.realpath(python.loader), "--help"])
    return os.path.basename(python.loader or ""), "--argv0" in help_text


def _c_compiler(compiler) -> str:
    return compiler.compiler_so[0] if getattr(compiler, "compiler_so", None) else "cc"


def _link_starter(compiler, log, launcher_dir: Path, name: str, python: EmbeddedPython) -> Path:
    """The static start-up executable of a standalone folder."""
    loader, pass_argv0 = _loader_of(log, python)
    source = launcher_dir / "start.c"
    write_new(source, starter(name, loader, pass_argv0))
    executable = launcher_dir / "start"
    log.run("the C compiler", [_c_compiler(compiler), "-static", "-Os", "-s", "-o", executable, source])
    return executable
