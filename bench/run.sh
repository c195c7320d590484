#!/bin/sh
# The benchmark in one command: installs what is missing from Debian, builds panelshow
# (Release, no tests) with the benchmark's own programs in build/bench, makes the inputs once
# (build/bench-inputs), measures, prints the table and writes bench/RESULTS.md.
#   bench/run.sh [--reps N] [--small-reps N] [--only TEXT] [--no-callgrind] [--results FILE]
#                [--watch-seconds S] [--watch-rounds N]
# `--only watch` measures the live mode alone and replaces just its section of the results.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh build bench
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DPANELSHOW_BENCH=ON -DPANELSHOW_TESTS=OFF >/dev/null
cmake --build build/bench -j2 >/dev/null
exec /usr/bin/python3 bench/run.py --build build/bench "$@"
