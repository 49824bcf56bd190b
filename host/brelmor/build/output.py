"""Where a build may write: an existing output is replaced only when this
tool made it, so a mistyped ``-o`` never destroys a source file or other
data.

- An executable of a plain build may replace a file that is an executable
  made by ``brelmor build`` (an ELF file with the section ``.brelmor``, which
  every generated ``main`` carries).
- A standalone folder may replace a directory that is empty or that holds
  the marker file ``.brelmor-standalone``, which every standalone folder
  carries.  Such a folder is replaced whole.
- Neither may be, or contain, the program's source.

The new output is written beside the old one and moved into place only when
the build succeeded, so a failed build leaves the old output as it was.
"""

from __future__ import annotations

import os
import shutil
from pathlib import Path

from brelmor.build.launcher import MARK_SECTION
from brelmor.build.python import elf_has_section

# The file by which brelmor recognises a standalone folder it made.
MARK_FILE = ".brelmor-standalone"


def _same(path: Path, other: Path) -> bool:
    try:
        return path.samefile(other)
    except OSError:
        return False


def _as_list(sources) -> list[Path]:
    return [Path(sources)] if isinstance(sources, (str, os.PathLike)) else [Path(path) for path in sources]


def check_executable(output: Path, sources) -> None:
    """Refuses an executable output that is one of the program's source
    files or is not ours."""
    if not os.path.lexists(output):
        return
    if any(_same(output, source) for source in _as_list(sources)):
        raise ValueError(f"-o {output} is the program itself; choose another output")
    if output.is_dir():
        raise ValueError(f"-o {output} is a directory; choose another output")
    if not (output.is_file() and elf_has_section(output, MARK_SECTION)):
        raise ValueError(f"-o {output} exists and is not an executable made by brelmor build; "
                         "remove it or choose another output")


def check_folder(folder: Path, sources) -> None:
    """Refuses a standalone folder output that is a file, holds the
    program's sources, or is a non-empty directory without the marker."""
    if not os.path.lexists(folder):
        return
    sources = _as_list(sources)
    if any(_same(folder, source) for source in sources):
        raise ValueError(f"-o {folder} is the program itself; choose another output")
    if folder.is_symlink() or not folder.is_dir():
        raise ValueError(f"-o {folder} exists and is not a folder made by brelmor build --standalone; "
                         "remove it or choose another output")
    if any(Path(os.path.realpath(source)).is_relative_to(os.path.realpath(folder)) for source in sources):
        raise ValueError(f"-o {folder} holds the program; choose another output")
    if any(folder.iterdir()) and not (folder / MARK_FILE).is_file():
        raise ValueError(f"-o {folder} exists and is not a folder made by brelmor build --standalone; "
                         "remove it or choose another output")


def staging_path(output: Path) -> Path:
    """A fresh path beside ``output`` for building the new one."""
    return output.parent / f".{output.name}.new-{os.getpid()}"


def replace(staged: Path, output: Path) -> None:
    """Moves the finished ``staged`` output into place of ``output``."""
    if staged.is_dir() and os.path.lexists(output):
        retired = output.parent / f".{output.name}.old-{os.getpid()}"
        os.replace(output, retired)
        os.replace(staged, output)
        shutil.rmtree(retired)
    else:
        os.replace(staged, output)


def discard(staged: Path) -> None:
    """Removes what a failed build left at ``staged``."""
    if staged.is_dir() and not staged.is_symlink():
        shutil.rmtree(staged, ignore_errors=True)
    elif os.path.lexists(staged):
        staged.unlink()
