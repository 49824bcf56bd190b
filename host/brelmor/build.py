"""Native builds: ``brelmor build PROGRAM.py [--public KEY.pem] [-o OUTPUT]``.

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
   ``link_executable`` links it with a small generated ``main`` against the
   running interpreter's libpython.  Every command line goes to ``compile.log``
   in the build directory.

Why a generated ``main`` instead of the one ``cython --embed`` writes: an
embedded interpreter looks for its standard library relative to the
executable unless ``PyConfig.home`` (or ``PYTHONHOME``) says where it is, and
Cython's ``main`` offers no way to set it.  So the host compiles the module
without ``--embed`` and adds ``main`` itself: it does what Cython's does
(register the module as built in, take argv unparsed, import the module as
``__main__``, exit with the status of ``SystemExit``) and also sets
``PyConfig.home`` to the prefix of the interpreter that built the program
(``sys.base_prefix``, fixed at build time), unless ``PYTHONHOME`` is set when
the program runs.  The program therefore runs without any environment set up,
on this machine or one with the same interpreter installed at the same place;
it sees that interpreter's standard library (not the packages of a virtual
environment the build ran in).

Linking: the program uses the same dynamic loader as the running interpreter
(read from its ELF ``PT_INTERP``).  When that loader is not the system's (a
private interpreter with its own, newer C library, as ``tools/`` provisions
on Debian 12), the program is linked to use it, finds libpython and that C
library through ``DT_RPATH`` (which ``LD_LIBRARY_PATH`` cannot override), and
``--allow-shlib-undefined`` lets the link pass although libpython needs newer
C library symbols than the build machine's link-time C library has.  With a
system interpreter none of this is needed.

Failures are ``ValueError`` with a short message: a missing program file, or
Cython, the compiler or the linker failing (with the end of their output).
"""

from __future__ import annotations

import ast
import keyword
import os
import re
import shlex
import struct
import subprocess
import sys
import sysconfig
from pathlib import Path

from brelmor import compat

BUILD_ROOT = ".brelmor_build"
COMPILE_LOG = "compile.log"

# How much of a failing tool's output a ValueError carries.
_TAIL_LINES = 25

# Directories of a system's own dynamic loader.
_SYSTEM_LIBRARY_DIRS = {"/lib", "/lib64", "/usr/lib", "/usr/lib64", "/lib32", "/usr/lib32"}

# The keyword arguments of ``link_executable`` that the plug-in's link
# settings (``getLinkerArgs``) may extend.
_LINK_SETTINGS = ("libraries", "library_dirs", "runtime_library_dirs", "extra_preargs", "extra_postargs")


def build_program(plugin, args) -> Path:
    """Builds ``args.program`` into a native executable and returns its path.

    ``args.output`` names the executable (default: the program's stem in the
    current directory).  ``args.build_dir`` (optional, not a command-line
    option) replaces the build directory ``.brelmor_build/<stem>``.  Every other
    attribute of ``args`` (the plug-in's ``public`` option) is the plug-in's.
    """
    program = Path(args.program)
    if not program.is_file():
        raise ValueError(f"program not found: {program}")
    try:
        source = program.read_text(encoding="utf-8")
    except UnicodeDecodeError as error:
        raise ValueError(f"program is not UTF-8 text: {program} ({error.reason})") from None

    module = _module_name(program.stem)
    output = Path(args.output) if getattr(args, "output", None) else Path(program.stem)
    output = Path.cwd() / output
    build_dir = Path.cwd() / (getattr(args, "build_dir", None) or Path(BUILD_ROOT) / program.stem)

    # The plug-in's hooks, in the order it relies on.
    plugin.extendBuild(args)
    compiler = _new_compiler()
    plugin.extendCompiler(compiler)
    contribution = plugin.extendTemplate()
    compile_args = [str(arg) for arg in plugin.getCompileArgs()]
    python = _EmbeddedPython()
    link_settings = plugin.getLinkerArgs(output.name, python.library_dir)

    build_dir.mkdir(parents=True, exist_ok=True)
    log = _CommandLog(build_dir / COMPILE_LOG)
    compiler.call = compiler.spawn = log.compiler_call
    compiler.force = True  # always relink: the key material changes per build

    pxd_text, pyx_text, program_text = _program_sources(contribution, source, program)
    (build_dir / f"{module}.pxd").write_text(pxd_text, encoding="utf-8")
    (build_dir / f"{module}.pyx").write_text(pyx_text, encoding="utf-8")
    (build_dir / compat.PROGRAM_INCLUDE).write_text(program_text, encoding="utf-8")
    (build_dir / "main.c").write_text(_launcher_source(module, python.home), encoding="utf-8")

    _check_cython(compiler)
    c_file = build_dir / f"{module}.c"
    log.run("Cython", _cython_command(program, c_file.name, f"{module}.pyx"), cwd=build_dir)

    # Sources named relative to the current directory put each object file
    # next to its source.
    objects = compiler.compile(
        [os.path.relpath(c_file), os.path.relpath(build_dir / "main.c")],
        output_dir=None,
        include_dirs=[python.include_dir],
        extra_postargs=compile_args,
    )
    link = _link_keywords(python, link_settings)
    output.parent.mkdir(parents=True, exist_ok=True)
    compiler.link_executable(objects, output.name, output_dir=str(output.parent), **link)
    return output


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


