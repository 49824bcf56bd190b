"""The build hooks of Plugin (extendBuild, extendCompiler, extendTemplate)
and the verifier template of brelmorpro.protemplate, in-process; the
substituted source is translated to C by Cython, nothing is compiled here."""

import argparse
import base64
import hashlib
import re
import sys

import pytest
from Cython.Tempita import Template
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

import brelmorpro.jwt_es256 as engine
from brelmorpro.main import Plugin
from brelmorpro.protemplate import proBootstrapPxdTemplate, proBootstrapTemplate
from verifier_harness import cython_to_c, module_sources

KEY_TAG_DOMAIN = b"brelmorpro runtime key v1\x00"
PXD = "\ncdef _runtime_verify_es256_jwt(token, expected_iss=*, expected_aud=*)\n"


def public_pem(curve) -> str:
    key = ec.generate_private_key(curve).public_key()
    return key.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()


def spki_pem(x: int, y: int) -> str:
    """A P-256 SubjectPublicKeyInfo for any (x, y), on the curve or not."""
    prefix = bytes.fromhex("3059301306072a8648ce3d020106082a8648ce3d030107034200 04".replace(" ", ""))
    der = prefix + x.to_bytes(32, "big") + y.to_bytes(32, "big")
    text = base64.b64encode(der).decode()
    lines = [text[i:i + 64] for i in range(0, len(text), 64)]
    return "-----BEGIN PUBLIC KEY-----\n" + "\n".join(lines) + "\n-----END PUBLIC KEY-----\n"


def point_of(pem: str) -> tuple[int, int]:
    numbers = serialization.load_pem_public_key(pem.encode()).public_numbers()
    return numbers.x, numbers.y


@pytest.fixture
def key_file(tmp_path):
    """Writes PEM text to a file and returns its Path."""

    def write(pem: str, name: str = "public.pem"):
        path = tmp_path / name
        path.write_text(pem)
        return path

    return write


@pytest.fixture
def p256_key(key_file):
    pem = public_pem(ec.SECP256R1())
    return key_file(pem), point_of(pem)


def build_args(public=None):
    return argparse.Namespace(public=public)


# ---------------------------------------------------------------- extendBuild


@pytest.mark.parametrize("public", [None, ""], ids=["none", "empty"])
def test_build_without_key_switches_on_and_prepares_nothing(public):
    plugin = Plugin(None)
    assert plugin.extendBuild(build_args(public)) is None
    assert plugin.withRuntimeJwt is True and plugin.withStringCompression is True
    assert plugin._proKeyBlock is None
    assert not hasattr(plugin, "_proKeyMask") and not hasattr(plugin, "_proKeyTag")


def test_build_with_key_stores_protected_material(p256_key):
    path, (qx, qy) = p256_key
    plugin = Plugin(None)
    plugin.extendBuild(build_args(path))
    mask, tag, block = plugin._proKeyMask, plugin._proKeyTag, plugin._proKeyBlock
    assert (type(mask), len(mask), type(tag), len(tag), type(block), len(block)) == (bytes, 64, bytes, 32, bytes, 64)
    point = bytes(a ^ b for a, b in zip(block, mask))
    assert point == qx.to_bytes(32, "big") + qy.to_bytes(32, "big")
    assert tag == hashlib.sha256(KEY_TAG_DOMAIN + mask + block + point).digest()
    assert block != point  # the key does not stand in the clear


def test_two_builds_with_one_key_differ_in_material_and_source(p256_key):
    path, _ = p256_key
    plugin = Plugin(None)
    seen = []
    for _ in range(2):
        plugin.extendBuild(build_args(path))
        seen.append((plugin._proKeyMask, plugin._proKeyTag, plugin._proKeyBlock, plugin.extendTemplate()["code"]["pro"]))
    (mask1, tag1, block1, code1), (mask2, tag2, block2, code2) = seen
    assert mask1 != mask2 and tag1 != tag2 and block1 != block2 and code1 != code2
    # ... while both recover the same point.
    assert bytes(a ^ b for a, b in zip(block1, mask1)) == bytes(a ^ b for a, b in zip(block2, mask2))


def test_off_curve_key_is_accepted_at_build_time(key_file):
    x, y = engine._P256_GX, engine._P256_GY + 1
    assert not engine._is_on_curve((x, y))
    plugin = Plugin(None)
    plugin.extendBuild(build_args(key_file(spki_pem(x, y))))
    point = bytes(a ^ b for a, b in zip(plugin._proKeyBlock, plugin._proKeyMask))
    assert point == x.to_bytes(32, "big") + y.to_bytes(32, "big")


