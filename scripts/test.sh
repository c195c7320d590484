#!/bin/sh
# Installs what is missing, builds, and runs every test: the plain build, then the
# AddressSanitizer + UndefinedBehaviorSanitizer build.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh build test

jobs=$(nproc 2>/dev/null || echo 2)
echo "Builds panelshow twice (release, then with the address and undefined-behaviour sanitizers)"
echo "and runs every ctest test in each: 6 to 18 minutes on 2 cores, as busy as the machine is."
for preset in release sanitize; do
    echo "== $preset build"
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done
