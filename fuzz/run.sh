#!/usr/bin/env bash
# Fuzzes the key codec: builds the libFuzzer targets of the DER reader and of
# the codec's text helpers in .brelmor_build/fuzz, runs each for SECONDS, then
# runs the interpreter-level driver (fuzz_codec.py) for a bounded number of
# inputs, and atheris for SECONDS as well when it is installed.
#
#   fuzz/run.sh SECONDS [PY_ITERATIONS]
#
# PY_ITERATIONS defaults to 500 per second of SECONDS.  PYTHON names the
# interpreter that has brelmorpro installed (default .venv/bin/python).
# Every finding is kept under tests/fuzz_regressions/ (which a pytest test
# replays) and the script exits non-zero.
set -uo pipefail

SECONDS_PER_TARGET=${1:?usage: fuzz/run.sh SECONDS [PY_ITERATIONS]}
PY_ITERATIONS=${2:-$((SECONDS_PER_TARGET * 500))}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=$ROOT/.brelmor_build/fuzz
REGRESSIONS=$ROOT/tests/fuzz_regressions
PYTHON=${PYTHON:-$ROOT/.venv/bin/python}
CXX_FUZZ=${CXX_FUZZ:-clang++}
TARGETS=(der_fuzz text_fuzz)

mkdir -p "$OUT/artifacts" "$REGRESSIONS"
failed=0

# Build.
for target in "${TARGETS[@]}"; do
  "$CXX_FUZZ" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$ROOT/src" "$ROOT/fuzz/$target.cpp" -o "$OUT/$target" || { echo "build of $target failed" >&2; exit 2; }
done

# Seed corpora: valid keys of the three curves, written by the driver.
"$PYTHON" "$ROOT/fuzz/fuzz_codec.py" --write-seeds "$OUT/seeds" || exit 2

keep() {  # keep <file> <name>: copy a finding into the regression inputs
  cp "$1" "$REGRESSIONS/$2"
  echo "kept $REGRESSIONS/$2" >&2
}

for target in "${TARGETS[@]}"; do
  mkdir -p "$OUT/corpus/$target"
  rm -f "$OUT/artifacts/$target"-*
  echo "== $target: ${SECONDS_PER_TARGET}s"
  "$OUT/$target" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$OUT/artifacts/$target-" "$OUT/corpus/$target" "$OUT/seeds/$target" \
    >"$OUT/$target.log" 2>&1
  status=$?
  grep -E "^stat::number_of_executed_units|^Done" "$OUT/$target.log"
  if [ $status -ne 0 ]; then
    failed=1
    tail -n 30 "$OUT/$target.log" >&2
    for artifact in "$OUT/artifacts/$target"-*; do
      [ -e "$artifact" ] && keep "$artifact" "$(basename "$artifact").der"
    done
  fi
done

# The interpreter-level driver, bounded and reproducible.
echo "== python driver: $PY_ITERATIONS inputs"
"$PYTHON" "$ROOT/fuzz/fuzz_codec.py" --iterations "$PY_ITERATIONS" --regressions "$REGRESSIONS" \
  --last-input "$OUT/python-last-input.bin"
status=$?
if [ $status -ne 0 ]; then
  failed=1
  if [ $status -gt 128 ] || [ $status -eq 134 ] || [ $status -eq 139 ]; then
    # The interpreter died: the memory-mapped record holds the input (kind, length, octets).
    "$PYTHON" - "$OUT/python-last-input.bin" "$REGRESSIONS" <<'PY'
import hashlib, struct, sys
from pathlib import Path
raw = Path(sys.argv[1]).read_bytes()
kind, length = raw[0:1], struct.unpack("<I", raw[1:5])[0]
data = raw[5:5 + length]
suffix = "pem" if kind == b"T" else "der"
name = Path(sys.argv[2]) / f"py-crash-{hashlib.sha1(data).hexdigest()[:16]}.{suffix}"
name.write_bytes(data)
print(f"kept {name}", file=sys.stderr)
PY
  fi
fi

# Coverage-guided, when atheris is there (pip install atheris).
if "$PYTHON" -c "import atheris" 2>/dev/null; then
  echo "== atheris: ${SECONDS_PER_TARGET}s"
  mkdir -p "$OUT/corpus/python"
  "$PYTHON" "$ROOT/fuzz/fuzz_codec.py" --atheris "$SECONDS_PER_TARGET" --regressions "$REGRESSIONS" \
    --last-input "$OUT/python-last-input.bin" -artifact_prefix="$OUT/artifacts/python-" \
    "$OUT/corpus/python" "$OUT/seeds/python" >"$OUT/atheris.log" 2>&1
  status=$?
  grep -E "^Done" "$OUT/atheris.log"
  [ $status -ne 0 ] && { failed=1; tail -n 30 "$OUT/atheris.log" >&2; }
else
  echo "== atheris not installed: coverage-guided interpreter run skipped"
fi

if [ $failed -ne 0 ]; then
  echo "fuzzing found problems; inputs kept under $REGRESSIONS" >&2
  exit 1
fi
echo "fuzzing: no findings"
