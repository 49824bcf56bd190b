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
5. compile: Cython (``python -m brelmor.adjust.compat``: the settings that keep
   Python semantics) and the C compiler, module by module, in parallel;
   what Cython cannot compile as the interpreter runs it is kept as the
   interpreter's bytecode, function by function (brelmor.adjust.fallback); an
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

import os
import sys
from pathlib import Path

from brelmor.build import bundle as build_bundle, cache as build_cache, compile as build_compile, \
    link as build_link, onefile as build_onefile, output as build_output, packages, trace as build_trace
from brelmor.build.discover import BUNDLED, COMPILED
from brelmor.build.entry import entry_of, option
from brelmor.build.find import RUNTIME, contributed_imports, find_modules, list_modules, report_missing
from brelmor.build.launcher import program_main
from brelmor.build.python import EmbeddedPython
from brelmor.build.sources import module_table_c
from brelmor.build.tools import CommandLog, Progress, check_cython, new_compiler
from brelmor.build.workspace import folder_name, new_build_folder, write_new

BUILD_ROOT = ".brelmor_build"
SANITIZE_FLAGS = ["-fsanitize=address,undefined", "-fno-omit-frame-pointer", "-fno-sanitize-recover=all"]
# A sanitized program reports no leaks (the interpreter it embeds does not
# free everything at exit) whatever its environment holds.
SANITIZE_DEFAULTS = ('\n__attribute__((used, visibility("default"))) const char *__asan_default_options(void) '
                     '{ return "detect_leaks=0"; }\n')
COMPILE_LOG = "compile.log"

# The suffix of a standalone folder's default name.
STANDALONE_SUFFIX = ".dist"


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
    progress = Progress(bool(option(args, "quiet", False)))
    entry = entry_of(args)
    cache = None if option(args, "no_cache", False) else build_cache.Cache(build_cache.cache_dir())
    memo = build_cache.ImportsMemo(cache)
    graph = find_modules(entry, args, memo)
    # --trace: what one run of the program imports and reads, on top.
    traced_data = build_trace.include(entry, graph, args) if getattr(args, "trace", None) is not None else []
    if option(args, "list_modules"):
        memo.save()
        report_missing(graph, bool(option(args, "quiet", False)))
        return list_modules(graph)
    # A one-file program is a standalone folder packed into one executable.
    onefile = bool(option(args, "onefile", False))
    standalone = onefile or bool(option(args, "standalone", False))
    data = packages.data_files(graph, [str(item) for item in option(args, "include_data", [])] + traced_data,
                               standalone)
    name = entry.stem
    default = name + (STANDALONE_SUFFIX if standalone and not onefile else "")
    output = Path(args.output) if option(args, "output") else Path(default)
    sources = [module.path for module in graph.of_kind(COMPILED)]
    if standalone and not onefile:
        build_output.check_folder(output, sources)
    else:
        build_output.check_executable(output, sources)
    output = Path.cwd() / output
    build_dir = Path.cwd() / (option(args, "build_dir") or Path(BUILD_ROOT) / folder_name(name))
    report_missing(graph, bool(option(args, "quiet", False)))
    if not option(args, "public"):
        print("brelmor: warning: no --public key given: the program's verifier will reject every licence",
              file=sys.stderr, flush=True)
    progress.hold("find modules", f"{len(graph.of_kind(COMPILED))} compiled, "
                                  f"{len(graph.of_kind(BUNDLED))} bundled")

    # The plug-in's hooks, in the order it relies on.
    plugin.extendBuild(args)
    compiler = new_compiler()
    if not option(args, "debug", False):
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

    units, reused = build_compile.translate(build_dir, entry, graph, contribution, plugin, args, settings,
                                            cache, log)
    progress.done("Cython", f"{len(reused)} of {len(units)} modules from the cache" if reused else "")
    kept = build_compile.kept_parts(units)
    if kept and option(args, "require_compiled", False):
        for file, line, qualified_name, reason in kept:
            print(f"brelmor: error: {file}:{line}: {qualified_name} would run as the interpreter's bytecode: "
                  f"{reason}", file=sys.stderr, flush=True)
        raise ValueError(f"--require-compiled: {len(kept)} part{'s' if len(kept) > 1 else ''} of the program "
                         "would run as the interpreter's bytecode (named above); nothing was built")
    if not option(args, "quiet", False):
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

    objects, static_objects = build_compile.compile_objects(compiler, units, reused, cache, python, compile_args,
                                                            launcher_dir, settings, log)
    progress.done("compile")
    if cache is not None:
        cache.prune()

    # The program is linked in the build directory (so compile.log reruns
    # alone) and then put in place, replacing the old output only at the end.
    linked = build_dir / name

    build_link.link_program(compiler, python, link_settings, standalone, objects, static_objects, linked,
                            debug=bool(option(args, "debug", False)), quiet=bool(option(args, "quiet", False)),
                            log=log)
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
            loader, pass_argv0 = build_link.loader_of(log, python)
            stub = build_onefile.link_stub(build_link.c_compiler(compiler), log, launcher_dir, name, loader, pass_argv0,
                                           cache=cache, settings=settings)
            build_onefile.pack(folder, stub, staged)
            build_output.replace(staged, output)
            progress.done("one file", f"{output.stat().st_size / 1e6:.1f} MB")
            return output
        start_up = build_link.link_starter(compiler, log, launcher_dir, name, python)
        build_bundle.assemble(staged, name, linked, start_up, python, log, graph, data, cache)
        build_output.seal(staged)
        build_output.replace(staged, output)
    finally:
        build_output.discard(staged)
    progress.done("bundle", f"{build_bundle.folder_size(output) / 1e6:.1f} MB")
    return output / name
