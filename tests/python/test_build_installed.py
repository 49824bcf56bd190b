"""``brelmor build -m NAME`` for a package installed into the environment,
and ``--compile-package NAME``.

fixtures/installed/site is a folder of installed distributions (each with
its ``*.dist-info``), given with ``--search-path``; the build runs in an
empty folder, so ``mpkg`` is not in the current directory:

- ``mpkg``: the application, built with ``-m mpkg``; it prints its own
  version from its metadata;
- ``mdep``: a dependency installed beside it, with an extension module
  (the interpreter's ``xxlimited``, copied in by the test): it is bundled,
  not compiled (the build once compiled every package of the folder
  ``mpkg`` was installed in, and stopped reading the extension module as
  text);
- ``mlib``: built with ``--compile-package mlib``: compiled, with its
  metadata (``importlib.metadata.version``), an extension module of its own
  and plug-ins it finds by listing its folder and imports by name.

The program is built once plain and once standalone (module-scoped
fixtures) and run from another folder with an empty environment, and,
standalone, alone in an empty root under chroot.
"""

import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
FIXTURE = HERE / "fixtures" / "installed"
BRELMOR = Path(sys.executable).parent / "brelmor"
EXTENSION = "xxlimited" + sysconfig.get_config_var("EXT_SUFFIX")


def brelmor(*args, cwd, timeout=900):
    return subprocess.run([str(BRELMOR), *map(str, args)], cwd=cwd, capture_output=True, text=True, timeout=timeout)


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    """The site folder with its extension modules, and an empty folder to build in."""
    root = tmp_path_factory.mktemp("installed")
    shutil.copytree(FIXTURE, root, dirs_exist_ok=True, ignore=shutil.ignore_patterns("__pycache__"))
    extension = Path(sysconfig.get_config_var("DESTSHARED")) / EXTENSION
    if not extension.is_file():
        pytest.skip(f"the interpreter has no {EXTENSION}")
    for package in ("mdep", "mlib"):
        shutil.copyfile(extension, root / "site" / package / EXTENSION)
    (root / "work").mkdir()
    return root


OPTIONS = ("-m", "mpkg", "--search-path", "../site", "--compile-package", "mlib")


def build(work: Path, *options) -> tuple[Path, str]:
    done = brelmor("build", *OPTIONS, "--quiet", *options, cwd=work / "work")
    assert done.returncode == 0, done.stderr
    return Path(done.stdout.strip().splitlines()[-1]), done.stderr


@pytest.fixture(scope="module")
def plain(work):
    return build(work, "-o", "mpkg_plain")


@pytest.fixture(scope="module")
def standalone(work):
    return build(work, "--standalone", "-o", "mpkg.dist")


EXPECTED = [
    "mpkg: 1.0 compiled compiled",
    "mdep: 5 interpreted",
    "mlib: 3.0 9 compiled",
    "mlib plugins: one (compiled), two (compiled)",
    "verifier: True",
]


@pytest.mark.parametrize("kind", ["plain", "standalone"])
def test_an_installed_package_runs_with_its_metadata(request, kind, tmp_path):
    executable, stderr = request.getfixturevalue(kind)
    assert "not UTF-8 text" not in stderr and "cannot find module" not in stderr, stderr
    done = subprocess.run([str(executable)], cwd=tmp_path, capture_output=True, text=True, timeout=120, env={})
    assert (done.returncode, done.stdout.splitlines(), done.stderr) == (0, EXPECTED, "")


def test_the_standalone_folder_holds_the_metadata_and_the_extension_modules(standalone):
    lib = standalone[0].parent / "lib"
    site = sorted(path.name for path in (lib / "site-packages").iterdir())
    assert site == ["mdep", "mdep-2.0.dist-info", "mlib-3.0.dist-info", "mpkg-1.0.dist-info"]
    # The compiled package's extension module is beside its compiled modules.
    assert (lib / "app" / "mlib" / EXTENSION).is_file()
    assert (lib / "site-packages" / "mdep" / EXTENSION).is_file()
    assert not list((lib / "app").rglob("*.py"))


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("chroot") is None, reason="needs root and the chroot command")
def test_standalone_runs_alone_under_chroot(standalone, tmp_path):
    root = tmp_path / "root"
    shutil.copytree(standalone[0].parent, root / "opt" / "mpkg", symlinks=True)
    done = subprocess.run([shutil.which("chroot"), str(root), "/opt/mpkg/mpkg"], env={}, capture_output=True,
                          text=True, timeout=120)
    assert (done.returncode, done.stdout.splitlines(), done.stderr) == (0, EXPECTED, "")


