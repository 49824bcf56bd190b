"""The wheel as a user installs it: ``pip wheel .``, then the wheel alone
into a fresh CPython 3.14 virtual environment, whose ``pip`` must fetch every
run-time dependency the package declares (the pinned versions of
requirements.txt serve as constraints).  The installed ``brelmor`` then
keygens, signs, shows, inspects and builds a program that runs."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
# Packaging, not memory, is under test here: nothing to learn from running
# pip and the compilers with the sanitizer runtime preloaded.
pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="sanitized run")


def run(argv, **kwargs):
    done = subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=900, **kwargs)
    assert done.returncode == 0, f"{argv}: {done.stderr[-3000:]}"
    return done


@pytest.fixture(scope="module")
def fresh_brelmor(tmp_path_factory):
    """``brelmor`` of a fresh virtual environment that has only the wheel
    and what the wheel declares."""
    root = tmp_path_factory.mktemp("wheel")
    run([sys.executable, "-m", "pip", "wheel", "--quiet", "--disable-pip-version-check", "--no-deps",
         "--no-build-isolation", "-w", root / "dist", ROOT])
    wheels = list((root / "dist").glob("brelmorpro-*.whl"))
    assert len(wheels) == 1, wheels
    # The interpreter the test environment was made from, not the
    # environment itself: the new one must not see its packages.
    env = {k: v for k, v in os.environ.items() if k not in ("VIRTUAL_ENV", "PYTHONPATH", "PYTHONHOME")}
    run([sys._base_executable, "-m", "venv", root / "venv"], env=env)
    python = root / "venv" / "bin" / "python"
    run([python, "-m", "pip", "install", "--quiet", "--disable-pip-version-check",
         "-c", ROOT / "requirements.txt", wheels[0]], env=env)
    return root / "venv" / "bin" / "brelmor", env, python


def test_installed_package_declares_its_dependencies(fresh_brelmor):
    _, env, python = fresh_brelmor
    done = run([python, "-c", "import json, importlib.metadata as m; "
                "print(json.dumps([m.version('brelmorpro'), m.requires('brelmorpro'), "
                "sorted(d.metadata['Name'].lower() for d in m.distributions())]))"], env=env)
    version, requires, installed = json.loads(done.stdout)
    assert version == "0.1.0"
    assert sorted(requires) == ["Cython<3.4,>=3.3", "setuptools"]
    assert {"brelmorpro", "cython", "setuptools"} <= set(installed)
    assert "pytest" not in installed  # nothing leaked in from the test environment


def test_installed_brelmor_keygens_signs_shows_and_builds(fresh_brelmor, tmp_path):
    brelmor, env, _ = fresh_brelmor
    run([brelmor, "keygen", "--private", "priv.pem", "--public", "pub.pem"], cwd=tmp_path, env=env)
    run([brelmor, "sign", "--private", "priv.pem", '{"sub": "wheel"}', "t.jwt"], cwd=tmp_path, env=env)
    assert run([brelmor, "show", "--public", "pub.pem", "t.jwt"], cwd=tmp_path, env=env).stdout == "{'sub': 'wheel'}\n"
    report = json.loads(run([brelmor, "inspect", "--json", "--public", "pub.pem", "t.jwt"], cwd=tmp_path, env=env).stdout)
    assert (report["claims"], report["verdict"]) == ({"sub": "wheel"}, "valid")
    assert run([brelmor, "--version"], cwd=tmp_path, env=env).stdout.startswith("brelmorpro 0.1.0, Python 3.14")

    (tmp_path / "prog.py").write_text(
        "import sys\n"
        "print(_runtime_verify_es256_jwt(open(sys.argv[1]).read())['sub'])\n")
    run([brelmor, "build", "prog.py", "--public", "pub.pem", "-o", "prog"], cwd=tmp_path, env=env)
    assert run([tmp_path / "prog", "t.jwt"], cwd=tmp_path, env=env).stdout == "wheel\n"
