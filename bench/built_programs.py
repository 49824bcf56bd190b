"""The "built programs" section of `make bench`: programs that `brelmor
build` makes, beside the same source under the interpreter.

- Runtime: pyperformance's benchmark scripts (the sdist of a pinned
  release, fetched from PyPI into .toolchain/pyperformance), each run with
  a stand-in for pyperf (bench/pyperf_shim.py) that times a fixed number of
  loops: `python3.14 -s -E run_benchmark.py` against the plain program built
  from it, in alternating fresh processes, the best of several rounds each.
  Their other output must be the same.
- Start-up: hello-world under `python3.14 -I`, built plain, as a
  standalone folder, and as one file (its second run, against the folder).
- Size: the standalone folders of hello-world and of examples/licensed_tool.py,
  and hello-world as one file.
- Build time: hello-world, plain (without the compile cache, a new program
  with the cache filled by another, the program unchanged), standalone and
  one file.
- Applications: a Flask and a pandas + openpyxl application built from
  bench/apps/ (bench/app_builds.py has their figures and goals).

Each figure is printed with its goal and verdict.  PyInstaller and Nuitka
build the same hello-world (bench/peers.py); what they cannot do on this
machine the report says.
"""

from __future__ import annotations

import argparse
import math
import os
import shutil
import subprocess
import sys
import tarfile
import time
from pathlib import Path

import app_builds
import peers
from brelmor.build.bundle import folder_size

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
BRELMOR = Path(sys.executable).parent / "brelmor"
PYPERFORMANCE = "pyperformance==1.14.0"
CACHE = ROOT / ".toolchain" / "pyperformance"

# The programs, and the goals of the section.
# The first ten are numeric and class-heavy; the rest are object-heavy
# (deepcopy, hexiom, pyflate, comprehensions' dataclasses) or live in
# generators and coroutines, where a compiled frame differs most from the
# interpreter's.
PROGRAMS = ("nbody", "richards", "fannkuch", "spectral_norm", "chaos", "deltablue", "float", "nqueens", "go",
            "raytrace", "generators", "coroutines", "comprehensions", "deepcopy", "hexiom", "pyflate")
RUNTIME_GEOMEAN_GOAL, RUNTIME_MAX_GOAL = 0.75, 1.0
STARTUP_PLAIN_GOAL, STARTUP_STANDALONE_GOAL = 1.1, 1.0
SIZE_HELLO_GOAL, SIZE_TOOL_GOAL, SIZE_ONEFILE_GOAL = 15e6, 17e6, 10e6
STARTUP_ONEFILE_GOAL = 1.1  # times the standalone folder's
BUILD_PLAIN_GOAL = 3.0
ROUNDS = 5
TARGET_SECONDS = 0.3  # of one timed run under the interpreter


def _run(command, cwd, timeout=900, check=True, env=None):
    done = subprocess.run([str(part) for part in command], cwd=cwd, capture_output=True, text=True,
                          timeout=timeout, env=env)
    if check and done.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, command))}: {done.stderr.strip()[-500:]}")
    return done


def benchmarks_folder() -> Path | None:
    """pyperformance's benchmarks, fetched once; None when PyPI cannot be reached."""
    found = list(CACHE.glob("pyperformance-*/pyperformance/data-files/benchmarks"))
    if found:
        return found[0]
    CACHE.mkdir(parents=True, exist_ok=True)
    done = _run([sys.executable, "-m", "pip", "download", "--quiet", "--no-deps", "--no-binary", ":all:",
                 "--dest", CACHE, PYPERFORMANCE], CACHE, check=False)
    archives = sorted(CACHE.glob("pyperformance-*.tar.gz"))
    if done.returncode != 0 or not archives:
        return None
    with tarfile.open(archives[-1]) as archive:
        archive.extractall(CACHE, filter="data")
    found = list(CACHE.glob("pyperformance-*/pyperformance/data-files/benchmarks"))
    return found[0] if found else None


def _timed(command, cwd) -> tuple[float, str]:
    """The BENCH seconds a run reports, and its other output."""
    done = _run(command, cwd)
    lines = done.stdout.splitlines()
    seconds = [float(line.split()[2]) for line in lines if line.startswith("BENCH ")]
    if not seconds:
        raise RuntimeError(f"{command[0]}: no BENCH line in {done.stdout[-300:]!r}")
    return sum(seconds), "\n".join(line for line in lines if not line.startswith("BENCH "))


