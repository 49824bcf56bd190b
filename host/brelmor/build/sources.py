"""The Cython sources a build generates: one module per compiled module of
the application, and the program's runtime module.

- The runtime module ``_brelmor_runtime`` holds what the plug-ins
  contribute (the "pxd" texts in its ``.pxd``, the "code" texts in its
  ``.pyx``, with ``time`` imported first; the contributed verifier imports
  what it needs itself, and only modules built into the interpreter), the
  start-up finder of ``boot.py`` (which reads the table of compiled modules
  from the program's ``main``), and ``brelmor_runtime_verify``, a C
  function (not a Python attribute) that calls the contributed
  ``_runtime_verify_es256_jwt``.
- Every module of the application is ``<module>.pyx`` in a folder of its
  own: its docstring and ``from __future__`` imports, the C-level name
  ``_runtime_verify_es256_jwt`` whose call reaches ``brelmor_runtime_verify``
  directly (so each module calls the verifier by name, with the key and
  protections of the runtime module, and nothing Python code can rebind
  stands between them), for the main module a short prologue, then
  ``include`` of the module's text, its lines unmoved, so messages and
  tracebacks name the module's own file and lines.
"""

from __future__ import annotations

import ast
import io
import os
import re
import tokenize
from pathlib import Path

from brelmor import token_refusals
from brelmor.adjust import compat, fallback

BOOT_INCLUDE = "boot.pxi"
BOOT_SOURCE = Path(__file__).with_name("boot.py")

# Each compiled module's verifier (and the machine code the verifier checks
# licences bound to a machine against): a C-level variable (not a module
# attribute, so nothing can rebind it from outside the module) holding an
# instance of an extension type of the runtime module, whose call goes
# straight to the runtime module's C function (initialised before any module
# of the application runs).  Unlike a cdef function, it takes its arguments
# as any Python function does: ``_runtime_verify_es256_jwt(token,
# expected_aud="x")``.  The types live in the runtime module, so a module of
# the application defines no class of its own for them.
_VERIFIER_SHIM = '''\
cdef extern from *:
    """
    PyObject *brelmor_runtime_verifier(void);
    PyObject *brelmor_runtime_machine_coder(void);
    """
    object _brelmor_runtime_verifier "brelmor_runtime_verifier"()
    object _brelmor_runtime_machine_coder "brelmor_runtime_machine_coder"()


cdef object _runtime_verify_es256_jwt = _brelmor_runtime_verifier()
cdef object _runtime_machine_code = _brelmor_runtime_machine_coder()

'''

# Whatever a damaged or forged licence holds (a header that is a list, JSON
# nested too deep for the parser, a payload that is not an object, "exp":
# null), the program's modules see a ValueError: programs catch that one,
# and a licence file is input nobody checked.  The contributed verifier's
# own messages pass unchanged; any other failure becomes "Invalid token: "
# and what is wrong (brelmor/token_refusals.py, compiled in before this),
# with the original as its cause.
_RUNTIME_EXPORT = '''
cimport cython


cdef public object brelmor_runtime_verify(object token, object expected_iss, object expected_aud):
    try:
        claims = _runtime_verify_es256_jwt(token, expected_iss, expected_aud)
    except Exception as error:
        refusal = _brelmor_token_refusal(error, token)
        if refusal is error:
            raise
        raise refusal from error
    return _brelmor_token_claims(claims)


cdef public object brelmor_runtime_machine_code():
    return _runtime_machine_code()


@cython.final
@cython.auto_pickle(False)
cdef class _brelmor_Verifier:
    def __call__(self, token, expected_iss=None, expected_aud=None):
        return brelmor_runtime_verify(token, expected_iss, expected_aud)


@cython.final
@cython.auto_pickle(False)
cdef class _brelmor_MachineCode:
    def __call__(self):
        return brelmor_runtime_machine_code()


cdef public object brelmor_runtime_verifier():
    return _brelmor_Verifier()


cdef public object brelmor_runtime_machine_coder():
    return _brelmor_MachineCode()

'''

# The table of compiled modules is C data of the program's ``main``, not a
# part of the runtime module: the same runtime module serves every program
# (and comes from the compile cache when nothing else changed).
_MODULE_TABLE = '''
cdef extern from *:
    """
    extern const char *const brelmor_module_table;
    extern const unsigned long brelmor_module_table_size;
    extern const char *const brelmor_app_root;
    """
    const char *brelmor_module_table
    unsigned long brelmor_module_table_size
    const char *brelmor_app_root


def _compiled_modules():
    cdef bytes data = brelmor_module_table[:brelmor_module_table_size]
    parts = data.decode("utf-8", "surrogateescape").split("\\0")
    return {parts[i]: parts[i + 1] for i in range(0, len(parts) - 1, 2)}


install(_compiled_modules(),
        None if brelmor_app_root == NULL else brelmor_app_root.decode("utf-8", "surrogateescape"))
'''


