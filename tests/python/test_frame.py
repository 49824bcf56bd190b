"""The extension library as a whole: module life cycle, exported symbols,
function objects, argument errors and traceback entries."""

import contextlib
import ctypes
import gc
import importlib.util
import inspect
import re
import shutil
import subprocess
import sys
import traceback

import pytest

import brelmorpro.decodekey as decodekey
import brelmorpro.jwt_es256 as jwt_es256
import brelmorpro.main

PACKAGE_MODULES = ["decodekey", "jwt_es256", "keygen", "license", "main", "protemplate", "sign"]
LIBRARY = brelmorpro.main.__file__


def test_library_is_one_file_named_after_main():
    import brelmorpro.keygen
    import _brm_shared

    assert LIBRARY.endswith("/brelmorpro/main.abi3.so")
    assert brelmorpro.keygen.__file__ == LIBRARY
    assert _brm_shared.__file__ == LIBRARY


@pytest.mark.skipif(shutil.which("nm") is None, reason="binutils missing")
def test_library_exports_only_init_functions_and_main_flags():
    out = subprocess.run(["nm", "-D", "--defined-only", LIBRARY], capture_output=True, text=True, check=True).stdout
    exported = {line.split()[-1] for line in out.splitlines() if line.strip()}
    names = PACKAGE_MODULES + ["_brm_shared"]
    expected = {f"PyInit_{n}" for n in names} | {f"_brm_module_is_main_{n}" for n in names}
    assert exported == expected


@pytest.mark.parametrize("name", PACKAGE_MODULES)
def test_module_attributes(name):
    import builtins

    module = importlib.import_module(f"brelmorpro.{name}")
    assert module.__name__ == f"brelmorpro.{name}"
    assert module.__file__ == LIBRARY
    assert module.__package__ == "brelmorpro"
    assert not hasattr(module, "__path__")
    assert module.__builtins__ is builtins
    assert module.__test__ == {}
    assert sys.modules[f"brelmorpro.{name}"] is module


JWT_ES256_NAMES = [
    "base64", "hmac", "hashlib", "json", "secrets", "time",
    "_P256_P", "_P256_A", "_P256_B", "_P256_N", "_P256_GX", "_P256_GY", "_INF",
    "_b64url_decode", "_b64url_encode", "_mod_inv", "_is_on_curve", "_point_add", "_scalar_mult",
    "_verify_ecdsa_p256_sha256", "_der_ecdsa_signature_to_raw64", "_rfc6979_k_p256_sha256",
    "_sign_ecdsa_p256_sha256", "public_key_xy_from_jwk", "private_key_d_from_jwk", "_int_to_b64url_32",
    "generate_es256_keypair", "generate_es256_keypair_jwk", "sign_es256_jwt", "sign_es256_jwt_with_jwk",
    "verify_es256_jwt", "__test__",
]


def test_module_level_names_in_order(run_python):
    # In a fresh process: tests here may delete and restore names.
    result = run_python(
        """
        import brelmorpro.jwt_es256 as j
        print(' '.join(n for n in vars(j) if not n.startswith('__') or n == '__test__'))
        print(j._P256_A == j._P256_P - 3)
        """
    )
    assert result.returncode == 0, result.stderr
    names, a_ok = result.stdout.splitlines()
    assert names.split() == JWT_ES256_NAMES
    assert a_ok == "True"


def test_main_and_sign_loggers_are_named_by_file():
    import logging

    import brelmorpro.sign

    for module in (brelmorpro.main, brelmorpro.sign):
        assert module.logger is logging.getLogger(module.__file__)


def test_second_import_and_second_create_give_the_same_object():
    again = importlib.import_module("brelmorpro.jwt_es256")
    assert again is jwt_es256
    spec = importlib.util.find_spec("brelmorpro.jwt_es256")
    assert importlib.util.module_from_spec(spec) is jwt_es256


@pytest.mark.parametrize("name", PACKAGE_MODULES + ["_brm_shared"])
def test_exec_on_another_module_object_is_refused(name):
    lib = ctypes.PyDLL(LIBRARY)
    init = getattr(lib, f"PyInit_{name}")
    init.restype = ctypes.c_void_p
    module_def = init()
    api = ctypes.pythonapi
    api.PyModule_New.restype = ctypes.py_object
    api.PyModule_New.argtypes = [ctypes.c_char_p]
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    api.PyModule_ExecDef.restype = ctypes.c_int
    # The module object exists already in this process (imported above or now).
    importlib.import_module(name if name.startswith("_") else f"brelmorpro.{name}")
    other = api.PyModule_New(b"other")
    with pytest.raises(RuntimeError) as info:
        api.PyModule_ExecDef(other, module_def)
    assert str(info.value) == (
        f"Module '{name}' has already been imported. Re-initialisation is not supported."
    )


