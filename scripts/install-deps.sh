#!/usr/bin/env bash
# Installs the Debian packages the project needs; does nothing when all are present.
# curl and jq are for the README's first requests, not for the build.
set -euo pipefail
packages=(g++ cmake make pkg-config libboost1.81-dev libsqlite3-dev libssl-dev uuid-dev libicu-dev
  libgtest-dev libbenchmark-dev sqlite3 clang-16 libclang-rt-16-dev libjemalloc-dev curl jq)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
