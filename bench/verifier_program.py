"""The program bench/verifier_bench.py builds twice, once with each verifier.

    verifier_program SECONDS TIMED_TOKEN_FILE [CASE_TOKEN_FILE ...]

Prints one JSON object: the time of the first verification in the process
(which includes any one-time key preparation), how many verifications of the
timed token fit into SECONDS and how long they took, the best time per call
over ten slices of SECONDS, and the outcome of every case token, for
comparing the two builds.
"""

import json
import sys
import time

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

    # The budget in ten slices: the total rate, and the best slice's time
    # per call (the figure least disturbed by other load on the machine).
    outcomes = {first}
    rounds = 0
    best = None
    start = time.perf_counter()
    while True:
        slice_start, slice_rounds = time.perf_counter(), 0
        while True:
            # The bare call (the timed token is valid: an error ends the run).
            _runtime_verify_es256_jwt(timed, expected_iss=ISSUER, expected_aud=AUDIENCE)
            slice_rounds += 1
            now = time.perf_counter()
            if now - slice_start >= budget / 10 and slice_rounds >= 3:
                break
        rounds += slice_rounds
        per_call = (now - slice_start) / slice_rounds
        best = per_call if best is None else min(best, per_call)
        elapsed = now - start
        outcomes.add(outcome(timed))
        if elapsed >= budget:
            break

    print(json.dumps({
        "first_call": first_call,
        "rounds": rounds,
        "seconds": elapsed,
        "best_per_call": best,
        "timed_outcomes": sorted(outcomes),
        "cases": [outcome(token) for token in cases],
    }))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
