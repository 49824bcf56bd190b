"""Native builds: ``brelmor build PROGRAM.py [--public KEY.pem] [-o OUTPUT]
[--standalone] [--quiet]``.

``build_program`` turns one Python source file into a native executable that
embeds the interpreter the host runs on:

1. The plug-in prepares the build (``extendBuild``), configures the C compiler
   object (``extendCompiler``; the "Pro" plug-in defines
   ``CYTHON_COMPRESS_STRINGS=90`` there) and contributes source
   (``extendTemplate``) and extra compile and link settings
   (``getCompileArgs``, ``getLinkerArgs``).
2. In ``.brelmor_build/<program stem>/`` (relative to the current directory)
   the host writes the program module: ``<module>.pxd`` holds the "pxd" texts
   (C-level declarations such as ``cdef _runtime_verify_es256_jwt(...)``, which
   Cython accepts only in a declarations file), ``<module>.pyx`` the "code"
   texts followed by ``include`` of the user's program (``program.pxi``, its
   lines unmoved), with ``json`` and ``time`` imported first so the
   contributed code finds them.  The program calls
   ``_runtime_verify_es256_jwt(token, expected_iss=..., expected_aud=...)`` by
   name; it is a C function of the same module.
3. Cython (``python -m brelmor.compat`` with the running interpreter: Cython
   with the settings of ``compat`` that keep Python semantics) translates
   the module to C, the compiler object compiles it with its macros, and
   ``link_executable`` links it with a generated ``main`` against the running
   interpreter's libpython.  Every command line goes to ``compile.log`` in the
   build directory.
4. With ``--standalone`` the output is a folder that also holds libpython,
   the standard library, the dynamic loader and the C library, and a static
   start-up executable (build_bundle).

Why a generated ``main`` instead of the one ``cython --embed`` writes: the
program's interpreter must start isolated from the environment it runs in
(no ``PYTHON*`` variable, no ``site``, no user site directory, an explicit
module search path), which Cython's ``main`` does not offer (build_launcher).
A plain build fixes the home of the interpreter that built it
(``sys.base_prefix``) in the executable: it runs on this machine, or one with
the same interpreter at the same place, and sees that interpreter's standard
library only (not the packages of a virtual environment the build ran in).

An existing output is replaced only when ``brelmor build`` made it
(build_output).  The build says on standard error when it runs without
``--public`` (the program's verifier then rejects every licence) and, unless
``--quiet``, prints one line per finished stage with its time.

Failures are ``ValueError`` with a short message: a missing program file, an
output that may not be replaced, or Cython, the compiler or the linker
failing (with the end of their output).
"""

from __future__ import annotations

import ast
import keyword
import os
import re
import shutil
import sys
from pathlib import Path

from brelmor import build_bundle, build_output, compat
from brelmor.build_launcher import program_main, starter
from brelmor.build_python import EmbeddedPython, link_keywords
from brelmor.build_tools import CommandLog, Progress, check_cython, new_compiler

BUILD_ROOT = ".brelmor_build"
COMPILE_LOG = "compile.log"

# The suffix of a standalone folder's default name.
STANDALONE_SUFFIX = ".dist"


def build_program(plugin, args) -> Path:
    """Builds ``args.program`` into a native executable and returns its path.

    ``args.output`` names the executable (default: the program's stem in the
    current directory), or with ``args.standalone`` the folder (default: the
    stem with ".dist"; the executable is then ``<folder>/<stem>``).
    ``args.quiet`` silences the progress lines.  ``args.build_dir`` (optional,
    not a command-line option) replaces the build directory
    ``.brelmor_build/<stem>``.  Every other attribute of ``args`` (the
    plug-in's ``public`` option) is the plug-in's.
    """
    program = Path(args.program)
    if not program.is_file():
        raise ValueError(f"program not found: {program}")
    try:
        source = program.read_text(encoding="utf-8")
    except UnicodeDecodeError as error:
        raise ValueError(f"program is not UTF-8 text: {program} ({error.reason})") from None

    standalone = bool(getattr(args, "standalone", False))
    module = _module_name(program.stem)
    default = program.stem + (STANDALONE_SUFFIX if standalone else "")
    output = Path(args.output) if getattr(args, "output", None) else Path(default)
    if standalone:
        build_output.check_folder(output, program)
    else:
        build_output.check_executable(output, program)
    output = Path.cwd() / output
    build_dir = Path.cwd() / (getattr(args, "build_dir", None) or Path(BUILD_ROOT) / program.stem)
    progress = Progress(bool(getattr(args, "quiet", False)))
    if not getattr(args, "public", None):
        print("brelmor: warning: no --public key given: the program's verifier will reject every licence",
              file=sys.stderr, flush=True)

    # The plug-in's hooks, in the order it relies on.
    plugin.extendBuild(args)
    compiler = new_compiler()
    plugin.extendCompiler(compiler)
    contribution = plugin.extendTemplate()
    compile_args = [str(arg) for arg in plugin.getCompileArgs()]
    python = EmbeddedPython()
    if standalone:
        build_bundle.check_ready(python)
    link_settings = plugin.getLinkerArgs(output.name, python.library_dir)
    progress.done("hooks")

    build_dir.mkdir(parents=True, exist_ok=True)
    log = CommandLog(build_dir / COMPILE_LOG)
    compiler.call = compiler.spawn = log.compiler_call
    compiler.force = True  # always relink: the key material changes per build

    pxd_text, pyx_text, program_text = _program_sources(contribution, source, program)
    (build_dir / f"{module}.pxd").write_text(pxd_text, encoding="utf-8")
    (build_dir / f"{module}.pyx").write_text(pyx_text, encoding="utf-8")
    (build_dir / compat.PROGRAM_INCLUDE).write_text(program_text, encoding="utf-8")
    if standalone:
        main_c = program_main(module, build_bundle.search_path(python), None)
    else:
        main_c = program_main(module, python.search_path(), python.home)
    # The generated C of the launcher has a directory of its own, out of
    # the way of the program module's files, whatever the module is called.
    launcher_dir = build_dir / "launcher.d"  # no module name has a dot
    launcher_dir.mkdir(exist_ok=True)
    (launcher_dir / "main.c").write_text(main_c, encoding="utf-8")

    check_cython(compiler)
    c_file = build_dir / f"{module}.c"
    log.run("Cython", _cython_command(program, c_file.name, f"{module}.pyx"), cwd=build_dir)
    progress.done("Cython")

    # Sources named relative to the current directory put each object file
    # next to its source.
    objects = compiler.compile(
        [os.path.relpath(c_file), os.path.relpath(launcher_dir / "main.c")],
        output_dir=None,
        include_dirs=[python.include_dir],
        extra_postargs=compile_args,
    )
    progress.done("compile")

    # The program is linked in the build directory (so compile.log reruns
    # alone) and then put in place, replacing the old output only at the end.
    link = link_keywords(python, link_settings, standalone)
    linked = build_dir / module
    compiler.link_executable(objects, linked.name, output_dir=str(build_dir), **link)
    progress.done("link")
    staged = build_output.staging_path(output)
    build_output.discard(staged)
    output.parent.mkdir(parents=True, exist_ok=True)
    try:
        if not standalone:
            shutil.copy2(linked, staged)
            build_output.replace(staged, output)
            return output
        start_up = _link_starter(compiler, log, launcher_dir, program.stem, python)
        build_bundle.assemble(staged, program.stem, linked, start_up, python, log)
        build_output.replace(staged, output)
    finally:
        build_output.discard(staged)
    progress.done("bundle", f"{build_bundle.folder_size(output) / 1e6:.1f} MB")
    return output / program.stem


