"""The compile stage: Cython, then the C compiler, module by module and in
parallel.

Each compiled module is a ``Unit`` with a folder of its own in the build
folder.  Cython runs through the driver of ``brelmor.adjust.compat`` (the
settings that keep Python semantics); what Cython cannot compile as the
interpreter runs it is kept as the interpreter's bytecode, function by
function (``brelmor.adjust.fallback``).  An object that an earlier build made
from the same inputs comes from the compile cache instead, and is then
neither translated nor compiled again.
"""

from __future__ import annotations

import ast
import hashlib
import os
import re
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from brelmor.adjust import compat, fallback
from brelmor.adjust.fallback import RUNTIME_MODULE
from brelmor.build import cache as build_cache
from brelmor.build.discover import COMPILED, ModuleGraph, cython_module_name
from brelmor.build.entry import Entry
from brelmor.build.sources import BOOT_INCLUDE, module_sources, read_source, runtime_sources, text_name
from brelmor.build.tools import CommandLog, init_symbols
from brelmor.build.launcher import main_flag
from brelmor.build.workspace import shown_path, write_new


def translate(build_dir: Path, entry: Entry, graph: ModuleGraph, contribution, plugin, args, settings: str,
              cache, log: CommandLog) -> tuple[list["Unit"], set["Unit"]]:
    """Writes every unit's sources, takes from the cache what it holds and
    runs Cython on the rest; returns the units and those reused."""
    units = _write_sources(build_dir, entry, graph, contribution, plugin, args, settings)
    reused = _reuse_cached(cache, units, log)
    run_parallel(lambda unit: _cython(log, unit), [unit for unit in units if unit not in reused])
    return units, reused


def kept_parts(units: list["Unit"]) -> list[tuple]:
    """The parts of the program kept as bytecode, as (file, line, qualified
    name, reason)."""
    return [(unit.error_name, line, qualified_name, reason)
            for unit in units for line, qualified_name, reason in unit.facts()["kept"]]


def compile_objects(compiler, units: list["Unit"], reused: set["Unit"], cache, python, compile_args: list[str],
                    launcher_dir: Path, settings: str, log: CommandLog) -> tuple[list[str], list[str]]:
    """The object files of the program (its modules, from the cache or
    compiled now, and the launcher's ``main.c``), and those of the host's own
    C sources that linking the interpreter's static library needs."""
    fresh = [unit for unit in units if unit not in reused]

    # Sources named relative to the current directory put each object file
    # next to its source; each module's initialisation function gets a
    # name of its own (two modules may share a last name component).
    def compile_unit(unit):
        macros = [(symbol, unit.init) for symbol in unit.facts()["init_symbols"]]
        found = compiler.compile([os.path.relpath(unit.c_file)], output_dir=None, macros=macros,
                                 include_dirs=[python.include_dir], extra_postargs=compile_args)
        if cache is not None and unit.key is not None:
            cache.put(unit.key, unit.facts(), Path(found[0]).read_bytes())
        return found

    made = {unit: found for unit, found in zip(fresh, run_parallel(compile_unit, fresh))}
    objects = [obj for unit in units for obj in ([os.path.relpath(unit.object)] if unit in reused
                                                 else made[unit])]
    objects += compiler.compile([os.path.relpath(launcher_dir / "main.c")], output_dir=None,
                                include_dirs=[python.include_dir], extra_postargs=compile_args)
    static_objects = _static_objects(compiler, python.static_sources(), launcher_dir, cache, settings, log,
                                     python.include_dir)
    return objects, static_objects


def run_parallel(work, items):
    with ThreadPoolExecutor(max_workers=max(1, os.cpu_count() or 1)) as pool:
        return list(pool.map(work, items))


class Unit:
    """One Cython module of the program: its folder, name and C file."""

    def __init__(self, folder: Path, module: str, init: str, *, copy: Path | None = None,
                 traceback_name: str | None = None, error_name: str | None = None, main: bool = False,
                 text: str | None = None, script: bool = False, contribution=None) -> None:
        # traceback_name: the module's file relative to the application's
        # folder (no path of the build machine goes into the program).
        # text: a compiled module's source; script: whether it runs as a
        # script; kept: its parts kept as bytecode (brelmor.adjust.fallback);
        # contribution: the runtime module's, what the plug-ins contribute.
        self.folder, self.module, self.init = folder, module, init
        self.contribution = contribution
        self.copy, self.traceback_name, self.error_name, self.main = copy, traceback_name, error_name, main
        self.text, self.script = text, script
        self.kept = fallback.find(text) if text is not None else []
        self.pyx = folder / ("module.pyx" if copy else f"{module}.pyx")
        self.c_file = self.pyx.with_suffix(".c")
        self.object = self.pyx.with_suffix(".o")
        # key: its entry in the compile cache; _facts: what the build needs
        # of it besides its object (see facts).
        self.key: str | None = None
        self._facts: dict | None = None

    def facts(self) -> dict:
        """Its initialisation functions, its main-module flag (the main
        module's) and the parts kept as bytecode, as (line, qualified name,
        reason): from the cache entry its object came from, else read once
        from its C file after Cython."""
        if self._facts is None:
            self._facts = {"init_symbols": init_symbols(self.c_file),
                           "main_flag": main_flag(self.c_file) if self.main else None,
                           "kept": [[kept.first_line, kept.qualified_name, kept.reason] for kept in self.kept]}
        return self._facts

    def reuse(self, facts: dict) -> None:
        """Takes the facts of the cache entry its object comes from (its C
        file is then never written)."""
        self._facts = facts

    def write_sources(self) -> None:
        """Writes the module's ``.pyx`` and its text as compiled."""
        pyx, body = module_sources(self.text, Path(self.traceback_name).name, self.main, self.script, self.kept,
                                   self.traceback_name)
        for path, content in ((self.pyx, pyx), (self.copy, body)):
            path.unlink(missing_ok=True)
            write_new(path, content)

    def keep_what_failed(self, error: str) -> bool:
        """Keeps as bytecode the parts of the module at the lines Cython's
        ``error`` names; False when there is nothing more to keep."""
        if self.text is None:
            return False
        try:
            tree = ast.parse(self.text)
        except SyntaxError:
            return False  # not Python: Cython's error stands
        known = {unit.key for unit in self.kept}
        added = False
        for line, message in re.findall(rf"^{re.escape(self.error_name)}:(\d+):\d+: (.*)$", error, re.MULTILINE):
            unit = fallback.unit_at(tree, int(line))
            if unit is not None and unit.key not in known:
                unit.reason = f"Cython cannot compile it ({message})" + fallback.licence_note(tree, unit)
                self.kept.append(unit)
                known.add(unit.key)
                added = True
        if added:
            self.kept = fallback.outermost(self.kept)
            self.write_sources()
        return added

    def cython_command(self) -> list[str]:
        """Cython run through the driver of ``compat`` (its settings for
        Python semantics; messages and tracebacks name the user's file)."""
        command = [sys.executable, "-m", "brelmor.adjust.compat"]
        if self.copy is not None:
            command += ["--program", str(self.copy), self.traceback_name, self.error_name]
        if self.main:
            command.append("--main")
        return command + ["-3", "--module-name", cython_module_name(self.module), "-o", self.c_file.name, self.pyx.name]


