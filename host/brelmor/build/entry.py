"""What a build starts from: ``brelmor build PATH`` or ``brelmor build -m NAME``.

- A program file runs as ``python3.14 FILE`` runs it: as a script, with its
  folder as the application's root.
- A package folder (with ``__init__.py`` and ``__main__.py``) runs as
  ``python3.14 -m PACKAGE`` runs it: the package is imported, then its
  ``__main__`` module runs with ``__name__ == "__main__"`` and
  ``__package__`` set, so relative imports work; the root is the package's
  parent folder.  A package's ``__main__.py`` given as a file is taken the
  same way (as a script it could not use its package).  A folder without
  ``__init__.py`` but with ``__main__.py`` runs that file as a script, as the
  interpreter runs such a folder.
- ``-m NAME`` finds the module or package ``NAME`` on the search path (the
  current directory first, as ``python3.14 -m`` has it): a package runs its
  ``__main__``, a module runs itself; its top-level package is compiled.

The output's default name is the script's stem, or the package's name (for
``-m pkg.tool``, ``tool``).
"""

from __future__ import annotations

import importlib.machinery
import keyword
import os
import re
import sys
from dataclasses import dataclass
from pathlib import Path

from brelmor.build.discover import interpreter_entries, standard_entries
from brelmor.build.sources import SourceError, read_source


@dataclass
class Entry:
    """The program's main module and where the application lives."""

    main: str          # the main module's name in the program
    path: Path         # its source file
    root: Path         # the search entry of the application
    script: bool       # run as a script (no package, ``__spec__`` None)
    stem: str          # the output's default name
    compile_top: str | None = None  # a top-level package found elsewhere that is the application
    given: str = ""    # the path as the user gave it, for messages


def script_module_name(stem: str) -> str:
    """The name a script's module has inside the program: its stem as an
    identifier, moved out of the way of keywords and of the standard
    modules (a script must not shadow them)."""
    name = re.sub(r"\W", "_", stem, flags=re.ASCII) or "program"
    if name[0].isdigit() or keyword.iskeyword(name) or name in sys.stdlib_module_names \
            or name in sys.builtin_module_names or name.startswith("__"):
        name = f"program_{name.strip('_') or 'main'}"
    return name


def _package_name(folder: Path) -> str:
    """The dotted name of a package folder: its name and those of the
    enclosing folders that are packages too."""
    parts = [folder.name]
    parent = folder.parent
    while (parent / "__init__.py").is_file() and parent != parent.parent:
        parts.insert(0, parent.name)
        parent = parent.parent
    return ".".join(parts)


def _check_name(name: str, what: str) -> None:
    if not all(part.isidentifier() and not keyword.iskeyword(part) for part in name.split(".")):
        raise ValueError(f"{what}: {name!r} is not a valid module name")


def _package_entry(folder: Path) -> Entry:
    folder = folder.resolve()
    name = _package_name(folder)
    _check_name(name, str(folder))
    main = folder / "__main__.py"
    if not main.is_file():
        raise ValueError(f"{folder}: the package has no __main__.py; "
                         f"give the module to run instead, for example -m {name}.cli")
    root = folder
    for _ in name.split("."):
        root = root.parent
    return Entry(f"{name}.__main__", main, root, False, name.rpartition(".")[2])


def from_path(path: Path) -> Entry:
    if path.is_dir():
        if (path / "__init__.py").is_file():
            return _package_entry(path)
        if (path / "__main__.py").is_file():
            return from_path(path / "__main__.py")
        raise ValueError(f"program not found: {path} (a folder without __main__.py)")
    if not path.is_file():
        raise ValueError(f"program not found: {path}")
    try:
        read_source(path)
    except SourceError as error:
        raise ValueError(f"program is not {error.what} text: {path} ({error.reason})") from None
    resolved = path.resolve()
    in_package = (resolved.parent / "__init__.py").is_file()
    if in_package and resolved.name == "__main__.py":
        return _package_entry(resolved.parent)
    if in_package and resolved.name == "__init__.py":
        raise ValueError(f"{path} is a package's __init__.py: build the package folder "
                         f"{path.parent} (it needs a __main__.py) or one of its modules with -m")
    stem = path.stem if resolved.name != "__main__.py" else (resolved.parent.name or "program")
    return Entry(script_module_name(path.stem), resolved, resolved.parent, True, stem, given=str(path))


def from_module(name: str, search_path: list[str]) -> Entry:
    """``-m NAME``: the current directory, the interpreter's path, then
    ``--search-path``."""
    _check_name(name, "-m")
    top = name.partition(".")[0]
    entries = [os.getcwd(), *interpreter_entries(), *search_path]
    for entry in entries:
        spec = importlib.machinery.PathFinder.find_spec(top, [entry])
        if spec is not None and spec.origin is not None:
            break
    else:
        raise ValueError(f"-m {name}: no module named {top!r} on the search path")
    root = Path(os.path.realpath(entry))
    if str(root) in standard_entries() or top in sys.builtin_module_names:
        raise ValueError(f"-m {name}: {top!r} is a standard module, not a program of yours")
    locations = list(spec.submodule_search_locations or [])
    for part in name.split(".")[1:]:
        spec = importlib.machinery.PathFinder.find_spec(f"{spec.name}.{part}", locations) if locations else None
        if spec is None or spec.origin is None:
            raise ValueError(f"-m {name}: no module named {name!r}")
        locations = list(spec.submodule_search_locations or [])
    if not spec.origin.endswith(".py"):
        raise ValueError(f"-m {name}: {spec.origin} is not Python source")
    compile_top = top if root != Path(os.path.realpath(os.getcwd())) else None
    if locations:  # a package: its __main__
        main = Path(locations[0]) / "__main__.py"
        if not main.is_file():
            raise ValueError(f"-m {name}: the package has no __main__.py")
        return Entry(f"{name}.__main__", main, root, False, name.rpartition(".")[2], compile_top)
    if name.rpartition(".")[2] == "__init__":
        raise ValueError(f"-m {name}: name the package, not its __init__")
    return Entry(name, Path(spec.origin), root, False, name.rpartition(".")[2], compile_top)


def option(args, name, default=None):
    """``args.name`` when set and not empty, else ``default`` (the build is
    also driven by objects that hold only some options)."""
    return getattr(args, name, None) or default


def entry_of(args) -> Entry:
    """The build's entry from ``args.program`` or ``args.module``."""
    if option(args, "module"):
        if option(args, "program"):
            raise ValueError("give a program or -m MODULE, not both")
        return from_module(args.module, [str(path) for path in option(args, "search_path", [])])
    if not option(args, "program"):
        raise ValueError("give the program to build: a file, a package folder or -m MODULE")
    return from_path(Path(args.program))
