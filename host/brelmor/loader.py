"""Import hook for the brelmorpro extension library.

All eight modules (the seven ``brelmorpro.*`` modules and the top-level shared
runtime ``_brm_shared``) are compiled into one shared object named after the
``main`` module.  The interpreter's extension loader resolves a module's
initialisation function as ``PyInit_<last name component>``, so every module
can be loaded from that one file: this finder only has to point each name at
it.
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import os
import sys

PACKAGE = "brelmorpro"
PACKAGE_MODULES = ("decodekey", "jwt_es256", "keygen", "license", "main", "protemplate", "sign")
SHARED_MODULE = "_brm_shared"


def _find_library() -> str:
    """Path of the library inside the installed brelmorpro package."""
    spec = importlib.util.find_spec(PACKAGE)
    if spec is None or not spec.submodule_search_locations:
        raise ImportError(f"cannot find the {PACKAGE} package")
    for directory in spec.submodule_search_locations:
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            candidate = os.path.join(directory, "main" + suffix)
            if os.path.isfile(candidate):
                return candidate
    raise ImportError(f"the {PACKAGE} extension library (main{importlib.machinery.EXTENSION_SUFFIXES[0]}) is missing")


class LibraryFinder:
    """Meta path finder mapping the library's module names to the one file."""

    _library: str | None = None

    @classmethod
    def _handles(cls, fullname: str) -> bool:
        if fullname == SHARED_MODULE:
            return True
        package, _, name = fullname.rpartition(".")
        return package == PACKAGE and name in PACKAGE_MODULES

    @classmethod
    def find_spec(cls, fullname, path=None, target=None):
        if not cls._handles(fullname):
            return None
        if cls._library is None:
            cls._library = _find_library()
        loader = importlib.machinery.ExtensionFileLoader(fullname, cls._library)
        return importlib.util.spec_from_file_location(fullname, cls._library, loader=loader)


def install() -> None:
    """Put the finder first on ``sys.meta_path`` (once)."""
    if not any(finder is LibraryFinder for finder in sys.meta_path):
        sys.meta_path.insert(0, LibraryFinder)
