#!/usr/bin/env bash
# Install the Debian packages this project builds and tests with.
#
# Only packages that are not yet installed are requested, and the package
# lists are refreshed once, and only when something is missing, so a second
# run on a provisioned machine does nothing. Must run as root (or via sudo).
set -euo pipefail

PACKAGES=(
  build-essential
  g++
  cmake
  make
  openssl
  valgrind
  patchelf
  clang
  libclang-rt-14-dev
  libgtest-dev
  pkg-config
  zlib1g-dev
  binutils
  curl
  ca-certificates
)

export DEBIAN_FRONTEND=noninteractive

die() { echo "setup-debian: error: $*" >&2; exit 1; }

missing=()
for pkg in "${PACKAGES[@]}"; do
  # dpkg -s also succeeds for removed-but-not-purged packages, so check the
  # recorded state explicitly.
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  if [ "$status" != "installed" ]; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup-debian: all ${#PACKAGES[@]} packages already installed"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    SUDO=(sudo -E)
  else
    die "missing packages (${missing[*]}) and not running as root"
  fi
else
  SUDO=()
fi

echo "setup-debian: installing: ${missing[*]}"
"${SUDO[@]}" apt-get update -q || die "apt-get update failed"
"${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" \
  || die "apt-get install failed for: ${missing[*]}"

# Confirm every package really ended up installed.
for pkg in "${missing[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "installed" ] || die "package $pkg is still not installed"
done
echo "setup-debian: done"