def compressed_pem() -> str:
    """A P-256 SubjectPublicKeyInfo holding a compressed point (02/03, x)."""
    key = ec.generate_private_key(ec.SECP256R1()).public_key()
    point = key.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.CompressedPoint)
    der = bytes.fromhex("3039301306072a8648ce3d020106082a8648ce3d030107032200") + point
    return f"-----BEGIN PUBLIC KEY-----\n{base64.b64encode(der).decode()}\n-----END PUBLIC KEY-----\n"


BAD_KEYS = [
    ("p384", lambda: public_pem(ec.SECP384R1()), "Unsupported JWK key type or curve"),
    ("p521", lambda: public_pem(ec.SECP521R1()), "Unsupported JWK key type or curve"),
    ("no_pem", lambda: "just text\n", "PEM does not contain a BEGIN/END PUBLIC KEY block"),
    ("compressed_point", compressed_pem, "Only uncompressed EC points are supported"),
]


@pytest.mark.parametrize("make_pem, message", [case[1:] for case in BAD_KEYS], ids=[case[0] for case in BAD_KEYS])
def test_rejected_keys_leave_switches_on_and_no_key_block(key_file, p256_key, make_pem, message):
    plugin = Plugin(None)
    plugin.extendBuild(build_args(p256_key[0]))  # an earlier build that had a key
    with pytest.raises(ValueError) as info:
        plugin.extendBuild(build_args(key_file(make_pem(), "bad.pem")))
    assert str(info.value) == message
    assert plugin.withRuntimeJwt is True and plugin.withStringCompression is True
    assert plugin._proKeyBlock is None


def test_missing_key_file_and_namespace_without_public(tmp_path):
    plugin = Plugin(None)
    with pytest.raises(FileNotFoundError):
        plugin.extendBuild(build_args(tmp_path / "absent.pem"))
    assert plugin._proKeyBlock is None
    with pytest.raises(AttributeError):
        plugin.extendBuild(argparse.Namespace())
    assert plugin.withStringCompression is True and plugin._proKeyBlock is None


def test_keyless_build_after_key_build_resets_only_the_block(p256_key):
    plugin = Plugin(None)
    plugin.extendBuild(build_args(p256_key[0]))
    mask, tag = plugin._proKeyMask, plugin._proKeyTag
    plugin.extendBuild(build_args(None))
    assert plugin._proKeyBlock is None
    assert (plugin._proKeyMask, plugin._proKeyTag) == (mask, tag)


# ---------------------------------------------------------------- extendCompiler


class RecordingCompiler:
    """Records define_macro calls; any other attribute use is a failure."""

    def __init__(self):
        self.calls = []

    def define_macro(self, *args, **kwargs):
        self.calls.append((args, kwargs))

    def __getattr__(self, name):
        raise AssertionError(f"extendCompiler touched compiler.{name}")


@pytest.mark.parametrize("compression, expected", [
    (True, [(("CYTHON_COMPRESS_STRINGS", 90), {})]),
    (False, []),
], ids=["on", "switched_off"])
def test_extend_compiler_defines_the_macro_once(compression, expected):
    plugin = Plugin(None)
    plugin.extendBuild(build_args())
    plugin.withStringCompression = compression
    compiler = RecordingCompiler()
    assert plugin.extendCompiler(compiler) is None
    assert compiler.calls == expected
    for (name, value), _ in compiler.calls:
        assert type(value) is int


def test_extend_compiler_with_the_real_compiler_object():
    from setuptools._distutils.ccompiler import new_compiler

    plugin = Plugin(None)
    plugin.extendBuild(build_args())
    compiler = new_compiler()
    plugin.extendCompiler(compiler)
    assert compiler.macros.count(("CYTHON_COMPRESS_STRINGS", 90)) == 1


def test_extend_compiler_before_extend_build_fails():
    compiler = RecordingCompiler()
    with pytest.raises(AttributeError):
        Plugin(None).extendCompiler(compiler)
    assert compiler.calls == []


def test_extend_compiler_passes_define_macro_errors_on():
    class Failing:
        def define_macro(self, name, value):
            raise RuntimeError("no macros here")

    plugin = Plugin(None)
    plugin.extendBuild(build_args())
    with pytest.raises(RuntimeError, match="no macros here"):
        plugin.extendCompiler(Failing())


# ---------------------------------------------------------------- extendTemplate


def substitute(mask, tag, block, **more):
    return Template(proBootstrapTemplate).substitute(proKeyMask=mask, proKeyTag=tag, proKeyBlock=block, **more)


def test_pxd_text_is_exactly_the_declaration():
    assert proBootstrapPxdTemplate == PXD
    assert len(proBootstrapPxdTemplate) == 71


