"""The program bench/verifier_bench.py builds twice, once with each verifier.

    verifier_program SECONDS TIMED_TOKEN_FILE [CASE_TOKEN_FILE ...]

Prints one JSON object: the time of the first verification in the process
(which includes any one-time key preparation), how many verifications of the
timed token fit into SECONDS and how long they took, and the outcome of every
case token, for comparing the two builds.
"""

import sys

ISSUER = "brelmor-bench"
AUDIENCE = "verifier-bench"


def outcome(token):
    try:
        claims = _runtime_verify_es256_jwt(token, expected_iss=ISSUER, expected_aud=AUDIENCE)
    except Exception as error:
        return f"{type(error).__name__}: {error}"
    return "accepted " + json.dumps(claims, sort_keys=True)


def read_token(path):
    with open(path, encoding="ascii") as file:
        return file.read().strip()


def main(argv):
    budget = float(argv[1])
    timed = read_token(argv[2])
    cases = [read_token(path) for path in argv[3:]]

    start = time.perf_counter()
    first = outcome(timed)
    first_call = time.perf_counter() - start

    outcomes = {first}
    rounds = 0
    start = time.perf_counter()
    while True:
        outcomes.add(outcome(timed))
        rounds += 1
        elapsed = time.perf_counter() - start
        if elapsed >= budget and rounds >= 3:
            break

    print(json.dumps({
        "first_call": first_call,
        "rounds": rounds,
        "seconds": elapsed,
        "timed_outcomes": sorted(outcomes),
        "cases": [outcome(token) for token in cases],
    }))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