def _write_sources(build_dir: Path, entry: Entry, graph: ModuleGraph, contribution, plugin, args,
                   settings: str) -> list[Unit]:
    """The runtime module first, then one unit per compiled module, each
    with its key in the compile cache."""
    runtime_dir = build_dir / "runtime"
    runtime_dir.mkdir()
    runtime = Unit(runtime_dir, RUNTIME_MODULE, "brelmor_init_runtime", contribution=contribution)
    runtime.key = build_cache.runtime_key(settings, plugin, args, RUNTIME_MODULE)
    units = [runtime]
    for index, module in enumerate(graph.of_kind(COMPILED)):
        folder = build_dir / "modules" / f"{index:03d}-{module.name}"
        folder.mkdir(parents=True)
        text = read_source(module.path)
        main = module.name == entry.main
        error_name = entry.given if main and entry.given else shown_path(module.path)
        unit = Unit(folder, module.name, f"brelmor_init_{index:03d}", copy=folder / compat.PROGRAM_INCLUDE,
                    traceback_name=text_name(module.relative), error_name=text_name(error_name), main=main,
                    text=text, script=main and entry.script)
        unit.write_sources()
        # The key names the module's files by their names, not by where this
        # build folder is.
        command = [part.replace(str(unit.folder), ".") for part in unit.cython_command()]
        unit.key = build_cache.module_key(settings, unit.init, command, [unit.pyx, unit.copy])
        units.append(unit)
    return units


def _write_runtime_sources(unit: "Unit") -> None:
    pxd, pyx, boot = runtime_sources(unit.contribution)
    write_new(unit.folder / f"{RUNTIME_MODULE}.pxd", pxd)
    write_new(unit.pyx, pyx)
    write_new(unit.folder / BOOT_INCLUDE, boot)


def _reuse_cached(cache, units: list["Unit"], log: CommandLog) -> set["Unit"]:
    """The units whose object comes from the cache, put in place (the copy
    goes into compile.log); the runtime module's sources are written only
    when it is compiled."""
    reused = set()
    for unit in units:
        found = cache.get(unit.key) if cache is not None else None
        if found is None:
            if unit.copy is None:
                _write_runtime_sources(unit)
            continue
        facts, data = found
        unit.reuse(facts)
        write_new(unit.object, data)
        log.note(f"{unit.module}: object file from the compile cache ({unit.key[:16]}...)")
        reused.add(unit)
    return reused


def _static_objects(compiler, sources: list[Path], folder: Path, cache, settings: str, log: CommandLog,
                    include_dir: str) -> list[str]:
    """The objects of the host's own C sources a program linked against the
    interpreter's static library needs, from the compile cache when they are
    there (their key: the compile settings, which cover the host's code)."""
    objects = []
    for source in sources:
        target = folder / source.name
        write_new(target, source.read_text(encoding="utf-8"))
        key = hashlib.sha256(f"{settings}\0{source.name}".encode()).hexdigest()
        found = cache.get(key) if cache is not None else None
        if found is not None:
            write_new(target.with_suffix(".o"), found[1])
            log.note(f"{source.name}: the host's own, compiled before (compile cache {key[:16]}...)")
            objects.append(os.path.relpath(target.with_suffix(".o")))
            continue
        [built] = compiler.compile([os.path.relpath(target)], output_dir=None,
                                   include_dirs=[include_dir, str(source.parent)])  # and the host's headers
        if cache is not None:
            cache.put(key, {}, Path(built).read_bytes())
        objects.append(built)
    return objects


def _cython(log: CommandLog, unit: "Unit") -> None:
    """Runs Cython on ``unit``; where it cannot compile a part of the
    program (an error at one of its lines), that part is kept as the
    interpreter's bytecode and Cython runs again."""
    while True:
        try:
            log.run("Cython", unit.cython_command(), cwd=unit.folder)
            return
        except ValueError as error:
            if not unit.keep_what_failed(str(error)):
                raise
