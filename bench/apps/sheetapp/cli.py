"""The command line: `sheetapp --help`, `sheetapp demo`, `sheetapp TOKEN`.

A token argument is checked with `_runtime_verify_es256_jwt`, which exists
only in the program `brelmor build` makes (or under `brelmor run`); `--help`
and `demo` never touch it, so they also run under the interpreter.  pandas
is imported before the arguments are read, as in most applications: the
start-up of `--help` is the start-up of the application."""

import argparse
import json
import os
import tempfile

from .report import price_list, round_trip

ISSUER, AUDIENCE = "brelmor-bench", "sheetapp"


def _parser():
    parser = argparse.ArgumentParser(prog="sheetapp", description="A price list kept in an .xlsx workbook.")
    parser.add_argument("command", metavar="demo|TOKEN",
                        help="'demo' writes and reads a workbook; anything else is a licence token")
    return parser


def demo():
    df = price_list()
    with tempfile.TemporaryDirectory() as folder:
        back = round_trip(df, os.path.join(folder, "prices.xlsx"))
    assert back.shape == df.shape and (back["b"] == df["a"] * 2).all() and list(back["item"]) == list(df["item"])
    print(f"demo: {len(back)} rows written and read back, total b {back['b'].sum():.1f}")
    return 0


def check_licence(token):
    try:
        claims = _runtime_verify_es256_jwt(token, expected_iss=ISSUER, expected_aud=AUDIENCE)  # noqa: F821
    except Exception as error:  # any failure of the check refuses the licence
        print(f"licence rejected: {str(error) or type(error).__name__}")
        return 1
    print("licence accepted:", json.dumps(claims, sort_keys=True))
    return 0


def main(argv=None):
    args = _parser().parse_args(argv)
    return demo() if args.command == "demo" else check_licence(args.command)
