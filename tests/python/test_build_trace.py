"""``brelmor build ... --trace [ARGS...]``: what one run of the program
imports and reads is included on top of what the build finds in its source.

fixtures/trace/app/prog.py imports its plug-in by a name it computes
(``"plug_" + name``), the name from its first argument or else from
``settings/plugin.txt`` beside it (a file in no package); with ``--input
FILE`` it prints FILE's first line (its input, which the build does not
ship), with ``--entry-points`` it looks up the environment's entry points.  ``plug_beta``
reads a data file from the ``tests`` folder of the ``fixwords`` package (a
folder a standalone build leaves out of a bundled package) and the version
of ``fixmeta``, a distribution of metadata only, whose package nothing
imports; both are in fixtures/trace/site, given with ``--search-path``.

Built without ``--trace`` the program fails, plain and standalone; with
it, it works, also alone in an empty root under chroot.  The traced run
has development mode's verifier (a token signed for the ``--public`` key
verifies in it); its output goes to the build's standard error; a run that
fails is named and the build goes on.  The builds are made once each
(module-scoped fixtures); the rest uses ``--list-modules``, which runs the
trace and stops.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
FIXTURE = HERE / "fixtures" / "trace"
BRELMOR = Path(sys.executable).parent / "brelmor"

NOTES = [
    "brelmor: note: the traced run added 2 modules: fixwords, plug_beta",
    "brelmor: note: the traced run added 2 data files: settings/plugin.txt, fixwords/tests/words.txt",
    "brelmor: note: the traced run added the metadata of 1 distribution: fixmeta-4.2.dist-info",
]
EXPECTED = ["beta (compiled): one two three; fixmeta 4.2", "verifier: True"]


def brelmor(*args, cwd, timeout=900):
    return subprocess.run([str(BRELMOR), *map(str, args)], cwd=cwd, capture_output=True, text=True, timeout=timeout)


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    root = tmp_path_factory.mktemp("trace")
    shutil.copytree(FIXTURE, root, dirs_exist_ok=True, ignore=shutil.ignore_patterns("__pycache__"))
    return root


def build(work: Path, *options) -> tuple[Path, str]:
    done = brelmor("build", "app/prog.py", "--search-path", "site", "--quiet", *options, cwd=work)
    assert done.returncode == 0, done.stderr
    return Path(done.stdout.strip().splitlines()[-1]), done.stderr


@pytest.fixture(scope="module")
def plain(work):
    return build(work, "-o", "traced", "--trace")


@pytest.fixture(scope="module")
def standalone(work):
    return build(work, "--standalone", "-o", "traced.dist", "--trace")


@pytest.fixture(scope="module")
def plain_untraced(work):
    return build(work, "-o", "untraced")


@pytest.fixture(scope="module")
def standalone_untraced(work):
    return build(work, "--standalone", "-o", "untraced.dist")


def run(executable: Path, cwd: Path) -> subprocess.CompletedProcess:
    return subprocess.run([str(executable)], cwd=cwd, capture_output=True, text=True, timeout=120, env={})


@pytest.mark.parametrize("kind", ["plain", "standalone"])
def test_a_traced_build_holds_what_the_run_imported_and_read(request, kind, tmp_path):
    executable, stderr = request.getfixturevalue(kind)
    notes = [line for line in stderr.splitlines() if "traced run" in line]
    # The program's own output went to standard error, before the notes.
    assert notes == NOTES and stderr.index("beta (interpreted)") < stderr.index(NOTES[0]), stderr
    done = run(executable, tmp_path)
    assert (done.returncode, done.stdout.splitlines(), done.stderr) == (0, EXPECTED, "")


@pytest.mark.parametrize("kind, error", [
    # The plain program reads the settings where they are, but has no plug_beta.
    ("plain_untraced", "ModuleNotFoundError: No module named 'plug_beta'"),
    # The standalone folder has no settings file.
    ("standalone_untraced", "FileNotFoundError"),
])
def test_without_the_trace_the_program_fails(request, kind, error, tmp_path):
    executable, stderr = request.getfixturevalue(kind)
    assert "traced run" not in stderr
    done = run(executable, tmp_path)
    assert done.returncode == 1 and error in done.stderr, done.stderr


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("chroot") is None, reason="needs root and the chroot command")
def test_the_traced_standalone_folder_runs_alone_under_chroot(standalone, tmp_path):
    root = tmp_path / "root"
    shutil.copytree(standalone[0].parent, root / "opt" / "prog", symlinks=True)
    done = subprocess.run([shutil.which("chroot"), str(root), "/opt/prog/prog"], env={}, capture_output=True,
                          text=True, timeout=120)
    assert (done.returncode, done.stdout.splitlines(), done.stderr) == (0, EXPECTED, "")


# ---------------------------------------------------------------- the traced run itself


def listing(work, *options):
    """The traced run's output and notes (standard error) and the listing."""
    done = brelmor("build", "app/prog.py", "--search-path", "site", "--list-modules", *options, cwd=work)
    assert done.returncode == 0, done.stderr
    rows = {line.split()[1]: line.split()[0] for line in done.stdout.splitlines()}
    return rows, done.stderr


