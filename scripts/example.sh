#!/usr/bin/env bash
# Installs the dependencies, builds quorvel and runs it on the example data in
# example/. Until the analysis steps are available it shows the option listing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" -DQUORVEL_TESTS=OFF
build="${BUILD_DIR:-$root/build}"
echo
echo "Step 1 and step 2 are not available in this version yet; showing the options instead."
echo
"$build/quorvel" --help