def test_template_mapping_entries_and_order(p256_key):
    plugin = Plugin(None)
    plugin.extendBuild(build_args(p256_key[0]))
    first, second = plugin.extendTemplate(), plugin.extendTemplate()
    assert list(first) == ["pxd", "code", "exports", "features"]
    assert first["pxd"] == {"pro": PXD}
    assert first["code"] == {"pro": substitute(plugin._proKeyMask, plugin._proKeyTag, plugin._proKeyBlock,
                                               proKeyIds="None", proMachineSalt=plugin._proMachineSalt)}
    assert first["exports"] == {} and first["features"] == {"jwt_verify": True}
    assert first == second and first is not second and first["pxd"] is not second["pxd"]


def test_template_markup_is_the_key_material_and_one_conditional():
    markup = re.findall(r"\{\{(.*?)\}\}", proBootstrapTemplate)
    # The key identifiers and the machine salt have defaults: substituting
    # the three pieces of key material alone gives the classic verifier.
    assert sorted(markup) == sorted(["proKeyMask", "proKeyTag", "proKeyBlock", "proKeyIds", "proMachineSalt",
                                     'default proKeyIds = "None"', 'default proMachineSalt = b""',
                                     "if proKeyBlock", "else", "endif"])
    position = {item: proBootstrapTemplate.index("{{" + item + "}}") for item in markup}
    assert position["if proKeyBlock"] < position["proKeyBlock"] < position["else"] < position["endif"]


def top_level_functions(text):
    return re.findall(r"^(c?def) (?:inline )?(?:\w+ )?(\w+)\(", text, flags=re.M)


def test_template_layout():
    text = proBootstrapTemplate
    # Only modules built into the interpreter are imported when a program starts.
    assert text.startswith("\n\nimport binascii\nimport time\n\nfrom _json import make_scanner")
    imported = re.findall(r"^(?:import (\w+)|from (\w+) import)", text, flags=re.M)
    assert {name for pair in imported for name in pair if name} <= set(sys.builtin_module_names)
    functions = top_level_functions(text)
    defs = [name for kind, name in functions if kind == "def"]
    assert len(defs) == 1, defs
    names = [name for _, name in functions]
    required = ["_rt_b64url_decode", "_rt_mod_inv", defs[0], "_rt_point_add", "_rt_scalar_mult",
                "_rt_is_on_curve", "_rt_verify_ecdsa_p256_sha256", "_rt_der_ecdsa_signature_to_raw64",
                "_runtime_verify_es256_jwt"]
    assert [name for name in names if name in required] == required
    assert names[-1] == "_rt_key_intact" and "proKeyTag" in text[text.index("cdef _rt_key_intact"):]
    # The conditional section lies inside the signature check.
    verify = text.index("cdef _rt_verify_ecdsa_p256_sha256")
    assert verify < text.index("{{if proKeyBlock}}") < text.index("{{endif}}") < text.index(
        "cdef _rt_der_ecdsa_signature_to_raw64")
    # The domain parameters are the engine's, declared cdef, a written as p - 3.
    assert "cdef object _P256_A = _P256_P - 3\n" in text
    assert "cdef object _INF = (None, None)\n" in text
    for name in ["_P256_P", "_P256_B", "_P256_N", "_P256_GX", "_P256_GY"]:
        value = re.search(rf"^cdef object {name} = (0x[0-9a-f]+)$", text, flags=re.M)
        assert value and int(value[1], 16) == getattr(engine, name), name


def test_keyless_template_carries_no_material():
    plugin = Plugin(None)
    plugin.extendBuild(build_args())
    code = plugin.extendTemplate()["code"]["pro"]
    assert code == substitute(b"", b"", None)
    assert "{{" not in code and "mask = b''" in code and "tag == b''" in code
    assert "no signature is valid" in code and "_rt_load_key(" not in code.split("cdef _rt_verify_ecdsa_p256_sha256")[1]


def keyless_fresh(p256_key):
    plugin = Plugin(None)
    plugin.extendBuild(build_args())
    return plugin


def keyless_after_key(p256_key):
    plugin = Plugin(None)
    plugin.extendBuild(build_args(p256_key[0]))
    plugin.extendBuild(build_args())
    return plugin


def with_key(p256_key):
    plugin = Plugin(None)
    plugin.extendBuild(build_args(p256_key[0]))
    return plugin


@pytest.mark.parametrize("make_plugin", [keyless_fresh, keyless_after_key, with_key])
def test_substituted_source_compiles_with_cython(tmp_path, p256_key, make_plugin):
    plugin = make_plugin(p256_key)
    code = plugin.extendTemplate()["code"]["pro"]
    done = cython_to_c(tmp_path, "generated", *module_sources(code))
    assert done.returncode == 0, done.stderr + done.stdout
    c_source = (tmp_path / "generated.c").read_text()
    assert "_runtime_verify_es256_jwt" in c_source
    if plugin._proKeyBlock is None:
        assert "_rt_load_key(" not in code.split("cdef _rt_verify_ecdsa_p256_sha256")[1]
    else:
        assert repr(plugin._proKeyBlock) in code and repr(plugin._proKeyMask) in code