def runtime_rows(work: Path, notes: list[str], names=PROGRAMS) -> list[tuple[str, float, float, float]]:
    """(program, interpreter s, built s, ratio) for each program of NAMES that builds."""
    source = benchmarks_folder()
    if source is None:
        notes.append(f"runtime: {PYPERFORMANCE} could not be fetched from PyPI; no program was timed")
        return []
    rows = []
    for name in names:
        folder = work / name
        shutil.rmtree(folder, ignore_errors=True)
        shutil.copytree(source / f"bm_{name}", folder)
        shutil.copy(HERE / "pyperf_shim.py", folder / "pyperf.py")
        try:
            _run([BRELMOR, "build", "run_benchmark.py", "-o", name, "--quiet"], folder)
        except RuntimeError as error:
            notes.append(f"runtime: {name} did not build: {error}")
            continue
        interpreter = [sys.executable, "-s", "-E", "run_benchmark.py"]
        built = [folder / name]
        once, _ = _timed(interpreter + ["--bench-loops", "1"], folder)
        loops = max(1, round(TARGET_SECONDS / max(once, 1e-6)))
        best = [math.inf, math.inf]
        outputs = [None, None]
        for _ in range(ROUNDS):
            for index, command in enumerate((interpreter, built)):
                seconds, output = _timed(command + ["--bench-loops", str(loops)], folder)
                best[index] = min(best[index], seconds)
                outputs[index] = output
        if outputs[0] != outputs[1]:
            notes.append(f"runtime: {name}: the built program's output differs from the interpreter's")
        rows.append((name, best[0], best[1], best[1] / best[0]))
    return rows


def _best_start(command, cwd, runs=21, env=None) -> float:
    best = math.inf
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run([str(part) for part in command], cwd=cwd, stdout=subprocess.DEVNULL, check=True, env=env)
        best = min(best, time.perf_counter() - start)
    return best


def _build_seconds(arguments, cwd, env) -> float:
    start = time.perf_counter()
    _run([BRELMOR, "build", *arguments, "--quiet"], cwd, env=env)
    return time.perf_counter() - start


def _verdict(value, goal, at_most=True) -> str:
    return "met" if (value <= goal if at_most else value >= goal) else "not met"


