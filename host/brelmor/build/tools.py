"""The tools a build runs: setuptools' C compiler object, Cython, and the log
of their command lines; and the build's progress lines on standard error."""

from __future__ import annotations

import os
import re
import shlex
import subprocess
import sys
import threading
import time
from pathlib import Path

from brelmor.build.workspace import write_new

# How much of a failing tool's output a ValueError carries.
_TAIL_LINES = 25

# What the C compiler driver, its compilers, the assembler and the linker
# would otherwise take from the environment: folders of headers and
# libraries (a foreign stdlib.h compiled into the program), where its own
# programs are (another cc1 or as), files it writes beside the objects,
# options for its subprocesses, the linker's target, emulation and search
# path.  None of these reaches the tools a build runs.
_TOOL_VARIABLES = frozenset({
    "CPATH", "C_INCLUDE_PATH", "CPLUS_INCLUDE_PATH", "OBJC_INCLUDE_PATH", "OBJCPLUS_INCLUDE_PATH",
    "LIBRARY_PATH", "GCC_EXEC_PREFIX", "COMPILER_PATH", "DEPENDENCIES_OUTPUT", "SUNPRO_DEPENDENCIES",
    "GCC_COMPARE_DEBUG", "GCC_ROOT", "LD_RUN_PATH", "LDEMULATION", "GNUTARGET", "COLLECT_NO_DEMANGLE",
})
_TOOL_PREFIXES = ("GCC_", "COLLECT_", "LTO_")
# What still reaches the compiler and can change what it makes: which
# programs it runs (PATH), the date and time it compiles in, the character
# set of the sources.  These are part of every key of the compile cache.
COMPILER_READS = ("PATH", "SOURCE_DATE_EPOCH", "LANG", "LC_ALL", "LC_CTYPE")


def tool_environment(environ=None) -> dict[str, str]:
    """The environment the build's tools run in: the caller's, without what
    would give the C compiler headers, libraries or programs of its own
    choosing."""
    environ = os.environ if environ is None else environ
    return {name: value for name, value in environ.items()
            if name not in _TOOL_VARIABLES and not name.startswith(_TOOL_PREFIXES)}


def compiler_environment() -> dict[str, str | None]:
    """What of the environment reaches the C compiler and may change its
    output (for the keys of the compile cache)."""
    environment = tool_environment()
    return {name: environment.get(name) for name in COMPILER_READS}


def new_compiler():
    """The C compiler object of setuptools' distutils, configured like the
    one that builds the interpreter's extension modules."""
    from setuptools._distutils.ccompiler import new_compiler as make
    from setuptools._distutils.sysconfig import customize_compiler

    compiler = make()
    customize_compiler(compiler)
    return compiler


def check_cython(compiler) -> None:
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


def init_symbols(c_file) -> list[str]:
    """The module initialisation functions a Cython C file defines."""
    with open(c_file, encoding="utf-8") as source:
        return re.findall(r"^__Pyx_PyMODINIT_FUNC (PyInit\w+)\(void\)$", source.read(), re.MULTILINE)


def _tail(text: str) -> str:
    lines = [line for line in text.strip().splitlines() if line.strip()]
    return "\n".join(lines[-_TAIL_LINES:])


class CommandLog:
    """Runs the build's commands, appends each command line to the log file
    and turns a failure into a ValueError carrying the end of its output."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self.cwd = None
        self.lock = threading.Lock()
        write_new(path, "")  # created new, never through a link

    def _append(self, lines: str) -> None:
        with open(os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_NOFOLLOW | os.O_CLOEXEC),
                  "a", encoding="utf-8", errors="surrogateescape") as log:
            log.write(lines)

    def _record(self, cmd, cwd) -> None:
        cwd = os.path.abspath(cwd or os.getcwd())
        with self.lock:
            lines = ""
            if cwd != self.cwd:
                lines = f"cd {shlex.quote(cwd)}\n"
                self.cwd = cwd
            self._append(lines + shlex.join(os.fspath(part) for part in cmd) + "\n")

    def note(self, text: str) -> None:
        """A comment line in the log."""
        with self.lock:
            self._append(f"# {text}\n")

    def run(self, tool: str, cmd, cwd=None) -> str:
        """Runs ``cmd`` and returns its standard output."""
        self._record(cmd, cwd)
        try:
            done = subprocess.run([str(part) for part in cmd], cwd=cwd, env=tool_environment(), capture_output=True,
                                  text=True)
        except OSError as error:
            raise ValueError(f"cannot run {tool} ({cmd[0]}): {error.strerror or error}") from None
        if done.returncode != 0:
            raise ValueError(f"{tool} failed (exit status {done.returncode}):\n{_tail(done.stderr + done.stdout)}")
        return done.stdout

    def compiler_call(self, cmd, *, env=None, **kwargs) -> None:
        """Stands in for the compiler object's ``call``."""
        self._record(cmd, None)
        try:
            done = subprocess.run([os.fspath(part) for part in cmd], env=tool_environment(env), capture_output=True,
                                  text=True, **kwargs)
        except OSError as error:
            raise ValueError(f"cannot run the C compiler ({cmd[0]}): {error.strerror or error}") from None
        if done.returncode != 0:
            raise ValueError(f"C compiler failed (exit status {done.returncode}):\n{_tail(done.stderr + done.stdout)}")


class Progress:
    """One line on standard error per finished stage of a build, with the
    stage's time and an optional note: ``brelmor: compile done (4.2 s)``.
    Quiet prints nothing."""

    def __init__(self, quiet: bool = False) -> None:
        self.quiet = quiet
        self.started = time.monotonic()
        self.held: list[str] = []

    def _line(self, stage: str, note: str) -> str:
        now = time.monotonic()
        line = f"brelmor: {stage} done ({now - self.started:.1f} s){', ' + note if note else ''}"
        self.started = now
        return line

    def hold(self, stage: str, note: str = "") -> None:
        """A finished stage whose line waits for the next ``done`` (and is
        never printed when the build fails before it)."""
        self.held.append(self._line(stage, note))

    def done(self, stage: str, note: str = "") -> None:
        lines, self.held = [*self.held, self._line(stage, note)], []
        if not self.quiet:
            print("\n".join(lines), file=sys.stderr, flush=True)
