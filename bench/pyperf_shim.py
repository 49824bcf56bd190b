"""A stand-in for pyperf, for timing pyperformance's benchmark scripts as
plain programs: the interpreter runs the script, and so does the program
`brelmor build` makes of it, each in a fresh process.

`Runner.bench_func` runs the benchmark function `--bench-loops` times and
`Runner.bench_time_func` hands it that loop count, as pyperf does; each
prints one line "BENCH <name> <seconds>".  Nothing else of pyperf (worker
processes, calibration, statistics) is imitated: the harness repeats the
processes itself.
"""

import argparse
import time

perf_counter = time.perf_counter


class Runner:
    def __init__(self, *args, add_cmdline_args=None, **kwargs):
        self.argparser = argparse.ArgumentParser()
        self.argparser.add_argument("--bench-loops", type=int, default=1)
        self.metadata = {}
        self._args = None

    def parse_args(self, args=None):
        if self._args is None:
            self._args = self.argparser.parse_args(args)
        return self._args

    def bench_func(self, name, func, *args, inner_loops=None):
        loops = self.parse_args().bench_loops
        start = perf_counter()
        for _ in range(loops):
            func(*args)
        self._report(name, perf_counter() - start)

    def bench_time_func(self, name, func, *args, inner_loops=None):
        self._report(name, func(self.parse_args().bench_loops, *args))

    def bench_command(self, name, command):
        raise NotImplementedError("bench_command")

    @staticmethod
    def _report(name, seconds):
        print(f"BENCH {name} {seconds!r}", flush=True)