def section(work: Path) -> tuple[str, list[str]]:
    """The report's section and its target lines."""
    work.mkdir(parents=True, exist_ok=True)
    notes: list[str] = []
    rows = runtime_rows(work, notes)

    hello = work / "hello"
    shutil.rmtree(hello, ignore_errors=True)
    hello.mkdir()
    (hello / "hello.py").write_text('print("hello")\n')
    (hello / "other.py").write_text('print("another program")\n')
    # Build times with a compile cache of the bench's own, empty at first:
    # without the cache; a new program once another program has filled it
    # (the runtime module then comes from it); the same program unchanged.
    env = {**os.environ, "BRELMOR_CACHE_DIR": str(work / "cache"), "HOME": str(work / "home")}
    shutil.rmtree(work / "cache", ignore_errors=True)
    shutil.rmtree(work / "home", ignore_errors=True)
    (work / "home").mkdir()
    build_cold = _build_seconds(["hello.py", "-o", "hello", "--no-cache"], hello, env)
    _build_seconds(["other.py", "-o", "other"], hello, env)
    build_plain = _build_seconds(["hello.py", "-o", "hello"], hello, env)
    build_again = _build_seconds(["hello.py", "-o", "hello"], hello, env)
    build_standalone = _build_seconds(["hello.py", "--standalone"], hello, env)
    build_standalone_cold = _build_seconds(["hello.py", "--standalone", "--no-cache"], hello, env)
    build_onefile = _build_seconds(["hello.py", "--onefile", "-o", "hello_one"], hello, env)
    python_start = _best_start([sys.executable, "-I", "hello.py"], hello)
    plain_start = _best_start([hello / "hello"], hello)
    standalone_start = _best_start([hello / "hello.dist" / "hello"], hello)
    _run([hello / "hello_one"], hello, env=env)  # the first run unpacks it
    onefile_start = _best_start([hello / "hello_one"], hello, env=env)
    onefile_size = (hello / "hello_one").stat().st_size
    tool = work / "tool"
    shutil.rmtree(tool, ignore_errors=True)
    tool.mkdir()
    _run([BRELMOR, "keygen", "--private", "k.pem", "--public", "k.pub"], tool)
    _run([BRELMOR, "build", ROOT / "examples" / "licensed_tool.py", "--public", "k.pub", "--standalone",
          "-o", "licensed_tool.dist", "--quiet"], tool)
    hello_size = folder_size(hello / "hello.dist")
    tool_size = folder_size(tool / "licensed_tool.dist")

    lines = ["## 5. Built programs", "",
             "Programs made by `brelmor build` beside the same source under the interpreter, on this machine "
             "(bench/built_programs.py). Ratios: built / interpreter, below 1: the built program is faster.", ""]
    targets = []
    if rows:
        lines += [f"Runtime: pyperformance {PYPERFORMANCE.split('==')[1]} benchmark scripts with a stand-in "
                  "for pyperf that times a fixed number of loops; `python3.14 -s -E` against the plain "
                  f"program, alternating fresh processes, best of {ROUNDS} each.", "",
                  "| program | interpreter s | built s | built / interpreter |", "|---|---:|---:|---:|"]
        lines += [f"| {name} | {a:.3f} | {b:.3f} | {ratio:.2f} |" for name, a, b, ratio in rows]
        geomean = math.exp(sum(math.log(ratio) for *_, ratio in rows) / len(rows))
        worst = max(rows, key=lambda row: row[3])
        lines.append(f"| geometric mean | | | {geomean:.2f} |")
        targets.append(f"built programs, runtime over {len(rows)} pyperformance programs: geometric mean "
                       f"{geomean:.2f} (target ≤ {RUNTIME_GEOMEAN_GOAL}): {_verdict(geomean, RUNTIME_GEOMEAN_GOAL)}")
        targets.append(f"built programs, slowest program: {worst[0]} {worst[3]:.2f} (target ≤ "
                       f"{RUNTIME_MAX_GOAL}): {_verdict(worst[3], RUNTIME_MAX_GOAL)}")
        lines.append("")
    ratio_plain, ratio_standalone = plain_start / python_start, standalone_start / python_start
    peer_rows, peer_notes = peers.measure(work / "peers", _best_start)
    notes += peer_notes
    pyinstaller = [figure for name, figure in peer_rows if name == "PyInstaller: build time, folder"]
    standalone_verdict = "not measured"
    if pyinstaller:
        pyinstaller_seconds = float(pyinstaller[0].split()[0])
        standalone_verdict = f"{_verdict(build_standalone, pyinstaller_seconds)} ({pyinstaller_seconds:.1f} s)"
        targets.append(f"built programs, standalone hello-world build: {build_standalone:.1f} s (target ≤ "
                       f"PyInstaller's {pyinstaller_seconds:.1f} s): {_verdict(build_standalone, pyinstaller_seconds)}")
    onefile_ratio = onefile_start / standalone_start
    lines += ["| hello-world | figure | goal | verdict |", "|---|---:|---:|---|",
              f"| start-up, `python3.14 -I` | {python_start * 1000:.1f} ms | | |",
              f"| start-up, plain | {plain_start * 1000:.1f} ms ({ratio_plain:.2f}×) | ≤ {STARTUP_PLAIN_GOAL}× | "
              f"{_verdict(ratio_plain, STARTUP_PLAIN_GOAL)} |",
              f"| start-up, standalone | {standalone_start * 1000:.1f} ms ({ratio_standalone:.2f}×) | "
              f"≤ {STARTUP_STANDALONE_GOAL}× | {_verdict(ratio_standalone, STARTUP_STANDALONE_GOAL)} |",
              f"| standalone folder | {hello_size / 1e6:.1f} MB | ≤ {SIZE_HELLO_GOAL / 1e6:.0f} MB | "
              f"{_verdict(hello_size, SIZE_HELLO_GOAL)} |",
              f"| licensed_tool's standalone folder | {tool_size / 1e6:.1f} MB | ≤ {SIZE_TOOL_GOAL / 1e6:.0f} MB | "
              f"{_verdict(tool_size, SIZE_TOOL_GOAL)} |",
              f"| one file (`--onefile`) | {onefile_size / 1e6:.1f} MB | ≤ {SIZE_ONEFILE_GOAL / 1e6:.0f} MB | "
              f"{_verdict(onefile_size, SIZE_ONEFILE_GOAL)} |",
              f"| start-up, one file (second and later runs) | {onefile_start * 1000:.1f} ms "
              f"({onefile_ratio:.2f}× the folder) | ≤ {STARTUP_ONEFILE_GOAL}× the folder | "
              f"{_verdict(onefile_ratio, STARTUP_ONEFILE_GOAL)} |",
              f"| build time, plain, new program (compile cache filled by another) | {build_plain:.1f} s | "
              f"≤ {BUILD_PLAIN_GOAL:.0f} s | {_verdict(build_plain, BUILD_PLAIN_GOAL)} |",
              f"| build time, plain, unchanged program | {build_again:.1f} s | | |",
              f"| build time, plain, `--no-cache` | {build_cold:.1f} s | | |",
              f"| build time, standalone | {build_standalone:.1f} s | ≤ PyInstaller's | {standalone_verdict} |",
              f"| build time, standalone, `--no-cache` | {build_standalone_cold:.1f} s | | |",
              f"| build time, one file | {build_onefile:.1f} s | | |"]
    lines += [f"| {name} | {figure} | | |" for name, figure in peer_rows] + [""]
    targets += [
        f"built programs, start-up plain: {ratio_plain:.2f}× `python3.14 -I` (target ≤ {STARTUP_PLAIN_GOAL}×): "
        f"{_verdict(ratio_plain, STARTUP_PLAIN_GOAL)}",
        f"built programs, start-up standalone: {ratio_standalone:.2f}× `python3.14 -I` (target ≤ "
        f"{STARTUP_STANDALONE_GOAL}×): "
        f"{_verdict(ratio_standalone, STARTUP_STANDALONE_GOAL)}",
        f"built programs, hello-world standalone folder: {hello_size / 1e6:.1f} MB (target ≤ 15 MB): "
        f"{_verdict(hello_size, SIZE_HELLO_GOAL)}",
        f"built programs, licensed_tool standalone folder: {tool_size / 1e6:.1f} MB (target ≤ 17 MB): "
        f"{_verdict(tool_size, SIZE_TOOL_GOAL)}",
        f"built programs, plain hello-world build (compile cache filled): {build_plain:.1f} s (target ≤ 3 s): "
        f"{_verdict(build_plain, BUILD_PLAIN_GOAL)}",
        f"built programs, hello-world one file: {onefile_size / 1e6:.1f} MB (target ≤ 10 MB): "
        f"{_verdict(onefile_size, SIZE_ONEFILE_GOAL)}",
        f"built programs, one-file start-up on second and later runs: {onefile_ratio:.2f}× the folder's "
        f"(target ≤ {STARTUP_ONEFILE_GOAL}×): "
        f"{_verdict(onefile_ratio, STARTUP_ONEFILE_GOAL)}",
    ]
    if notes:
        lines += ["Notes:"] + [f"- {note}" for note in notes] + [""]
    app_text, app_targets = app_builds.section(work / "apps")
    return "\n".join(lines) + "\n" + app_text, [f"- {line}" for line in targets] + app_targets


def main(argv=None) -> None:
    """The whole section, or one part of it alone (`--only runtime [PROGRAM ...]`, `--only apps`)."""
    parser = argparse.ArgumentParser(description="The built-programs section of make bench.")
    parser.add_argument("--only", choices=("runtime", "apps"), help="measure only this part")
    parser.add_argument("programs", nargs="*", help="with --only runtime: these pyperformance programs")
    args = parser.parse_args(argv)
    work = ROOT / ".brelmor_build" / "bench_built"
    if args.only == "runtime":
        notes: list[str] = []
        work.mkdir(parents=True, exist_ok=True)
        for name, interpreter, built, ratio in runtime_rows(work, notes, tuple(args.programs) or PROGRAMS):
            print(f"{name}: interpreter {interpreter:.3f} s, built {built:.3f} s, {ratio:.2f}")
        print("\n".join(notes))
        return
    if args.only == "apps":
        text, target_lines = app_builds.section(work / "apps")
    else:
        text, target_lines = section(work)
    print(text)
    print("\n".join(target_lines))


if __name__ == "__main__":
    main()
