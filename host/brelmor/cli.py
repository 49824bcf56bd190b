"""The ``brelmor`` command line.

The host assembles an ``argparse`` command line, lets the plug-in add its
sub-commands ("keygen", "sign", "show") and its build option ("--public"),
and dispatches the chosen sub-command to the function bound as ``func``.

A failing command prints one line, ``brelmor: error: <message>``, to standard
error and exits with status 1 (``--traceback`` shows the whole chain instead);
a message of several lines is joined into that one line.
Argument errors are argparse's own (status 2).
"""

from __future__ import annotations

import argparse
import sys
import traceback
from pathlib import Path

from brelmor.loader import install as _install_loader


class PluginManager:
    """What the host hands each plug-in: the list of loaded plug-ins."""

    def __init__(self) -> None:
        self.plugins: list[object] = []


def _build_command(plugin):
    def run(args: argparse.Namespace) -> None:
        from brelmor.build import build_program

        executable = build_program(plugin, args)
        print(executable)

    return run


def make_parser(plugin) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="brelmor",
        description="Build Python programs into native executables, and issue and check their licence tokens.",
    )
    parser.add_argument("--traceback", action="store_true", help="show the full traceback when a command fails")
    sub_parsers = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    build_parser = sub_parsers.add_parser("build", help="Build a Python program into a native executable")
    build_parser.add_argument("program", type=Path, help="Python source file of the program")
    build_parser.add_argument("-o", "--output", type=Path,
                              help="executable to write (default: program name), or with --standalone "
                                   "the folder (default: program name with .dist)")
    build_parser.add_argument("--standalone", action="store_true",
                              help="write a folder that runs anywhere: the executable with libpython, "
                                   "the standard library, the dynamic loader and the C library")
    build_parser.add_argument("--quiet", action="store_true", help="print no progress lines")
    build_parser.set_defaults(func=_build_command(plugin))

    plugin.extendSubParsers(sub_parsers)
    plugin.extendBuildParser(build_parser)
    return parser


def one_line(text: str) -> str:
    """``text`` on one line: its lines (by every line boundary ``str``
    knows, so a carriage return or a form feed counts too) joined with
    " | ", blank ones dropped; after a line that ends with ":" the next one
    follows with a space.  Text without a line boundary is returned as it is."""
    lines = text.splitlines()
    if "".join(lines) == text:
        return text
    joined = ""
    for line in lines:
        line = line.strip()
        if not line:
            continue
        if joined:
            joined += " " if joined.endswith(":") else " | "
        joined += line
    return joined


def describe(error: BaseException) -> str:
    """One line for a failed command: the package's own messages as they
    stand, the interpreter's errors with their type.  A message that spans
    several lines (a build tool's output, a file name with a line break) is
    put on one."""
    text = one_line(str(error))
    if type(error) is ValueError:
        return text
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def main(argv: list[str] | None = None) -> int:
    _install_loader()
    from brelmorpro.main import Plugin

    manager = PluginManager()
    plugin = Plugin(manager)
    manager.plugins.append(plugin)
    parser = make_parser(plugin)
    args = parser.parse_args(argv)
    try:
        args.func(args)
    except KeyboardInterrupt:
        print("brelmor: interrupted", file=sys.stderr)
        return 130
    except Exception as error:  # every failure of a command ends here
        if args.traceback:
            traceback.print_exc()
        else:
            print(f"brelmor: error: {describe(error)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
