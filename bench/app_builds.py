"""The "application builds" part of `make bench`: two applications of the
kind customers build, kept in bench/apps/, each built from a package folder
against an environment that holds more than it needs.

- flaskapp: Flask, a blueprint of routes and a Jinja template; `demo`
  drives it through Flask's test client.
- sheetapp: pandas and openpyxl; `demo` computes a DataFrame column in a
  function, writes an .xlsx workbook and reads it back.

Both import their framework before reading their arguments, check a licence
token with `_runtime_verify_es256_jwt`, and print their usage for `--help`.

Their packages live in a private virtual environment, .toolchain/bench-apps,
made once with the interpreter the project's .venv is built on
(`sys._base_executable`) and pinned releases (PINS): besides what the two
applications need, matplotlib, SQLAlchemy and cryptography are installed
too, so the sizes are those of a build in a crowded environment.  The
project's own `brelmor build` bundles them through `--search-path` (the
environment's site-packages), as a build against another environment of the
same interpreter does; nothing of the project is installed there.

Per application: the standalone folder's and the one file's build times
with a warm compile cache (each is built once untimed, then timed), the
folder's and the one file's sizes, and the start-up of `--help` (best of
START_RUNS) for the folder and the one file (its second and later runs)
against `<environment>/bin/python -E -s -m PACKAGE --help` run in the folder
that holds the package.  PyInstaller (provisioned by bench/peers.py) builds
the same application as a folder, also timed on its second build with its
own cache warm; its time is the goal of the standalone build when it builds
here, else BUILD_FALLBACK_GOAL.  When PyPI cannot be reached the part says so
and measures nothing.
"""

from __future__ import annotations

import math
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import peers
from brelmor.build.bundle import folder_size

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
BRELMOR = Path(sys.executable).parent / "brelmor"
ENVIRONMENT = ROOT / ".toolchain" / "bench-apps"
PINS = ("Flask==3.1.3", "pandas==3.1.2", "openpyxl==3.1.5", "matplotlib==3.11.2", "SQLAlchemy==2.1.10",
        "cryptography==51.0.1")
# Each application, with the goal of its standalone folder's size.
APPS = {"flaskapp": 25e6, "sheetapp": 120e6}
BUILD_FALLBACK_GOAL = 10.0  # seconds, when PyInstaller does not build here
ONEFILE_BUILD_GOAL = 1.5  # times the standalone build
ONEFILE_START_GOAL = 1.3  # times `python -E -s -m PACKAGE --help`
START_RUNS = 11
# `-I` but for its `-P`: isolated mode would leave the current folder off the
# path, and `-m PACKAGE` would not find the application.
PYTHON_FLAGS = ("-E", "-s")
ISSUER = "brelmor-bench"


def _run(command, cwd, env=None, timeout=1800, check=True):
    done = subprocess.run([str(part) for part in command], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=timeout)
    if check and done.returncode != 0:
        raise RuntimeError(f"{Path(str(command[0])).name} {' '.join(map(str, command[1:3]))}: exit "
                           f"{done.returncode}: {(done.stderr or done.stdout).strip()[-400:]}")
    return done


def environment() -> Path | None:
    """The applications' interpreter, their packages installed once; None when
    PyPI cannot be reached."""
    python = ENVIRONMENT / "bin" / "python"
    stamp = ENVIRONMENT / ".installed"
    if stamp.is_file() and stamp.read_text() == " ".join(PINS) and python.exists():
        return python
    shutil.rmtree(ENVIRONMENT, ignore_errors=True)
    if _run([sys._base_executable, "-m", "venv", ENVIRONMENT], ROOT, check=False).returncode != 0:
        return None
    done = _run([python, "-m", "pip", "install", "--quiet", "--disable-pip-version-check", *PINS], ROOT,
                check=False)
    if done.returncode != 0:
        return None
    stamp.write_text(" ".join(PINS))
    return python


