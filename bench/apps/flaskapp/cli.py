"""The command line: `flaskapp --help`, `flaskapp demo`, `flaskapp TOKEN`.

A token argument is checked with `_runtime_verify_es256_jwt`, which exists
only in the program `brelmor build` makes (or under `brelmor run`); `--help`
and `demo` never touch it, so they also run under the interpreter.  Flask
is imported before the arguments are read, as in most applications: the
start-up of `--help` is the start-up of the application."""

import argparse
import json

from . import create_app

ISSUER, AUDIENCE = "brelmor-bench", "flaskapp"


def _parser():
    parser = argparse.ArgumentParser(prog="flaskapp", description="A stock list served with Flask.")
    parser.add_argument("command", metavar="demo|TOKEN",
                        help="'demo' runs requests through the test client; anything else is a licence token")
    return parser


def demo():
    client = create_app().test_client()
    page = client.get("/")
    posted = client.post("/items", data={"name": "bolts", "count": "5"})
    item = client.get("/api/items/bolts").get_json()
    missing = client.get("/api/items/gears").status_code
    assert page.status_code == 200 and b"495 pieces" in page.data, page.data
    assert posted.status_code == 302 and item == {"name": "bolts", "count": 125} and missing == 404
    print(f"demo: page {len(page.data)} bytes, bolts {item['count']}, missing item {missing}")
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
