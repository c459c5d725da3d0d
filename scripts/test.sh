#!/usr/bin/env bash
# Installs the dependencies, builds quorvel with its tests and runs them all.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" -DQUORVEL_TESTS=ON
build="${BUILD_DIR:-$root/build}"
cd "$build"
# Many tests run tiny parallel loops: idle OpenMP threads should sleep, not spin.
export OMP_WAIT_POLICY=passive
# The tests' scratch files go to a folder of this build, removed once the
# suite has passed (kept for a look when it fails).
export TMPDIR="$PWD/test-tmp"
rm -rf "$TMPDIR" && mkdir -p "$TMPDIR"
ctest --output-on-failure -j "${JOBS:-$(nproc)}"
rm -rf "$TMPDIR"
