"""`make soak`: a leak and reference soak of every public function of
brelmorpro.jwt_es256 and brelmorpro.decodekey.

Each function is called `--calls` times (default 100,000), cycling through a
small table of cases: valid inputs, malformed data that raises, and argument
errors made from the function's signature (missing and surplus arguments,
unknown and duplicate keywords, a wrong type for every checked parameter).
Error paths are where references get lost, so most of each table is errors,
including objects that fail part-way through a computation.  Most functions
get a second row, "general", run while module-level names are replaced by
equivalent objects: the native fast paths then stand aside and the
step-by-step path runs.  A few get rows with a name deleted ("no-name") or
replaced by a function whose result is refused ("failing").  The tables are
in soak_tables.py; a function of either module without one stops the soak
before anything is measured ("soak: tables and <module> disagree: [...]").
`make test` runs a short soak (`--calls 3000`) with the same limits.

Before the timed calls every case runs once and must give its expected
outcome (a value, or an exception of the expected type); then a warm-up fills
the interpreter's caches.  Around the calls the tool measures, after a full
collection:

  rss     resident set size (/proc/self/statm)
  heap    bytes in use by the C allocator (glibc mallinfo2), which sees native
          allocations that tracemalloc does not
  gc      objects tracked by the cycle collector
  refs    growth of sys.getrefcount over every object the cases pass in and
          every value bound in the two modules (a lost or extra reference
          shows here even when the object itself stays alive)
  totref  sys.gettotalrefcount(), on a debug interpreter only
  cyclic  objects that only the cycle collector could free, found by one
          collection after a tenth as many calls made with the collector
          off (a reference cycle made per call is memory, and references to
          the arguments, held until the next collection, or forever where
          the collector is disabled)
and, in a second pass with tracemalloc running (it slows calls down, so it
does not share the timing pass):
  traced  tracemalloc's current traced memory

A row fails when a growth is over its limit (see LIMITS); the tool then exits
with status 1 and lists the failing rows.  First, a self-check runs stand-in
functions that leak on purpose and makes sure each measure flags its kind of
leak (status 2 if one does not, or if a case's outcome is not the expected
one).

Usage: python soak/soak.py [--calls N] [--warmup N] [--only TEXT]
"""

import argparse
import base64
import collections
import ctypes
import ctypes.util
import gc
import hashlib
import hmac
import json
import os
import re
import sys
import time
import tracemalloc
import types

from soak_tables import NoError, Row, WithIndex, build_rows, delegates, ok

KIB = 1024
MIB = 1024 * KIB

# Growth allowed per row of 100,000 calls.  Leaking one object on every call
# costs at least 16-32 bytes, i.e. 1.6-3.2 MB per 100,000 calls, and a leaked
# reference adds one to a count per call; a leak on one case of a 30-case
# table still shows as over 3,000 objects or references and about 100 KiB.
# What may grow after the warm-up is bounded: allocator free lists and
# arenas, dictionaries resizing, the JSON encoder the signer keeps (remade
# after a failure), the code objects kept for traceback entries.  Over
# several runs on the development machine the largest growth seen was 15 KiB
# traced, no RSS, 3 KiB of C heap, 4 collector objects, 1 reference and no
# cyclic garbage.  RSS is the coarsest measure (whole pages, 1 MiB arenas,
# freed memory kept by the C allocator) and only catches large leaks; the
# heap and traced limits catch the small ones.  The self-check (see
# SELF_CHECK) shows on every run that each measure sees its kind of leak.
LIMITS = {
    "traced": 64 * KIB,  # tracemalloc: Python-allocator memory still held
    "rss": 4 * MIB,  # page-granular, includes arenas: the coarsest measure
    "heap": 64 * KIB,  # malloc'd bytes in use: native leaks of any size
    "gc": 100,  # cycle-collector objects (tuples, lists, dicts, instances)
    "refs": 100,  # sum of reference-count growth over the watched objects
    "totref": 1000,  # total references, when the interpreter counts them
    "cyclic": 100,  # per calls/10 calls: nothing in these calls needs the collector
}


# ---------------------------------------------------------------- calling

