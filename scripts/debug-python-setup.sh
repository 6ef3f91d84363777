#!/usr/bin/env bash
# Set-up for the reference-leak run on Debian's debug build of the interpreter
# (python3.11-dbg, which counts every reference: sys.gettotalrefcount): the interpreter and
# its headers from apt, and .venv-dbg with pytest. Idempotent.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(python3.11-dbg python3.11-venv)
missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ ! -x .venv-dbg/bin/python ]; then
  python3.11-dbg -m venv .venv-dbg
fi
.venv-dbg/bin/python -c "import pytest" 2>/dev/null || .venv-dbg/bin/python -m pip install -q pytest
