"""The Plugin object and its command-line hooks, and the command modules'
calling conventions, exercised in-process."""

import argparse
import inspect
import json
import pathlib
import traceback

import pytest

import brelmorpro.main as main
from brelmorpro.main import Plugin

METHODS = ["__init__", "extendSubParsers", "extendBuildParser", "extendBuild", "extendCompiler",
           "extendTemplate", "getCompileArgs", "getLinkerArgs"]


def test_plugin_class_shape():
    assert Plugin.__bases__ == (object,)
    assert Plugin.__module__ == "brelmorpro.main"
    assert Plugin.__qualname__ == "Plugin"
    assert [name for name in vars(Plugin) if name in METHODS] == METHODS
    assert not [name for name, value in vars(Plugin).items()
                if not name.startswith("__") and not callable(value)]
    for name in METHODS:
        method = vars(Plugin)[name]
        assert method.__qualname__ == f"Plugin.{name}"
        assert method.__module__ == "brelmorpro.main"
    assert str(inspect.signature(Plugin.getLinkerArgs)) == "(self, exeName, libraryPath)"


def test_constructor_keeps_the_manager():
    manager = object()
    assert Plugin(manager).pluginManager is manager


def test_argument_hooks_return_fresh_empty_containers():
    plugin = Plugin(None)
    first = plugin.getCompileArgs()
    first.append("-O3")
    assert plugin.getCompileArgs() == [] and plugin.getCompileArgs() is not first
    assert plugin.getLinkerArgs("tool", "/usr/lib") == {}
    assert plugin.getLinkerArgs(None, None) is not plugin.getLinkerArgs(None, None)


@pytest.mark.parametrize("call, message", [
    (lambda: Plugin(), "__init__() takes exactly 2 positional arguments (1 given)"),
    (lambda: Plugin(None).getLinkerArgs("x"), "getLinkerArgs() takes exactly 3 positional arguments (2 given)"),
    (lambda: Plugin(None).extendBuild(), "extendBuild() takes exactly 2 positional arguments (1 given)"),
    (lambda: Plugin(None).getCompileArgs(1), "getCompileArgs() takes exactly 1 positional argument (2 given)"),
])
def test_method_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    entry = traceback.extract_tb(info.value.__traceback__)[-1]
    assert entry.name.startswith("brelmorpro.main.Plugin.")
    assert entry.filename == "brelmorpro/main.py"


class Recorder:
    """Stands in for argparse objects and records every call in order."""

    def __init__(self, log, name):
        self.log, self.name = log, name

    def add_parser(self, *args, **kwargs):
        self.log.append(("add_parser", args, list(kwargs.items())))
        return Recorder(self.log, args[0])

    def add_argument(self, *args, **kwargs):
        self.log.append((f"{self.name}.add_argument", args, list(kwargs.items())))

    def set_defaults(self, **kwargs):
        self.log.append((f"{self.name}.set_defaults", (), [(k, v.__qualname__) for k, v in kwargs.items()]))


def test_extend_sub_parsers_registers_exactly_these_calls():
    log = []
    assert Plugin(None).extendSubParsers(Recorder(log, "root")) is None
    P = pathlib.Path
    assert log == [
        ("add_parser", ("keygen",), [("help", "Generate a new keypair (Pro)")]),
        ("keygen.add_argument", ("--private",), [("type", P), ("help", "Private key file")]),
        ("keygen.add_argument", ("--public",), [("type", P), ("help", "Public key file")]),
        ("keygen.set_defaults", (), [("func", "keygen")]),
        ("add_parser", ("sign",), [("help", "Sign a JWT (Pro)")]),
        ("sign.add_argument", ("--expires",), [("type", int), ("help", "Token expiration time in seconds")]),
        ("sign.add_argument", ("--private",), [("type", P), ("required", True), ("help", "Private key file")]),
        ("sign.add_argument", ("payload",), [("type", str), ("help", "JWT payload")]),
        ("sign.add_argument", ("jwt",), [("type", P), ("help", "JWT file")]),
        ("sign.set_defaults", (), [("func", "signJwt")]),
        ("add_parser", ("show",), [("help", "Show information about a JWT (Pro)")]),
        ("show.add_argument", ("--public",), [("type", P), ("help", "Public Key file")]),
        ("show.add_argument", ("jwt",), [("type", P), ("help", "JWT token")]),
        ("show.set_defaults", (), [("func", "showJwt")]),
    ]


def test_extend_build_parser_adds_the_public_option():
    log = []
    assert Plugin(None).extendBuildParser(Recorder(log, "build")) is None
    assert log == [("build.add_argument", ("--public",),
                    [("type", pathlib.Path), ("help", "PEM public key for runtime JWT verification API (Pro)")])]


def test_failing_registry_stops_the_hook():
    class Broken(Recorder):
        def add_parser(self, *args, **kwargs):
            if args[0] == "sign":
                raise RuntimeError("registry full")
            return super().add_parser(*args, **kwargs)

    log = []
    with pytest.raises(RuntimeError, match="registry full") as info:
        Plugin(None).extendSubParsers(Broken(log, "root"))
    assert [entry[0] for entry in log][-1] == "keygen.set_defaults"
    names = [entry.name for entry in traceback.extract_tb(info.value.__traceback__)]
    assert "brelmorpro.main.Plugin.extendSubParsers" in names


