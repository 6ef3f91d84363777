#!/usr/bin/env bash
# Installs Debian's chromium (headless browser for `make docs-check`) when it is missing.
# It is large, so it is not part of scripts/bootstrap.sh or `make test`.
set -euo pipefail
if command -v chromium >/dev/null 2>&1; then
  exit 0
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "docs-check: installing chromium"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends chromium
