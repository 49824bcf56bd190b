"""The build folder, where a build writes its generated sources, objects and
log: ``.brelmor_build/<name>`` below the current directory.

The compiler reads what is there (a C file's own folder is the first place
its ``#include "..."`` looks), and the program's key material passes through
it, so it must be a folder nobody else can write:

- ``.brelmor_build`` is created 0700, or must be a real folder (not a link)
  owned by the caller; one that group or others could write is closed to
  them before use;
- the folder that holds ``.brelmor_build`` must not let others replace it:
  a directory anyone may write is accepted only when sticky (as /tmp is),
  and it and every folder above it must be root's or the caller's and
  writable by nobody else unless sticky (open_trusted_folder);
- ``<name>`` is made new for every build (0700), after whatever stood under
  that name is removed without following links, so nothing an earlier
  build, a cloned repository or another user left there is used;
- the files the build writes itself are created exclusively and without
  following links (the tools write theirs into the new folder).
"""

from __future__ import annotations

import errno
import hashlib
import os
import re
import shutil
import stat
from pathlib import Path

# A folder opened as one step of a walk: never through a link.
_FOLDER_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
# Links followed in one walk before it gives up (the kernel's own limit).
_MAX_LINKS = 40


class UntrustedFolder(ValueError):
    """A folder on the way to one the build trusts that another user could
    replace (or whose content they could change); ``component`` is it."""

    def __init__(self, component: str, why: str) -> None:
        super().__init__(f"{component} {why}")
        self.component = component


def _trusted_owner(uid: int) -> bool:
    return uid in (0, os.geteuid())


def _check_step(info: os.stat_result, shown: str) -> None:
    """Whether a folder on the way is safe to go through: owned by root or
    the caller, and writable by nobody else, unless it is sticky (as /tmp
    is), where others cannot rename or remove what they do not own (the
    next step must then be root's or the caller's, which every step is)."""
    if not _trusted_owner(info.st_uid):
        raise UntrustedFolder(shown, f"belongs to another user (uid {info.st_uid})")
    if info.st_mode & (stat.S_IWGRP | stat.S_IWOTH) and not info.st_mode & stat.S_ISVTX:
        raise UntrustedFolder(shown, "may be written by others and is not sticky")


def open_trusted_folder(path, create: bool = False) -> int:
    """A handle on the folder ``path`` reached from ``/`` one component at a
    time, each opened relative to the one before without following links
    and checked on the handle itself (``_check_step``), so that what is
    checked is what is used, whatever is renamed meanwhile.  A link on the
    way is followed only when it is root's or the caller's or stands in a
    folder nobody else may write, and its target is walked the same way.
    ``create`` makes missing folders (0700).  Raises UntrustedFolder
    naming the first component another user could replace, OSError when a
    component is missing or not a folder."""
    path = os.path.abspath(path)
    pending = [part for part in reversed(path.split("/")) if part]
    handle = os.open("/", _FOLDER_FLAGS)
    shown = "/"
    links = 0
    try:
        here = os.fstat(handle)
        _check_step(here, shown)
        while pending:
            name = pending.pop()
            if name == ".":
                continue
            if name != "..":
                try:
                    info = os.stat(name, dir_fd=handle, follow_symlinks=False)
                except FileNotFoundError:
                    if not create:
                        raise
                    try:
                        os.mkdir(name, 0o700, dir_fd=handle)
                    except FileExistsError:
                        pass
                    info = os.stat(name, dir_fd=handle, follow_symlinks=False)
                if stat.S_ISLNK(info.st_mode):
                    link = os.path.join(shown, name)
                    if here.st_mode & (stat.S_IWGRP | stat.S_IWOTH) and not _trusted_owner(info.st_uid):
                        raise UntrustedFolder(link, f"is a link of another user's (uid {info.st_uid}) "
                                                    "in a folder others may write to")
                    links += 1
                    if links > _MAX_LINKS:
                        raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), link)
                    target = os.readlink(name, dir_fd=handle)
                    pending.extend(part for part in reversed(target.split("/")) if part)
                    if target.startswith("/"):
                        os.close(handle)
                        handle = os.open("/", _FOLDER_FLAGS)
                        shown = "/"
                        here = os.fstat(handle)
                    continue
            step = os.open(name, _FOLDER_FLAGS, dir_fd=handle)
            os.close(handle)
            handle = step
            shown = os.path.dirname(shown) if name == ".." else os.path.join(shown, name)
            here = os.fstat(handle)
            _check_step(here, shown)
    except BaseException:
        os.close(handle)
        raise
    return handle


def shown_path(path) -> str:
    """A path for messages: relative to the current directory when it is
    below it, else absolute."""
    relative = os.path.relpath(path)
    return str(path) if relative.startswith("..") else relative


def folder_name(name: str) -> str:
    """The name of a program's build folder: the program's own when it is
    made of ASCII letters, digits, ".", "-" and "_", else those characters
    with every other one as "_" and a digest of the name (the compiler
    writes the paths of its sources, unescaped, into the assembler text it
    makes: a quotation mark, a backslash or a newline there would break
    it)."""
    safe = re.sub(r"[^A-Za-z0-9._-]", "_", name)
    if safe == name and name not in ("", ".", ".."):
        return name
    digest = hashlib.sha256(os.fsencode(name)).hexdigest()[:8]
    return f"{safe.strip('.') or 'program'}-{digest}"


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
    try:
        os.close(open_trusted_folder(parent.parent))
    except UntrustedFolder as error:
        raise _refuse(parent, f"is in a folder another user could replace ({error})") from None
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