def _link_starter(compiler, log, launcher_dir: Path, name: str, python: EmbeddedPython) -> Path:
    """The static start-up executable of a standalone folder."""
    loader = os.path.basename(python.loader or "")
    help_text = log.run("the dynamic loader", [os.path.realpath(python.loader), "--help"])
    source = launcher_dir / "start.c"
    source.write_text(starter(name, loader, "--argv0" in help_text), encoding="utf-8")
    executable = launcher_dir / "start"
    cc = compiler.compiler_so[0] if getattr(compiler, "compiler_so", None) else "cc"
    log.run("the C compiler", [cc, "-static", "-Os", "-s", "-o", executable, source])
    return executable


# ---------------------------------------------------------------- sources


def _module_name(stem: str) -> str:
    """The Cython module name for a program: its stem as an identifier, moved
    out of the way of keywords and standard modules (the program module is
    registered as a built-in module, which would shadow a standard one)."""
    name = re.sub(r"\W", "_", stem, flags=re.ASCII) or "program"
    if name[0].isdigit() or keyword.iskeyword(name) or name in sys.stdlib_module_names \
            or name in sys.builtin_module_names:
        name = f"program_{name}"
    return name


def _program_sources(contribution, source: str, program: Path) -> tuple[str, str, str]:
    """The module's declarations (.pxd) and implementation (.pyx) texts and
    the program's text, which the .pyx includes from ``compat.PROGRAM_INCLUDE``
    so that its lines keep their numbers (Cython names the included file and
    its lines in messages and tracebacks)."""
    pxd_parts = list(contribution.get("pxd", {}).values())
    code_parts = list(contribution.get("code", {}).values())
    docstring = compat.docstring_literal(source)
    future, source = _split_future_imports(source)
    pxd = "# Declarations contributed by the build's plug-ins (generated by brelmor build).\n" + "".join(pxd_parts)
    pyx = "".join([
        f"# Generated by brelmor build from {program.name}.\n",
        "" if docstring is None else docstring + "\n",
        future,
        "import json\nimport time\n",
        "# ---- contributed by the build's plug-ins ----\n",
        *code_parts,
        f"\n# ---- {program.name} ----\n",
        compat.prologue(program.name),
        f'include "{compat.PROGRAM_INCLUDE}"\n',
    ])
    body = compat.program_text(source)
    return pxd, pyx, body if body.endswith("\n") or not body else body + "\n"


def _cython_command(program: Path, c_name: str, pyx_name: str) -> list[str]:
    """Cython run through the driver of ``compat`` (its settings for Python
    semantics; messages and tracebacks name the user's file)."""
    return [sys.executable, "-m", "brelmor.compat", "--program", compat.PROGRAM_INCLUDE, os.path.abspath(program),
            str(program), "-3", "-o", c_name, pyx_name]


def _split_future_imports(source: str) -> tuple[str, str]:
    """Moves the program's ``from __future__ import`` statements (which must
    open a module) to the front of the generated module; the lines they took
    become comments so the program's other lines keep their text."""
    try:
        tree = ast.parse(source)
    except SyntaxError:
        return "", source  # Cython reports it, at the right place
    lines = source.splitlines(keepends=True)
    hoisted = []
    for node in tree.body:
        if isinstance(node, ast.ImportFrom) and node.module == "__future__":
            for index in range(node.lineno - 1, node.end_lineno):
                hoisted.append(lines[index].rstrip("\r\n") + "\n")
                lines[index] = "# (moved to the top of the generated module) " + lines[index].lstrip()
        elif not (isinstance(node, ast.Expr) and isinstance(node.value, ast.Constant)
                  and isinstance(node.value.value, str)):
            break  # only a docstring may come before them
    return "".join(hoisted), "".join(lines)
