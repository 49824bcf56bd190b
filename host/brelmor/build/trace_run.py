"""The traced run of ``brelmor build --trace`` (see brelmor.build.trace).

Run as a script, ``python3.14 trace_run.py SPEC RECORD``: SPEC (JSON) names
the program's entry, its arguments, the module search path and the keys of
the development verifier; RECORD receives what the run imported and opened
and its exit status.  As a script it imports only what the interpreter
has loaded already, ``json`` and ``runpy``, before the program starts: the
modules the program imports are then its own.
"""

import sys

_AT_START = set(sys.modules)

import builtins  # noqa: E402 - after the list of modules the interpreter starts with
import json  # noqa: E402
import os  # noqa: E402
import runpy  # noqa: E402

VERIFIER_NAME = "_runtime_verify_es256_jwt"      # as brelmor.develop names them
MACHINE_CODE_NAME = "_runtime_machine_code"
_WRITING = os.O_WRONLY | os.O_RDWR | os.O_CREAT | os.O_APPEND | os.O_TRUNC


def stand_ins(keys, machine_salt, paused, tool):
    """Development mode's verifier and machine code (brelmor.develop), made
    when the program first calls one; what making them imports is the
    tool's, not the program's (``tool``), so recording pauses meanwhile."""
    made = []

    def made_ones():
        paused.append(True)
        loaded = set(sys.modules)
        try:
            if not made:
                if keys:
                    from brelmor.develop import stand_ins as development

                    made.extend(development(keys, machine_salt))
                else:
                    def refuse(*_args, **_keywords):
                        raise ValueError("this program was built without a public key: it accepts no licence")
                    made.extend((refuse, refuse))
        finally:
            tool.update(set(sys.modules) - loaded)
            paused.pop()
        return made

    def _runtime_verify_es256_jwt(token, expected_iss=None, expected_aud=None):
        """Development stand-in for the verifier of built programs."""
        return made_ones()[0](token, expected_iss, expected_aud)

    def _runtime_machine_code():
        """Development stand-in for the machine code of built programs."""
        return made_ones()[1]()

    return _runtime_verify_es256_jwt, _runtime_machine_code


def trace(spec):
    """Runs the program of ``spec`` once; what it imported and opened."""
    imported, opened, paused, recording, tool = set(), set(), [], [], set()
    verifier, machine_code = stand_ins(spec["keys"], spec["machine_salt"], paused, tool)
    setattr(builtins, VERIFIER_NAME, verifier)
    setattr(builtins, MACHINE_CODE_NAME, machine_code)
    package = spec["main"].removesuffix(".__main__")
    sys.argv = [spec["path"] if spec["script"] else package, *spec["argv"]]
    # The build's search path: the application's root (never this script's
    # folder, whose modules would shadow standard ones), the interpreter's,
    # then --search-path.
    root, *rest = spec["path_entries"]
    here = os.path.dirname(os.path.realpath(__file__))
    sys.path[:] = [root, *(entry for entry in sys.path if os.path.realpath(entry or ".") != here)]
    sys.path.extend(entry for entry in rest if entry not in sys.path)
    getcwd, join = os.getcwd, os.path.join

    def hook(event, arguments):
        if paused or not recording:
            return
        if event == "import":
            imported.add(arguments[0])
        elif event == "open":
            path, mode, flags = arguments
            if isinstance(path, bytes):
                path = os.fsdecode(path)
            if not isinstance(path, str):
                return  # a descriptor
            if (mode is not None and any(letter in mode for letter in "wax+")) or (mode is None and flags & _WRITING):
                return
            opened.add(path if path.startswith("/") else join(getcwd(), path))

    sys.addaudithook(hook)
    own = set(sys.modules) - _AT_START
    status = 0
    recording.append(True)
    try:
        if spec["script"]:
            runpy.run_path(spec["path"], run_name="__main__")
        else:
            runpy.run_module(package, run_name="__main__", alter_sys=True)
    except SystemExit as done:
        if done.code is None or isinstance(done.code, int):
            status = done.code or 0
        else:
            print(done.code, file=sys.stderr)
            status = 1
    except BaseException:  # noqa: BLE001 - the program's own failure, shown as the interpreter shows it
        import traceback

        traceback.print_exc()
        status = 1
    finally:
        recording.clear()
    imported |= set(sys.modules) - _AT_START - own - tool
    return {"modules": sorted(imported), "files": sorted(opened), "status": status}


def main(argv):
    spec_file, record = argv
    with open(spec_file, encoding="utf-8") as file:
        spec = json.load(file)
    found = trace(spec)
    sys.stdout.flush()
    with open(record, "w", encoding="utf-8") as file:
        json.dump(found, file)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
