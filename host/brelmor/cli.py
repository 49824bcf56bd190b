"""The ``brelmor`` command line.

The host assembles an ``argparse`` command line with its own sub-commands
("build", "inspect"), lets the plug-in add its sub-commands ("keygen",
"sign", "show") and its build option ("--public"), and dispatches the chosen
sub-command to the function bound as ``func``.

A failing command prints one line, ``brelmor: error: <message>``, to standard
error and exits with status 1 (``--traceback``, before or after the
sub-command, shows the whole chain instead); a message of several lines is
joined into that one line, and the interpreter's errors are put in words
naming the input at fault (``brelmor.errors``).  Argument errors are
argparse's own (status 2).  When the reader of standard output has gone (a
pipe into ``head``), the command ends quietly the way Unix tools do: killed
by SIGPIPE.
"""

from __future__ import annotations

import argparse
import os
import select
import signal
import sys
import traceback
from pathlib import Path

from brelmor import private_keys
from brelmor.errors import explain
from brelmor.develop import add_parser as add_run_parser
from brelmor.inspect_token import add_parser as add_inspect_parser
from brelmor.keys import add_parser as add_jwk_parser
from brelmor.loader import install as _install_loader

# Words the host adds below a sub-command's own help (the plug-in's help
# texts stay as the plug-in wrote them).
EPILOGS = {
    "show": "JWT is the name of a file that holds the token, not the token itself.",
}


class PluginManager:
    """What the host hands each plug-in: the list of loaded plug-ins."""

    def __init__(self) -> None:
        self.plugins: list[object] = []


def _build_command(plugin):
    def run(args: argparse.Namespace) -> None:
        from brelmor.build import build_program

        print(build_program(plugin, args))

    return run


def version_text() -> str:
    """The package's version (as installed) and the interpreter's."""
    from importlib.metadata import PackageNotFoundError, version

    try:
        package = version("brelmorpro")
    except PackageNotFoundError:
        package = "(not installed)"
    return f"brelmorpro {package}, Python {sys.version.split()[0]}"


TRACEBACK_HELP = "show the full traceback when a command fails"


class CommandParser(argparse.ArgumentParser):
    """The parser of every sub-command, the plug-in's included (they are made
    through ``add_parser`` of the host's registry): each also accepts
    "--traceback", and carries the host's epilog for its command."""

    def __init__(self, *args, **kwargs) -> None:
        command = str(kwargs.get("prog", "")).rsplit(" ", 1)[-1]
        if command in EPILOGS and "epilog" not in kwargs:
            kwargs["epilog"] = EPILOGS[command]
        super().__init__(*args, **kwargs)
        # Not given after the sub-command, the option keeps the value given
        # (or not) before it.
        self.add_argument("--traceback", action="store_true", default=argparse.SUPPRESS, help=TRACEBACK_HELP)