def test_second_interpreter_is_refused_and_first_keeps_working(run_python):
    result = run_python(
        """
        import _interpreters
        import brelmorpro.jwt_es256 as j
        shared = _interpreters.create(_interpreters.new_config('legacy'))
        err = _interpreters.exec(shared, "import brelmorpro.jwt_es256")
        print(err.type.__name__, '|', err.msg)
        isolated = _interpreters.create(_interpreters.new_config('isolated'))
        err = _interpreters.exec(isolated, "import brelmorpro.jwt_es256")
        print(err.type.__name__, '|', err.msg)
        G = (j._P256_GX, j._P256_GY)
        print(j._scalar_mult(2, G) == j._point_add(G, G))
        """
    )
    assert result.returncode == 0, result.stderr
    legacy, isolated, works = result.stdout.splitlines()
    assert legacy == ("ImportError | Interpreter change detected - this module can only be loaded "
                      "into one interpreter per process.")
    assert isolated.startswith("ImportError | ") and "Interpreter change" not in isolated
    assert works == "True"


def test_failed_initialisation_is_retried(run_python):
    result = run_python(
        """
        import sys, traceback
        sys.modules['re'], saved = None, sys.modules.get('re')
        try:
            import brelmorpro.decodekey
        except ImportError as e:
            entry = traceback.extract_tb(e.__traceback__)[-1]
            print(entry.name, entry.filename, entry.lineno)
        print('brelmorpro.decodekey' in sys.modules)
        sys.modules['re'] = saved
        import brelmorpro.decodekey as d
        print(d.re is saved, d.__test__)
        """
    )
    assert result.returncode == 0, result.stderr
    entry, registered, retried = result.stdout.splitlines()
    assert entry == "init brelmorpro.decodekey brelmorpro/decodekey.py 2"
    assert registered == "False"
    assert retried == "True {}"