def runtime_sources(contribution) -> tuple[str, str, str]:
    """The runtime module's declarations (.pxd), implementation (.pyx) and
    start-up code (included from ``BOOT_INCLUDE``)."""
    pxd_parts = list(contribution.get("pxd", {}).values())
    code_parts = list(contribution.get("code", {}).values())
    pxd = "# Declarations contributed by the build's plug-ins (generated by brelmor build).\n" + "".join(pxd_parts)
    pyx = "".join([
        "# The program's runtime module (generated by brelmor build).\n",
        "import time\n",
        "# ---- contributed by the build's plug-ins ----\n",
        *code_parts,
        "\n# ---- the verifier, for the program's modules ----\n",
        Path(token_refusals.__file__).read_text(encoding="utf-8"),
        _RUNTIME_EXPORT,
        "# ---- start-up ----\n",
        f'include "{BOOT_INCLUDE}"\n',
        _MODULE_TABLE,
    ])
    return pxd, pyx, BOOT_SOURCE.read_text(encoding="utf-8")


def module_table_c(modules: dict[str, str], root: str | None) -> str:
    """The C definitions of the table the runtime module reads at start-up
    (they go into the program's ``main``): each compiled module's name and
    file, NUL-terminated one after the other, and the folder relative names
    are under (NULL: the standalone folder's ``lib/app``)."""
    from brelmor.build.launcher import c_string

    table = b"".join(os.fsencode(part) + b"\0" for item in sorted(modules.items()) for part in item)
    text = c_string(os.fsdecode(table)) if table else '""'
    return (f"const char *const brelmor_module_table = {text};\n"
            f"const unsigned long brelmor_module_table_size = {len(table)}UL;\n"
            f"const char *const brelmor_app_root = {'NULL' if root is None else c_string(root)};\n")


def text_name(name: str) -> str:
    """A file name as text Cython can write into C: one that is not UTF-8
    (its bytes decoded with surrogates) shows those bytes as ``\\xNN``."""
    return os.fsencode(name).decode("utf-8", "backslashreplace")


# A coding line (on the first or second line of a source file).
_CODING_LINE = re.compile(r"^[ \t\f]*#.*?coding[:=][ \t]*[-\w.]+")


class SourceError(ValueError):
    """A module's file that is not text in its encoding (``what``)."""

    def __init__(self, path, what: str, reason: str) -> None:
        super().__init__(f"{path}: not {what} text ({reason})")
        self.path, self.what, self.reason = path, what, reason


def read_source(path) -> str:
    """A module's text, decoded as the interpreter decodes it: UTF-8 (a
    byte order mark dropped), or the encoding its coding line declares."""
    data = Path(path).read_bytes()
    try:
        encoding, _ = tokenize.detect_encoding(io.BytesIO(data).readline)
    except SyntaxError as error:
        # A coding line naming no encoding (or one the text is not in) is
        # its fault; other bytes the decoding below names.
        if str(error).startswith(("unknown encoding", "encoding problem")):
            raise SourceError(path, "readable", str(error)) from None
        encoding = "utf-8"
    try:
        return data.decode(encoding)
    except UnicodeDecodeError as error:
        what = "UTF-8" if encoding.startswith("utf-8") else f"{encoding} (as its coding line says)"
        raise SourceError(path, what, error.reason) from None


def _without_coding_line(source: str) -> str:
    """The text without its coding line, which becomes a plain comment: the
    build writes every text as UTF-8, whatever encoding it was read in."""
    lines = source.splitlines(keepends=True)
    for index in range(min(2, len(lines))):
        if _CODING_LINE.match(lines[index]):
            lines[index] = "# (the coding line of the source: its text is compiled as UTF-8)\n"
            return "".join(lines)
        if not lines[index].lstrip().startswith("#") and lines[index].strip():
            break
    return source


def module_sources(source: str, file_name: str, main: bool, script: bool, kept=(),
                   traceback_name: str | None = None) -> tuple[str, str]:
    """A compiled module's implementation (.pyx) and its text as compiled
    (included from ``compat.PROGRAM_INCLUDE``), with the units ``kept`` as
    the interpreter's bytecode (named ``traceback_name``)."""
    docstring = compat.docstring_literal(source)
    # A docstring holding a NUL would be cut there (the compiled module's
    # docstring is a C string): the module assigns it instead.
    assigned = docstring is not None and "\0" in ast.literal_eval(docstring)
    if kept:
        source = fallback.rewrite(source, list(kept), traceback_name or file_name)
    future, source = split_future_imports(source)
    # The name goes into a comment line: a newline in it would end the
    # comment.
    shown = file_name if file_name.isprintable() else ascii(file_name)
    pyx = "".join([
        f"# Generated by brelmor build from {shown}.\n",
        "" if docstring is None or assigned else docstring + "\n",
        future,
        f"__doc__ = {docstring}\n" if assigned else "",
        _VERIFIER_SHIM,
        fallback.IMPORT_LINE if kept else "",
        compat.prologue(script) if main else "",
        f'include "{compat.PROGRAM_INCLUDE}"\n',
    ])
    body = compat.program_text(_without_coding_line(source))
    return pyx, body if body.endswith("\n") or not body else body + "\n"


def split_future_imports(source: str) -> tuple[str, str]:
    """Moves the module's ``from __future__ import`` statements (which must
    open a module) to the front of the generated module; the lines they took
    become comments so the module's other lines keep their text."""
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