def _site_packages(python: Path) -> Path:
    done = _run([python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"], ROOT)
    return Path(done.stdout.strip())


def _best_start(command, cwd, env=None) -> float:
    best = math.inf
    for _ in range(START_RUNS):
        start = time.perf_counter()
        subprocess.run([str(part) for part in command], cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        best = min(best, time.perf_counter() - start)
    return best


def _timed(command, cwd, env) -> float:
    start = time.perf_counter()
    _run(command, cwd, env=env)
    return time.perf_counter() - start


def _pyinstaller(app: str, folder: Path, site: Path, work: Path, notes: list[str]) -> float | None:
    """PyInstaller's time for a folder of APP, its second build (its own cache
    warm, its work folder new); None when it does not build here."""
    python = peers._python()
    if python is None:
        notes.append(f"{app}: PyInstaller could not be installed from PyPI ({peers.PINS['PyInstaller']})")
        return None
    place = work / "pyinstaller"
    shutil.rmtree(place, ignore_errors=True)
    place.mkdir(parents=True)
    launcher = place / f"{app}_main.py"
    launcher.write_text(f"import sys\n\nfrom {app}.cli import main\n\nsys.exit(main())\n")
    env = {"PATH": "/usr/bin:/bin", "HOME": str(place / "home"),
           "LD_LIBRARY_PATH": str(peers._library_only(place))}
    command = [python, "-m", "PyInstaller", "--onedir", "--noconfirm", "--log-level", "ERROR", "--name", app,
               "--paths", folder, "--paths", site, "--specpath", place, "--distpath", place / "dist",
               "--workpath", place / "build", launcher]
    if (folder / app / "templates").is_dir():
        command[-1:-1] = ["--add-data", f"{folder / app / 'templates'}:{app}/templates"]
    seconds = None
    for _ in range(2):
        shutil.rmtree(place / "build", ignore_errors=True)
        shutil.rmtree(place / "dist", ignore_errors=True)
        start = time.perf_counter()
        done = _run(command, place, env=env, check=False)
        seconds = time.perf_counter() - start
        if done.returncode != 0:
            notes.append(f"{app}: PyInstaller ({peers.PINS['PyInstaller']}) fails to build it here after "
                         f"{seconds:.0f} s: {peers._last_line(done.stderr + done.stdout)}")
            return None
    ran = _run([place / "dist" / app / app, "--help"], place, check=False, timeout=120)
    if ran.returncode != 0:
        notes.append(f"{app}: PyInstaller builds it in {seconds:.1f} s, but its folder does not run on this "
                     f"machine: {peers._last_line(ran.stderr + ran.stdout)}")
    return seconds


def measure(app: str, python: Path, site: Path, public: Path, licence: str, work: Path, env: dict,
            notes: list[str]) -> dict | None:
    """The figures of one application, None when it does not build."""
    folder = work / app
    shutil.rmtree(folder, ignore_errors=True)
    shutil.copytree(HERE / "apps" / app, folder / app, ignore=shutil.ignore_patterns("__pycache__"))
    base = [BRELMOR, "build", app, "--search-path", site, "--public", public, "--quiet"]
    standalone = base + ["--standalone", "-o", f"{app}.dist"]
    onefile = base + ["--onefile", "-o", f"{app}.one"]
    try:
        _run(standalone, folder, env)  # warms the compile cache
        build_standalone = _timed(standalone, folder, env)
        _run(onefile, folder, env)
        build_onefile = _timed(onefile, folder, env)
    except RuntimeError as error:
        notes.append(f"{app}: the build fails: {error}")
        return None
    executable, one = folder / f"{app}.dist" / app, folder / f"{app}.one"
    # Real work first: the demo, and the licence both ways.
    for command, expected in (([executable, "demo"], "demo: "), ([one, "demo"], "demo: "),
                              ([executable, licence], "licence accepted"),
                              ([executable, licence[:-4] + "AAAA"], "licence rejected")):
        done = _run(command, folder, env=env, check=False, timeout=300)
        if not done.stdout.startswith(expected):
            notes.append(f"{app}: `{command[0].name} {command[1][:12]}` printed {done.stdout.strip()[:200]!r} "
                         f"(exit {done.returncode}; {done.stderr.strip()[-200:]!r}), not {expected!r}")
    python_start = _best_start([python, *PYTHON_FLAGS, "-m", app, "--help"], folder)
    folder_start = _best_start([executable, "--help"], folder, env)
    onefile_start = _best_start([one, "--help"], folder, env)  # the demo above was its first run
    return {"build_standalone": build_standalone, "build_onefile": build_onefile,
            "folder_size": folder_size(folder / f"{app}.dist"), "onefile_size": one.stat().st_size,
            "python_start": python_start, "folder_start": folder_start, "onefile_start": onefile_start,
            "pyinstaller": _pyinstaller(app, folder, site, work, notes)}


def _verdict(value, goal) -> str:
    return "met" if value <= goal else "not met"


def section(work: Path) -> tuple[str, list[str]]:
    """The part's text (tables and notes) and its target lines."""
    lines = ["### Application builds", "",
             "Two applications of bench/apps/ built from their package folder with `brelmor build PACKAGE "
             "--search-path SITE --public KEY` (bench/app_builds.py), SITE the site-packages of a private "
             f"environment of the same interpreter holding {', '.join(PINS)}: more than either application "
             "needs. Build times with a warm compile cache (the second build of each); start-up of `--help`, "
             f"best of {START_RUNS}, against `python -E -s -m PACKAGE --help` in that environment.", ""]
    python = environment()
    if python is None:
        lines.append(f"Not measured: the packages ({', '.join(PINS)}) could not be installed from PyPI.")
        return "\n".join(lines), ["- built programs, application builds: not measured (PyPI could not be "
                                  "reached)"]
    work.mkdir(parents=True, exist_ok=True)
    site = _site_packages(python)
    env = {**os.environ, "BRELMOR_CACHE_DIR": str(work / "cache"), "XDG_CACHE_HOME": str(work / "xdg")}
    _run([BRELMOR, "keygen", "--private", "k.pem", "--public", "k.pub"], work)
    notes: list[str] = []
    figures = {}
    for app in APPS:
        _run([BRELMOR, "sign", "--private", "k.pem", "--expires", "86400",
              f'{{"sub": "bench", "iss": "{ISSUER}", "aud": "{app}"}}', f"{app}.jwt"], work)
        licence = (work / f"{app}.jwt").read_text().strip()
        found = measure(app, python, site, work / "k.pub", licence, work, env, notes)
        if found is not None:
            figures[app] = found
    lines += ["| application | figure | goal | verdict |", "|---|---|---:|---|"]
    targets = []
    for app, found in figures.items():
        peer = found["pyinstaller"]
        build_goal = peer if peer is not None else BUILD_FALLBACK_GOAL
        build_goal_text = f"≤ PyInstaller's {peer:.1f} s" if peer is not None else \
            f"≤ {BUILD_FALLBACK_GOAL:.0f} s (PyInstaller does not build it here)"
        onefile_build = found["build_onefile"] / found["build_standalone"]
        onefile_start = found["onefile_start"] / found["python_start"]
        folder_start = found["folder_start"] / found["python_start"]
        size_goal = APPS[app]
        rows = [
            ("build time, standalone (warm)", f"{found['build_standalone']:.1f} s", build_goal_text,
             _verdict(found["build_standalone"], build_goal)),
            ("build time, one file (warm)", f"{found['build_onefile']:.1f} s ({onefile_build:.2f}× the "
             "standalone)", f"≤ {ONEFILE_BUILD_GOAL}× the standalone", _verdict(onefile_build, ONEFILE_BUILD_GOAL)),
            ("standalone folder", f"{found['folder_size'] / 1e6:.1f} MB", f"≤ {size_goal / 1e6:.0f} MB",
             _verdict(found["folder_size"], size_goal)),
            ("one file", f"{found['onefile_size'] / 1e6:.1f} MB", "", ""),
            ("start-up `--help`, `python -E -s -m`", f"{found['python_start'] * 1000:.0f} ms", "", ""),
            ("start-up `--help`, standalone", f"{found['folder_start'] * 1000:.0f} ms ({folder_start:.2f}×)", "",
             ""),
            ("start-up `--help`, one file (second and later runs)",
             f"{found['onefile_start'] * 1000:.0f} ms ({onefile_start:.2f}×)", f"≤ {ONEFILE_START_GOAL}×",
             _verdict(onefile_start, ONEFILE_START_GOAL)),
        ]
        if peer is not None:
            rows.append(("PyInstaller: build time, folder (second build)", f"{peer:.1f} s", "", ""))
        lines += [f"| {app}, {name} | {figure} | {goal} | {verdict} |" for name, figure, goal, verdict in rows]
        targets += [
            f"built programs, {app} standalone build (warm): {found['build_standalone']:.1f} s (target "
            f"{build_goal_text}): {_verdict(found['build_standalone'], build_goal)}",
            f"built programs, {app} one-file build: {onefile_build:.2f}× the standalone build (target ≤ "
            f"{ONEFILE_BUILD_GOAL}×): {_verdict(onefile_build, ONEFILE_BUILD_GOAL)}",
            f"built programs, {app} standalone folder: {found['folder_size'] / 1e6:.1f} MB (target ≤ "
            f"{size_goal / 1e6:.0f} MB): {_verdict(found['folder_size'], size_goal)}",
            f"built programs, {app} one-file start-up of `--help`: {onefile_start:.2f}× `python -E -s -m` (target ≤ "
            f"{ONEFILE_START_GOAL}×): {_verdict(onefile_start, ONEFILE_START_GOAL)}",
        ]
    for app in APPS:
        if app not in figures:
            targets.append(f"built programs, {app}: not measured (it did not build; see the notes)")
    lines.append("")
    if notes:
        lines += ["Notes:"] + [f"- {note}" for note in notes] + [""]
    return "\n".join(lines), [f"- {line}" for line in targets]


if __name__ == "__main__":
    text, target_lines = section(ROOT / ".brelmor_build" / "bench_built" / "apps")
    print(text)
    print("\n".join(target_lines))
