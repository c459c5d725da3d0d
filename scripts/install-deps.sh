#!/usr/bin/env bash
# Installs every Debian package needed to build quorvel and run its tests.
# Does nothing when they are all present already.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libeigen3-dev libboost-dev libboost-iostreams-dev libboost-filesystem-dev libboost-math-dev
  libcxxopts-dev libhts-dev zlib1g-dev libzstd-dev libsqlite3-dev sqlite3
  libopenblas-dev libopenblas0-openmp liblapacke-dev liblbfgspp-dev libgsl-dev libgtest-dev
  python3
  libdeflate-dev
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
