"""What the build finds beyond import statements, and which missing imports
it warns about.

fixtures/discover/rtapp is a package application whose modules Python finds
at run time by other means: ``time.strptime`` (the C module imports
``_strptime``), ``importlib.util.find_spec("html.parser")``, a package that
lists its own folder with ``pkgutil.iter_modules`` (one module's name is not
an identifier, as a migration's), a module named in its
settings and loaded by name, an entry point that a distribution in
fixtures/discover/site declares, and a time zone read from a ``tzdata``
package there (zoneinfo imports ``importlib.resources`` inside a function,
which imports ``importlib.resources._adapters`` inside one of its own); a
module of the package that nothing names is in neither program (the plain
one does not load it from the source tree).  It is
built once plain and once standalone (module-scoped fixtures), with no
option but ``--search-path`` for the site folder, and run from another
directory and, standalone, alone in an empty root under chroot.

The rest goes through ``--list-modules`` (which stops before compiling):
the names compiled extension modules import, the package rules (what they
add and leave out), and the warnings: an import that will fail is named
with FILE:LINE, an optional one is not.
"""

import os
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import pytest

from brelmor.build import rules

HERE = Path(__file__).resolve().parent
FIXTURE = HERE / "fixtures" / "discover"
BRELMOR = Path(sys.executable).parent / "brelmor"


def brelmor(*args, cwd, timeout=900):
    return subprocess.run([str(BRELMOR), *map(str, args)], cwd=cwd, capture_output=True, text=True, timeout=timeout)


def write(folder: Path, files: dict) -> Path:
    for name, text in files.items():
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_text(text)
    return folder


@pytest.fixture(scope="module")
def fixture_copy(tmp_path_factory):
    """The fixture, with its time zone file (UTC+01:00 named FIX, a TZif
    version 1 file with one type and no transitions)."""
    root = tmp_path_factory.mktemp("discover")
    shutil.copytree(FIXTURE, root, dirs_exist_ok=True, ignore=shutil.ignore_patterns("__pycache__"))
    zone = root / "site" / "tzdata" / "zoneinfo" / "Fixture" / "Zone"
    zone.write_bytes(b"TZif\0" + bytes(15) + struct.pack(">6l", 0, 0, 0, 0, 1, 4) + struct.pack(">lbb", 3600, 0, 0)
                     + b"FIX\0")
    return root


def build(root: Path, *options) -> tuple[Path, str]:
    done = brelmor("build", "rtapp", "--search-path", "site", "--quiet", *options, cwd=root)
    assert done.returncode == 0, done.stderr
    return Path(done.stdout.strip().splitlines()[-1]), done.stderr


@pytest.fixture(scope="module")
def plain(fixture_copy):
    return build(fixture_copy, "-o", "rtapp_plain")


@pytest.fixture(scope="module")
def standalone(fixture_copy):
    return build(fixture_copy, "--standalone", "-o", "rtapp.dist")


EXPECTED = [
    "strptime: 2020",
    "find_spec: html.parser HTMLParser",
    "listed: 0002_gamma (compiled), alpha (compiled), beta (compiled)",
    "named: hello from handlers (compiled)",
    "entry point: hello fixplug says hi",
    "zone: FIX 1:00:00",
    "unfound: No module named 'rtapp.unfound'",
]


@pytest.mark.parametrize("kind", ["plain", "standalone"])
def test_modules_found_at_run_time_are_in_the_program(request, kind, tmp_path):
    executable, stderr = request.getfixturevalue(kind)
    assert "cannot find module" not in stderr, stderr
    done = subprocess.run([str(executable)], cwd=tmp_path, capture_output=True, text=True, timeout=120, env={})
    assert (done.returncode, done.stdout.splitlines(), done.stderr) == (0, EXPECTED, "")


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("chroot") is None, reason="needs root and the chroot command")
def test_standalone_runs_alone_under_chroot(standalone, tmp_path):
    """No source tree, no system time zones, no interpreter: only the folder."""
    root = tmp_path / "root"
    shutil.copytree(standalone[0].parent, root / "opt" / "rtapp", symlinks=True)
    done = subprocess.run([shutil.which("chroot"), str(root), "/opt/rtapp/rtapp"], env={}, capture_output=True,
                          text=True, timeout=120)
    assert (done.returncode, done.stdout.splitlines(), done.stderr) == (0, EXPECTED, "")


