"""PyInstaller and Nuitka beside `brelmor build` in `make bench`: each builds
the same hello-world as a folder, timed; then its folder's size and, when it
runs on this machine, its start-up.  They are installed from PyPI (pinned)
into an environment of their own, .toolchain/peers, made with the
interpreter `brelmor build` embeds, never into the project's.

With the private CPython of tools/ (Debian 12 machines), the interpreter's
library directory also holds a newer C library than the machine's: the
peers are given a folder that holds only libpython, so their tools keep the
machine's own C library.  What a peer cannot do here is reported with the
end of its error."""

from __future__ import annotations

import shutil
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

from brelmor.build.bundle import folder_size

ROOT = Path(__file__).resolve().parent.parent
ENVIRONMENT = ROOT / ".toolchain" / "peers"
PINS = {"PyInstaller": "pyinstaller==6.22.3", "Nuitka": "nuitka==4.4"}


def _python() -> Path | None:
    """The peers' interpreter, their packages installed once; None when PyPI
    cannot be reached."""
    python = ENVIRONMENT / "bin" / "python"
    stamp = ENVIRONMENT / ".installed"
    if stamp.is_file() and stamp.read_text() == " ".join(PINS.values()):
        return python
    shutil.rmtree(ENVIRONMENT, ignore_errors=True)
    if subprocess.run([sys.executable, "-m", "venv", ENVIRONMENT], capture_output=True).returncode != 0:
        return None
    done = subprocess.run([python, "-m", "pip", "install", "--quiet", "--disable-pip-version-check",
                           *PINS.values()], capture_output=True, text=True, timeout=900)
    if done.returncode != 0:
        return None
    stamp.write_text(" ".join(PINS.values()))
    return python


def _library_only(work: Path) -> Path:
    """A folder holding only a link to the interpreter's libpython."""
    folder = work / "libpython"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    name = sysconfig.get_config_var("INSTSONAME")
    for directory in (sysconfig.get_config_var("LIBDIR"), Path(sys.base_prefix) / "lib" / sysconfig.get_config_var("MULTIARCH")):
        if directory and (Path(directory) / name).exists():
            (folder / name).symlink_to(Path(directory) / name)
            break
    return folder


def _last_line(text: str) -> str:
    lines = [line.strip() for line in text.strip().splitlines() if line.strip()]
    return lines[-1][:300] if lines else "(no output)"


def _commands(python: Path, peer: str, work: Path) -> tuple[list, Path]:
    if peer == "PyInstaller":
        return ([python, "-m", "PyInstaller", "--onedir", "--noconfirm", "--log-level", "ERROR", "--distpath",
                 work / "dist", "--workpath", work / "build", "hello.py"], work / "dist" / "hello" / "hello")
    return ([python, "-m", "nuitka", "--standalone", "--assume-yes-for-downloads", "--quiet", "hello.py"],
            work / "hello.dist" / "hello.bin")


def measure(work: Path, best_start) -> tuple[list[tuple[str, str]], list[str]]:
    """(row name, figure) pairs and notes for each peer."""
    python = _python()
    if python is None:
        return [], [f"PyInstaller and Nuitka: could not be installed from PyPI ({', '.join(PINS.values())})"]
    rows, notes = [], []
    library = _library_only(work)
    env = {"PATH": "/usr/bin:/bin", "HOME": str(work), "LD_LIBRARY_PATH": str(library)}
    for peer in PINS:
        folder = work / peer.lower()
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        (folder / "hello.py").write_text('print("hello")\n')
        command, executable = _commands(python, peer, folder)
        start = time.perf_counter()
        done = subprocess.run([str(part) for part in command], cwd=folder, env=env, capture_output=True, text=True,
                              timeout=1800)
        seconds = time.perf_counter() - start
        if done.returncode != 0 or not executable.exists():
            notes.append(f"{peer} ({PINS[peer]}): the build fails on this machine after {seconds:.0f} s: "
                         f"{_last_line(done.stderr + done.stdout)}")
            continue
        rows.append((f"{peer}: build time, folder", f"{seconds:.1f} s"))
        rows.append((f"{peer}: folder", f"{folder_size(executable.parent) / 1e6:.1f} MB"))
        ran = subprocess.run([executable], capture_output=True, text=True, timeout=60)
        if ran.returncode == 0 and ran.stdout == "hello\n":
            rows.append((f"{peer}: start-up", f"{best_start([executable], folder) * 1000:.1f} ms"))
        else:
            notes.append(f"{peer}: its folder does not run on this machine: {_last_line(ran.stderr + ran.stdout)}")
    return rows, notes