def _c_string(text: str) -> str:
    """A C string literal holding the file-system bytes of ``text``."""
    out = []
    for byte in os.fsencode(text):
        char = chr(byte)
        if char in '"\\?':
            out.append("\\" + char)
        elif 0x20 <= byte < 0x7F:
            out.append(char)
        else:
            out.append(f"\\{byte:03o}")
    return '"' + "".join(out) + '"'


def _launcher_source(module: str, home: str) -> str:
    return f"""\
/* Generated by brelmor build: the program's main().  It registers the
 * program module as a built-in module, starts the interpreter with its home
 * fixed at build time (unless PYTHONHOME is set) and runs the module as
 * __main__. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdlib.h>

PyMODINIT_FUNC PyInit_{module}(void);
extern int __pyx_module_is_main_{module};

static const char python_home[] = {_c_string(home)};

int main(int argc, char **argv) {{
    PyStatus status;
    PyConfig config;
    PyObject *module;
    const char *home_override = getenv("PYTHONHOME");

    if (PyImport_AppendInittab("{module}", PyInit_{module}) < 0) return 1;
    PyConfig_InitPythonConfig(&config);
    config.parse_argv = 0;  /* the arguments are the program's own */
    if (home_override == NULL || home_override[0] == '\\0') {{
        status = PyConfig_SetBytesString(&config, &config.home, python_home);
        if (PyStatus_Exception(status)) goto failed;
    }}
    if (argc > 0) {{
        status = PyConfig_SetBytesString(&config, &config.program_name, argv[0]);
        if (PyStatus_Exception(status)) goto failed;
    }}
    status = PyConfig_SetBytesArgv(&config, argc, argv);
    if (PyStatus_Exception(status)) goto failed;
    status = Py_InitializeFromConfig(&config);
    if (PyStatus_Exception(status)) goto failed;
    PyConfig_Clear(&config);

    __pyx_module_is_main_{module} = 1;
    module = PyImport_ImportModule("{module}");
    if (module == NULL) {{
        PyErr_Print();  /* exits with its status for SystemExit */
        Py_FinalizeEx();
        return 1;
    }}
    Py_DECREF(module);
    return Py_FinalizeEx() < 0 ? 120 : 0;

failed:
    PyConfig_Clear(&config);
    Py_ExitStatusException(status);
}}
"""


# ---------------------------------------------------------------- tools


def _new_compiler():
    """The C compiler object of setuptools' distutils, configured like the
    one that builds the interpreter's extension modules."""
    from setuptools._distutils.ccompiler import new_compiler
    from setuptools._distutils.sysconfig import customize_compiler

    compiler = new_compiler()
    customize_compiler(compiler)
    return compiler


def _check_cython(compiler) -> None:
    """Cython older than 3.2 silently ignores CYTHON_COMPRESS_STRINGS."""
    if not any(macro[0] == "CYTHON_COMPRESS_STRINGS" for macro in getattr(compiler, "macros", [])):
        return
    try:
        import Cython
    except ImportError:
        raise ValueError("Cython is not installed for this interpreter") from None
    parts = re.match(r"(\d+)\.(\d+)", Cython.__version__)
    if parts is None or (int(parts[1]), int(parts[2])) < (3, 2):
        raise ValueError(f"Cython {Cython.__version__} ignores CYTHON_COMPRESS_STRINGS; Cython 3.2 or newer is needed")


def _tail(text: str) -> str:
    lines = [line for line in text.strip().splitlines() if line.strip()]
    return "\n".join(lines[-_TAIL_LINES:])


class _CommandLog:
    """Runs the build's commands, appends each command line to the log file
    and turns a failure into a ValueError carrying the end of its output."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self.cwd = None
        path.write_text("", encoding="utf-8")

    def _record(self, cmd, cwd) -> None:
        cwd = os.path.abspath(cwd or os.getcwd())
        with self.path.open("a", encoding="utf-8") as log:
            if cwd != self.cwd:
                log.write(f"cd {shlex.quote(cwd)}\n")
                self.cwd = cwd
            log.write(shlex.join(os.fspath(part) for part in cmd) + "\n")

    def run(self, tool: str, cmd, cwd=None) -> None:
        self._record(cmd, cwd)
        try:
            done = subprocess.run([str(part) for part in cmd], cwd=cwd, capture_output=True, text=True)
        except OSError as error:
            raise ValueError(f"cannot run {tool} ({cmd[0]}): {error.strerror or error}") from None
        if done.returncode != 0:
            raise ValueError(f"{tool} failed (exit status {done.returncode}):\n{_tail(done.stderr + done.stdout)}")

    def compiler_call(self, cmd, *, env=None, **kwargs) -> None:
        """Stands in for the compiler object's ``call``."""
        self._record(cmd, None)
        try:
            done = subprocess.run([os.fspath(part) for part in cmd], env=env, capture_output=True, text=True,
                                  **kwargs)
        except OSError as error:
            raise ValueError(f"cannot run the C compiler ({cmd[0]}): {error.strerror or error}") from None
        if done.returncode != 0:
            raise ValueError(f"C compiler failed (exit status {done.returncode}):\n{_tail(done.stderr + done.stdout)}")


