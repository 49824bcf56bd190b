#!/usr/bin/env bash
# Print the compiler and linker flags for a program that embeds the private
# CPython 3.14 provisioned by tools/provision-python.sh under PREFIX:
#
#   CFLAGS=...
#   LDFLAGS=...
#
# The program is linked to use PREFIX's own loader and libraries (the host's
# libc is older than the one libpython was built against), through DT_RPATH
# so LD_LIBRARY_PATH cannot pull the host's libc back in. libpython needs
# newer glibc symbols than the host's link-time libc offers, hence
# --allow-shlib-undefined. Run the program with PYTHONHOME=PREFIX/usr.
set -euo pipefail

[ $# -eq 1 ] && [ -n "$1" ] || { echo "usage: $0 PREFIX" >&2; exit 2; }
PREFIX=$(realpath -m -- "$1")
L="$PREFIX/usr/lib/x86_64-linux-gnu"
INC="$PREFIX/usr/include/python3.14"

[ -f "$INC/Python.h" ] || { echo "embed-flags: no Python.h in $INC (run tools/provision-python.sh first)" >&2; exit 1; }
[ -e "$L/libpython3.14.so" ] || { echo "embed-flags: no libpython3.14.so in $L" >&2; exit 1; }

# The loader may be reached through a symlink (usr/lib64); name the real file.
loader=""
for cand in "$L" "$PREFIX/lib64" "$PREFIX/usr/lib64"; do
  if [ -e "$cand/ld-linux-x86-64.so.2" ]; then
    loader=$(realpath "$cand/ld-linux-x86-64.so.2")
    break
  fi
done
[ -n "$loader" ] || { echo "embed-flags: no ld-linux-x86-64.so.2 under $PREFIX" >&2; exit 1; }

echo "CFLAGS=-I$INC"
echo "LDFLAGS=-L$L -lpython3.14 -Wl,--dynamic-linker=$loader -Wl,--disable-new-dtags -Wl,-rpath,$L -Wl,--allow-shlib-undefined"