def test_main_flag_runs_module_as_main(run_python):
    result = run_python(
        f"""
        import ctypes, sys
        import brelmorpro
        ctypes.c_int.in_dll(ctypes.PyDLL({LIBRARY!r}), '_brm_module_is_main_protemplate').value = 1
        import brelmorpro.protemplate as m
        print(m.__name__, sys.modules['brelmorpro.protemplate'] is m)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["__main__", "True"]


def test_command_modules_do_not_load_the_libraries(run_python):
    result = run_python(
        """
        import sys
        import brelmorpro.keygen, brelmorpro.sign, brelmorpro.license, brelmorpro.main
        print(sorted(m for m in sys.modules if m.startswith('brelmorpro.')))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(sorted(f"brelmorpro.{m}" for m in ["keygen", "sign", "license", "main"]))


def test_shared_runtime_is_top_level_and_exports_routines():
    import _brm_shared

    assert sys.modules["_brm_shared"] is _brm_shared
    assert type(jwt_es256._point_add) is _brm_shared.function
    assert set(_brm_shared.__brm_capi__) >= {"make_function", "lookup", "import_from", "add_traceback", "raise"}


# ---- function objects ----

SIGNATURES = [
    ("_b64url_decode", "(text: 'str') -> 'bytes'"),
    ("_b64url_encode", "(data: 'bytes') -> 'str'"),
    ("_mod_inv", "(value: 'int', modulus: 'int') -> 'int'"),
    ("_is_on_curve", "(point)"),
    ("_point_add", "(p1, p2)"),
    ("_scalar_mult", "(k: 'int', point)"),
    ("_int_to_b64url_32", "(value: 'int') -> 'str'"),
]


@pytest.mark.parametrize("name, signature", SIGNATURES)
def test_function_introspection(name, signature):
    fn = getattr(jwt_es256, name)
    assert fn.__name__ == fn.__qualname__ == name
    assert fn.__module__ == "brelmorpro.jwt_es256"
    assert fn.__defaults__ is None
    assert str(inspect.signature(fn)) == signature
    assert all(isinstance(v, str) for v in fn.__annotations__.values())
    assert fn.__code__.co_filename == "brelmorpro/jwt_es256.py"


G = (jwt_es256._P256_GX, jwt_es256._P256_GY)

# Calls with the wrong arguments, the message our functions give, and a plain
# function of the same signature: the interpreter must refuse the same call
# for the same reason (keywords first, in the order given, then too many
# positional arguments, then the first missing one), in its own words.
def _plain_functions():
    def _point_add(p1, p2): pass
    def _mod_inv(value, modulus): pass
    def _scalar_mult(k, point): pass
    def _is_on_curve(point): pass
    return {f.__name__: f for f in (_point_add, _mod_inv, _scalar_mult, _is_on_curve)}


PLAIN = _plain_functions()


COUNT_ERRORS = [
    ("_scalar_mult", (), {}, "_scalar_mult() takes exactly 2 positional arguments (0 given)"),
    ("_is_on_curve", (), {}, "_is_on_curve() takes exactly 1 positional argument (0 given)"),
    ("_is_on_curve", (G, G), {}, "_is_on_curve() takes exactly 1 positional argument (2 given)"),
    ("_point_add", (G, G, G), {}, "_point_add() takes exactly 2 positional arguments (3 given)"),
    ("_point_add", (), {"p2": G}, "_point_add() takes exactly 2 positional arguments (0 given)"),
    ("_scalar_mult", (), {"point": G}, "_scalar_mult() takes exactly 2 positional arguments (0 given)"),
    ("_mod_inv", (), {"value": 3}, "_mod_inv() takes exactly 2 positional arguments (1 given)"),
    ("_point_add", (G,), {"p1": G}, "_point_add() got multiple values for keyword argument 'p1'"),
    ("_mod_inv", (3,), {"value": 3}, "_mod_inv() got multiple values for keyword argument 'value'"),
    ("_point_add", (G, G), {"p1": G}, "_point_add() got multiple values for keyword argument 'p1'"),
    ("_point_add", (G, G, G), {"p2": G}, "_point_add() got multiple values for keyword argument 'p2'"),
    ("_point_add", (G,), {"p1": G, "q": G}, "_point_add() got multiple values for keyword argument 'p1'"),
    ("_point_add", (G,), {"q": G, "p1": G}, "_point_add() got an unexpected keyword argument 'q'"),
    ("_point_add", (G, G), {"q": G}, "_point_add() got an unexpected keyword argument 'q'"),
    ("_point_add", (G,), {"p2": G, "q": G}, "_point_add() got an unexpected keyword argument 'q'"),
    ("_point_add", (G, G, G), {"q": G}, "_point_add() got an unexpected keyword argument 'q'"),
    ("_mod_inv", (), {"modulus": 3, "q": 1}, "_mod_inv() got an unexpected keyword argument 'q'"),
    ("_mod_inv", (1, 2, 3), {"modulus": 3}, "_mod_inv() got multiple values for keyword argument 'modulus'"),
]

# The interpreter's wording of each reason, and ours.
REASONS = [
    (r"missing \d+ required positional argument|takes \d+ positional arguments? but \d+ w\w+ given",
     r"takes (?:exactly|at least|at most) \d+ positional arguments? \(\d+ given\)"),
    (r"got multiple values for argument '(\w+)'", r"got multiple values for keyword argument '(\w+)'"),
    (r"got an unexpected keyword argument '(\w+)'", r"got an unexpected keyword argument '(\w+)'$"),
]


def reason_of(message, column):
    for number, patterns in enumerate(REASONS):
        found = re.search(patterns[column], message)
        if found:
            return number, found.groups()[-1:]
    raise AssertionError(f"no known reason in {message!r}")


@pytest.mark.parametrize("name, args, kwargs, message", COUNT_ERRORS)
def test_argument_errors_in_the_interpreters_order(name, args, kwargs, message):
    with pytest.raises(TypeError) as ours:
        getattr(jwt_es256, name)(*args, **kwargs)
    assert str(ours.value) == message
    with pytest.raises(TypeError) as plain:
        PLAIN[name](*args, **kwargs)
    assert reason_of(str(plain.value), 0) == reason_of(message, 1)


ARGUMENT_ERRORS = [
    (lambda: jwt_es256._b64url_decode(b"QQ"), "Argument 'text' has incorrect type (expected str, got bytes)"),
    (lambda: jwt_es256._b64url_decode(None), "Argument 'text' has incorrect type (expected str, got NoneType)"),
    (lambda: jwt_es256._b64url_encode("QQ"), "Argument 'data' has incorrect type (expected bytes, got str)"),
    (lambda: jwt_es256._b64url_encode(bytearray(b"Q")),
     "Argument 'data' has incorrect type (expected bytes, got bytearray)"),
    (lambda: jwt_es256._mod_inv("3", 5), "Argument 'value' has incorrect type (expected int, got str)"),
    (lambda: jwt_es256._mod_inv(3, None), "Argument 'modulus' has incorrect type (expected int, got NoneType)"),
]


@pytest.mark.parametrize("call, message", ARGUMENT_ERRORS)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_exact_types_reject_subclasses():
    class Text(str):
        pass

    with pytest.raises(TypeError, match=r"expected str, got test_exact_types_reject_subclasses.<locals>.Text"):
        jwt_es256._b64url_decode(Text("QQ"))


def test_keyword_arguments_fill_parameters():
    assert jwt_es256._mod_inv(modulus=7, value=3) == 5
    assert jwt_es256._point_add(p2=G, p1=jwt_es256._INF) is G


def test_argument_error_has_entry_at_definition_line():
    with pytest.raises(TypeError) as info:
        jwt_es256._scalar_mult()
    entry = traceback.extract_tb(info.value.__traceback__)[-1]
    assert entry.name == "brelmorpro.jwt_es256._scalar_mult"
    assert entry.filename == "brelmorpro/jwt_es256.py"
    assert entry.lineno == jwt_es256._scalar_mult.__code__.co_firstlineno


def entry_names(error):
    return [entry.name for entry in traceback.extract_tb(error.__traceback__)]


def test_traceback_entries_nest():
    with pytest.raises(TypeError) as info:
        jwt_es256._scalar_mult(1, ("a", "b"))  # doubling adds text to text
    assert entry_names(info.value)[-2:] == ["brelmorpro.jwt_es256._scalar_mult", "brelmorpro.jwt_es256._point_add"]


def test_traceback_entries_keep_the_exception_context():
    handled = KeyError("handled")
    with pytest.raises(ValueError) as info:
        try:
            raise handled
        except KeyError:
            # A list never equals the tuple with the same coordinates: the
            # chord formula divides by zero.
            jwt_es256._point_add(list(G), G)
    assert entry_names(info.value)[-2:] == ["brelmorpro.jwt_es256._point_add", "brelmorpro.jwt_es256._mod_inv"]
    assert info.value.__context__ is handled
    assert not info.value.__suppress_context__


# A PKCS#8 key whose inner SEC1 key has version 2: the PKCS#8 reading fails
# and is caught, then reading the whole as SEC1 fails as well.
PKCS8_WITH_BAD_SEC1 = bytes.fromhex(
    "301f020100" "301306072a8648ce3d020106082a8648ce3d030107" "0405" "3003020102"
)


@contextlib.contextmanager
def collector_off():
    """Runs the block with the cycle collector off, after a full collection."""
    gc.collect()
    gc.disable()
    try:
        yield
    finally:
        gc.enable()


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: jwt_es256._mod_inv(0, jwt_es256._P256_N), ValueError),  # raised by the body
        (lambda: jwt_es256._mod_inv("0", 7), TypeError),  # argument check
        (lambda: jwt_es256._scalar_mult(5, [3, 4]), ValueError),  # three entries deep
        (lambda: decodekey.der_spki_ec_to_jwk(b"\x30"), IndexError),  # the codec's native reader
        (lambda: decodekey.der_ec_private_key_to_jwk(PKCS8_WITH_BAD_SEC1), ValueError),  # one failure caught
    ],
    ids=["body", "argument", "nested", "codec", "codec-caught"],
)
def test_failed_calls_leave_no_reference_cycles(call, error):
    # The traceback entries must not tie the exception into a cycle: freed by
    # reference counting alone, nothing is left for the collector.
    with collector_off():
        for _ in range(50):
            try:
                call()
            except error:
                pass
        assert gc.collect() == 0


