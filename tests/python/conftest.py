import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest
from hypothesis import HealthCheck, settings

# Property tests draw the same examples on every run (a failure found once is
# found again), keep no example database between runs, and never judge an
# example by how long it took: the machine's load must not decide a result.
settings.register_profile("deterministic", derandomize=True, database=None, deadline=None,
                          suppress_health_check=[HealthCheck.too_slow])
settings.load_profile("deterministic")


def pytest_report_header(config):
    return f"interpreter: {sys.version}"


def pytest_configure(config):
    if sys.version_info[:2] != (3, 14):
        raise pytest.UsageError(f"the tests run on CPython 3.14, not {sys.version}")
    # The builds of one test run share a compile cache of their own, so
    # nothing from an earlier run or from the user's builds is reused.
    if "BRELMOR_CACHE_DIR" not in os.environ:
        config._brelmor_cache = tempfile.mkdtemp(prefix="brelmor-test-cache-")
        os.environ["BRELMOR_CACHE_DIR"] = config._brelmor_cache


def pytest_unconfigure(config):
    folder = getattr(config, "_brelmor_cache", None)
    if folder:
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter (the library's modules exist once
    per process, so life-cycle tests need their own process)."""

    def run(code: str) -> subprocess.CompletedProcess:
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            timeout=120,
        )

    return run