@pytest.mark.parametrize("arguments, output, notes, modules", [
    # The name from the argument: only that plug-in, nothing read.
    (["gamma"], ["gamma", "verifier: True"],
     ["brelmor: note: the traced run added 1 module: plug_gamma"], {"plug_gamma": "compiled"}),
    # Arguments that look like the build's own options are the program's.
    (["gamma", "--standalone", "-o", "x"], ["gamma", "verifier: True"],
     ["brelmor: note: the traced run added 1 module: plug_gamma"], {"plug_gamma": "compiled"}),
    # A file the arguments name is the program's input, not a data file.
    (["gamma", "--input", "app/notes.txt"], ["gamma", "input: a note", "verifier: True"],
     ["brelmor: note: the traced run added 1 module: plug_gamma"], {"plug_gamma": "compiled"}),
    # Looking entry points up reads every distribution's entry_points.txt:
    # no distribution's metadata is added for that.
    (["gamma", "--entry-points"], ["gamma", "entry points read: 0", "verifier: True"],
     ["brelmor: note: the traced run added 1 module: plug_gamma"], {"plug_gamma": "compiled"}),
    ([], ["beta (interpreted): one two three; fixmeta 4.2", "verifier: True"], NOTES,
     {"plug_beta": "compiled", "fixwords": "bundled"}),
])
def test_the_run_takes_the_arguments_after_trace(work, arguments, output, notes, modules):
    rows, stderr = listing(work, "--trace", *arguments)
    lines = stderr.splitlines()
    assert [line for line in lines if "traced run" in line] == notes
    assert all(line in lines for line in output), stderr
    assert {name: rows.get(name) for name in modules} == modules
    assert "plug_gamma" not in rows or "plug_beta" not in rows


def test_without_trace_nothing_runs(work):
    rows, stderr = listing(work)
    assert "verifier:" not in stderr and "traced run" not in stderr
    assert "plug_beta" not in rows and "plug_gamma" not in rows


def test_a_failing_run_is_named_and_what_it_did_is_kept(work):
    rows, stderr = listing(work, "--trace", "missing")
    assert "ModuleNotFoundError: No module named 'plug_missing'" in stderr
    assert ("brelmor: warning: the traced run ended with status 1; what it imported and read up to there is "
            "included") in stderr.splitlines()
    assert "brelmor: note: the traced run added nothing to what the build found" in stderr.splitlines()


def test_the_run_has_the_development_verifier_of_the_build_keys(work, tmp_path):
    """A token signed with the key given to --public verifies in the run."""
    for command in (["keygen", "--private", "priv.pem", "--public", "pub.pem"],
                    ["sign", '{"sub": "someone"}', "token.jwt", "--private", "priv.pem"]):
        done = brelmor(*command, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
    rows, stderr = listing(work, "--public", tmp_path / "pub.pem", "--trace", "--token", tmp_path / "token.jwt")
    assert "licence: someone" in stderr.splitlines(), stderr
    # What making the development verifier imports is the tool's, not the program's.
    assert not any(name.startswith("brelmor") for name in rows)
    # Without --public the run's verifier accepts no licence, as the program's.
    rows, stderr = listing(work, "--trace", "--token", tmp_path / "token.jwt")
    assert "ValueError: this program was built without a public key: it accepts no licence" in stderr
