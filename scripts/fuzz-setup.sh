#!/usr/bin/env bash
# Installs what the fuzz targets need and the default bootstrap leaves out: clang and its
# libFuzzer + sanitizer runtimes from Debian. Idempotent; only `make fuzz` calls it.
set -euo pipefail
source "$(dirname "$0")/apt-packages.sh"

APT_PACKAGES=(clang)
# The libFuzzer runtime ships in the clang runtime package of the default clang's version
# (libclang-rt-14-dev on Debian 12, libclang-rt-19-dev on Debian 13).
clang_major=$(apt-cache policy clang 2>/dev/null | sed -n 's/^ *Candidate: *1:\([0-9]*\).*/\1/p' | head -1)
[ -n "$clang_major" ] && APT_PACKAGES+=("libclang-rt-${clang_major}-dev")

install_missing_packages fuzz-setup "${APT_PACKAGES[@]}"
