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

The new output is written beside the old one, under a random name created
exclusively, and moved into place only when the build succeeded, so a failed
build leaves the old output as it was.  Outputs are 0755 (folders and
executables) and 0644 (other files) whatever the umask: nobody but their
owner can change the program a customer runs.
"""

from __future__ import annotations

import os
import shutil
import stat
import tempfile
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


def make_folders(folder: Path) -> None:
    """Creates ``folder`` and its missing parents as 0755 (a umask can only
    close them further)."""
    missing = []
    while not os.path.lexists(folder):
        missing.append(folder)
        folder = folder.parent
    for path in reversed(missing):
        os.mkdir(path, 0o755)


def stage(output: Path, folder: bool) -> Path:
    """A new file or folder beside ``output`` for building the new one: its
    name is random and it is created exclusively, readable and writable by
    the caller only, so nobody can plant or swap it meanwhile."""
    if folder:
        return Path(tempfile.mkdtemp(prefix=f".{output.name}.", suffix=".new", dir=output.parent))
    descriptor, path = tempfile.mkstemp(prefix=f".{output.name}.", suffix=".new", dir=output.parent)
    os.close(descriptor)
    return Path(path)


def fill_executable(staged: Path, program: Path) -> None:
    """Copies the linked ``program`` into the file ``staged`` made by
    ``stage``, as an executable (0755)."""
    descriptor = os.open(staged, os.O_WRONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    with open(program, "rb") as source, open(descriptor, "wb") as target:
        shutil.copyfileobj(source, target)
        os.fchmod(target.fileno(), 0o755)


def seal(path: Path) -> None:
    """Gives an output the modes of an installed program whatever the umask:
    0755 for folders and executables, 0644 for other files; never writable
    by group or others.  Symbolic links are left as they are."""
    def mode_of(stat_result) -> int:
        executable = stat.S_ISDIR(stat_result.st_mode) or stat_result.st_mode & stat.S_IXUSR
        return 0o755 if executable else 0o644

    info = os.lstat(path)
    if stat.S_ISLNK(info.st_mode):
        return
    os.chmod(path, mode_of(info))
    if not stat.S_ISDIR(info.st_mode):
        return
    for folder, dirs, files in os.walk(path):
        for name in dirs + files:
            entry = os.path.join(folder, name)
            info = os.lstat(entry)
            if not stat.S_ISLNK(info.st_mode):
                os.chmod(entry, mode_of(info))


def replace(staged: Path, output: Path) -> None:
    """Moves the finished ``staged`` output into place of ``output``."""
    if staged.is_dir() and os.path.lexists(output):
        # A folder cannot be renamed over a folder that holds files: the old
        # one moves aside first, to a new name of its own.
        retired = Path(tempfile.mkdtemp(prefix=f".{output.name}.", suffix=".old", dir=output.parent))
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
