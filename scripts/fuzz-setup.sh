#!/usr/bin/env bash
# Installs what the fuzz targets need and the default bootstrap leaves out: clang and its
# libFuzzer + sanitizer runtimes from Debian. Idempotent; only `make fuzz` calls it.
set -euo pipefail

APT_PACKAGES=(clang)
# The libFuzzer runtime ships in the clang runtime package of the default clang's version
# (libclang-rt-14-dev on Debian 12, libclang-rt-19-dev on Debian 13).
clang_major=$(apt-cache policy clang 2>/dev/null | sed -n 's/^ *Candidate: *1:\([0-9]*\).*/\1/p' | head -1)
[ -n "$clang_major" ] && APT_PACKAGES+=("libclang-rt-${clang_major}-dev")

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "fuzz-setup: installing ${missing[*]}"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