# ---------------------------------------------------------------- interpreter


def _elf_interpreter(path: str) -> str | None:
    """The PT_INTERP path of a 64- or 32-bit little- or big-endian ELF file."""
    try:
        with open(path, "rb") as elf:
            ident = elf.read(16)
            if ident[:4] != b"\x7fELF":
                return None
            wide, order = ident[4] == 2, "<" if ident[5] == 1 else ">"
            if wide:
                elf.seek(0x20)
                (phoff,) = struct.unpack(order + "Q", elf.read(8))
                elf.seek(0x36)
            else:
                elf.seek(0x1C)
                (phoff,) = struct.unpack(order + "I", elf.read(4))
                elf.seek(0x2A)
            phentsize, phnum = struct.unpack(order + "HH", elf.read(4))
            for index in range(phnum):
                elf.seek(phoff + index * phentsize)
                header = elf.read(phentsize)
                if wide:
                    p_type, _, p_offset, _, _, p_filesz = struct.unpack(order + "IIQQQQ", header[:40])
                else:
                    p_type, p_offset, _, _, p_filesz = struct.unpack(order + "IIIII", header[:20])
                if p_type == 3:  # PT_INTERP
                    elf.seek(p_offset)
                    return elf.read(p_filesz).rstrip(b"\0").decode()
    except (OSError, struct.error, UnicodeDecodeError):
        return None
    return None


class _EmbeddedPython:
    """Where the running interpreter's headers, library and home are, and the
    link flags a program that embeds it needs."""

    def __init__(self) -> None:
        config = sysconfig.get_config_var
        self.include_dir = sysconfig.get_paths()["include"]
        self.library_dir = config("LIBDIR") or ""
        self.home = sys.base_prefix if sys.base_exec_prefix == sys.base_prefix \
            else f"{sys.base_prefix}:{sys.base_exec_prefix}"
        self.shared = bool(config("Py_ENABLE_SHARED"))
        self.ldlibrary = config("LDLIBRARY") or ""
        executable = os.path.realpath(getattr(sys, "_base_executable", None) or sys.executable)
        self.loader = _elf_interpreter(executable) or _elf_interpreter(os.path.realpath(sys.executable))

    def private_loader(self) -> bool:
        """Whether the interpreter runs on a dynamic loader of its own."""
        if not self.loader:
            return False
        directory = os.path.dirname(os.path.realpath(self.loader))
        multiarch = sysconfig.get_config_var("MULTIARCH")
        system = set(_SYSTEM_LIBRARY_DIRS)
        if multiarch:
            system |= {f"/lib/{multiarch}", f"/usr/lib/{multiarch}"}
        return directory not in system

    def link_keywords(self) -> dict:
        config = sysconfig.get_config_var
        libraries, library_dirs, flags = [], [], []
        if self.shared:
            match = re.fullmatch(r"lib(.+?)\.(so|dylib)(\..*)?", self.ldlibrary)
            libraries.append(match[1] if match else f"python{sysconfig.get_python_version()}")
            library_dirs.append(self.library_dir)
        else:
            # A static libpython: the whole library plus what it needs, with
            # its symbols exported for the interpreter's extension modules.
            static = Path(config("LIBPL") or self.library_dir) / (config("LIBRARY") or self.ldlibrary)
            flags.append(str(static))
            for var in ("LIBS", "SYSLIBS", "LINKFORSHARED"):
                flags.extend(shlex.split(config(var) or ""))
        if self.private_loader():
            flags += [f"-Wl,--dynamic-linker={os.path.realpath(self.loader)}", "-Wl,--disable-new-dtags",
                      f"-Wl,-rpath,{self.library_dir}", "-Wl,--allow-shlib-undefined"]
        elif self.shared and self.library_dir not in _SYSTEM_LIBRARY_DIRS \
                and not self.library_dir.startswith(("/usr/lib/", "/lib/")):
            flags.append(f"-Wl,-rpath,{self.library_dir}")
        return {"libraries": libraries, "library_dirs": library_dirs, "extra_postargs": flags}


def _link_keywords(python: _EmbeddedPython, settings) -> dict:
    """The host's link keywords extended by the plug-in's link settings (a
    mapping of ``link_executable`` keyword names to lists)."""
    link = python.link_keywords()
    for name, value in dict(settings or {}).items():
        if name not in _LINK_SETTINGS:
            raise ValueError(f"unsupported link setting from the plug-in: {name!r}")
        if isinstance(value, (str, bytes)):
            value = [value]
        link[name] = list(link.get(name) or []) + [str(item) for item in value]
    return link
