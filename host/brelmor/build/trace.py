"""Learning from a run: ``brelmor build ... --trace [ARGS...]``.

What a program imports by names it computes, the files it reads and the
distributions whose metadata it reads cannot all be seen in its source.
With ``--trace`` the build runs the program once, before compiling,
under the building interpreter and with the same entry (the script, the
package's ``__main__``, or ``-m``), the arguments ARGS (everything after
``--trace``), the current directory and the module search path the build
uses (the application's root first, ``--search-path`` last).  The run is
development mode's (brelmor.develop): ``_runtime_verify_es256_jwt`` and
``_runtime_machine_code`` are there as the stand-ins for the ``--public``
keys and ``--machine-salt`` of the build (without ``--public`` the stand-in
rejects every licence, as the built program's verifier does).  The
program's standard output goes to the build's standard error, its
standard input is empty (``/dev/null``).

The run records, through an audit hook (``sys.addaudithook``), from the
moment the program starts:

- every module it imports (``import`` events, and the modules in
  ``sys.modules`` at its end that were not there at its start);
- every file it opens for reading (``open`` events);
- the metadata folders (``*.dist-info``, ``*.egg-info``) whose ``METADATA``
  (``PKG-INFO``) it reads: ``importlib.metadata.version``, ``metadata``,
  ``requires``.  Reading ``entry_points.txt``, ``RECORD`` or
  ``top_level.txt`` does not count: ``entry_points()`` and
  ``packages_distributions()`` read those of every distribution to find
  one (the distribution of an entry point the program loads comes with the
  module it names).

The build then adds, on top of what it found in the source:

- each module the run imported that the build can resolve (and what that
  module imports in turn, found as usual);
- each file the run read inside the application's folder that is not
  Python source, as a data file at its place there (``--include-data``
  would put it there): not a file the arguments name (the program's input),
  nor one in a hidden folder (``.git``, ``.venv``) or in another search
  entry inside the folder (an environment's packages); the folder an
  installed package that ``-m`` runs was found in is not the application's;
- each file it read inside a bundled package's folder that the build would
  leave out (a package's tests; the rest of the folder is shipped anyway);
- the metadata of each distribution the run read.

The modules the recorder itself has loaded before the program starts (those
of the interpreter's start-up, ``json``, ``runpy`` and what they import)
are not seen again when the program imports them; an import statement
names them to the build anyway.

It says what the run added: ``brelmor: note: the traced run added N
modules: ...``, and the data files and distributions likewise.  A run that
ends with a status other than 0 is named in a warning; what it did up to
there is taken.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from brelmor.build import packages
from brelmor.build.discover import BUNDLED, COMPILED, ModuleGraph
from brelmor.build.entry import Entry

TRACED = "traced run"
RECORDER = Path(__file__).with_name("trace_run.py")
# The tool's own packages: the development verifier imports them when the
# program first calls it.
_OWN = ("brelmor", "brelmorpro")
_SOURCE_SUFFIXES = (".py", ".pyc", ".pyo")
_METADATA_SUFFIXES = (".dist-info", ".egg-info")
_METADATA_FILES = ("METADATA", "PKG-INFO")


def run(entry: Entry, graph: ModuleGraph, args) -> dict:
    """Runs the program once as described above; what it recorded:
    ``{"modules": [...], "files": [...], "status": N}``."""
    keys = [str(os.path.abspath(key)) for key in (getattr(args, "public", None) or [])]
    spec = {
        "script": entry.script, "path": str(entry.path), "main": entry.main,
        "argv": list(args.trace), "path_entries": [str(entry.root), *graph.entries[1:]],
        "keys": keys, "machine_salt": getattr(args, "machine_salt", None),
    }
    with tempfile.TemporaryDirectory(prefix="brelmor-trace-") as folder:
        record = Path(folder) / "trace.json"
        spec_file = Path(folder) / "spec.json"
        spec_file.write_text(json.dumps(spec), encoding="utf-8")
        sys.stderr.flush()
        # The recorder runs as a script, so that it imports next to nothing
        # of its own before the program starts; -P: its folder is not on the
        # module search path.
        try:
            output = sys.stderr.fileno()
        except (AttributeError, OSError, ValueError):  # a standard error that is no file (captured)
            output = subprocess.PIPE
        done = subprocess.run([sys.executable, "-P", str(RECORDER), str(spec_file), str(record)],
                              stdin=subprocess.DEVNULL, stdout=output, check=False)
        if output == subprocess.PIPE:
            sys.stderr.write(done.stdout.decode(errors="replace"))
        try:
            found = json.loads(record.read_text(encoding="utf-8"))
        except (OSError, ValueError):
            raise ValueError(f"--trace: the traced run of {entry.main} recorded nothing "
                             f"(status {done.returncode})") from None
    if found["status"] != 0:
        print(f"brelmor: warning: the traced run ended with status {found['status']}; what it imported and "
              "read up to there is included", file=sys.stderr, flush=True)
    return found


def _inside(path: str, folder: str) -> bool:
    return os.path.commonpath([path, folder]) == folder


def _metadata_folder(path: str) -> tuple[str, str] | None:
    """(search entry, folder name) of a metadata folder ``path`` lies in."""
    parts = Path(path).parts
    for index in range(len(parts) - 1, 0, -1):
        if parts[index].endswith(_METADATA_SUFFIXES):
            return str(Path(*parts[:index])), parts[index]
    return None


def _application_data(path: str, graph: ModuleGraph, given: set[str]) -> bool:
    """Whether a file the run read is one of the application's data files:
    in its folder (the folder of a script or of the package run, not the
    folder an installed package ``-m`` runs was found in), not in a hidden
    folder (``.git``, ``.venv``) nor in another search entry there (an
    environment's packages), and not named by the run's arguments."""
    if not graph.compile_root or not _inside(path, graph.root) or path in given:
        return False
    if any(part.startswith(".") for part in Path(os.path.relpath(path, graph.root)).parts):
        return False
    return not any(_inside(path, other) for other in [*graph.entries, *graph.standard]
                   if other != graph.root and not _inside(graph.root, other))


def include(entry: Entry, graph: ModuleGraph, args) -> list[str]:
    """Runs the program and adds what it imported and read to ``graph``;
    returns the data files to ship (paths inside the application's
    folder, as ``--include-data`` takes them)."""
    found = run(entry, graph, args)
    # The files the arguments name are the program's input, not its data.
    given = {os.path.realpath(argument) for argument in args.trace if os.path.isfile(argument)}
    before = set(graph.modules)
    for name in sorted(found["modules"]):
        if name == "__main__" or name.partition(".")[0] in _OWN or graph.excluded(name):
            continue
        graph.add(name, TRACED)
    modules = sorted(set(graph.modules) - before)
    data, kept, distributions = [], [], set()
    bundled = [(os.path.realpath(folder), module) for module in graph.of_kind(BUNDLED)
               if module.is_package and "." not in module.name for folder in module.locations]
    compiled = {os.path.realpath(module.path) for module in graph.of_kind(COMPILED) if module.path}
    for path in sorted(set(found["files"])):
        path = os.path.realpath(path)
        if not os.path.isfile(path):
            continue
        metadata = _metadata_folder(path)
        if metadata is not None:
            root, folder = metadata
            # Its METADATA read names a distribution: importlib.metadata
            # reads every distribution's entry_points.txt (entry_points()),
            # RECORD and top_level.txt (packages_distributions()) to look
            # one up.
            if os.path.basename(path) in _METADATA_FILES and root in graph.entries and root not in graph.standard:
                distributions.add((root, folder))
            continue
        if path.endswith(_SOURCE_SUFFIXES) or path in compiled:
            continue
        folder, package = next(((folder, top) for folder, top in bundled if _inside(path, folder)), (None, None))
        if package is not None:
            # A file of a bundled package that its folder leaves out (its tests).
            if packages.unused_tests(path, folder, package.name, graph):
                graph.kept_files.add(path)
                kept.append(os.path.relpath(path, package.root))
        elif _application_data(path, graph, given):
            data.append(path)
    distributions -= set(packages.metadata_folders(graph))
    graph.distributions |= distributions
    _say(modules, [os.path.relpath(path, graph.root) for path in data] + kept,
         [folder for _, folder in sorted(distributions)])
    return data


def _say(modules: list[str], files: list[str], distributions: list[str]) -> None:
    def counted(items, one, many):
        return f"{len(items)} {one if len(items) == 1 else many}: {', '.join(items)}"

    lines = []
    if modules:
        lines.append("the traced run added " + counted(modules, "module", "modules"))
    if files:
        lines.append("the traced run added " + counted(files, "data file", "data files"))
    if distributions:
        lines.append("the traced run added the metadata of " + counted(distributions, "distribution",
                                                                        "distributions"))
    for line in lines or ["the traced run added nothing to what the build found"]:
        print(f"brelmor: note: {line}", file=sys.stderr)
    sys.stderr.flush()
