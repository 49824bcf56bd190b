#!/usr/bin/env bash
# Provision a private CPython 3.14 under PREFIX on Debian 12 (bookworm).
#
#   tools/provision-python.sh PREFIX
#
# Bookworm ships no python3.14, so the interpreter and the shared libraries it
# needs (a newer glibc included) are taken from Debian unstable as .deb files
# and unpacked into PREFIX. Nothing is installed into the system except the
# bookworm package patchelf; the unstable package lists live in a private apt
# state directory next to PREFIX (PREFIX/../apt-sid) and are used only to
# download, never to install.
#
# Afterwards the binaries are patched so that they use the loader and
# libraries inside PREFIX rather than the host's, and the build configuration
# (sysconfig data, pkg-config files) is pointed at PREFIX, so venv, pip, C
# extension builds and embedding all work from the private copy.
#
# The result is NOT relocatable: the ELF interpreter path, the library search
# paths and the sysconfig data hold the absolute PREFIX. To move it, delete
# PREFIX and run this script again with the new location.
#
# Idempotent: when PREFIX/usr/bin/python3.14 already runs and imports ssl,
# sqlite3, venv and ensurepip, the script does nothing. Progress goes to
# stderr; the only line on stdout is the interpreter path.
set -euo pipefail

die() { echo "provision-python: error: $*" >&2; exit 1; }
log() { echo "provision-python: $*" >&2; }