def test_standard_modules_imported_at_start_are_stored_uncompressed(standalone):
    """The standard modules the program surely imports (here at its top
    level, and what they import in turn) are stored in the folder's zip as
    they are, so that starting does not inflate them; one only a function
    of the runtime imports (traceback, when an exception goes uncaught) is
    compressed."""
    import zipfile

    [archive] = standalone[0].parent.glob("lib/python*.zip")
    kinds = {info.filename: info.compress_type for info in zipfile.ZipFile(archive).infolist()}
    assert kinds["datetime.pyc"] == kinds["importlib/metadata/__init__.pyc"] == zipfile.ZIP_STORED
    assert kinds["traceback.pyc"] == zipfile.ZIP_DEFLATED


# ---------------------------------------------------------------- listings


def listing(*args, cwd):
    """{name: (kind, the rest of its line)} and the finished command."""
    done = brelmor("build", *args, "--list-modules", cwd=cwd)
    assert done.returncode == 0, done.stderr
    rows = {}
    for line in done.stdout.splitlines():
        kind, name, rest = line.split(None, 2)
        rows.setdefault(name, (kind, rest))
    return rows, done


def test_names_in_compiled_modules_and_the_interpreters_c_modules(tmp_path):
    """cryptography's Rust module imports _cffi_backend (of cffi, which
    cryptography requires); time imports _strptime; _pickle copyreg."""
    pytest.importorskip("cryptography.hazmat.bindings._rust")
    write(tmp_path, {"prog.py": "import time, _pickle\nimport cryptography.hazmat.bindings._rust\n"})
    rows, _ = listing("prog.py", cwd=tmp_path)
    assert rows["_cffi_backend"][0] == "bundled" and "_rust" in rows["_cffi_backend"][1]
    assert rows["_strptime"][0] == rows["copyreg"][0] == "standard"
    assert "on demand" not in rows["_strptime"][1]


SCRIPTS = {
    "site/tooldist-1.0.dist-info/METADATA": "Metadata-Version: 2.1\nName: tooldist\nVersion: 1.0\n",
    "site/tooldist-1.0.dist-info/entry_points.txt": "[console_scripts]\ntool = toolcmd.main:run\n\n"
                                                    "[gui_scripts]\ntoolgui = toolgui:run\n",
    "site/toolcmd/__init__.py": "", "site/toolcmd/main.py": "def run():\n    pass\n", "site/toolgui.py": "",
    "site/installer/__init__.py": "from importlib.metadata import entry_points\n\ndef commands():\n"
                                  "    return entry_points(group='console_scripts'), "
                                  "entry_points(group='gui_scripts')\n",
}


@pytest.mark.parametrize("program, found", [
    ("import installer\n", False),
    ("from importlib.metadata import entry_points\nentry_points(group='console_scripts')\n", True),
])
def test_commands_of_installed_scripts_come_only_when_the_program_lists_them(tmp_path, program, found):
    """A dependency that lists the console_scripts entry points (an
    installer) does not bring in every installed command; the program's own
    code that reads them does."""
    write(tmp_path, {**SCRIPTS, "prog.py": program})
    rows, _ = listing("prog.py", "--search-path", "site", cwd=tmp_path)
    assert ("toolcmd.main" in rows) is found and ("toolgui" in rows) is False


