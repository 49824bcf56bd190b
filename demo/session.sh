#!/usr/bin/env bash
# The main job end to end through the installed `brelmor` command:
# keygen -> sign -> show -> build a licensed program -> run it with a good
# and a tampered licence -> a rotated key and a licence bound to this
# machine -> a signing key encrypted at rest -> a standalone folder, run alone in an
# empty root under chroot with a good and an expired licence -> one file ->
# an application package with dependencies, in development and standalone.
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

# Key rotation: a second key, a program that trusts both, and new licences
# that name their key by its thumbprint ("kid"); licences signed with the
# old key (no kid) keep working.  The program built with the old key alone
# refuses the new key's licence.
step "$BRELMOR" keygen --private private-2027.pem --public public-2027.pem
step "$BRELMOR" jwk --thumbprint public.pem public-2027.pem
step "$BRELMOR" build "$ROOT/examples/licensed_tool.py" --public public.pem --public public-2027.pem \
  -o licensed_tool_rotated --quiet
step "$BRELMOR" sign --private private-2027.pem --expires 86400 \
  '{"sub": "ACME Ltd", "iss": "brelmor-example", "aud": "licensed-tool", "seats": 10}' licence-2027.jwt --kid
step ./licensed_tool_rotated licence.jwt
step ./licensed_tool_rotated licence-2027.jwt
printf '\n$ %s\n' "./licensed_tool licence-2027.jwt"
if ./licensed_tool licence-2027.jwt; then
  echo "a licence of a key the program does not trust was accepted" >&2
  exit 1
else
  echo "(exit status $?)"
fi

# A licence bound to this machine: the program tells the customer its
# machine's code, the vendor signs it into the licence.
if ./licensed_tool_rotated --machine-code > machine-code.txt; then
  printf '\n$ ./licensed_tool_rotated --machine-code\n'; cat machine-code.txt
  step "$BRELMOR" sign --private private-2027.pem --kid=$("$BRELMOR" jwk --thumbprint public-2027.pem) \
    "{\"sub\": \"ACME Ltd\", \"iss\": \"brelmor-example\", \"aud\": \"licensed-tool\", \"machine\": \"$(cat machine-code.txt)\"}" \
    bound.jwt
  step "$BRELMOR" sign --private private-2027.pem --kid=$("$BRELMOR" jwk --thumbprint public-2027.pem) \
    '{"sub": "ACME Ltd", "iss": "brelmor-example", "aud": "licensed-tool", "machine": "0000-0000-0000-0000"}' \
    elsewhere.jwt
  step ./licensed_tool_rotated bound.jwt
  printf '\n$ %s\n' "./licensed_tool_rotated elsewhere.jwt"
  if ./licensed_tool_rotated elsewhere.jwt; then
    echo "a licence for another machine was accepted" >&2
    exit 1
  else
    echo "(exit status $?)"
  fi
else
  echo "(this machine has no identity: the machine-bound licence is skipped)"
fi

# The signing key encrypted at rest (a passphrase file here; by default
# keygen and sign ask on the terminal).
printf 'correct horse battery staple\n' > passphrase.txt && chmod 600 passphrase.txt
step "$BRELMOR" keygen --encrypt --passphrase-file passphrase.txt --private encrypted.pem --public encrypted.pub
head -1 encrypted.pem
step "$BRELMOR" sign --private encrypted.pem --passphrase-file passphrase.txt '{"sub": "ACME Ltd"}' enc.jwt
step "$BRELMOR" inspect --public encrypted.pub enc.jwt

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

# The same program as one executable file: it unpacks itself once into a
# folder of the user's own and checks that folder on every later run.
step "$BRELMOR" build "$ROOT/examples/licensed_tool.py" --public public.pem --onefile -o licensed_tool.one
ls -l licensed_tool.one
mkdir -p "$WORK/home"
step env HOME="$WORK/home" ./licensed_tool.one licence.jwt
step env HOME="$WORK/home" ./licensed_tool.one licence.jwt
ls -A "$WORK/home/.cache/brelmor-onefile"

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
