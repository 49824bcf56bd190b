"""Runs the unittest cases of one module and writes each case's outcome as
JSON: ``run_suite.py MODULE OUTPUT.json``.  The same file runs under the
interpreter and, built with the module, as a native program, so the two
reports compare case by case."""

import importlib
import json
import os
import sys
import unittest


class Recorder(unittest.TestResult):
    """Keeps one outcome per test id: "ok", "fail: <error>", "error:
    <error>", "skip", "xfail" (an expected failure) or "xpass"; a failing
    sub-test fails its test."""

    def __init__(self):
        super().__init__()
        self.outcomes = {}

    def startTest(self, test):
        super().startTest(test)
        if os.environ.get("RUN_SUITE_TRACE"):
            print(test.id(), file=sys.stderr, flush=True)

    def _set(self, test, outcome):
        if not self.outcomes.get(test.id(), "").startswith(("fail", "error")):
            self.outcomes[test.id()] = outcome

    def addSuccess(self, test):
        self.outcomes.setdefault(test.id(), "ok")

    def addFailure(self, test, err):
        self._set(test, "fail: " + _last_line(err))

    def addError(self, test, err):
        # An error of a class or module fixture comes with a placeholder.
        self._set(test, "error: " + _last_line(err))

    def addSkip(self, test, reason):
        self._set(test, "skip")

    def addExpectedFailure(self, test, err):
        self._set(test, "xfail")

    def addUnexpectedSuccess(self, test):
        self._set(test, "xpass")

    def addSubTest(self, test, subtest, err):
        if err is not None:
            failed = "fail: " if issubclass(err[0], test.failureException) else "error: "
            self._set(test, failed + _last_line(err))


def _last_line(err) -> str:
    """The exception's type and the first line of its message."""
    kind, value, _ = err
    text = str(value).strip().splitlines()
    return f"{kind.__name__}: {text[0] if text else ''}"[:300]


def main(argv):
    # Under ``python -I`` the script's folder is not searched; built, the
    # module is compiled in and found before any folder.
    sys.path.append(os.path.dirname(os.path.abspath(__file__)))
    module = importlib.import_module(argv[1])
    suite = unittest.defaultTestLoader.loadTestsFromModule(module)
    result = Recorder()
    suite.run(result)
    with open(argv[2], "w", encoding="utf-8") as output:
        json.dump(result.outcomes, output, indent=0, sort_keys=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
