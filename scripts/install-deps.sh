#!/usr/bin/env bash
# Installs the Debian packages the project needs; does nothing when all are present.
# Boost and clang come under the names of the release, as the unversioned names of one release
# are older than what another needs (Debian 12's libboost-dev is 1.74, its clang 14); the build
# takes Boost from its CMake config and the newest clang++ it finds (fuzz/clang.cmake).
# curl and jq are for the README's first requests, not for the build.
set -euo pipefail
known="Debian 12 (bookworm) and Debian 13 (trixie)"
release=unknown system="a system without /etc/os-release"
if [ -r /etc/os-release ]; then
  # shellcheck disable=SC1091
  read -r release system < <(. /etc/os-release && echo "${ID:-}:${VERSION_ID:-} ${PRETTY_NAME:-$ID}")
fi
case "$release" in
  debian:12) boost=1.81 llvm=16 ;;
  debian:13) boost=1.83 llvm=19 ;;
  *) boost=1.83 llvm=19 ;; # Debian 13's names, only to tell which of them apt lacks
esac
packages=(g++ cmake make pkg-config "libboost$boost-dev" libsqlite3-dev libssl-dev uuid-dev
  libicu-dev libgtest-dev libbenchmark-dev sqlite3 "clang-$llvm" "libclang-rt-$llvm-dev"
  libjemalloc-dev curl jq)

if ! command -v apt-get >/dev/null || ! command -v dpkg-query >/dev/null; then
  echo "scripts/install-deps.sh: knows $known; $system has no apt-get. Install by hand" \
    "what these Debian packages hold: ${packages[*]}" >&2
  exit 1
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]})) || exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
$SUDO apt-get update -qq
# Every package is looked up before any is installed, so that a lack stops the script at once.
unfound=()
for p in "${missing[@]}"; do
  candidate=$(apt-cache policy "$p" 2>/dev/null | sed -n 's/^ *Candidate: //p')
  [ -n "$candidate" ] && [ "$candidate" != "(none)" ] || unfound+=("$p")
done
case "$release" in
  debian:12 | debian:13) ;;
  *)
    echo "scripts/install-deps.sh: knows $known, not $system; installed nothing." >&2
    if ((${#unfound[@]})); then
      echo "  apt has none of: ${unfound[*]}" >&2
    fi
    echo "  Install what these Debian 13 packages hold (Boost >= 1.81, clang >= 16 with its" \
      "libFuzzer runtime): ${packages[*]}" >&2
    exit 1
    ;;
esac
if ((${#unfound[@]})); then
  echo "scripts/install-deps.sh: apt offers no $system package named: ${unfound[*]};" \
    "installed nothing (are the release's main sources in /etc/apt?)" >&2
  exit 1
fi
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
