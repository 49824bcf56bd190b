"""The compile cache: a rebuild takes what did not change from the cache,
and whatever changes what a module's object holds (its source, the trusted
keys, the machine salt) compiles it again.  A cache others could write, or
whose entries are damaged or links, is not used."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from brelmor.build import cache as build_cache
from brelmorpro.decodekey import pem_private_key_to_jwk
from brelmorpro.jwt_es256 import private_key_d_from_jwk, sign_es256_jwt

BRELMOR = Path(sys.executable).parent / "brelmor"

PROGRAM = '''\
import sys
print("{greeting}", _runtime_machine_code())
try:
    print(_runtime_verify_es256_jwt(sys.argv[1])["sub"])
except ValueError as error:
    print(error)
'''


def brelmor(*args, cwd, env):
    done = subprocess.run([str(BRELMOR), *map(str, args)], cwd=cwd, capture_output=True, text=True, timeout=600,
                          env=env)
    assert done.returncode == 0, done.stderr
    return done


def token(private: Path) -> str:
    d = private_key_d_from_jwk(pem_private_key_to_jwk(private.read_text()))
    return sign_es256_jwt({"sub": "ACME"}, d)


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    root = tmp_path_factory.mktemp("cache")
    env = {**os.environ, "BRELMOR_CACHE_DIR": str(root / "cache")}
    for name in ("one", "two"):
        brelmor("keygen", "--private", f"{name}.pem", "--public", f"{name}.pub", cwd=root, env=env)
    return root, env


def build(root, env, greeting, *options):
    (root / "prog.py").write_text(PROGRAM.format(greeting=greeting))
    done = brelmor("build", "prog.py", *options, cwd=root, env=env)
    ran = subprocess.run([str(root / "prog"), token(root / "one.pem")], capture_output=True, text=True, timeout=60)
    assert ran.returncode == 0, ran.stderr
    return done.stderr, ran.stdout.split()


def from_cache(stderr: str) -> str:
    [line] = [line for line in stderr.splitlines() if line.startswith("brelmor: Cython done")]
    return line.partition("), ")[2]


def test_rebuilds_take_what_did_not_change_from_the_cache(site):
    root, env = site
    stderr, first = build(root, env, "hello", "--public", "one.pub")
    assert from_cache(stderr) == "" and first[0] == "hello" and first[2] == "ACME"
    # The same program and key: both objects from the cache, the same verdict.
    stderr, again = build(root, env, "hello", "--public", "one.pub")
    assert from_cache(stderr) == "2 of 2 modules from the cache" and again == first
    log = (root / ".brelmor_build" / "prog" / "compile.log").read_text()
    assert log.count("object file from the compile cache") == 2
    # The program changed: only the runtime module is reused.
    stderr, edited = build(root, env, "bonjour", "--public", "one.pub")
    assert from_cache(stderr) == "1 of 2 modules from the cache" and edited[0] == "bonjour"
    # Another key: the verifier is compiled again and trusts only that key.
    stderr, other_key = build(root, env, "bonjour", "--public", "two.pub")
    assert from_cache(stderr) == "1 of 2 modules from the cache" and other_key[2:] == ["Invalid", "signature"]
    # Another machine salt: a new runtime module, another machine code.
    stderr, salted = build(root, env, "bonjour", "--public", "one.pub", "--machine-salt", "vendor")
    assert from_cache(stderr) == "1 of 2 modules from the cache" and salted[2] == "ACME"
    assert salted[1] != first[1]
    # --no-cache reads nothing and writes nothing.
    entries = sorted((root / "cache").iterdir())
    stderr, fresh = build(root, env, "hola", "--public", "one.pub", "--no-cache")
    assert from_cache(stderr) == "" and fresh == ["hola", *first[1:]]
    assert sorted((root / "cache").iterdir()) == entries


def test_a_cache_others_may_write_is_not_used(tmp_path):
    folder = tmp_path / "cache"
    folder.mkdir(mode=0o700)
    os.chmod(folder, 0o777)
    cache = build_cache.Cache(folder)
    assert cache.problem == "others may write to it"
    cache.put("k", {}, b"object")
    assert cache.get("k") is None and list(folder.iterdir()) == []
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "elsewhere")
    assert build_cache.Cache(tmp_path / "link").problem == "it is not a folder"
    # Where none can be made (a home that is a file, say), it is only missing.
    (tmp_path / "home").write_text("")
    missing = build_cache.Cache(tmp_path / "home" / ".cache" / "brelmor")
    assert missing.missing and not missing.usable and cache.missing is False


def test_damaged_or_linked_entries_are_ignored(tmp_path):
    cache = build_cache.Cache(tmp_path / "cache")
    assert cache.usable and (tmp_path / "cache").stat().st_mode & 0o777 == 0o700
    cache.put("good", {"main_flag": None}, b"\x7fELF object")
    facts, data = cache.get("good")
    assert data == b"\x7fELF object" and facts["main_flag"] is None
    entry = tmp_path / "cache" / "good.entry"
    whole = entry.read_bytes()
    head = json.loads(whole.partition(b"\n")[0])
    for name, damaged in [("truncated", whole[:-3]), ("altered", whole[:-1] + b"X"), ("no header", b"\x7fELF"),
                          ("header not JSON", b"{\n" + whole.partition(b"\n")[2])]:
        (tmp_path / "cache" / f"{name}.entry").write_bytes(damaged)
        assert cache.get(name) is None, name
    (tmp_path / "outside").write_bytes(whole)
    (tmp_path / "cache" / "linked.entry").symlink_to(tmp_path / "outside")
    assert cache.get("linked") is None
    assert head["size"] == len(b"\x7fELF object")


def test_entries_unused_for_a_month_are_pruned(tmp_path):
    cache = build_cache.Cache(tmp_path / "cache")
    for key in ("old", "recent"):
        cache.put(key, {}, key.encode())
    old = tmp_path / "cache" / "old.entry"
    month_ago = old.stat().st_mtime - 31 * 86400
    os.utime(old, (month_ago, month_ago))
    cache.prune()
    assert sorted(path.name for path in (tmp_path / "cache").glob("*.entry")) == ["recent.entry"]
    # Pruning looks at most once a day; a hit counts as use.
    os.utime(tmp_path / "cache" / "recent.entry", (month_ago, month_ago))
    cache.prune()
    assert (tmp_path / "cache" / "recent.entry").exists()
    (tmp_path / "cache" / ".pruned").unlink()
    assert cache.get("recent") is not None
    cache.prune()
    assert (tmp_path / "cache" / "recent.entry").exists()


def test_every_source_of_the_host_is_in_the_keys(tmp_path):
    """The keys change with the host's Python code and with the C code it
    puts into programs (a stale object would keep the old behaviour)."""
    import importlib.util

    package = tmp_path / "brelmor"
    (package / "build").mkdir(parents=True)
    (package / "build" / "cache.py").write_text(Path(build_cache.__file__).read_text())

    def digest():
        spec = importlib.util.spec_from_file_location("staged_cache", package / "build" / "cache.py")
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module._host_code_digest()

    digests = []
    for name, text in [("tracebacks.c", "int a;"), ("tracebacks.c", "int b;"), ("compat.py", "A = 1"),
                       ("compat.py", "A = 2")]:
        (package / name).write_text(text)
        digests.append(digest())
    assert len(set(digests)) == len(digests)


def test_bytecode_comes_from_the_cache_when_the_source_is_the_same(tmp_path, monkeypatch):
    """Standard and bundled modules are compiled once: a later build takes
    their bytecode from the cache, the same bytes as compiling them; a
    changed text or name is compiled again."""
    import builtins
    import marshal

    from brelmor.build import packages

    cache = build_cache.Cache(tmp_path / "cache")
    source = tmp_path / "mod.py"
    source.write_text("def f():\n    return 1 / 0\n")
    first = packages.bytecode(str(source), "pkg/mod.py", cache)
    assert first == packages.bytecode(str(source), "pkg/mod.py")  # no cache: compiled
    compiled = []
    real_compile = builtins.compile
    monkeypatch.setattr(packages, "compile", lambda *args, **kwargs: compiled.append(args[1]) or
                        real_compile(*args, **kwargs), raising=False)
    assert packages.bytecode(str(source), "pkg/mod.py", cache) == first and compiled == []
    assert marshal.loads(packages.bytecode(str(source), "other.py", cache)[16:]).co_filename == "other.py"
    source.write_text("def f():\n    return 2\n")
    namespace = {}
    exec(marshal.loads(packages.bytecode(str(source), "pkg/mod.py", cache)[16:]), namespace)
    assert namespace["f"]() == 2 and compiled == ["other.py", "pkg/mod.py"]
    source.write_text("def f(:\n")
    assert packages.bytecode(str(source), "pkg/mod.py", cache) is None