# A stand-in for a web framework's serving module, a library that checks
# whether it was compiled, a dependency that loads a module only in a
# function, and one whose import fails as soon as it is imported.
DEPENDENCIES = {
    "site/werkzeug/__init__.py": "from . import serving\n",
    "site/werkzeug/serving.py": "import typing as t\nif t.TYPE_CHECKING:\n    from cryptography.x509 import Certificate\n\n"
                                "def adhoc():\n    from cryptography import x509\n    return x509\n",
    "site/compiledcheck/__init__.py": "try:\n    import cython\nexcept ImportError:\n    compiled = False\n"
                                      "else:\n    compiled = cython.compiled\n",
    "site/lazydep/__init__.py": "def accelerate():\n    from . import fast\n    return fast\n",
    "site/lazydep/fast.py": "import not_installed_accelerator\n",
    "site/brokendep/__init__.py": "import sys\nimport not_installed_at_all\n",
}


@pytest.mark.parametrize("program, present, absent, left_out", [
    ("import werkzeug\n", {"werkzeug.serving"}, {"cryptography", "cryptography.x509"}, "cryptography"),
    ("import werkzeug\nimport cryptography.x509\n", {"werkzeug.serving", "cryptography.x509"}, set(), None),
    ("import compiledcheck\n", {"compiledcheck"}, {"cython", "Cython"}, "cython"),
], ids=["optional_feature_left_out", "program_imports_it_itself", "build_tool_left_out"])
def test_package_rules_leave_optional_imports_out_unless_the_program_uses_them(tmp_path, program, present,
                                                                               absent, left_out):
    pytest.importorskip("cryptography")
    write(tmp_path, {"prog.py": program, **DEPENDENCIES})
    rows, done = listing("prog.py", "--search-path", "site", cwd=tmp_path)
    assert {name for name in present if rows.get(name, ("",))[0] in ("bundled", "standard")} == present
    assert not absent & {name for name, (kind, _) in rows.items() if kind in ("bundled", "standard")}
    assert "cannot find module" not in done.stderr
    if absent:
        assert {rows[name][0] for name in absent if name in rows} <= {"omitted"}
    if left_out:
        assert f"left out {left_out!r}, which the program's own code does not import" in done.stderr
    else:
        assert "left out" not in done.stderr


GUARDED = '''\
import sys
from typing import TYPE_CHECKING
import importlib.util

try:
    import optional_one
except ImportError:
    optional_one = None
try:
    from optional_two import thing
except (ModuleNotFoundError, AttributeError):
    thing = None
if TYPE_CHECKING:
    import only_for_type_checkers
if sys.platform == "win32":
    import winreg_like_module
if importlib.util.find_spec("optional_three") is not None:
    import optional_three
importlib.util.find_spec("optional_four")
import lazydep
import brokendep


def later():
    import needed_but_missing
'''


def test_warnings_name_the_imports_that_fail_and_no_optional_one(tmp_path):
    write(tmp_path, {"prog.py": GUARDED, **DEPENDENCIES})
    rows, done = listing("prog.py", "--search-path", "site", cwd=tmp_path)
    prog, broken = tmp_path / "prog.py", tmp_path / "site" / "brokendep" / "__init__.py"
    warnings = [line for line in done.stderr.splitlines() if line.startswith("brelmor: warning")]
    assert warnings == [
        f"brelmor: warning: {prog}:25: cannot find module 'needed_but_missing'",
        f"brelmor: warning: {broken}:2: cannot find module 'not_installed_at_all'",
        "brelmor: warning: 2 imports not found; the program fails where it makes them "
        "(--list-modules shows what it holds)",
    ]
    optional = {name for name, (kind, _) in rows.items() if kind == "optional"}
    # Never run: not even an optional import.
    assert optional == {"optional_one", "optional_two", "winreg_like_module", "optional_three", "optional_four",
                        "not_installed_accelerator"}
    assert rows["lazydep.fast"][0] == "bundled"


