"""The interpreter a built program embeds: where its headers, library, home
and standard library are, how a program links against it, and the few ELF
facts the build reads (the dynamic loader a file asks for, whether a file
carries a given section, its library search paths).

Linking a plain build: the program uses the same dynamic loader as the
running interpreter (read from its ELF ``PT_INTERP``).  When that loader is
not the system's (a private interpreter with its own, newer C library, as
``tools/`` provisions on Debian 12), the program is linked to use it, finds
libpython and that C library through ``DT_RPATH`` (which ``LD_LIBRARY_PATH``
cannot override), and ``--allow-shlib-undefined`` lets the link pass although
libpython needs newer C library symbols than the build machine's link-time C
library has.  With a system interpreter none of this is needed.

Linking against the interpreter's static library, when it has one (plain
and standalone builds): the interpreter is then part of the program, as it is part of the
``python3.X`` executable, and runs as fast (a shared libpython reaches its
thread state through ``__tls_get_addr`` and its functions through the PLT).
The whole archive goes in and its ``Py*`` symbols are exported, so every
standard extension module finds what it needs in the program; the program's
own symbols stay unexported.  Some interpreters' archives lack the hash
functions their built-in hash modules call (``static_hashes_*.c`` supply
them).

Linking a standalone program: no loader and no search path are recorded; the
folder's start-up executable runs the program through the bundled loader,
which searches only the folder for the C library and the others
(build_bundle).
"""

from __future__ import annotations

import functools
import os
import re
import shlex
import struct
import sys
import sysconfig
from pathlib import Path

# Directories of a system's own dynamic loader.
_SYSTEM_LIBRARY_DIRS = {"/lib", "/lib64", "/usr/lib", "/usr/lib64", "/lib32", "/usr/lib32"}

# The keyword arguments of ``link_executable`` that the plug-in's link
# settings (``getLinkerArgs``) may extend.
_LINK_SETTINGS = ("libraries", "library_dirs", "runtime_library_dirs", "extra_preargs", "extra_postargs")

_PT_INTERP = 3
_DT_RPATH, _DT_RUNPATH = 15, 29

# The hash functions some static libraries of the interpreter call but do
# not define, and the files that define them (a family each, sharing
# static_hashes.h).
_HASH_PREFIX = "_Py_LibHacl_"
STATIC_HASHES = [Path(__file__).with_name(f"static_hashes_{family}.c") for family in ("md", "sha3", "blake2")]
# Attribute and global loads at the interpreter's speed, which need its internals.
FAST_LOOKUPS = Path(__file__).with_name("fast_lookups.c")


def archive_symbols(path) -> set[str]:
    """The symbols a static library (``ar`` archive) defines, from its
    symbol index (the GNU ``/`` or ``/SYM64/`` member)."""
    try:
        with open(path, "rb") as file:
            if file.read(8) != b"!<arch>\n":
                return set()
            header = file.read(60)
            name, size = header[:16].rstrip(), int(header[48:58])
            if name not in (b"/", b"/SYM64/"):
                return set()
            index = file.read(size)
    except (OSError, ValueError):
        return set()
    width = 8 if name == b"/SYM64/" else 4
    count = int.from_bytes(index[:width], "big")
    names = index[width * (count + 1):].split(b"\0")[:count]
    return {entry.decode("latin-1") for entry in names}


