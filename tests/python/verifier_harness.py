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

def verify(token, expected_iss=None, expected_aud=None):
    return _runtime_verify_es256_jwt(token, expected_iss=expected_iss, expected_aud=expected_aud)

def verify_positional(token):
    return _runtime_verify_es256_jwt(token)

def der_to_raw(signature):
    return _rt_der_ecdsa_signature_to_raw64(signature)

def verify_signature(message, signature):
    return _rt_verify_ecdsa_p256_sha256(message, signature)

def joint_x(u1, u2, qx, qy):
    cdef _rt_key key
    _rt_key_prepare(&key, (qx, qy))
    return _rt_joint_mult_x(u1, u2, &key)

def affine_joint_x(u1, u2, qx, qy):
    return _rt_point_add(_rt_scalar_mult(u1, (_P256_GX, _P256_GY)), _rt_scalar_mult(u2, (qx, qy)))[0]

def fe_mul(a, b):
    return _rt_fe_to_int(_rt_fe_mul(_rt_fe_from_int(a), _rt_fe_from_int(b)))

def fe_add(a, b):
    return _rt_fe_to_int(_rt_fe_add(_rt_fe_from_int(a), _rt_fe_from_int(b)))

def fe_sub(a, b):
    return _rt_fe_to_int(_rt_fe_sub(_rt_fe_from_int(a), _rt_fe_from_int(b)))

def key_intact(block, point):
    return _rt_key_intact(block, point)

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


def compile_module(directory: Path, name: str, code: str):
    """Builds `code` (substituted template text) plus the wrappers into the
    extension module `name` in `directory` and imports it."""
    from setuptools._distutils.ccompiler import new_compiler
    from setuptools._distutils.sysconfig import customize_compiler

    done = cython_to_c(directory, name, *module_sources(code))
    if done.returncode != 0:
        raise AssertionError(f"Cython failed:\n{done.stderr}{done.stdout}")
    compiler = new_compiler()
    customize_compiler(compiler)
    compiler.call = lambda cmd, **kwargs: subprocess.run(cmd, check=True, capture_output=True, **kwargs)
    objects = compiler.compile([str(directory / f"{name}.c")], output_dir=str(directory / "obj"),
                               include_dirs=[sysconfig.get_paths()["include"]])
    library = directory / (name + sysconfig.get_config_var("EXT_SUFFIX"))
    compiler.link_shared_object(objects, str(library))
    spec = importlib.util.spec_from_file_location(name, library)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
