"""The lowest layer of `brelmorpro.decodekey`: the module's names and
constants, its function objects and argument checks, unpadded Base64url, the
DER element reader and writers, OBJECT IDENTIFIER contents and the curve
look-ups."""

import inspect
import traceback

import pytest

import brelmorpro.decodekey as decodekey
from test_codec_model import CURVE_OIDS, OID_EC, SECP256K1_OID, SOURCE_NAME, module_entries

# ---------------------------------------------------------------- module surface

MODULE_NAMES = [
    "base64", "re", "OID_EC_PUBLIC_KEY", "CURVES", "CURVES_BY_NAME", "_b64u", "_b64u_decode", "_read_tlv",
    "der_spki_ec_to_jwk", "pem_public_key_to_der", "pem_private_key_to_der", "_parse_oid", "_curve_name_from_oid",
    "_curve_size_from_name", "_der_ec_private_key_to_jwk_sec1", "der_ec_private_key_to_jwk",
    "pem_private_key_to_jwk", "_der_len", "_der_tlv", "_pem_armor", "jwk_public_key_to_pem",
    "jwk_private_key_to_pem", "jwk_to_pem", "pem_encrypted_private_key_to_pem", "pem_private_key_to_encrypted_pem",
    "__test__",
]


def test_module_level_names_in_order(run_python):
    # A fresh process: other tests replace names for a while.
    result = run_python(
        """
        import brelmorpro.decodekey as d
        print(' '.join(n for n in vars(d) if not n.startswith('__') or n == '__test__'))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == MODULE_NAMES


def test_imported_modules_are_the_standard_ones():
    import base64
    import re

    assert decodekey.base64 is base64
    assert decodekey.re is re
    assert decodekey.__test__ == {}


def test_constants():
    assert decodekey.OID_EC_PUBLIC_KEY == bytes.fromhex("2A8648CE3D0201")
    assert type(decodekey.OID_EC_PUBLIC_KEY) is bytes
    assert list(decodekey.CURVES.items()) == [
        (bytes.fromhex("2A8648CE3D030107"), ("P-256", 32)),
        (bytes.fromhex("2B81040022"), ("P-384", 48)),
        (bytes.fromhex("2B81040023"), ("P-521", 66)),
    ]
    assert list(decodekey.CURVES_BY_NAME.items()) == [
        ("P-256", (bytes.fromhex("2A8648CE3D030107"), 32)),
        ("P-384", (bytes.fromhex("2B81040022"), 48)),
        ("P-521", (bytes.fromhex("2B81040023"), 66)),
    ]


def test_curves_by_name_is_built_from_curves():
    # The inverse view shares the key objects of CURVES.
    for oid, (name, size) in decodekey.CURVES.items():
        assert decodekey.CURVES_BY_NAME[name][0] is oid
        assert decodekey.CURVES_BY_NAME[name][1] == size


# name -> (parameters with annotation text, defaults, return annotation, definition line)
SIGNATURES = {
    "_b64u": ([("b", "bytes")], (), "str"),
    "_b64u_decode": ([("s", "str")], (), "bytes"),
    "_read_tlv": ([("data", "bytes"), ("i", "int")], (), None),
    "der_spki_ec_to_jwk": ([("der", "bytes"), ("kid", "str | None")], (None,), "dict"),
    "pem_public_key_to_der": ([("pem_text", "str")], (), "bytes"),
    "pem_private_key_to_der": ([("pem_text", "str")], (), "bytes"),
    "_parse_oid": ([("der_oid", "bytes")], (), "list[int]"),
    "_curve_name_from_oid": ([("oid_der", "bytes")], (), "str"),
    "_curve_size_from_name": ([("curve_name", "str")], (), "int"),
    "_der_ec_private_key_to_jwk_sec1": (
        [("ec_der", "bytes"), ("curve_name", "str | None"), ("kid", "str | None")], (None, None), "dict"),
    "der_ec_private_key_to_jwk": ([("der", "bytes"), ("kid", "str | None")], (None,), "dict"),
    "pem_private_key_to_jwk": ([("pem_text", "str"), ("kid", "str | None")], (None,), "dict"),
    "_der_len": ([("length", "int")], (), "bytes"),
    "_der_tlv": ([("tag", "int"), ("value", "bytes")], (), "bytes"),
    "_pem_armor": ([("label", "str"), ("der", "bytes")], (), "str"),
    "jwk_public_key_to_pem": ([("jwk", "dict")], (), "str"),
    "jwk_private_key_to_pem": ([("jwk", "dict")], (), "str"),
    "jwk_to_pem": ([("jwk", "dict")], (), "str"),
}


@pytest.mark.parametrize("name", SIGNATURES)
def test_function_objects(name):
    params, defaults, result = SIGNATURES[name]
    fn = getattr(decodekey, name)
    assert fn.__name__ == fn.__qualname__ == name
    assert fn.__module__ == "brelmorpro.decodekey"
    expected = {p: a for p, a in params}
    if result is not None:
        expected["return"] = result
    assert fn.__annotations__ == expected
    assert (fn.__defaults__ or ()) == defaults
    sig = inspect.signature(fn)
    assert [p.name for p in sig.parameters.values()] == [p for p, _ in params]
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())


def test_definition_lines_increase_in_source_order():
    lines = [getattr(decodekey, name).__code__.co_firstlineno for name in SIGNATURES]
    assert lines == sorted(lines) and len(set(lines)) == len(lines)


ARGUMENT_ERRORS = [
    (lambda: decodekey._read_tlv(b"\x04\x00"), "_read_tlv() takes exactly 2 positional arguments (1 given)"),
    (lambda: decodekey._read_tlv(bytearray(b"\x04\x00"), 0),
     "Argument 'data' has incorrect type (expected bytes, got bytearray)"),
    (lambda: decodekey._read_tlv(b"\x04\x00", "0"), "Argument 'i' has incorrect type (expected int, got str)"),
    (lambda: decodekey._b64u("AA"), "Argument 'b' has incorrect type (expected bytes, got str)"),
    (lambda: decodekey._b64u_decode(b"AA"), "Argument 's' has incorrect type (expected str, got bytes)"),
    (lambda: decodekey.der_spki_ec_to_jwk(None), "Argument 'der' has incorrect type (expected bytes, got NoneType)"),
    (lambda: decodekey.der_spki_ec_to_jwk(b"", kid=1), "Argument 'kid' has incorrect type (expected str, got int)"),
    (lambda: decodekey.der_spki_ec_to_jwk(b"", 1, 2),
     "der_spki_ec_to_jwk() takes at most 2 positional arguments (3 given)"),
    (lambda: decodekey.der_spki_ec_to_jwk(), "der_spki_ec_to_jwk() takes at least 1 positional argument (0 given)"),
    (lambda: decodekey.der_ec_private_key_to_jwk(b"", keyid="k"),
     "der_ec_private_key_to_jwk() got an unexpected keyword argument 'keyid'"),
    (lambda: decodekey.pem_private_key_to_jwk("", pem_text=""),
     "pem_private_key_to_jwk() got multiple values for keyword argument 'pem_text'"),
    (lambda: decodekey._der_ec_private_key_to_jwk_sec1(b"", curve_name=b"P-256"),
     "Argument 'curve_name' has incorrect type (expected str, got bytes)"),
    (lambda: decodekey._curve_size_from_name(None),
     "Argument 'curve_name' has incorrect type (expected str, got NoneType)"),
    (lambda: decodekey.jwk_to_pem([]), "Argument 'jwk' has incorrect type (expected dict, got list)"),
    (lambda: decodekey._pem_armor(b"PUBLIC KEY", b""), "Argument 'label' has incorrect type (expected str, got bytes)"),
    (lambda: decodekey._der_len(None), "Argument 'length' has incorrect type (expected int, got NoneType)"),
    (lambda: decodekey._der_tlv(4.0, b"", 1), "_der_tlv() takes exactly 2 positional arguments (3 given)"),
]


@pytest.mark.parametrize("call, message", ARGUMENT_ERRORS)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    # The entry sits at the function's definition line.
    (name, line), = module_entries(info.value)
    assert line == getattr(decodekey, name).__code__.co_firstlineno


def test_int_parameters_convert_their_argument():
    assert decodekey._der_len(True) == b"\x01"
    assert decodekey._der_len(128.9) == b"\x81\x80"
    assert decodekey._der_tlv(4.5, b"") == b"\x04\x00"
    assert decodekey._read_tlv(b"\x04\x01A", False) == (4, b"A", 3)


def test_dict_subclass_is_rejected():
    class Record(dict):
        pass

    with pytest.raises(TypeError, match=r"expected dict, got .*Record"):
        decodekey.jwk_to_pem(Record(kty="EC"))


def test_traceback_entries_name_module_function_and_line():
    with pytest.raises(ValueError) as info:
        decodekey.der_spki_ec_to_jwk(b"\x31\x00")
    entries = [e for e in traceback.extract_tb(info.value.__traceback__) if e.filename == SOURCE_NAME]
    assert [(e.name, e.lineno) for e in entries] == [("brelmorpro.decodekey.der_spki_ec_to_jwk", 41)]


def test_index_error_passes_through_read_tlv():
    with pytest.raises(IndexError, match="index out of range") as info:
        decodekey.der_spki_ec_to_jwk(b"\x30")
    assert module_entries(info.value) == [("der_spki_ec_to_jwk", 39), ("_read_tlv", 25)]


# ---------------------------------------------------------------- Base64url


@pytest.mark.parametrize(
    "data, text",
    [
        (b"", ""),
        (b"\xff", "_w"),
        (b"\xfb\xff", "-_8"),
        (b"abc", "YWJj"),
        (bytes(32), "A" * 43),
        (bytes(48), "A" * 64),
        (bytes(66), "A" * 88),
        (bytes(range(256)), None),
    ],
)
def test_b64u(data, text):
    import base64

    expected = text if text is not None else base64.urlsafe_b64encode(data).decode().rstrip("=")
    assert decodekey._b64u(data) == expected
    assert decodekey._b64u_decode(expected) == data


@pytest.mark.parametrize(
    "text, data",
    [
        ("_w", b"\xff"),
        ("_w==", b"\xff"),  # already padded: nothing appended
        ("_x", b"\xff"),  # unused low bits are ignored
        ("+/8", b"\xfb\xff"),  # the standard letters are accepted too
        ("QU JD", b"ABC"),  # five characters get three "=": the space is skipped, the surplus ignored
        ("QUJD!!!!", b"ABC"),
        ("", b""),
    ],
)
def test_b64u_decode_lenient_cases(text, data):
    assert decodekey._b64u_decode(text) == data


@pytest.mark.parametrize(
    "text, message",
    [
        ("A", "number of data characters (1) cannot be 1 more than a multiple of 4"),
        ("QU!!", "Incorrect padding"),  # two letters and two skipped characters: no "=" appended
        ("QUJ\u00e9", "string argument should contain only ASCII characters"),
        ("AAAAA", "number of data characters (5) cannot be 1 more than a multiple of 4"),
    ],
)
def test_b64u_decode_rejects(text, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        decodekey._b64u_decode(text)


# ---------------------------------------------------------------- _read_tlv


@pytest.mark.parametrize(
    "data, i, expected",
    [
        (b"\x30\x81\x86" + bytes(range(134)), 0, (0x30, bytes(range(134)), 137)),
        (b"\x04\x05\x41\x42", 0, (4, b"AB", 7)),  # value cut short, next past the end
        (b"\x30\x80", 0, (0x30, b"", 2)),  # indefinite form: length 0
        (b"\x1f\x01\x00", 0, (0x1F, b"\x00", 3)),  # high-tag-number octet taken as one octet
        (b"\x04\x82\x00\x01Z", 0, (4, b"Z", 5)),  # non-minimal long form accepted
        (b"\x04\x81", 0, (4, b"", 3)),  # announced length octet missing: length 0
        (b"\x04\x84\x01", 0, (4, b"", 2 + 4 + 1)),  # only one of four length octets present
        (b"\x00\x04\x02AB\x05", 1, (4, b"AB", 5)),
        (b"\x04\x88" + b"\xff" * 8, 0, (4, b"", 10 + 2**64 - 1)),
        (b"\x04\x89" + b"\x01" + bytes(8), 0, (4, b"", 11 + 2**64)),
        # Negative positions count from the end, as indexing and slicing do.
        (b"\x04\x02AB", -4, (4, b"", 0)),  # the slice [-2:0] is empty
        (b"\x04\x02AB", -1, (0x42, b"\x02AB", 5)),  # tag at -1, length octet at 0
    ],
)
def test_read_tlv(data, i, expected):
    result = decodekey._read_tlv(data, i)
    assert type(result) is tuple
    assert result == expected
    assert [type(v) for v in result] == [int, bytes, int]


@pytest.mark.parametrize(
    "data, i, message, line",
    [
        (b"", 0, "index out of range", 23),
        (b"\x30", 0, "index out of range", 25),
        (b"\x30\x00", 2, "index out of range", 23),
        (b"\x30\x00", 5, "index out of range", 23),
        (b"\x30\x00", -3, "index out of range", 23),
        (b"\x30\x00", 2**63, "cannot fit 'int' into an index-sized integer", 23),
        (b"\x30\x00", 2**100, "cannot fit 'int' into an index-sized integer", 23),
    ],
)
def test_read_tlv_index_errors(data, i, message, line):
    with pytest.raises(IndexError) as info:
        decodekey._read_tlv(data, i)
    assert str(info.value) == message
    assert module_entries(info.value) == [("_read_tlv", line)]


# ---------------------------------------------------------------- writers


@pytest.mark.parametrize(
    "length, octets",
    [
        (0, "00"),
        (1, "01"),
        (127, "7F"),
        (128, "8180"),
        (255, "81FF"),
        (256, "820100"),
        (65535, "82FFFF"),
        (65536, "83010000"),
        (2**64, "89010000000000000000"),
    ],
)
def test_der_len(length, octets):
    assert decodekey._der_len(length) == bytes.fromhex(octets)


def test_der_len_largest_long_form():
    assert decodekey._der_len(2**1008 - 1) == b"\xfe" + b"\xff" * 126


@pytest.mark.parametrize(
    "length, message",
    [
        (-1, "bytes must be in range(0, 256)"),
        (-(2**80), "bytes must be in range(0, 256)"),
        # 127 or more length octets cannot be written: a count octet of 0xFF is
        # reserved and larger counts do not fit the count octet.
        (2**1008, "DER length too large"),
        (2**2048, "DER length too large"),
    ],
)
def test_der_len_rejects(length, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        decodekey._der_len(length)


@pytest.mark.parametrize(
    "tag, value, prefix",
    [
        (0x04, b"", "0400"),
        (0x30, bytes(134), "308186"),
        (0x02, b"\x01", "0201"),
        (0xA1, bytes(300), "A182012C"),
        (0xFF, b"x" * 127, "FF7F"),
    ],
)
def test_der_tlv(tag, value, prefix):
    out = decodekey._der_tlv(tag, value)
    assert out == bytes.fromhex(prefix) + value


@pytest.mark.parametrize("tag", [-1, 256, 2**70])
def test_der_tlv_rejects_tags_outside_an_octet(tag):
    with pytest.raises(ValueError, match=r"bytes must be in range\(0, 256\)"):
        decodekey._der_tlv(tag, b"")


def test_der_tlv_reads_back():
    for length in (0, 1, 127, 128, 255, 256, 70000):
        value = bytes(i % 251 for i in range(length))
        element = decodekey._der_tlv(0x04, value)
        assert decodekey._read_tlv(element, 0) == (0x04, value, len(element))


# ---------------------------------------------------------------- OIDs


@pytest.mark.parametrize(
    "oid, arcs",
    [
        (OID_EC, [1, 2, 840, 10045, 2, 1]),
        (CURVE_OIDS["P-256"], [1, 2, 840, 10045, 3, 1, 7]),
        (CURVE_OIDS["P-384"], [1, 3, 132, 0, 34]),
        (CURVE_OIDS["P-521"], [1, 3, 132, 0, 35]),
        (SECP256K1_OID, [1, 3, 132, 0, 10]),
        (b"\x2a\x80", [1, 2]),  # unfinished sub-identifier of value 0 dropped
        (b"\x2a\x80\x80\x80", [1, 2]),
        (b"\x78", [3, 0]),  # no special case for the first arc 2
        (b"\xff", [6, 15]),
        (b"\x2a\x80\x01", [1, 2, 1]),  # non-minimal sub-identifier accepted
        (b"\x2a\x81\x80\x80\x80\x80\x80\x80\x80\x80\x00", [1, 2, 2**63]),
        (b"\x2a\x82\x80\x80\x80\x80\x80\x80\x80\x80\x00", [1, 2, 2**64]),
        (b"\x2a" + b"\xff" * 20 + b"\x7f", [1, 2, 2**147 - 1]),  # huge arcs are exact
        (b"\x2a" + b"\x81" + b"\x80" * 99 + b"\x00\x05", [1, 2, 2**700, 5]),
    ],
)
def test_parse_oid(oid, arcs):
    result = decodekey._parse_oid(oid)
    assert type(result) is list
    assert result == arcs


@pytest.mark.parametrize(
    "oid, message, line",
    [
        (b"", "Invalid OID", 88),
        (b"\x2a\x86", "Invalid OID encoding", 98),
        (b"\x2a\x86\x48\xce", "Invalid OID encoding", 98),
        (b"\x2a\x01\x80\x81", "Invalid OID encoding", 98),
        (b"\x2a" + b"\xff" * 30, "Invalid OID encoding", 98),  # huge unfinished arc
    ],
)
def test_parse_oid_rejects(oid, message, line):
    with pytest.raises(ValueError) as info:
        decodekey._parse_oid(oid)
    assert str(info.value) == message
    assert module_entries(info.value) == [("_parse_oid", line)]


def test_parse_oid_of_a_long_huge_arc():
    # 20000 octets of one sub-identifier: the arc is read exactly.
    oid = b"\x2a" + b"\xff" * 20000 + b"\x7f"
    assert decodekey._parse_oid(oid) == [1, 2, 2 ** (7 * 20001) - 1]


# ---------------------------------------------------------------- curve look-ups


@pytest.mark.parametrize("name", ["P-256", "P-384", "P-521"])
def test_curve_name_from_oid(name):
    result = decodekey._curve_name_from_oid(CURVE_OIDS[name])
    assert result == name


@pytest.mark.parametrize("oid", [OID_EC, SECP256K1_OID, b"", CURVE_OIDS["P-256"][:-1], CURVE_OIDS["P-256"] + b"\x00"])
def test_curve_name_from_oid_rejects(oid):
    with pytest.raises(ValueError, match="^Unsupported EC curve$") as info:
        decodekey._curve_name_from_oid(oid)
    assert module_entries(info.value) == [("_curve_name_from_oid", 104)]


@pytest.mark.parametrize("name, size", [("P-256", 32), ("P-384", 48), ("P-521", 66)])
def test_curve_size_from_name(name, size):
    assert decodekey._curve_size_from_name(name) == size


@pytest.mark.parametrize("name", ["P-999", "p-256", "", "secp256r1"])
def test_curve_size_from_name_unknown_is_key_error(name):
    with pytest.raises(KeyError) as info:
        decodekey._curve_size_from_name(name)
    assert info.value.args == (name,)
