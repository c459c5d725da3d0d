#!/usr/bin/env bash
# Installs the dependencies, builds quorvel with its tests and runs them all.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" -DQUORVEL_TESTS=ON
build="${BUILD_DIR:-$root/build}"
cd "$build"
ctest --output-on-failure -j "${JOBS:-$(nproc)}"
