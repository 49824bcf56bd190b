"""The build folder, where a build writes its generated sources, objects and
log: ``.brelmor_build/<name>`` below the current directory.

The compiler reads what is there (a C file's own folder is the first place
its ``#include "..."`` looks), and the program's key material passes through
it, so it must be a folder nobody else can write:

- ``.brelmor_build`` is created 0700, or must be a real folder (not a link)
  owned by the caller; one that group or others could write is closed to
  them before use;
- the folder that holds ``.brelmor_build`` must not let others replace it:
  a directory anyone may write is accepted only when sticky (as /tmp is);
- ``<name>`` is made new for every build (0700), after whatever stood under
  that name is removed without following links, so nothing an earlier
  build, a cloned repository or another user left there is used;
- the files the build writes itself are created exclusively and without
  following links (the tools write theirs into the new folder).
"""

from __future__ import annotations

import os
import shutil
import stat
from pathlib import Path


def shown_path(path) -> str:
    """A path for messages: relative to the current directory when it is
    below it, else absolute."""
    relative = os.path.relpath(path)
    return str(path) if relative.startswith("..") else relative


def _refuse(folder: Path, why: str) -> ValueError:
    return ValueError(f"build folder {shown_path(folder)} {why}; remove it or build in a folder of your own")


def _check_parent(folder: Path) -> None:
    """Whether nobody else can replace ``folder`` in its parent."""
    info = os.stat(folder.parent)
    if info.st_mode & stat.S_IWOTH and not info.st_mode & stat.S_ISVTX:
        raise _refuse(folder, "is in a folder anyone may write to (and it is not sticky)")


def _own_folder(folder: Path) -> None:
    """Creates ``folder`` (0700) or checks that it is the caller's own."""
    try:
        os.mkdir(folder, 0o700)
    except FileExistsError:
        pass
    info = os.lstat(folder)
    if stat.S_ISLNK(info.st_mode) or not stat.S_ISDIR(info.st_mode):
        raise _refuse(folder, "is not a folder")
    if info.st_uid != os.geteuid():
        raise _refuse(folder, "belongs to another user")
    if info.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        os.chmod(folder, stat.S_IMODE(info.st_mode) & ~(stat.S_IWGRP | stat.S_IWOTH))


def _remove(path: Path) -> None:
    """Removes what stands at ``path``: a link or file itself, a folder with
    everything in it (links inside are removed, never followed)."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return
    if stat.S_ISDIR(info.st_mode):
        shutil.rmtree(path)
    else:
        os.unlink(path)


def new_build_folder(folder: Path) -> Path:
    """Makes ``folder`` (absolute) new and private to the caller, in a
    parent that is the caller's own; returns it."""
    parent = folder.parent
    _check_parent(parent)
    _own_folder(parent)
    _remove(folder)
    os.mkdir(folder, 0o700)
    return folder


def write_new(path: Path, content: str | bytes) -> None:
    """Writes ``content`` (text as UTF-8) to a file that must not exist
    yet; a link under that name is never followed."""
    data = content.encode("utf-8") if isinstance(content, str) else content
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    with open(descriptor, "wb") as file:
        file.write(data)
