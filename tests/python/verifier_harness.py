"""Compiles the verifier source that `Plugin.extendTemplate` generates into an
importable extension module, with small `def` wrappers that reach its
C-level functions, so tests can call the generated code in-process.

Used by test_runtime_verifier.py and test_hooks.py (Cython only).
"""

from __future__ import annotations

import importlib.util
import subprocess
import sys
import sysconfig
from pathlib import Path

from brelmorpro.protemplate import proBootstrapPxdTemplate

# Wrappers appended to the generated code: the program a built executable
# would run, but exposing the generated functions to the test.
WRAPPERS = '''

cdef extern from *:
    # Test access to the C part: a clock the test sets, and the arithmetic
    # with integers passed as 32 big-endian bytes.
    """
    static long long harness_now;
    static long long harness_frozen_clock(void) { return harness_now; }
    static void harness_freeze_clock(long long now) { harness_now = now; rtv_clock = harness_frozen_clock; }
    static void harness_thaw_clock(void) { rtv_clock = rtv_system_now; }

    static void harness_to_bytes(unsigned char *out, const rtv_fe *a) {
        int i;
        for (i = 0; i < 32; i++) out[i] = (unsigned char)(a->v[3 - i / 8] >> (56 - 8 * (i % 8)));
    }

    /* op 0, 1, 2: a * b, a + b, a - b in the field; 3: 1/a in the field;
       4: a * b / 2^256 mod n; 5: a^(n-2) * 2^256 mod n for a in Montgomery form */
    static void harness_op(int op, const unsigned char *ab, const unsigned char *bb, unsigned char *out) {
        static const rtv_fe one = { { 1, 0, 0, 0 } };
        rtv_fe a, b, r;
        rtv_from_bytes(&a, ab);
        rtv_from_bytes(&b, bb);
        if (op <= 3) {
            rtv_fe_to_mont(&a, &a);
            rtv_fe_to_mont(&b, &b);
        }
        switch (op) {
        case 0: rtv_fe_mul(&r, &a, &b); break;
        case 1: rtv_fe_add(&r, &a, &b); break;
        case 2: rtv_fe_sub(&r, &a, &b); break;
        case 3: rtv_fe_inv(&r, &a); break;
        case 4: rtv_sc_mul(&r, &a, &b); break;
        default: rtv_pow(&r, &a, &RTV_N_MINUS_2, 1); break;
        }
        if (op <= 3) rtv_fe_mul(&r, &r, &one);
        harness_to_bytes(out, &r);
    }

    /* The affine x of u1*G + u2*Q: 1, or 0 for infinity, -1 for a point off the curve. */
    static int harness_joint_x(const unsigned char *u1b, const unsigned char *u2b, const unsigned char *point,
                               unsigned char *x) {
        static const rtv_fe one = { { 1, 0, 0, 0 } };
        rtv_key key;
        rtv_fe u1, u2, t;
        rtv_jac sum;
        if (!rtv_key_prepare(&key, point)) return -1;
        rtv_from_bytes(&u1, u1b);
        rtv_from_bytes(&u2, u2b);
        rtv_joint_mult(&sum, &key, &u1, &u2);
        if (rtv_is_zero(&sum.z)) return 0;
        rtv_fe_inv(&t, &sum.z);
        rtv_fe_mul(&t, &t, &t);
        rtv_fe_mul(&t, &t, &sum.x);
        rtv_fe_mul(&t, &t, &one);
        harness_to_bytes(x, &t);
        return 1;
    }

    static int harness_verify_digest(const unsigned char *digest, const unsigned char *signature,
                                     const unsigned char *point) {
        rtv_key key;
        if (!rtv_key_prepare(&key, point)) return -1;
        return rtv_verify_digest(&key, digest, signature);
    }
    """
    void harness_freeze_clock(long long now)
    void harness_thaw_clock()
    void harness_op(int op, const unsigned char* a, const unsigned char* b, unsigned char* out)
    int harness_joint_x(const unsigned char* u1, const unsigned char* u2, const unsigned char* point,
                        unsigned char* x)
    int harness_verify_digest(const unsigned char* digest, const unsigned char* signature,
                              const unsigned char* point)


def _b32(value):
    return value.to_bytes(32, "big")


def _op(int op, a, b=0):
    cdef unsigned char out[32]
    harness_op(op, _b32(a), _b32(b), out)
    return int.from_bytes(out[:32], "big")


def verify(token, expected_iss=None, expected_aud=None):
    return _runtime_verify_es256_jwt(token, expected_iss=expected_iss, expected_aud=expected_aud)

def verify_positional(token):
    return _runtime_verify_es256_jwt(token)

def der_to_raw(signature):
    return _rt_der_ecdsa_signature_to_raw64(signature)

def verify_signature(message, signature):
    return _rt_verify_ecdsa_p256_sha256(message, signature)

def verify_digest(digest, signature, qx, qy):
    found = harness_verify_digest(digest, signature, _b32(qx) + _b32(qy))
    if found < 0:
        raise ValueError("point off the curve")
    return found == 1

def joint_x(u1, u2, qx, qy):
    cdef unsigned char x[32]
    found = harness_joint_x(_b32(u1), _b32(u2), _b32(qx) + _b32(qy), x)
    if found < 0:
        raise ValueError("point off the curve")
    return int.from_bytes(x[:32], "big") if found == 1 else None

def affine_joint_x(u1, u2, qx, qy):
    return _rt_point_add(_rt_scalar_mult(u1, (_P256_GX, _P256_GY)), _rt_scalar_mult(u2, (qx, qy)))[0]

def is_on_curve(qx, qy):
    return _rt_is_on_curve((qx, qy))

def fe_mul(a, b):
    return _op(0, a, b)

def fe_add(a, b):
    return _op(1, a, b)

def fe_sub(a, b):
    return _op(2, a, b)

def fe_inv(a):
    return _op(3, a)

def sc_mul(a, b):
    return _op(4, a, b)

def sc_pow_inv(a):
    return _op(5, a)

def sha256(data):
    cdef unsigned char digest[32]
    rtv_sha256(data, len(data), digest)
    return digest[:32]

def b64url_plain(text):
    return rtv_b64url_decode_plain(text)

def b64url_decode(text):
    return _rt_b64url_decode(text)

def json_loads(data):
    return _rt_json_loads(data)

def key_intact(block, point):
    return _rt_key_intact(block, point)

def unmask_key_c(block):
    return _rt_unmask_key_c(block)

def freeze_clock(long long now):
    harness_freeze_clock(now)

def thaw_clock():
    harness_thaw_clock()

def reset_key_cache():
    global _rt_key_state
    _rt_key_state = 0
'''


