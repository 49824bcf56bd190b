"""The link stage: the program's objects into one executable in the build
folder, against the interpreter's static library where it links, else
libpython; and the small executables a standalone folder and a one-file
program start from."""

from __future__ import annotations

import os
import sys
from pathlib import Path

from brelmor.build.launcher import starter
from brelmor.build.python import EmbeddedPython, link_keywords
from brelmor.build.tools import CommandLog
from brelmor.build.workspace import write_new


def link_program(compiler, python: EmbeddedPython, link_settings, standalone: bool, objects: list[str],
                 static_objects: list[str], linked: Path, *, debug: bool, quiet: bool, log: CommandLog) -> None:
    """Links ``objects`` into ``linked``: with the interpreter's static
    library (and ``static_objects``) when it links here, else against
    libpython, saying why (not with ``quiet``)."""

    def link(static_library: bool) -> None:
        keywords = link_keywords(python, link_settings, standalone, static_library)
        if not debug:
            # No symbol table and no debug information: nothing in the shipped
            # file names the verifier's functions or the build machine's paths.
            keywords["extra_postargs"] = [*keywords.get("extra_postargs", []), "-s"]
        compiler.link_executable(objects + (static_objects if static_library else []), linked.name,
                                 output_dir=str(linked.parent), **keywords)

    try:
        link(bool(static_objects))
    except ValueError as error:
        if not static_objects:
            raise
        # A library the interpreter's static library needs may be missing
        # here (its -dev package): the program links libpython instead.
        lines = str(error).splitlines()
        reason = next((line for line in lines[1:] if not line.startswith("collect2")), lines[-1])
        log.note("linking the interpreter's static library failed; linking libpython instead")
        if not quiet:
            print(f"brelmor: note: linked against libpython: the interpreter's static library did not link "
                  f"({reason.strip()})", file=sys.stderr, flush=True)
        link(False)


def loader_of(log, python: EmbeddedPython) -> tuple[str, bool]:
    """The file name of the folder's dynamic loader, and whether it takes
    ``--argv0`` (glibc 2.33 and newer)."""
    help_text = log.run("the dynamic loader", [os.path.realpath(python.loader), "--help"])
    return os.path.basename(python.loader or ""), "--argv0" in help_text


def c_compiler(compiler) -> str:
    return compiler.compiler_so[0] if getattr(compiler, "compiler_so", None) else "cc"


def link_starter(compiler, log, launcher_dir: Path, name: str, python: EmbeddedPython) -> Path:
    """The static start-up executable of a standalone folder."""
    loader, pass_argv0 = loader_of(log, python)
    source = launcher_dir / "start.c"
    write_new(source, starter(name, loader, pass_argv0))
    executable = launcher_dir / "start"
    log.run("the C compiler", [c_compiler(compiler), "-static", "-Os", "-s", "-o", executable, source])
    return executable