def check_cases(row):
    """Every case once: it must give the outcome its table entry says; on a
    general row, the stand-ins must have been called."""
    problems = []
    stand_ins = delegates(row.replacements)
    calls_before = sum(d.calls for d in stand_ins)
    for case in row.cases:
        try:
            row.fn(*case.args, **case.kwargs)
            got = None
        except Exception as exc:  # noqa: BLE001 - compared with the expectation below
            got = exc
        either = isinstance(case.expect, tuple) and NoError in case.expect
        if got is None and case.expect is not None and not either:
            problems.append(f"{case}: returned a value")
        elif got is not None and (case.expect is None or not isinstance(got, case.expect)):
            problems.append(f"{case}: raised {type(got).__name__}: {got}")
    if row.path == "general" and stand_ins and sum(d.calls for d in stand_ins) == calls_before:
        problems.append("no stand-in was called: the general path was not taken")
    return problems


def call_plan(row):
    return [(c.args, c.kwargs, NoError if c.expect is None else c.expect) for c in row.cases]


def run(fn, plan, calls):
    """`calls` calls of `fn`, cycling through the plan; an exception a case
    does not expect propagates and stops the soak."""
    rounds, rest = divmod(calls, len(plan))
    for _ in range(rounds):
        for args, kwargs, expected in plan:
            try:
                fn(*args, **kwargs)
            except expected:
                pass
    for args, kwargs, expected in plan[:rest]:
        try:
            fn(*args, **kwargs)
        except expected:
            pass


# ---------------------------------------------------------------- measures

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def _mallinfo2():
    try:
        fn = ctypes.CDLL(ctypes.util.find_library("c")).mallinfo2
    except (OSError, AttributeError, TypeError):
        return None
    fn.restype = _Mallinfo2
    return fn


MALLINFO2 = _mallinfo2()


def heap_bytes():
    """Bytes the C allocator has handed out and not had back."""
    if MALLINFO2 is None:
        return None
    info = MALLINFO2()
    return info.uordblks + info.hblkhd


TOTALREFCOUNT = getattr(sys, "gettotalrefcount", None)


def watched_objects(row):
    """The objects whose reference counts are compared: everything the cases
    pass in (and what it contains), the values bound in the module now and
    its own objects, and the library functions the fast paths compare with."""
    roots = [c.args for c in row.cases] + [c.kwargs for c in row.cases]
    roots += [vars(row.module), row.replacements, row.originals, [r.fn for r in ROWS]]
    roots += [base64.urlsafe_b64encode, base64.urlsafe_b64decode, base64.b64encode, base64.b64decode,
              hashlib.sha256, hmac.new, json.dumps, json.loads, json.JSONEncoder, re.search, re.sub, re.S]
    tables = {id(vars(row.module)), id(row.replacements), id(row.originals)}  # changed by replaced()
    seen, out, stack = set(), [], list(roots)
    while stack:
        obj = stack.pop()
        if id(obj) in seen:
            continue
        seen.add(id(obj))
        if id(obj) not in tables and not sys._is_immortal(obj):
            out.append(obj)
        if isinstance(obj, dict):
            stack.extend(obj.keys())
            stack.extend(obj.values())
        elif isinstance(obj, (tuple, list, set, frozenset)):
            stack.extend(obj)
        elif isinstance(obj, types.SimpleNamespace):
            stack.extend(vars(obj).values())
    return out


def snapshot(watched):
    gc.collect()
    return {
        "rss": rss_bytes(),
        "heap": heap_bytes(),
        "gc": len(gc.get_objects()),
        "refs": [sys.getrefcount(o) for o in watched],
        "totref": TOTALREFCOUNT() if TOTALREFCOUNT else None,
    }


def growth(before, after):
    out = {}
    for key in ("rss", "heap", "gc", "totref"):
        out[key] = None if before[key] is None else after[key] - before[key]
    deltas = [b - a for a, b in zip(before["refs"], after["refs"])]
    out["refs"] = sum(d for d in deltas if d > 0)
    out["refs_lost"] = -sum(d for d in deltas if d < 0)
    return out


# ---------------------------------------------------------------- passes

def warm_up_calls(plan, warmup, calls):
    """At least `warmup` calls, ending on the same case as `calls` calls do:
    what a function keeps from its last call (the verifier keeps the last
    public key it was given, for instance) is then the same object at both
    measurements, whatever the number of calls."""
    return warmup + (calls - warmup) % len(plan)


