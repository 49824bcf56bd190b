#!/usr/bin/env bash
# Fetch the interpreter's own language tests into DEST:
#
#   tools/fetch-language-tests.sh DEST
#
# They come from CPython's test suite as Debian packages it
# (libpython3.14-testsuite), taken from the same package source as the
# interpreter: the private unstable lists of tools/provision-python.sh when
# they exist, else the machine's own. Only DEST is written; nothing is
# installed. tests/python/test_language_suite.py builds and runs them.
set -euo pipefail

die() { echo "fetch-language-tests: error: $*" >&2; exit 1; }
[ $# -eq 1 ] && [ -n "$1" ] || die "usage: $0 DEST"
DEST=$1
ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$ROOT/.toolchain/apt-sid/apt.conf" ]; then
  export APT_CONFIG="$ROOT/.toolchain/apt-sid/apt.conf"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
( cd "$work" && apt-get download -q libpython3.14-testsuite >&2 ) \
  || die "could not download libpython3.14-testsuite"
dpkg-deb -x "$work"/libpython3.14-testsuite_*.deb "$work/root"
suite="$work/root/usr/lib/python3.14/test"
[ -d "$suite" ] || die "the package holds no usr/lib/python3.14/test"

rm -rf "$DEST.new"
mkdir -p "$DEST.new"
cp -r "$suite/." "$DEST.new/"
rm -rf "$DEST"
mv "$DEST.new" "$DEST"
echo "$DEST"