def module_sources(code: str) -> tuple[str, str]:
    """The .pxd and .pyx texts of a harness module around generated code,
    placed as the host places them (declarations apart, json and time bound)."""
    return proBootstrapPxdTemplate, "import json\nimport time\n" + code + WRAPPERS


def cython_to_c(directory: Path, name: str, pxd: str, pyx: str) -> subprocess.CompletedProcess:
    directory.mkdir(parents=True, exist_ok=True)
    (directory / f"{name}.pxd").write_text(pxd)
    (directory / f"{name}.pyx").write_text(pyx)
    return subprocess.run([sys.executable, "-m", "cython", "-3", "-o", f"{name}.c", f"{name}.pyx"],
                          cwd=directory, capture_output=True, text=True)


def compile_module(directory: Path, name: str, code: str, compile_args=()):
    """Builds `code` (substituted template text) plus the wrappers into the
    extension module `name` in `directory` (with extra C compiler arguments
    `compile_args`) and imports it."""
    from setuptools._distutils.ccompiler import new_compiler
    from setuptools._distutils.sysconfig import customize_compiler

    done = cython_to_c(directory, name, *module_sources(code))
    if done.returncode != 0:
        raise AssertionError(f"Cython failed:\n{done.stderr}{done.stdout}")
    compiler = new_compiler()
    customize_compiler(compiler)
    compiler.call = lambda cmd, **kwargs: subprocess.run(cmd, check=True, capture_output=True, **kwargs)
    objects = compiler.compile([str(directory / f"{name}.c")], output_dir=str(directory / "obj"),
                               include_dirs=[sysconfig.get_paths()["include"]], extra_postargs=list(compile_args))
    library = directory / (name + sysconfig.get_config_var("EXT_SUFFIX"))
    compiler.link_shared_object(objects, str(library))
    spec = importlib.util.spec_from_file_location(name, library)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