class _Elf:
    """The headers of an ELF file (64- or 32-bit, either byte order), read
    on demand from an open file."""

    def __init__(self, file) -> None:
        self.file = file
        ident = file.read(16)
        if len(ident) < 16 or ident[:4] != b"\x7fELF":
            raise ValueError("not an ELF file")
        self.wide, self.order = ident[4] == 2, "<" if ident[5] == 1 else ">"

    def _unpack(self, offset: int, fmt: str):
        self.file.seek(offset)
        fmt = self.order + fmt
        return struct.unpack(fmt, self.file.read(struct.calcsize(fmt)))

    def segments(self):
        """(type, offset, file size) of each program header."""
        if self.wide:
            (phoff,) = self._unpack(0x20, "Q")
            phentsize, phnum = self._unpack(0x36, "HH")
        else:
            (phoff,) = self._unpack(0x1C, "I")
            phentsize, phnum = self._unpack(0x2A, "HH")
        for index in range(phnum):
            if self.wide:
                p_type, _, p_offset, _, _, p_filesz = self._unpack(phoff + index * phentsize, "IIQQQQ")
            else:
                p_type, p_offset, _, _, p_filesz = self._unpack(phoff + index * phentsize, "IIIII")
            yield p_type, p_offset, p_filesz

    def section_names(self) -> list[bytes]:
        if self.wide:
            (shoff,) = self._unpack(0x28, "Q")
            shentsize, shnum, shstrndx = self._unpack(0x3A, "HHH")
            entry = "IIQQQQ"
        else:
            (shoff,) = self._unpack(0x20, "I")
            shentsize, shnum, shstrndx = self._unpack(0x2E, "HHH")
            entry = "IIIIII"
        if shoff == 0 or shnum == 0 or shstrndx >= shnum:
            return []
        headers = [self._unpack(shoff + index * shentsize, entry) for index in range(shnum)]
        strings_offset, strings_size = headers[shstrndx][4], headers[shstrndx][5]
        self.file.seek(strings_offset)
        strings = self.file.read(strings_size)
        return [strings[header[0]:strings.find(b"\0", header[0])] for header in headers]

    def dynamic_tags(self) -> set[int]:
        fmt, size = ("qQ", 16) if self.wide else ("iI", 8)
        tags = set()
        for p_type, p_offset, p_filesz in self.segments():
            if p_type == 2:  # PT_DYNAMIC
                for index in range(p_filesz // size):
                    tag, _ = self._unpack(p_offset + index * size, fmt)
                    if tag == 0:
                        break
                    tags.add(tag)
        return tags


def _read_elf(path, reader):
    try:
        with open(path, "rb") as file:
            return reader(_Elf(file))
    except (OSError, ValueError, struct.error, IndexError):
        return None


def elf_interpreter(path) -> str | None:
    """The PT_INTERP path of an ELF file, or none."""
    def read(elf):
        for p_type, p_offset, p_filesz in elf.segments():
            if p_type == _PT_INTERP:
                elf.file.seek(p_offset)
                return elf.file.read(p_filesz).rstrip(b"\0").decode()
        return None
    try:
        return _read_elf(path, read)
    except UnicodeDecodeError:
        return None


def elf_has_section(path, name: str) -> bool:
    """Whether ``path`` is an ELF file with a section called ``name``."""
    return bool(_read_elf(path, lambda elf: name.encode() in elf.section_names()))


def elf_has_search_path(path) -> bool:
    """Whether an ELF file records a library search path (DT_RPATH or
    DT_RUNPATH)."""
    return bool(_read_elf(path, lambda elf: elf.dynamic_tags() & {_DT_RPATH, _DT_RUNPATH}))


class EmbeddedPython:
    """Where the running interpreter's headers, library, home and standard
    library are, and the link flags a program that embeds it needs."""

    def __init__(self) -> None:
        config = sysconfig.get_config_var
        self.include_dir = sysconfig.get_paths()["include"]
        self.library_dir = config("LIBDIR") or ""
        self.home = sys.base_prefix if sys.base_exec_prefix == sys.base_prefix \
            else f"{sys.base_prefix}:{sys.base_exec_prefix}"
        self.shared = bool(config("Py_ENABLE_SHARED"))
        self.ldlibrary = config("LDLIBRARY") or ""
        self.version = sysconfig.get_python_version()
        executable = os.path.realpath(getattr(sys, "_base_executable", None) or sys.executable)
        self.loader = elf_interpreter(executable) or elf_interpreter(os.path.realpath(sys.executable))
        # The standard library: its directory and the directory of its
        # extension modules (a virtual environment's paths are left out).
        self.stdlib_dir = sysconfig.get_path("stdlib", vars={"installed_base": sys.base_prefix,
                                                             "base": sys.base_prefix})
        self.dynload_dir = config("DESTSHARED") or os.path.join(self.stdlib_dir, "lib-dynload")

    def search_path(self) -> list[str]:
        """The module search path of a plain build: the interpreter's own
        (its standard library zip, standard library and extension modules),
        without site-packages and without any virtual environment."""
        zipped = os.path.join(sys.base_prefix, "lib", f"python{self.version.replace('.', '')}.zip")
        return [zipped, self.stdlib_dir, self.dynload_dir]

    def private_loader(self) -> bool:
        """Whether the interpreter runs on a dynamic loader of its own."""
        if not self.loader:
            return False
        directory = os.path.dirname(os.path.realpath(self.loader))
        multiarch = sysconfig.get_config_var("MULTIARCH")
        system = set(_SYSTEM_LIBRARY_DIRS)
        if multiarch:
            system |= {f"/lib/{multiarch}", f"/usr/lib/{multiarch}"}
        return directory not in system

    @functools.cached_property
    def _archive(self) -> tuple[str, set[str]] | None:
        """The static library and the symbols it defines (read once)."""
        if not self.shared:
            return None
        config = sysconfig.get_config_var
        library = config("LIBRARY") or ""
        if not library.endswith(".a"):
            return None
        for folder in (config("LIBPL"), self.library_dir):
            path = os.path.join(folder or "", library)
            symbols = archive_symbols(path) if folder and os.path.isfile(path) else set()
            if symbols:
                return path, symbols
        return None

    def static_library(self) -> str | None:
        """The interpreter's static library a program links, when there is
        one beside the shared one.  The program is then a position-dependent
        executable, as the interpreter's own ``python3.X`` is (Debian's
        position-independent copy of the archive, ``libpython3.X-pic.a``, is
        made for the shared library and crashes an executable at start-up).
        (An interpreter with no shared library links its archive as below.)"""
        return self._archive[0] if self._archive else None

    def static_sources(self) -> list[Path]:
        """The C sources a program linked against the static library needs
        besides it: the hash functions, when the archive's hash modules call
        them and it does not define them, and the fast attribute and global loads."""
        if self._archive is None:
            return []
        symbols = self._archive[1]
        if "PyInit__sha2" in symbols and not any(symbol.startswith(_HASH_PREFIX) for symbol in symbols):
            return [*STATIC_HASHES, FAST_LOOKUPS]
        return [FAST_LOOKUPS]

    def _private_library(self, flag: str) -> str:
        """``-lNAME`` as the file of the interpreter's own library folder
        when it has one (its C library, expat, ... may be newer than the
        build machine's), else unchanged."""
        if not flag.startswith("-l") or not self.private_loader():
            return flag
        candidates = sorted(Path(self.library_dir).glob(f"lib{flag[2:]}.so.*"), key=lambda path: len(path.name))
        return str(candidates[0]) if candidates else flag

    def _static_flags(self, archive: str) -> list[str]:
        config = sysconfig.get_config_var
        flags = ["-no-pie", "-Wl,--whole-archive", archive, "-Wl,--no-whole-archive"]
        libraries = []
        for var in ("LIBS", "MODLIBS", "SYSLIBS"):
            libraries += [item for item in shlex.split(config(var) or "") if item.startswith("-l")]
        if self.private_loader():
            libraries += ["-lc"]
        for item in dict.fromkeys(libraries):
            flags.append(self._private_library(item))
        if self.private_loader():
            # The C library of the interpreter's folder needs its own loader.
            flags.append(os.path.realpath(self.loader))
        flags += ["-Wl,--export-dynamic-symbol=Py*", "-Wl,--export-dynamic-symbol=_Py*"]
        return flags

    def link_keywords(self, standalone: bool = False, static_library: bool = True) -> dict:
        config = sysconfig.get_config_var
        libraries, library_dirs, flags = [], [], []
        static = self.static_library() if static_library else None
        if static is not None:
            flags += self._static_flags(static)
        elif self.shared:
            match = re.fullmatch(r"lib(.+?)\.(so|dylib)(\..*)?", self.ldlibrary)
            libraries.append(match[1] if match else f"python{self.version}")
            library_dirs.append(self.library_dir)
        else:
            # A static libpython: the whole library plus what it needs, with
            # its symbols exported for the interpreter's extension modules.
            static = Path(config("LIBPL") or self.library_dir) / (config("LIBRARY") or self.ldlibrary)
            flags.append(str(static))
            for var in ("LIBS", "SYSLIBS", "LINKFORSHARED"):
                flags.extend(shlex.split(config(var) or ""))
        if standalone:
            # The folder's loader runs the program and finds every library
            # in the folder; nothing of this machine is recorded.
            if self.private_loader():
                flags.append("-Wl,--allow-shlib-undefined")
        elif self.private_loader():
            flags += [f"-Wl,--dynamic-linker={os.path.realpath(self.loader)}", "-Wl,--disable-new-dtags",
                      f"-Wl,-rpath,{self.library_dir}", "-Wl,--allow-shlib-undefined"]
        elif self.shared and self.library_dir not in _SYSTEM_LIBRARY_DIRS \
                and not self.library_dir.startswith(("/usr/lib/", "/lib/")):
            flags.append(f"-Wl,-rpath,{self.library_dir}")
        # Full RELRO: every symbol is bound when the program starts and the
        # table of their addresses is then made read-only, so no write into
        # it can redirect a call of the verifier into libpython.
        flags += ["-Wl,-z,relro", "-Wl,-z,now"]
        return {"libraries": libraries, "library_dirs": library_dirs, "extra_postargs": flags}


def link_keywords(python: EmbeddedPython, settings, standalone: bool = False, static_library: bool = True) -> dict:
    """The host's link keywords extended by the plug-in's link settings (a
    mapping of ``link_executable`` keyword names to lists); with
    ``static_library`` false, against the shared libpython."""
    link = python.link_keywords(standalone, static_library)
    for name, value in dict(settings or {}).items():
        if name not in _LINK_SETTINGS:
            raise ValueError(f"unsupported link setting from the plug-in: {name!r}")
        if isinstance(value, (str, bytes)):
            value = [value]
        link[name] = list(link.get(name) or []) + [str(item) for item in value]
    return link
