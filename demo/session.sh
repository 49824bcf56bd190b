#!/usr/bin/env bash
# The main job end to end through the installed `brelmor` command:
# keygen -> sign -> show -> build a licensed program -> run it with a good
# and a tampered licence -> the same as a standalone folder, run alone in an
# empty root under chroot with a good and an expired licence -> an
# application package with dependencies, in development and standalone.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BRELMOR="$ROOT/.venv/bin/brelmor"
WORK="$ROOT/.brelmor_build/demo"
rm -rf "$WORK" && mkdir -p "$WORK" && cd "$WORK"

step() { printf '\n$ %s\n' "$*"; "$@"; }

step "$BRELMOR" keygen --private private.pem --public public.pem
ls -l private.pem public.pem
step "$BRELMOR" sign --private private.pem --expires 86400 \
  '{"sub": "ACME Ltd", "iss": "brelmor-example", "aud": "licensed-tool", "seats": 5}' licence.jwt
printf 'licence.jwt: %.60s...\n' "$(cat licence.jwt)"
step "$BRELMOR" show --public public.pem licence.jwt
step "$BRELMOR" show licence.jwt

echo '{"sub": "payload from a file"}' > claims.json
step "$BRELMOR" sign --private private.pem claims.json from-file.jwt
step "$BRELMOR" show --public public.pem from-file.jwt

# A token whose payload was changed after signing.
python_edit='import base64,sys; h,p,s=open("licence.jwt").read().split(".");
forged=base64.urlsafe_b64encode(b"{\"aud\":\"licensed-tool\",\"iss\":\"brelmor-example\",\"seats\":500,\"sub\":\"ACME Ltd\"}").decode().rstrip("=");
open("tampered.jwt","w").write(".".join([h,forged,s]))'
"$ROOT/.venv/bin/python" -c "$python_edit"
printf '\n$ %s\n' "$BRELMOR show --public public.pem tampered.jwt"
"$BRELMOR" show --public public.pem tampered.jwt || echo "(exit status $?)"

step "$BRELMOR" build "$ROOT/examples/licensed_tool.py" --public public.pem -o licensed_tool
step ./licensed_tool licence.jwt
printf '\n$ %s\n' "./licensed_tool tampered.jwt"
if ./licensed_tool tampered.jwt; then
  echo "the tampered licence was accepted" >&2
  exit 1
else
  echo "(exit status $?)"
fi

# The same program as a standalone folder, copied alone into an empty root
# and run there under chroot: no /bin/sh, no /proc, no /lib, no interpreter.
step "$BRELMOR" build "$ROOT/examples/licensed_tool.py" --public public.pem --standalone -o licensed_tool.dist
du -sh licensed_tool.dist
"$BRELMOR" sign --private private.pem --expires -60 \
  '{"sub": "ACME Ltd", "iss": "brelmor-example", "aud": "licensed-tool"}' expired.jwt
if [ "$(id -u)" -ne 0 ]; then
  echo "(not root: the chroot steps are skipped)"
else
  rm -rf jail && mkdir -p jail/opt
  cp -a licensed_tool.dist jail/opt/licensed_tool
  cp licence.jwt expired.jwt jail/
  printf '\n$ ls -A jail\n'; ls -A jail
  step chroot jail /opt/licensed_tool/licensed_tool /licence.jwt
  printf '\n$ %s\n' "chroot jail /opt/licensed_tool/licensed_tool /expired.jwt"
  if chroot jail /opt/licensed_tool/licensed_tool /expired.jwt; then
    echo "the expired licence was accepted" >&2
    exit 1
  else
    echo "(exit status $?)"
  fi
fi

# An application laid out as usual (examples/inventory: a package with
# __main__.py, its licence check in a module of its own, a data file, click
# and rich from PyPI): first during development under the interpreter with
# a key named on the command line, then built standalone and run alone in
# the empty root.
step "$BRELMOR" sign --private private.pem '{"sub": "ACME Ltd", "aud": "inventory"}' inventory.jwt
step "$BRELMOR" run --public public.pem "$ROOT/examples/inventory" --licence inventory.jwt --low 100
step "$BRELMOR" build "$ROOT/examples/inventory" --public public.pem --standalone
du -sh inventory.dist
if [ "$(id -u)" -ne 0 ]; then
  step ./inventory.dist/inventory --licence inventory.jwt
else
  cp -a inventory.dist jail/opt/inventory
  cp inventory.jwt jail/
  step chroot jail /opt/inventory/inventory --licence /inventory.jwt
  printf '\n$ %s\n' "chroot jail /opt/inventory/inventory --licence /licence.jwt"
  if chroot jail /opt/inventory/inventory --licence /licence.jwt; then
    echo "a licence for another audience was accepted" >&2
    exit 1
  else
    echo "(exit status $?)"
  fi
fi
echo
echo "Demo complete: files in $WORK"