@pytest.mark.parametrize("text, message", [
    ('[[rule]]\npackage = "x"\nhidden = ["y"]\n', "every rule gives its reason"),
    ('[[rule]]\npackage = "x"\nhiden = ["y"]\nreason = "r"\n', "unknown keys ['hiden']"),
    ('[[rule]]\nhidden = ["y"]\nreason = "r"\n', "a rule names its package"),
    ('[[rule]]\npackage = "x"\nleave_out = "y"\nreason = "r"\n', "leave_out must be a list of names"),
    ('[[rule]]\npackage = "x"\nleave_out = ["y"]\nwhen = "sometimes"\nreason = "r"\n', 'when is "always"'),
    ('[[rule]\n', "rules.toml"),
], ids=["no_reason", "unknown_key", "no_package", "not_a_list", "bad_when", "not_toml"])
def test_a_bad_rules_file_names_its_row(text, message):
    with pytest.raises(ValueError, match=None) as error:
        rules.parse(text, "rules.toml")
    assert message in str(error.value)


def test_the_shipped_rules_parse_and_each_gives_its_reason():
    loaded = rules.load()
    assert loaded.c_imports["time"][0] == ("_strptime",)
    assert any("cryptography" in rule.leave_out for rule in loaded.of("werkzeug"))
    assert all(rule.reason for group in loaded.by_package.values() for rule in group)


# A stand-in for a web framework that finds an application's commands and
# migrations by listing their folders, names its defaults in a settings
# module and loads what the application's settings name.
FRAMEWORK = {
    "site/django/__init__.py": "",
    "site/django/conf/__init__.py": "",
    "site/django/conf/global_settings.py": 'STORAGE = "django.core.files.storage.FileSystemStorage"\n',
    "site/django/core/__init__.py": "",
    "site/django/core/files/__init__.py": "",
    "site/django/core/files/storage.py": "class FileSystemStorage:\n    pass\n",
    "site/django/core/management/__init__.py": "",
    "site/django/core/management/commands/__init__.py": "",
    "site/django/core/management/commands/check.py": "",
    "manage.py": 'import os\nos.environ.setdefault("DJANGO_SETTINGS_MODULE", "djproj.settings")\nimport django\n',
    "djproj/__init__.py": "",
    "djproj/settings.py": 'INSTALLED_APPS = ["polls.apps.PollsConfig"]\nROOT_URLCONF = "djproj.urls"\n'
                          '"""A docstring naming djproj.unused is not a setting."""\n',
    "djproj/urls.py": "",
    "djproj/unused.py": "",
    "polls/__init__.py": "",
    "polls/apps.py": "",
    "polls/management/__init__.py": "",
    "polls/management/commands/__init__.py": "",
    "polls/management/commands/summary.py": "",
    "polls/migrations/__init__.py": "",
    "polls/migrations/0001_initial.py": "",
    "polls/migrations/initial_data.py": "",
}


def test_names_in_settings_and_folders_a_framework_lists(tmp_path):
    write(tmp_path, FRAMEWORK)
    rows, done = listing("manage.py", "--search-path", "site", cwd=tmp_path)
    kinds = {name: kind for name, (kind, _) in rows.items()}
    assert {name for name, kind in kinds.items() if kind == "compiled"} == {
        "manage", "djproj", "djproj.settings", "djproj.urls", "polls", "polls.apps", "polls.management",
        "polls.management.commands", "polls.management.commands.summary", "polls.migrations",
        "polls.migrations.0001_initial", "polls.migrations.initial_data"}
    assert kinds["django.core.files.storage"] == kinds["django.core.management.commands.check"] == "bundled"
    assert "package rule for django" in rows["polls.migrations.0001_initial"][1]
    assert "cannot" not in done.stderr


def test_a_data_folder_named_in_a_text_is_not_a_module(tmp_path):
    """"config/settings.yaml" and "config.settings" where config/ holds only
    data: no namespace package comes into the program."""
    write(tmp_path, {"prog.py": 'NAME = "config.settings"\nprint(open("config/settings.yaml").read())\n',
                     "config/settings.yaml": "a: 1\n"})
    rows, _ = listing("prog.py", cwd=tmp_path)
    assert "config" not in rows and "config.settings" not in rows


