"""Development mode: the same source under the interpreter, with a verifier
whose key the developer names.

In a built program ``_runtime_verify_es256_jwt`` is a C-level name of every
compiled module, bound at build time to the verifier and its key.  Under
plain ``python3.14`` the name does not exist; during development and in a
program's own tests it is provided by:

- ``brelmor run --public KEY.pem [--public ...] PROGRAM [ARGS...]`` (or ``-m MODULE``): runs
  the program as the interpreter would (``runpy``: ``__name__ ==
  "__main__"``, ``sys.argv`` the program and its arguments, a package's
  ``__main__``), with the verifier installed first;
- ``install_verifier(KEY_PATH)`` from Python (a test suite's ``conftest.py``).

Both put ``_runtime_verify_es256_jwt`` and ``_runtime_machine_code`` into
``builtins``, where every module finds them by name.  The verifier makes the
same checks with the same messages as the built verifier (the key ring's
"kid" rule and the "machine" claim included), no leeway included, through
the library's ``verify_es256_jwt``.  A built program never looks there: its modules'
name is bound when they are compiled, and a ``builtins`` entry made at run
time (by this module or anyone else) does not change it.
"""

from __future__ import annotations

import builtins
import runpy
import sys
from pathlib import Path

from brelmor import keys

VERIFIER_NAME = "_runtime_verify_es256_jwt"
MACHINE_CODE_NAME = "_runtime_machine_code"


def _key_paths(key_path) -> list:
    return list(key_path) if isinstance(key_path, (list, tuple)) else [key_path]


def stand_ins(key_path, machine_salt: str | None = None):
    """The development stand-ins for ``_runtime_verify_es256_jwt`` and
    ``_runtime_machine_code``, for the key (or keys, a list) at
    ``key_path`` and the salt ``machine_salt``, as ``brelmor build
    --public ... --machine-salt`` takes them; the keys are read once."""
    ring = keys.read_ring(_key_paths(key_path), machine_salt)

    def _runtime_verify_es256_jwt(token, expected_iss=None, expected_aud=None):
        """Development stand-in for the verifier of built programs."""
        code = keys.machine_code(ring.machine_salt)
        # A machine without an identity matches no "machine" claim ("" names none).
        return keys.verify(token, ring, expected_iss, expected_aud, 0, machine=code or "")[0]

    def _runtime_machine_code():
        """Development stand-in: this machine's code, as a program built with the same keys and salt gives it."""
        code = keys.machine_code(ring.machine_salt)
        if code is None:
            raise ValueError("This machine has no identity to bind a licence to (none of "
                             + ", ".join(keys.MACHINE_SOURCES) + ")")
        return code

    return _runtime_verify_es256_jwt, _runtime_machine_code


def install_verifier(key_path, machine_salt: str | None = None) -> None:
    """Makes ``_runtime_verify_es256_jwt`` and ``_runtime_machine_code``
    available to every module of the running interpreter, checking tokens
    against the key (or keys) at ``key_path``."""
    verifier, machine_code = stand_ins(key_path, machine_salt)
    setattr(builtins, VERIFIER_NAME, verifier)
    setattr(builtins, MACHINE_CODE_NAME, machine_code)


def run_program(args) -> int:
    """``brelmor run``: the program under this interpreter, with the
    verifier of ``args.public``."""
    install_verifier(args.public, getattr(args, "machine_salt", None))
    if args.module is not None:
        if not args.module or args.program is not None:
            raise ValueError("give a program or -m MODULE [ARGS...], not both")
        module, *arguments = args.module
        sys.argv = [module, *arguments]
        sys.path.insert(0, str(Path.cwd()))
        runner = lambda: runpy.run_module(module, run_name="__main__", alter_sys=True)  # noqa: E731
    else:
        if args.program is None:
            raise ValueError("give the program to run: a file, a package folder or -m MODULE")
        from brelmor.build.entry import from_path

        program = Path(args.program)
        entry = from_path(program)  # as brelmor build takes it
        sys.argv = [str(program), *args.arguments]
        sys.path.insert(0, str(entry.root))
        if entry.script:
            runner = lambda: runpy.run_path(str(entry.path), run_name="__main__")  # noqa: E731
        else:
            package = entry.main.removesuffix(".__main__")
            runner = lambda: runpy.run_module(package, run_name="__main__", alter_sys=True)  # noqa: E731
    try:
        runner()
    except SystemExit as done:
        if done.code is None or isinstance(done.code, int):
            return done.code or 0
        print(done.code, file=sys.stderr)
        return 1
    return 0


def add_parser(sub_parsers) -> None:
    parser = sub_parsers.add_parser(
        "run", help="Run a program under this interpreter with a development verifier",
        description="Runs PROGRAM (a file or a package folder) or -m MODULE under this interpreter, as "
                    "python3.14 would, with _runtime_verify_es256_jwt checking tokens against the public "
                    "key KEY. Built programs never take this key: theirs is fixed at build time.")
    parser.add_argument("--public", type=Path, required=True, action="append", metavar="KEY",
                        help="PEM public key or JWK Set file the development verifier checks tokens against; "
                             "repeatable, as for brelmor build")
    parser.add_argument("--machine-salt", metavar="TEXT",
                        help="the salt of _runtime_machine_code(), as for brelmor build")
    parser.add_argument("-m", dest="module", nargs="...", metavar="MODULE",
                        help="run the module or package MODULE; what follows it are its arguments")
    parser.add_argument("program", type=Path, nargs="?", help="the program: a Python file or a package folder")
    parser.add_argument("arguments", nargs="...", help="the program's arguments")
    parser.set_defaults(func=run_program)
