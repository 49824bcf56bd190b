#!/usr/bin/env bash
# Fuzzes every parser that takes untrusted input.
#
#   fuzz/run.sh short   a fixed number of executions per target, the same
#                       inputs on every run (part of `make test`)
#   fuzz/run.sh long    10^6 executions per target (`make fuzz`)
#
# 1. libFuzzer targets of the C++ readers (the DER reader, the codec's text
#    helpers, the decryption of passphrase-encrypted private keys), built
#    with ASan and UBSan in .brelmor_build/fuzz;
# 2. fuzz_codec.py, the key codec against its written algorithm;
# 3. fuzz_targets.py, one mutation loop per parser of both modules;
# 4. atheris for a minute, when it is installed (long mode only).
#
# PYTHON names the interpreter that has brelmorpro installed (default
# .venv/bin/python).  SANITIZED_STAGE, when set, is a directory holding the
# package built with ASan and UBSan (see `make fuzz`): the interpreter-level
# drivers then run against it with the sanitizer runtimes preloaded, so a
# memory error in the library ends the run with a report.
# Every finding is kept under tests/fuzz_regressions/ (which pytest replays)
# and the script exits non-zero.
set -uo pipefail

MODE=${1:?usage: fuzz/run.sh short|long}
case "$MODE" in
  # The short run is counted, not timed, from a fixed seed and a fresh
  # corpus, so a loaded machine runs the same inputs, only slower; its
  # per-input timeout only guards against a hang.
  short) LIBFUZZER_LIMIT=(-runs=5000 -seed=1); CODEC_INPUTS=1500; EXECUTIONS=5000; ATHERIS_SECONDS=0
         UNIT_TIMEOUT=120; FRESH_CORPUS=1 ;;
  long) LIBFUZZER_LIMIT=(-runs=1000000 -max_total_time=3600); CODEC_INPUTS=30000; EXECUTIONS=1000000; ATHERIS_SECONDS=60
        UNIT_TIMEOUT=10; FRESH_CORPUS=0 ;;
  *) echo "usage: fuzz/run.sh short|long" >&2; exit 2 ;;
esac
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=$ROOT/.brelmor_build/fuzz
REGRESSIONS=$ROOT/tests/fuzz_regressions
PYTHON=${PYTHON:-$ROOT/.venv/bin/python}
CXX_FUZZ=${CXX_FUZZ:-clang++}
TARGETS=(der_fuzz text_fuzz pkcs8_fuzz)

sources_of() {  # the core's sources a target links besides its own
  case $1 in
    pkcs8_fuzz)
      for name in pkcs8_crypt pbkdf2 aes aes_ni cpu_features hmac_sha256 sha1 sha256 sha256_shani secure_wipe check; do
        echo "$ROOT/src/core/$name.cpp"
      done ;;
  esac
}

PYRUN=("$PYTHON")
if [ -n "${SANITIZED_STAGE:-}" ]; then
  PYRUN=(env "LD_PRELOAD=$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
         ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1
         UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
         "PYTHONPATH=$SANITIZED_STAGE" "$PYTHON")
  echo "== interpreter-level drivers run against the sanitized library in $SANITIZED_STAGE"
fi

mkdir -p "$OUT/artifacts" "$REGRESSIONS"
failed=0

# Build.
for target in "${TARGETS[@]}"; do
  "$CXX_FUZZ" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$ROOT/src" "$ROOT/fuzz/$target.cpp" $(sources_of "$target") -o "$OUT/$target" \
    || { echo "build of $target failed" >&2; exit 2; }
done

# Seed corpora: valid keys of the three curves, written by the driver, and
# encrypted keys written by keygen --encrypt, openssl and the PBES2 model.
"$PYTHON" "$ROOT/fuzz/fuzz_codec.py" --write-seeds "$OUT/seeds" || exit 2
"$PYTHON" "$ROOT/fuzz/encrypted_seeds.py" "$OUT/seeds/pkcs8_fuzz" || exit 2

keep() {  # keep <file> <name>: copy a finding into the regression inputs
  cp "$1" "$REGRESSIONS/$2"
  echo "kept $REGRESSIONS/$2" >&2
}

for target in "${TARGETS[@]}"; do
  [ "$FRESH_CORPUS" -eq 1 ] && rm -rf "$OUT/corpus/$target"
  mkdir -p "$OUT/corpus/$target"
  rm -f "$OUT/artifacts/$target"-*
  echo "== $target: ${LIBFUZZER_LIMIT[*]}"
  "$OUT/$target" "${LIBFUZZER_LIMIT[@]}" -timeout="$UNIT_TIMEOUT" -rss_limit_mb=2048 -print_final_stats=1 \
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

# drive <driver> <record> <arguments...>: runs an interpreter-level driver;
# when the interpreter dies (a crash, a sanitizer report), the driver's
# memory-mapped record still holds the input, which is kept.
drive() {
  local driver=$1 record=$2
  shift 2
  "${PYRUN[@]}" "$ROOT/fuzz/$driver" --regressions "$REGRESSIONS" --last-input "$record" "$@"
  local status=$?
  [ $status -eq 0 ] && return
  failed=1
  [ $status -gt 128 ] && "$PYTHON" "$ROOT/fuzz/$driver" --recover "$record" --regressions "$REGRESSIONS"
}

echo "== codec driver: $CODEC_INPUTS inputs"
drive fuzz_codec.py "$OUT/codec-last-input.bin" --iterations "$CODEC_INPUTS"

echo "== parser targets: $EXECUTIONS executions each"
drive fuzz_targets.py "$OUT/targets-last-input.bin" --executions "$EXECUTIONS"

# Coverage-guided, when atheris is there (pip install atheris).
if [ "$ATHERIS_SECONDS" -eq 0 ]; then
  :
elif "$PYTHON" -c "import atheris" 2>/dev/null; then
  echo "== atheris: ${ATHERIS_SECONDS}s"
  mkdir -p "$OUT/corpus/python"
  "$PYTHON" "$ROOT/fuzz/fuzz_codec.py" --atheris "$ATHERIS_SECONDS" --regressions "$REGRESSIONS" \
    --last-input "$OUT/codec-last-input.bin" -artifact_prefix="$OUT/artifacts/python-" \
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