def test_failed_calls_release_their_arguments_at_once(monkeypatch):
    # A Python function that the failing call passes through keeps its
    # arguments in its frame, and the exception's traceback holds that frame.
    def refusing_point_add(p1, p2):
        raise ArithmeticError("refused")

    monkeypatch.setattr(jwt_es256, "_point_add", refusing_point_add)
    point = [3, 4]
    with collector_off():
        before = sys.getrefcount(point)
        for _ in range(100):
            try:
                jwt_es256._scalar_mult(3, point)
            except ArithmeticError:
                pass
        assert sys.getrefcount(point) == before


def test_call_time_lookup_raises_name_error(monkeypatch):
    monkeypatch.delattr(jwt_es256, "_INF")
    with pytest.raises(NameError) as info:
        jwt_es256._point_add([1, 2], [3, 4])
    assert str(info.value) == "name '_INF' is not defined"


def test_builtins_are_found_after_module_dictionary(monkeypatch):
    import builtins

    monkeypatch.delattr(jwt_es256, "_INF")
    monkeypatch.setattr(builtins, "_INF", (None, None), raising=False)
    assert jwt_es256._point_add([1, 2], (None, None)) == [1, 2]


def test_function_binds_as_method():
    class Holder:
        inverse = jwt_es256._mod_inv

    with pytest.raises(TypeError, match=r"Argument 'value' has incorrect type \(expected int, got "):
        Holder().inverse(7)
    assert Holder.inverse(3, 7) == 5