def make_parser(plugin) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="brelmor",
        description="Build Python programs into native executables, and issue and check their licence tokens.",
    )
    parser.add_argument("--traceback", action="store_true", help=TRACEBACK_HELP)
    parser.add_argument("--version", action="version", version=version_text())
    sub_parsers = parser.add_subparsers(dest="command", metavar="COMMAND", required=True,
                                        parser_class=CommandParser)

    build_parser = sub_parsers.add_parser(
        "build", help="Build a Python program into a native executable", conflict_handler="resolve",
        epilog="Modules are found as python3.14 finds them: the program's folder (or the package's parent "
               "folder), then this interpreter's sys.path, then --search-path. The application's own "
               "modules are compiled; other packages are bundled.")
    build_parser.add_argument("program", type=Path, nargs="?",
                              help="the program: a Python source file, or a package folder with __main__.py")
    build_parser.add_argument("-m", dest="module", metavar="MODULE",
                              help="build the module or package MODULE found on the search path "
                                   "(a package runs its __main__), as python3.14 -m MODULE runs it")
    build_parser.add_argument("-o", "--output", type=Path,
                              help="executable to write (default: program or package name), or with "
                                   "--standalone the folder (default: that name with .dist)")
    build_parser.add_argument("--standalone", action="store_true",
                              help="write a folder that runs anywhere: the executable with the interpreter, "
                                   "the standard library, the bundled packages, the data files, the dynamic "
                                   "loader and the C library")
    build_parser.add_argument("--onefile", action="store_true",
                              help="build a single executable that holds the standalone folder and unpacks it, "
                                   "checked, into a folder of the user's own (~/.cache/brelmor-onefile) when it "
                                   "runs")
    build_parser.add_argument("--include-module", action="append", metavar="NAME", default=[],
                              help="also include the module NAME (imported dynamically); repeatable")
    build_parser.add_argument("--include-package", action="append", metavar="NAME", default=[],
                              help="also include the package NAME with every module below it; repeatable")
    build_parser.add_argument("--exclude-module", action="append", metavar="NAME", default=[],
                              help="leave out the module or package NAME (an optional import the program "
                                   "does not need); repeatable")
    build_parser.add_argument("--compile-package", action="append", metavar="NAME", default=[],
                              help="compile the installed package NAME with the program's own modules "
                                   "instead of bundling it; repeatable")
    build_parser.add_argument("--search-path", action="append", type=Path, metavar="DIR", default=[],
                              help="also look for modules in DIR, after the interpreter's path; repeatable")
    build_parser.add_argument("--include-data", action="append", metavar="SRC[=DEST]", default=[],
                              help="ship the file or folder SRC at DEST, relative to the program's folder "
                                   "(default: where SRC is below it); repeatable")
    build_parser.add_argument("--list-modules", action="store_true",
                              help="list the modules the program would contain, how each is included and "
                                   "where it comes from, and stop")
    build_parser.add_argument("--debug", action="store_true",
                              help="keep symbols and debug information in the program (by default it is "
                                   "stripped of both)")
    build_parser.add_argument("--no-cache", action="store_true",
                              help="compile every module afresh and draw new key material, without reading or "
                                   "filling the compile cache (~/.cache/brelmor)")
    build_parser.add_argument("--quiet", action="store_true", help="print no progress lines")
    build_parser.add_argument("--require-compiled", action="store_true",
                              help="stop, building nothing, when a part of the program would run as the "
                                   "interpreter's bytecode instead of compiled code (bytecode can be read and "
                                   "patched like any .pyc); each such part is named with its reason")
    build_parser.add_argument("--trace", nargs=argparse.REMAINDER, metavar="ARGS",
                              help="run the program once under this interpreter (development mode, with the "
                                   "--public keys) with the arguments ARGS, and include every module it imports, "
                                   "every file it reads in its folder and packages and the metadata it reads; "
                                   "give it last: all that follows it are the program's arguments")
    build_parser.set_defaults(func=_build_command(plugin))

    plugin.extendSubParsers(sub_parsers)
    _guard_key_commands(sub_parsers)
    add_inspect_parser(sub_parsers)
    add_jwk_parser(sub_parsers)
    add_run_parser(sub_parsers)
    plugin.extendBuildParser(build_parser)
    _extend_public_option(build_parser)
    return parser


PUBLIC_MORE_HELP = ("; repeatable, and a JWK Set file is taken too: a program built with several keys checks a "
                    "token that names a \"kid\" against the keys with that kid (a PEM key's kid is its RFC 7638 "
                    "thumbprint)")
MACHINE_SALT_HELP = ("the text hashed with the machine's identity into _runtime_machine_code() (default: the "
                     "thumbprint of the first --public key); programs built with the same salt give a machine "
                     "the same code")


def _extend_public_option(build_parser) -> None:
    """The plug-in's "--public" made repeatable (a key ring; one PEM key
    gives the classic single-key build), and "--machine-salt"."""
    plugin_public = build_parser._option_string_actions.get("--public")
    if plugin_public is not None:
        build_parser.add_argument("--public", action="append", type=plugin_public.type, metavar="KEY",
                                  help=(plugin_public.help or "") + PUBLIC_MORE_HELP)
    build_parser.add_argument("--machine-salt", metavar="TEXT", help=MACHINE_SALT_HELP)


FORCE_HELP = ("replace an existing private key file (licences signed with the old key stop verifying in "
              "programs built with the new one)")


KID_HELP = ("name the signing key in the token's header: KID, or without a value the RFC 7638 thumbprint of "
            "its public key (what a program built with several --public keys selects the key by); give it "
            "after the token file, or as --kid=KID")