@pytest.fixture
def parser():
    root = argparse.ArgumentParser(prog="brelmor")
    Plugin(None).extendSubParsers(root.add_subparsers(dest="command"))
    return root


@pytest.mark.parametrize("argv, expected", [
    (["keygen"], {"private": None, "public": None}),
    (["keygen", "--private", "a.pem", "--public", "b.pem"],
     {"private": pathlib.Path("a.pem"), "public": pathlib.Path("b.pem")}),
    (["sign", "--private", "k.pem", "--expires", "3600", "{}", "t.jwt"],
     {"expires": 3600, "private": pathlib.Path("k.pem"), "payload": "{}", "jwt": pathlib.Path("t.jwt")}),
    (["sign", "--private", "k.pem", "{}", "t.jwt"], {"expires": None}),
    (["show", "t.jwt"], {"public": None, "jwt": pathlib.Path("t.jwt")}),
])
def test_parsed_namespaces(parser, argv, expected):
    args = parser.parse_args(argv)
    for name, value in expected.items():
        assert getattr(args, name) == value
    assert args.func.__module__ == {"keygen": "brelmorpro.keygen", "sign": "brelmorpro.sign",
                                    "show": "brelmorpro.license"}[argv[0]]


@pytest.mark.parametrize("argv", [
    ["sign", "{}", "t.jwt"],                                  # --private is required
    ["sign", "--private", "k", "--expires", "soon", "{}", "t"],  # not an integer
])
def test_parser_rejects(parser, argv):
    with pytest.raises(SystemExit) as info:
        parser.parse_args(argv)
    assert info.value.code == 2


# ---- command modules: calling conventions and traceback entries ----

def entries(error):
    return [(e.name, e.filename, e.lineno) for e in traceback.extract_tb(error.__traceback__)]


@pytest.mark.parametrize("call, message", [
    (lambda: __import__("brelmorpro.keygen").keygen.keygen(),
     "keygen() takes exactly 1 positional argument (0 given)"),
    (lambda: __import__("brelmorpro.keygen").keygen.createKeypair(privateKeyPath="a"),
     "createKeypair() takes exactly 2 positional arguments (1 given)"),
    (lambda: __import__("brelmorpro.sign").sign.signJwt(), "signJwt() takes exactly 1 positional argument (0 given)"),
    (lambda: __import__("brelmorpro.license").license.showJwt(1, 2),
     "showJwt() takes exactly 1 positional argument (2 given)"),
])
def test_command_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keygen_failure_entries(tmp_path):
    import brelmorpro.keygen as keygen

    args = argparse.Namespace(private=None, public=tmp_path / "pub.pem")
    with pytest.raises(AttributeError):
        keygen.keygen(args)
    try:
        keygen.keygen(args)
    except AttributeError as error:
        assert entries(error)[-2:] == [("brelmorpro.keygen.keygen", "brelmorpro/keygen.py", 4),
                                       ("brelmorpro.keygen.createKeypair", "brelmorpro/keygen.py", 14)]
    assert not (tmp_path / "pub.pem").exists()


def test_keygen_looks_up_create_keypair_at_call_time(monkeypatch):
    import brelmorpro.keygen as keygen

    seen = []
    monkeypatch.setattr(keygen, "createKeypair", lambda *a: seen.append(a))
    keygen.keygen(argparse.Namespace(private="p", public="q"))
    assert seen == [("p", "q")]


@pytest.mark.parametrize("payload, line, error, message", [
    ("not json and no such file", 13, ValueError, "payload must be a JSON object string or a path to a JSON file"),
    ("[1, 2]", 17, ValueError, "JWT payload must be a JSON object"),
    ("5", 17, ValueError, "JWT payload must be a JSON object"),
    (None, 9, TypeError, None),  # not text: the parse error propagates
])
def test_sign_payload_errors(tmp_path, monkeypatch, payload, line, error, message):
    import brelmorpro.sign as sign

    monkeypatch.chdir(tmp_path)
    args = argparse.Namespace(payload=payload, expires=None, private=tmp_path / "k.pem", jwt=tmp_path / "t")
    with pytest.raises(error) as info:
        sign.signJwt(args)
    if message is not None:
        assert str(info.value) == message
    assert [e for e in entries(info.value) if e[1] == "brelmorpro/sign.py"] == [
        ("brelmorpro.sign.signJwt", "brelmorpro/sign.py", line)]
    if line == 13:
        assert isinstance(info.value.__context__, json.JSONDecodeError)
        names = [e[0] for e in entries(info.value.__context__)]
        assert "brelmorpro.sign.signJwt" in names
    assert not (tmp_path / "t").exists()


def test_sign_looks_up_json_and_sign_at_call_time(tmp_path, monkeypatch):
    import brelmorpro.sign as sign

    calls = []
    monkeypatch.setattr(sign, "sign", lambda payload, key: calls.append((payload, key)) or "a.b.c")
    args = argparse.Namespace(payload='{"sub": "x"}', expires=None, private="key", jwt=tmp_path / "t")
    assert sign.signJwt(args) == "a.b.c"
    assert calls == [({"sub": "x"}, "key")]
    assert (tmp_path / "t").read_text() == "a.b.c"