def memory_pass(rows, calls, warmup):
    """Time, RSS, C heap, collector objects and reference counts per row."""
    results = {}
    for row in rows:
        with row.context():
            plan = call_plan(row)
            run(row.fn, plan, warm_up_calls(plan, warmup, calls))
            watched = watched_objects(row)
            before = snapshot(watched)
            start = time.perf_counter()
            run(row.fn, plan, calls)
            elapsed = time.perf_counter() - start
            after = snapshot(watched)
            gc.disable()
            try:
                run(row.fn, plan, calls // 10)
            finally:
                cyclic = gc.collect()
                gc.enable()
        results[row] = dict(growth(before, after), seconds=elapsed, cases=len(plan), cyclic=cyclic)
        print_progress(row, results[row])
    return results


def traced_pass(rows, calls, warmup):
    """tracemalloc's traced memory per row (a separate pass: tracing slows
    every allocation down)."""
    results = {}
    tracemalloc.start()
    try:
        for row in rows:
            with row.context():
                plan = call_plan(row)
                run(row.fn, plan, warm_up_calls(plan, warmup, calls))
                gc.collect()
                before = tracemalloc.get_traced_memory()[0]
                start = time.perf_counter()
                run(row.fn, plan, calls)
                elapsed = time.perf_counter() - start
                gc.collect()
                after = tracemalloc.get_traced_memory()[0]
            results[row] = {"traced": after - before, "seconds": elapsed}
    finally:
        tracemalloc.stop()
    return results


def cyclic_garbage(row, calls):
    """What the cycle collector finds after `calls` calls (top five types)."""
    with row.context():
        plan = call_plan(row)
        gc.collect()
        gc.disable()
        gc.set_debug(gc.DEBUG_SAVEALL)
        try:
            run(row.fn, plan, calls)
            gc.collect()
            kinds = collections.Counter(type(o).__name__ for o in gc.garbage)
        finally:
            gc.set_debug(0)
            gc.garbage.clear()
            gc.enable()
    return ", ".join(f"{n} {kind}" for kind, n in kinds.most_common(5))


def allocation_sites(row, calls):
    """Where the memory that a failing row keeps was allocated (top five)."""
    tracemalloc.start(8)
    try:
        with row.context():
            plan = call_plan(row)
            run(row.fn, plan, 100)
            gc.collect()
            first = tracemalloc.take_snapshot()
            run(row.fn, plan, calls)
            gc.collect()
            second = tracemalloc.take_snapshot()
    finally:
        tracemalloc.stop()
    return second.compare_to(first, "traceback")[:5]


# ---------------------------------------------------------------- self-check

def _self_check_module():
    """Stand-in functions, each leaking in one way on every call."""
    module = types.ModuleType("soak_self_check")
    kept = []
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    libc.malloc.restype = ctypes.c_void_p

    def clean(x):
        return [x]

    def keeps_argument(x):  # a reference and a list slot per call
        kept.append(x)

    def keeps_object(x):  # a new collector-tracked object per call
        kept.append([x])

    def keeps_malloc(x):  # native memory, invisible to tracemalloc
        libc.malloc(64)

    def adds_reference(x):  # a reference and nothing else, as C code forgets a decref
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(x))

    def makes_cycle(x):  # garbage that only the cycle collector frees
        cycle = [x]
        cycle.append(cycle)

    for fn in (clean, keeps_argument, keeps_object, keeps_malloc, adds_reference, makes_cycle):
        setattr(module, fn.__name__, fn)
    return module


# Function of the self-check module -> measures that must flag it (others may
# too: a list that keeps growing also takes C heap); `clean` must pass all.
SELF_CHECK = {
    "clean": set(),
    "keeps_argument": {"traced", "refs"},
    "keeps_object": {"traced", "gc", "refs"},
    "keeps_malloc": {"heap"},
    "adds_reference": {"refs"},
    "makes_cycle": {"cyclic"},
}


def self_check(calls=100_000, warmup=1_000):
    """Runs the stand-ins through both passes, at the calls the limits are
    set for; returns the mismatches."""
    module = _self_check_module()
    argument = WithIndex(0)  # any object that is not immortal
    rows = [Row(module, name, [ok(argument)], "check") for name in SELF_CHECK]
    memory = memory_pass(rows, calls, warmup)
    traced = traced_pass(rows, calls, warmup)
    problems = []
    for row in rows:
        expected = SELF_CHECK[row.name] - ({"heap"} if MALLINFO2 is None else set())
        flagged = set(over_limits(dict(memory[row], traced=traced[row]["traced"])))
        if not expected <= flagged or (not expected and flagged):
            problems.append(f"{row.name}: flagged by {sorted(flagged) or 'nothing'}, expected {sorted(expected)}")
    return problems


# ---------------------------------------------------------------- report

def kib(value):
    return "n/a" if value is None else f"{value / KIB:+.1f}"


def count(value):
    return "n/a" if value is None else f"{value:+d}"


