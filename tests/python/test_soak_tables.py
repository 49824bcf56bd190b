"""The soak's tables (soak/soak_tables.py) against the two modules it soaks:
every function either module defines must have a table, so that a new
function cannot go unsoaked, and the encrypted-key cases must reach the
refusal they were written for (the written PBES2 reader says which)."""

import base64
import sys
import types
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "soak"))
import pbes2_model  # noqa: E402
import soak_tables  # noqa: E402

import brelmorpro.decodekey as decodekey  # noqa: E402
import brelmorpro.jwt_es256 as jwt_es256  # noqa: E402


def copy_of(module, add=None, remove=None):
    """A module with `module`'s names, one function added or one removed."""
    copy = types.ModuleType(module.__name__)
    vars(copy).update(vars(module))
    if add is not None:
        exec(f"def {add}(pem_text: str) -> str:\n    return pem_text\n", vars(copy))
    if remove is not None:
        delattr(copy, remove)
    return copy


def test_every_function_of_both_modules_has_rows():
    rows = soak_tables.build_rows()
    soaked = {(row.module, row.name) for row in rows}
    for module in (jwt_es256, decodekey):
        functions = soak_tables.module_functions(module)
        assert functions, module.__name__
        assert {(module, name) for name in functions} <= soaked
        assert soak_tables.disagreement(module, soak_tables.codec_tables() if module is decodekey
                                        else soak_tables.jwt_tables(),
                                        soak_tables.CODEC_FUNCTIONS if module is decodekey
                                        else soak_tables.JWT_FUNCTIONS) == []


@pytest.mark.parametrize("which, change, name", [
    ("decodekey", "add", "pem_new_public_function"),
    ("decodekey", "add", "_new_helper"),
    ("jwt_es256", "add", "verify_es256_jwt_twice"),
    ("decodekey", "remove", "pem_encrypted_private_key_to_pem"),
    ("jwt_es256", "remove", "_mod_inv"),
])
def test_a_function_without_a_table_stops_the_soak(which, change, name):
    modules = {"jwt_es256": jwt_es256, "decodekey": decodekey}
    modules[which] = copy_of(modules[which], **{change: name})
    with pytest.raises(SystemExit) as stopped:
        soak_tables.build_rows((modules["jwt_es256"], modules["decodekey"]))
    assert str(stopped.value) == f"soak: tables and brelmorpro.{which} disagree: {[name]}"


def pem_body(text):
    lines = [line for line in text.splitlines() if line and not line.startswith("-----") and "junk" not in line]
    return base64.b64decode("".join(lines), validate=True)


def argument(case, index, name):
    return case.kwargs[name] if name in case.kwargs else case.args[index]


# The cases whose text is an ENCRYPTED PRIVATE KEY block the reader can take
# as text, and whose passphrase is a buffer.
ENCRYPTED_CASES = [case for case in soak_tables.codec_tables()["pem_encrypted_private_key_to_pem"]
                   if "-----BEGIN ENCRYPTED" in argument(case, 0, "pem_text")
                   and "\udc80" not in argument(case, 0, "pem_text")
                   and not isinstance(argument(case, 1, "passphrase"), soak_tables.BadBuffer)]


@pytest.mark.parametrize("case", ENCRYPTED_CASES, ids=repr)
def test_encrypted_cases_reach_the_refusal_the_model_names(case):
    pem_text = argument(case, 0, "pem_text")
    passphrase = bytes(argument(case, 1, "passphrase"))
    try:
        expected = pbes2_model.decrypt(pem_body(pem_text), passphrase)
    except pbes2_model.Refused as refusal:
        with pytest.raises(ValueError) as raised:
            decodekey.pem_encrypted_private_key_to_pem(*case.args, **case.kwargs)
        assert pbes2_model.message_matches(refusal, str(raised.value)), (refusal, raised.value)
        assert case.expect is ValueError
    except ValueError:  # no Base64: the library says so before reading any DER
        with pytest.raises(ValueError, match="^Invalid Base64 in the PEM block$"):
            decodekey.pem_encrypted_private_key_to_pem(*case.args, **case.kwargs)
    else:
        got = decodekey.pem_encrypted_private_key_to_pem(*case.args, **case.kwargs)
        assert got.startswith("-----BEGIN PRIVATE KEY-----\n") and pem_body(got) == expected
        assert case.expect is None