def _guard_key_commands(sub_parsers) -> None:
    """What the host adds to the plug-in's key commands: "keygen" refuses to
    replace an existing private key file without "--force" (writing
    nothing) and encrypts it with "--encrypt"; "sign" reads encrypted keys,
    names its key with "--kid", and warns when "--expires" makes a token
    that is expired as soon as it is issued."""
    keygen = sub_parsers.choices.get("keygen")
    if keygen is not None:
        keygen.add_argument("--force", action="store_true", help=FORCE_HELP)
        keygen.add_argument("--encrypt", action="store_true", help=private_keys.ENCRYPT_HELP)
        keygen.add_argument("--passphrase-file", type=Path, metavar="FILE", help=private_keys.PASSPHRASE_FILE_HELP)
        plain_generate = keygen.get_default("func")

        def generate(args: argparse.Namespace):
            if args.encrypt:
                return private_keys.generate_encrypted(args)
            if args.passphrase_file is not None:
                raise ValueError("--passphrase-file is for --encrypt")
            return plain_generate(args)

        def guarded_keygen(args: argparse.Namespace):
            private = getattr(args, "private", None)
            if not args.force and isinstance(private, os.PathLike) and os.path.lexists(private):
                raise ValueError(f"{private} exists: a new key would make every licence signed with it fail in "
                                 "new builds; give --force to replace it")
            return generate(args)

        keygen.set_defaults(func=guarded_keygen)
    sign = sub_parsers.choices.get("sign")
    if sign is not None:
        sign.add_argument("--kid", nargs="?", const="", metavar="KID", help=KID_HELP)
        sign.add_argument("--passphrase-file", type=Path, metavar="FILE",
                          help=private_keys.PASSPHRASE_FILE_HELP + " (for an encrypted private key)")
        sign_token = sign.get_default("func")

        def warned_sign(args: argparse.Namespace):
            args.private = private_keys.decrypted_key(args, args.private)
            result = sign_token(args)
            expires = getattr(args, "expires", None)
            if expires is not None and expires <= 0:
                print(f"brelmor: warning: --expires {expires}: the token is already expired", file=sys.stderr)
            return result

        sign.set_defaults(func=warned_sign)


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


def failure_line(error: BaseException, args: argparse.Namespace) -> str:
    """The message of the error line: the input at fault in words where the
    error is the interpreter's, else ``describe``."""
    explained = explain(error, args)
    return one_line(explained) if explained is not None else describe(error)


def _stdout_reader_gone() -> bool:
    """Whether standard output is a pipe (or socket) whose reader has gone:
    poll reports an error condition on its descriptor."""
    try:
        poller = select.poll()
        poller.register(sys.__stdout__.fileno(), select.POLLOUT)
        return any(events & select.POLLERR for _, events in poller.poll(0))
    except (OSError, ValueError, AttributeError):
        return False


def _end_like_a_unix_tool() -> None:
    """Ends the process the way a Unix tool ends when its reader has gone:
    silently, killed by SIGPIPE (a shell reports status 141).  Standard
    output is pointed at /dev/null first, so that nothing still buffered
    fails again on the way out."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.__stdout__.fileno())
    os.close(devnull)
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGPIPE)
    sys.exit(128 + signal.SIGPIPE)  # only if the signal could not end us


def main(argv: list[str] | None = None) -> int:
    _install_loader()
    from brelmorpro.main import Plugin

    manager = PluginManager()
    plugin = Plugin(manager)
    manager.plugins.append(plugin)
    parser = make_parser(plugin)
    args = parser.parse_args(argv)
    try:
        result = args.func(args)
        if sys.stdout is not None:  # None when started with descriptor 1 closed
            sys.stdout.flush()  # a gone reader shows here, not at exit
    except KeyboardInterrupt:
        print("brelmor: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError as error:
        if _stdout_reader_gone():
            _end_like_a_unix_tool()
        return _report(error, args)
    except Exception as error:  # every failure of a command ends here
        return _report(error, args)
    # The host's own commands may return an exit status (inspect does when
    # a check fails); the plug-in's return None or the token text.
    return result if type(result) is int else 0


def _report(error: BaseException, args: argparse.Namespace) -> int:
    if args.traceback:
        traceback.print_exception(error)
    else:
        print(f"brelmor: error: {failure_line(error, args)}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