HEADER = (f"{'function':<44} {'path':<7} {'calls':>7} {'cases':>5} {'time s':>7} {'us/call':>8} "
          f"{'traced KiB':>10} {'rss KiB':>9} {'heap KiB':>9} {'gc':>6} {'refs':>6} {'totref':>7} {'cyclic':>7}")


def print_progress(row, r):
    print(f"  {row.label} ({row.path}): {r['seconds']:.2f} s", file=sys.stderr, flush=True)


def over_limits(r):
    """{measure: text} for each measure of a row over its limit."""
    over = {}
    for key, limit in LIMITS.items():
        value = r.get(key)
        if value is not None and value > limit:
            over[key] = f"{key} {value:+d} > {limit}"
    if r["refs_lost"]:
        over["refs_lost"] = f"references lost {r['refs_lost']}"
    return over


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=100_000, help="calls per row (default 100000)")
    parser.add_argument("--warmup", type=int, default=1_000, help="calls before measuring (default 1000)")
    parser.add_argument("--only", default="", help="rows whose 'module.function' contains this text")
    options = parser.parse_args()

    rows = [r for r in ROWS if options.only in r.label]
    if not rows:
        raise SystemExit(f"soak: no function matches {options.only!r}")
    build = "debug build: sys.gettotalrefcount checked" if TOTALREFCOUNT else (
        "release build: sys.gettotalrefcount does not exist, totref is n/a; "
        "refs counts the watched objects' references instead")
    print(f"soak: {len(rows)} rows, {options.calls} calls each after {options.warmup} warm-up calls")
    print(f"interpreter: {sys.version.split()[0]} ({build})")
    if MALLINFO2 is None:
        print("heap: mallinfo2 is not available here, heap is n/a")

    begun = started = time.perf_counter()
    blind = self_check()
    if blind:
        print("soak: the measures do not see the self-check's deliberate leaks:\n  " + "\n  ".join(blind))
        return 2
    print(f"self-check: each measure flags its deliberate leak ({time.perf_counter() - started:.1f} s)")
    started = time.perf_counter()
    wrong = []
    for row in rows:
        with row.context():
            wrong += [f"{row.label} ({row.path}) {problem}" for problem in check_cases(row)]
    if wrong:
        print("soak: cases whose outcome is not the expected one:\n  " + "\n  ".join(wrong))
        return 2
    memory = memory_pass(rows, options.calls, options.warmup)
    memory_seconds = time.perf_counter() - started
    traced = traced_pass(rows, options.calls, options.warmup)
    traced_seconds = time.perf_counter() - started - memory_seconds

    print()
    print(HEADER)
    failures = []
    for row in rows:
        r = dict(memory[row], traced=traced[row]["traced"])
        print(f"{row.label:<44} {row.path:<7} {options.calls:>7} {r['cases']:>5} {r['seconds']:>7.2f} "
              f"{r['seconds'] / options.calls * 1e6:>8.2f} {kib(r['traced']):>10} {kib(r['rss']):>9} "
              f"{kib(r['heap']):>9} {count(r['gc']):>6} {count(r['refs']):>6} {count(r['totref']):>7} "
              f"{r['cyclic']:>7}")
        over = over_limits(r)
        if over:
            failures.append((row, over))

    total = time.perf_counter() - begun
    print()
    print(f"limits per row: traced {LIMITS['traced'] // KIB} KiB, rss {LIMITS['rss'] // MIB} MiB, "
          f"heap {LIMITS['heap'] // KIB} KiB, gc {LIMITS['gc']}, refs {LIMITS['refs']} (and none lost), "
          f"cyclic {LIMITS['cyclic']} (over {options.calls // 10} calls)"
          + (f", totref {LIMITS['totref']}" if TOTALREFCOUNT else ""))
    print(f"time: self-check {started - begun:.1f} s, measuring pass {memory_seconds:.1f} s, "
          f"tracemalloc pass {traced_seconds:.1f} s, total {total:.1f} s")
    if failures:
        print(f"\nFAILED: {len(failures)} row(s) over the limits")
        for row, over in failures:
            print(f"  {row.label} ({row.path}): {'; '.join(over.values())}")
            if "cyclic" in over:
                print(f"      cyclic garbage of 100 calls: {cyclic_garbage(row, 100)}")
            if "traced" in over:
                for stat in allocation_sites(row, min(options.calls, 10_000)):
                    print(f"      {stat}")
        return 1
    print("\nOK: no row over the limits")
    return 0


ROWS = build_rows()

if __name__ == "__main__":
    sys.exit(main())
