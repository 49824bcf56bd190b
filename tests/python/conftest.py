import subprocess
import sys
import textwrap

import pytest


def pytest_report_header(config):
    return f"interpreter: {sys.version}"


def pytest_configure(config):
    if sys.version_info[:2] != (3, 14):
        raise pytest.UsageError(f"the tests run on CPython 3.14, not {sys.version}")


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