def kinds(work, *options) -> dict:
    """{module: how it is included} of --list-modules."""
    done = brelmor("build", *options, "--list-modules", cwd=work / "work")
    assert done.returncode == 0, done.stderr
    return {line.split()[1]: line.split()[0] for line in done.stdout.splitlines()}


@pytest.fixture(scope="module")
def listing(work):
    return kinds(work, *OPTIONS)


@pytest.mark.parametrize("name, kind", [
    ("mpkg", "compiled"), ("mpkg.__main__", "compiled"), ("mpkg.helper", "compiled"),
    # Installed beside mpkg, but not named by --compile-package: bundled.
    ("mdep", "bundled"), ("mdep." + EXTENSION.split(".")[0], "bundled"),
    ("mlib", "compiled"), ("mlib.plugins.one", "compiled"), ("mlib.plugins.two", "compiled"),
    # An extension module is never compiled (never read as text).
    ("mlib." + EXTENSION.split(".")[0], "bundled"),
])
def test_only_the_package_run_and_those_named_are_compiled(listing, name, kind):
    assert listing.get(name) == kind


def test_without_compile_package_a_dependency_of_the_installed_package_is_bundled(work):
    rows = kinds(work, "-m", "mpkg", "--search-path", "../site")
    assert {name: rows[name] for name in ("mpkg", "mdep", "mlib", "mlib.plugins")} == {
        "mpkg": "compiled", "mdep": "bundled", "mlib": "bundled", "mlib.plugins": "bundled"}


def test_a_traced_run_of_the_installed_package_adds_nothing_found_already(work):
    """The run (python3.14 -m mpkg, with the development verifier) reads the
    metadata of mpkg and mlib, which the program carries anyway."""
    done = brelmor("build", *OPTIONS, "--list-modules", "--trace", cwd=work / "work")
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    assert [line.replace("compiled", "interpreted") for line in EXPECTED] == [
        line for line in lines if line.split(":")[0] in ("mpkg", "mdep", "mlib", "mlib plugins", "verifier")]
    assert "brelmor: note: the traced run added nothing to what the build found" in lines


def test_an_extension_module_beside_a_script_is_shipped_not_compiled(tmp_path):
    """A module of the application's folder that is not Python source is
    never read as text: it is shipped as it is, and imports."""
    shutil.copyfile(Path(sysconfig.get_config_var("DESTSHARED")) / EXTENSION, tmp_path / EXTENSION)
    (tmp_path / "prog.py").write_text("import xxlimited\nprint(xxlimited.foo(20, 22))\n")
    done = brelmor("build", "prog.py", "--list-modules", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    rows = {line.split()[1]: line.split()[0] for line in done.stdout.splitlines()}
    assert rows["xxlimited"] == "bundled" and rows["prog"] == "compiled"
    done = brelmor("build", "prog.py", "--quiet", cwd=tmp_path)
    assert done.returncode == 0 and "not UTF-8 text" not in done.stderr, done.stderr
    ran = subprocess.run([str(tmp_path / "prog")], cwd="/", capture_output=True, text=True, timeout=120, env={})
    assert (ran.returncode, ran.stdout, ran.stderr) == (0, "42\n", "")


WERKZEUG_LIKE = {
    "prog.py": "import werkzeug\n",
    "site/werkzeug/__init__.py": "from . import serving\n",
    "site/werkzeug/serving.py": "def adhoc():\n    from cryptography import x509\n    return x509\n\n\n"
                                "def later():\n    import not_installed_anywhere\n",
}


def test_a_compiled_package_is_still_a_dependency_for_rules_and_warnings(tmp_path):
    """--compile-package werkzeug compiles it, but its optional feature's
    import (the package rule for werkzeug leaves cryptography out) stays
    out, and an import inside one of its functions that does not resolve
    is optional, not a failure of the program's own code."""
    pytest.importorskip("cryptography")
    for name, text in WERKZEUG_LIKE.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    done = brelmor("build", "prog.py", "--search-path", "site", "--compile-package", "werkzeug", "--list-modules",
                   cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    rows = {}
    for line in done.stdout.splitlines():
        rows.setdefault(line.split()[1], line.split()[0])
    assert rows["werkzeug.serving"] == "compiled"
    assert rows["cryptography"] == "omitted" and rows["not_installed_anywhere"] == "optional"
    assert "cannot find module" not in done.stderr and "left out 'cryptography'" in done.stderr
