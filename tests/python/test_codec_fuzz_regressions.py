"""Replays the inputs kept from fuzzing the key codec (tests/fuzz_regressions/):
hand-made malformed keys and whatever fuzz/run.sh found.  Each must raise
only the documented errors and behave exactly as the written algorithm
(test_codec_model.py), on the native paths and on the general ones."""

from pathlib import Path

import pytest

from test_codec_model import check_regression_file, general_paths

REGRESSIONS = Path(__file__).resolve().parents[1] / "fuzz_regressions"
INPUTS = sorted(p for p in REGRESSIONS.iterdir() if p.suffix in (".der", ".pem"))


def test_regression_inputs_are_present():
    # The hand-made ones are committed; an empty directory means a wrong path.
    assert any(p.name.startswith("hand-") for p in INPUTS)


@pytest.mark.parametrize("path", INPUTS, ids=[p.name for p in INPUTS])
def test_regression_input(path, monkeypatch):
    check_regression_file(path)
    with general_paths(monkeypatch):
        check_regression_file(path)
