#!/usr/bin/env bash
# Idempotent set-up of a Debian 12/13 machine for building and testing tovik_core:
# the system -dev packages of the stack, then a .venv with the Python tools.
# Re-running on a ready machine only checks and returns.
set -euo pipefail
source "$(dirname "$0")/apt-packages.sh"
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  g++ cmake ninja-build pkg-config make
  libasio-dev libcurl4-openssl-dev libssl-dev libsimdjson-dev libre2-dev
  libutf8proc-dev libidn2-dev libgtest-dev
  python3-dev python3-venv clang-format
)

install_missing_packages bootstrap "${APT_PACKAGES[@]}"

PYTHON=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$PYTHON" -m venv .venv
fi
stamp=.venv/.bootstrap-requirements
if ! cmp -s scripts/requirements-dev.txt "$stamp" 2>/dev/null; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r scripts/requirements-dev.txt
  cp scripts/requirements-dev.txt "$stamp"
fi
