#!/usr/bin/env bash
# Set-up for the reference-leak run on Debian's debug build of the interpreter
# (python3.11-dbg, which counts every reference: sys.gettotalrefcount): the interpreter and
# its headers from apt, and .venv-dbg with pytest. Idempotent.
set -euo pipefail
source "$(dirname "$0")/apt-packages.sh"
cd "$(dirname "$0")/.."

APT_PACKAGES=(python3.11-dbg python3.11-venv)
install_missing_packages debug-python-setup "${APT_PACKAGES[@]}"

if [ ! -x .venv-dbg/bin/python ]; then
  python3.11-dbg -m venv .venv-dbg
fi
.venv-dbg/bin/python -c "import pytest" 2>/dev/null || .venv-dbg/bin/python -m pip install -q pytest