# ---------------------------------------------------------------- reading a module


def read(tmp_path, text, kind="compiled"):
    """What imports_of reads in ``pkg/mod.py`` holding ``text``: (name, how,
    guarded) of each record."""
    from brelmor.build.discover import Module, imports_of

    path = write(tmp_path, {"pkg/mod.py": text}) / "pkg" / "mod.py"
    module = Module("pkg.mod", kind, str(path), False, str(tmp_path), "")
    return {(item.name, item.how, item.guarded) for item in imports_of(module)}


@pytest.mark.parametrize("text, expected", [
    ('import importlib.util\nimportlib.util.find_spec("html.parser")\n',
     {("importlib.util", "", False), ("html.parser", "", True)}),
    ('from importlib import import_module\nimport_module(".sibling", __package__)\n',
     {("importlib", "", False), ("importlib.import_module", "", False), ("pkg.sibling", "", False)}),
    ("import pkgutil\nnames = list(pkgutil.iter_modules(__path__))\n",
     {("pkgutil", "", False), ("pkg", "listing", True)}),
    ("import os\nnames = os.listdir(os.path.dirname(__file__))\n", {("os", "", False), ("pkg", "listing", True)}),
    ("import pkgutil\nimport plugins\nnames = pkgutil.iter_modules(plugins.__path__)\n",
     {("pkgutil", "", False), ("plugins", "", False), ("plugins", "listing", True)}),
    ("import pkgutil\nnames = pkgutil.iter_modules(module.__path__)\n", {("pkgutil", "", False)}),
    ('from importlib.metadata import entry_points\nfor e in entry_points(group="app.plugins"):\n    pass\n',
     {("importlib.metadata", "", False), ("importlib.metadata.entry_points", "", False),
      ("app.plugins", "entry points", True)}),
    ('import importlib.metadata as m\nm.entry_points().select(group="app.plugins")\n',
     {("importlib.metadata", "", False), ("app.plugins", "entry points", True)}),
    ('import pluggy\npm = pluggy.PluginManager("app")\npm.load_setuptools_entrypoints("app.plugins")\n',
     {("pluggy", "", False), ("app.plugins", "entry points", True)}),
    ("from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    import never_runs\nelse:\n    import runs\n",
     {("typing", "", False), ("typing.TYPE_CHECKING", "", False), ("runs", "", False)}),
    ("from contextlib import suppress\nwith suppress(ImportError):\n    import maybe\n",
     {("contextlib", "", False), ("contextlib.suppress", "", False), ("maybe", "", True)}),
    ('import os\nif os.name == "nt":\n    import nt_only\nelse:\n    import posix_only\n',
     {("os", "", False), ("nt_only", "", True), ("posix_only", "", True)}),
    ("try:\n    import fast\nexcept ImportError:\n    import slow\nelse:\n    import after\n",
     {("fast", "", True), ("slow", "", False), ("after", "", False)}),
    ("try:\n    import cleaned_up\nfinally:\n    pass\n", {("cleaned_up", "", False)}),
    ('"""Mentions other.module in a docstring."""\nSETTING = "myproj.settings"\nLABEL = f"x.{SETTING}"\n',
     {("myproj.settings", "named", True)}),
], ids=["find_spec", "relative_import_module", "iter_modules_path", "listdir_file", "other_package_path",
        "unknown_path", "entry_points_group", "entry_points_select", "pluggy_entry_points", "type_checking", "suppress", "os_name",
        "try_else", "try_finally", "texts"])
def test_what_a_module_says_it_imports(tmp_path, text, expected):
    assert read(tmp_path, text) == expected


def test_a_dependencys_texts_are_not_read_for_names(tmp_path):
    assert read(tmp_path, 'SETTING = "myproj.settings"\n', kind="bundled") == set()
