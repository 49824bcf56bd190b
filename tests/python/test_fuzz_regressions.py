"""Replays the inputs kept from fuzzing the parsers (tests/fuzz_regressions/
<target>-*.bin): hand-made hostile inputs and whatever fuzz/fuzz_targets.py
found.  Each must raise only the exception types its function documents and
give the same outcome as the target's reference (the written algorithm, the
interpreter's decoder, or the module's general path)."""

import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "fuzz"))

import fuzz_targets  # noqa: E402

REGRESSIONS = ROOT / "tests" / "fuzz_regressions"
INPUTS = sorted(REGRESSIONS.glob("*.bin"))


def target_of(path):
    return next(name for name in fuzz_targets.TARGETS if path.name.startswith(name + "-"))


def test_every_target_has_a_hand_made_input():
    assert {target_of(p) for p in INPUTS if "-hand-" in p.name} == set(fuzz_targets.TARGETS)


@pytest.mark.parametrize("path", INPUTS, ids=[p.name for p in INPUTS])
def test_regression_input(path):
    target = fuzz_targets.TARGETS[target_of(path)]()
    data = target.from_bytes(path.read_bytes())
    got, wrong = fuzz_targets.check(target, data)
    assert wrong is None
    assert fuzz_targets.check_reference(target, data, got) is None