[ $# -eq 1 ] && [ -n "$1" ] || die "usage: $0 PREFIX"

PREFIX=$(realpath -m -- "$1")
[ "$PREFIX" != "/" ] || die "refusing to use / as the prefix"
PY="$PREFIX/usr/bin/python3.14"
MULTIARCH=x86_64-linux-gnu
LIBDIR_REL="usr/lib/$MULTIARCH"

if [ -x "$PY" ] && "$PY" -c 'import ssl, sqlite3, venv, ensurepip' >/dev/null 2>&1; then
  log "already provisioned"
  echo "$PY"
  exit 0
fi

[ "$(uname -m)" = x86_64 ] || die "only x86_64 hosts are supported (this is $(uname -m))"
[ -r /usr/share/keyrings/debian-archive-keyring.gpg ] \
  || die "missing /usr/share/keyrings/debian-archive-keyring.gpg (package debian-archive-keyring)"

PARENT=$(dirname "$PREFIX")
APTDIR="$PARENT/apt-sid"
STAGE="$PREFIX.partial"
FAILED="$PREFIX.failed"
L="$PREFIX/$LIBDIR_REL"

# A leftover PREFIX that does not work is only replaced when it looks like an
# earlier result of this script; anything else is left for a person to look at.
if [ -e "$PREFIX" ]; then
  if [ -e "$PREFIX/usr/bin/python3.14" ] || [ -L "$PREFIX/usr/bin/python3.14" ] \
     || [ -z "$(ls -A "$PREFIX" 2>/dev/null)" ]; then
    log "replacing non-working interpreter in $PREFIX"
  else
    die "$PREFIX exists but does not hold an interpreter from this script; remove it first"
  fi
fi

# --- 1. patchelf ---------------------------------------------------------
if ! command -v patchelf >/dev/null 2>&1; then
  [ "$(id -u)" -eq 0 ] || die "patchelf is missing; install it as root: apt-get install -y patchelf"
  log "installing patchelf"
  export DEBIAN_FRONTEND=noninteractive
  if ! apt-get install -y -q patchelf >&2; then
    apt-get update -q >&2 || die "apt-get update failed"
    apt-get install -y -q patchelf >&2 || die "could not install patchelf"
  fi
fi

# --- 2. private apt configuration for unstable ---------------------------
MIRROR=$(apt-get indextargets --format '$(REPO_URI)' 'Codename: bookworm' 2>/dev/null | head -n1 || true)
[ -n "$MIRROR" ] || die "could not find the mirror of the bookworm apt source (has 'apt-get update' run?)"

mkdir -p "$APTDIR/sources.d" "$APTDIR/state/lists/partial" \
         "$APTDIR/cache/archives/partial" "$APTDIR/debs"
cat > "$APTDIR/sources.d/sid.sources" <<EOF
Types: deb
URIs: $MIRROR
Suites: sid
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
# The status file stays empty: this configuration knows of no installed
# package, so it can resolve and download but never installs anything.
: > "$APTDIR/state/status"
cat > "$APTDIR/apt.conf" <<EOF
Dir::State "$APTDIR/state";
Dir::State::Lists "$APTDIR/state/lists";
Dir::State::status "$APTDIR/state/status";
Dir::Cache "$APTDIR/cache";
Dir::Etc::SourceList "/dev/null";
Dir::Etc::SourceParts "$APTDIR/sources.d";
Dir::Etc::Preferences "/dev/null";
Dir::Etc::PreferencesParts "/dev/null";
APT::Architecture "amd64";
APT::Architectures { "amd64"; };
Acquire::Languages "none";
EOF
export APT_CONFIG="$APTDIR/apt.conf"

# apt drops to the _apt user to download; let it write into our directories.
if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
  chown _apt:root "$APTDIR/debs" "$APTDIR/state/lists/partial" "$APTDIR/cache/archives/partial"
fi

log "updating the unstable package lists (mirror $MIRROR)"
apt-get update -q >&2 || die "apt-get update for unstable failed"

# --- 3. download ---------------------------------------------------------
PACKAGES=(
  python3.14 python3.14-minimal libpython3.14-minimal libpython3.14-stdlib
  libpython3.14 libpython3.14-dev python3.14-dev python3.14-venv
  python3-pip-whl python3-setuptools-whl
  libc6 libgcc-s1 libssl3t64 libzstd1 zlib1g libexpat1 libbz2-1.0 libdb5.3t64
  libffi8 liblzma5 libncursesw6 libreadline8t64 libsqlite3-0 libtinfo6
  libuuid1 libmpdec4
)
unavailable=()
for pkg in "${PACKAGES[@]}"; do
  # apt-cache show also succeeds for purely virtual names; require a version.
  ver=$(apt-cache show --no-all-versions "$pkg" 2>/dev/null | sed -n 's/^Version: //p' | head -n1 || true)
  [ -n "$ver" ] || unavailable+=("$pkg")
done
if [ ${#unavailable[@]} -gt 0 ]; then
  case " ${unavailable[*]} " in
    *" python3.14 "*) die "Debian unstable no longer carries python3.14; this script needs a new package source" ;;
  esac
  die "Debian unstable has no package named: ${unavailable[*]} (renamed? look it up with APT_CONFIG=$APT_CONFIG apt-cache search NAME)"
fi

# The file names of the current versions; older downloads are dropped so
# exactly this set is unpacked. apt-get skips files it already has.
# (Asked from an empty directory: --print-uris leaves out files already there.)
empty=$(mktemp -d)
uris=$(cd "$empty" && apt-get download --print-uris "${PACKAGES[@]}") || { rmdir "$empty"; die "apt-get could not resolve the packages"; }
rmdir "$empty"
mapfile -t DEBS < <(awk '{print $2}' <<< "$uris")
[ ${#DEBS[@]} -eq ${#PACKAGES[@]} ] || die "apt-get resolved ${#DEBS[@]} of ${#PACKAGES[@]} packages"
for f in "$APTDIR/debs"/*.deb; do
  [ -e "$f" ] || continue
  case " ${DEBS[*]} " in *" $(basename "$f") "*) ;; *) rm -f "$f" ;; esac
done
log "downloading ${#PACKAGES[@]} packages ($(awk '{s+=$3} END {printf "%.1f MB", s/1e6}' <<< "$uris"))"
( cd "$APTDIR/debs" && apt-get download -q "${PACKAGES[@]}" >&2 ) \
  || die "apt-get download failed"

# --- 4. unpack into a staging directory ----------------------------------
rm -rf "$STAGE" "$FAILED"
mkdir -p "$STAGE"
for deb in "${DEBS[@]}"; do
  dpkg-deb -x "$APTDIR/debs/$deb" "$STAGE" || die "could not unpack $deb"
done
[ -f "$STAGE/usr/bin/python3.14" ] || die "the packages did not contain usr/bin/python3.14"

# --- 5. fix-ups ----------------------------------------------------------
# (a) ELF paths. DT_RPATH (not DT_RUNPATH) is used throughout: RUNPATH is
# searched after LD_LIBRARY_PATH and does not apply to indirect
# dependencies, either of which would let the host's older libc slip in.
SL="$STAGE/$LIBDIR_REL"
LOADER=""
for cand in "$LIBDIR_REL" lib64 usr/lib64 "lib/$MULTIARCH"; do
  f="$STAGE/$cand/ld-linux-x86-64.so.2"
  if [ -e "$f" ]; then
    real=$(realpath "$f")
    LOADER="$PREFIX/${real#"$STAGE"/}"
    break
  fi
done
[ -n "$LOADER" ] || die "no ld-linux-x86-64.so.2 in the unpacked libc6"

needs_path() {  # true when $1 depends on more than libc, libm and the loader
  local n
  while read -r n; do
    case "$n" in
      ''|libc.so.6|libm.so.6|ld-linux-x86-64.so.2) ;;
      *) return 0 ;;
    esac
  done < <(patchelf --print-needed "$1" 2>/dev/null)
  return 1
}

log "patching ELF files (loader $LOADER)"
patchelf --set-interpreter "$LOADER" --force-rpath --set-rpath "$L" "$STAGE/usr/bin/python3.14" \
  || die "patchelf failed on python3.14"
patchelf --force-rpath --set-rpath "$L" "$SL/libpython3.14.so.1.0" \
  || die "patchelf failed on libpython3.14.so.1.0"

for so in "$STAGE"/usr/lib/python3.14/lib-dynload/*.so; do
  [ -n "$(patchelf --print-needed "$so" 2>/dev/null)" ] || continue
  patchelf --force-rpath --set-rpath "\$ORIGIN/../../$MULTIARCH" "$so" \
    || die "patchelf failed on $so"
done

while IFS= read -r -d '' so; do
  case "$(basename "$so")" in
    libpython3.14.so.1.0|ld-linux-x86-64.so.2|libc.so.6) continue ;;
  esac
  # Linker scripts in the directory have no NEEDED list and are skipped.
  if needs_path "$so"; then
    patchelf --force-rpath --set-rpath '$ORIGIN' "$so" || die "patchelf failed on $so"
  fi
done < <(find "$SL" -maxdepth 1 -type f -name '*.so*' -print0)

# (b) The packaged pyconfig.h only dispatches to the multiarch copy through
# the compiler's system include path, which is the host's here.
cp -f "$STAGE/usr/include/$MULTIARCH/python3.14/pyconfig.h" \
      "$STAGE/usr/include/python3.14/pyconfig.h" || die "could not install pyconfig.h"

# (c) sitecustomize.py is an absolute link into the host's /etc.
if [ -L "$STAGE/usr/lib/python3.14/sitecustomize.py" ]; then
  ln -sfn "$PREFIX/etc/python3.14/sitecustomize.py" "$STAGE/usr/lib/python3.14/sitecustomize.py"
fi

# Move into place only now that the tree is complete; the patched paths
# already name PREFIX.
if [ -e "$PREFIX" ]; then
  rm -rf "$PREFIX"
fi
mv "$STAGE" "$PREFIX"

fail() {  # move a broken result aside so the next run starts over
  rm -rf "$FAILED"
  mv "$PREFIX" "$FAILED" 2>/dev/null || true
  die "$* (the unpacked tree was kept in $FAILED)"
}

# (d) Point the recorded install locations at PREFIX. Only path variables
# are rewritten (not e.g. the install program or the time zone search
# path), and a value already under PREFIX is left alone, so a second pass
# changes nothing.
"$PY" -I -S - "$PREFIX" <<'PYEOF' || fail "could not rewrite the build configuration"
import glob, os, re, sys

prefix = sys.argv[1]
root = os.path.join(prefix, "usr")

PATH_VARS = {
    "prefix", "exec_prefix", "host_prefix", "host_exec_prefix",
    "installed_base", "base", "installed_platbase", "platbase",
    "projectbase", "srcdir", "datarootdir",
    "BINDIR", "BINLIBDEST", "CONFINCLUDEDIR", "CONFINCLUDEPY", "DESTDIRS",
    "DESTLIB", "DESTSHARED", "EXENAME", "INCLDIRSTOMAKE", "INCLUDEDIR",
    "INCLUDEPY", "LIBDEST", "LIBDIR", "LIBPC", "LIBPL", "MACHDESTLIB",
    "MANDIR", "SCRIPTDIR", "WHEEL_PKG_DIR",
    # build-details.json
    "base_prefix", "base_interpreter", "static", "headers", "pkgconfig_path",
}

def move(value):
    # Each whitespace-separated word that is /usr or lies below it.
    def one(m):
        word = m.group(2)
        if word == root or word.startswith(root + "/"):
            return m.group(0)
        return m.group(1) + prefix + word
    return re.sub(r"(^|\s)(/usr(?:/\S*)?)(?=\s|$)", one, value)

def rewrite_mapping(text):
    # 'KEY': 'value' in the sysconfig module, "KEY": "value" in the JSON files.
    pat = re.compile(r"""(['"])(\w+)\1(\s*:\s*)(['"])([^'"\n]*)\4""")
    def sub(m):
        if m.group(2) not in PATH_VARS:
            return m.group(0)
        return m.group(1) + m.group(2) + m.group(1) + m.group(3) + m.group(4) + move(m.group(5)) + m.group(4)
    return pat.sub(sub, text)

def rewrite_assignments(text, names):
    # name=value lines in pkg-config files and the config Makefile.
    pat = re.compile(r"^(\w+)(=[ \t]*)(\S.*)$", re.M)
    def sub(m):
        if m.group(1) not in names:
            return m.group(0)
        return m.group(1) + m.group(2) + move(m.group(3))
    return pat.sub(sub, text)

lib = os.path.join(root, "lib", "python3.14")
jobs = []
for p in glob.glob(os.path.join(lib, "_sysconfigdata_*.py")) + \
         glob.glob(os.path.join(lib, "_sysconfig_vars_*.json")) + \
         glob.glob(os.path.join(lib, "build-details*.json")):
    jobs.append((p, rewrite_mapping))
for p in glob.glob(os.path.join(root, "lib", "*", "pkgconfig", "python-3.14*.pc")):
    jobs.append((p, lambda t: rewrite_assignments(t, {"prefix", "libdir", "includedir"})))
for p in glob.glob(os.path.join(lib, "config-3.14-*", "Makefile")):
    jobs.append((p, lambda t: rewrite_assignments(t, {"prefix", "LIBDIR"})))

seen = set()
for path, fn in jobs:
    real = os.path.realpath(path)
    if real in seen:          # symlinked aliases of the same file
        continue
    seen.add(real)
    with open(real, encoding="utf-8") as f:
        old = f.read()
    new = fn(old)
    if new != old:
        with open(real, "w", encoding="utf-8") as f:
            f.write(new)

if not any(p.endswith(".py") for p, _ in jobs):
    sys.exit("no _sysconfigdata module found")
PYEOF

# Compiled caches of the rewritten module would shadow the new values.
find "$PREFIX/usr/lib/python3.14" -maxdepth 2 -path '*__pycache__*' -name '_sysconfigdata_*.pyc' -delete

# --- 6. verify -----------------------------------------------------------
log "verifying"
"$PY" -c 'import sys, ssl, hashlib, sqlite3, ctypes, json, decimal, lzma, bz2, zlib, readline; print(sys.version)' >&2 \
  || fail "the interpreter cannot import its standard extension modules"

paths=$("$PY" -c 'import sysconfig; print(sysconfig.get_paths()["include"]); print(sysconfig.get_config_var("LIBDIR")); print(sysconfig.get_config_var("WHEEL_PKG_DIR"))') \
  || fail "sysconfig does not load"
while IFS= read -r p; do
  case "$p" in
    "$PREFIX"/*) ;;
    *) fail "sysconfig still points outside the prefix: $p" ;;
  esac
done <<< "$paths"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$PY" -m venv "$work/venv" >&2 || fail "python3.14 -m venv failed"
"$work/venv/bin/pip" --version >&2 || fail "pip in a fresh venv does not run"

if command -v cc >/dev/null 2>&1; then
  cat > "$work/embed.c" <<'EOF'
#include <Python.h>
int main(void) {
    Py_Initialize();
    int rc = PyRun_SimpleString("import sys, ssl; assert sys.version_info[:2] == (3, 14)");
    if (Py_FinalizeEx() < 0) return 120;
    return rc == 0 ? 0 : 1;
}
EOF
  embed_flags=$(bash "$(dirname "$0")/embed-flags.sh" "$PREFIX") || fail "embed-flags.sh failed"
  cflags=$(sed -n 's/^CFLAGS=//p' <<< "$embed_flags")
  ldflags=$(sed -n 's/^LDFLAGS=//p' <<< "$embed_flags")
  # shellcheck disable=SC2086  # the flags are word lists
  cc "$work/embed.c" -o "$work/embed" $cflags $ldflags >&2 \
    || fail "a program embedding Python does not link"
  PYTHONHOME="$PREFIX/usr" "$work/embed" >&2 || fail "a program embedding Python does not run"
else
  log "warning: no C compiler; skipped the embedding check"
fi

"$PY" -c 'import ssl, sqlite3, venv, ensurepip' || fail "final import check failed"
log "done"
echo "$PY"
