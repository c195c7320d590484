#!/bin/sh
# Builds the libFuzzer targets (preset fuzz, clang) and fuzzes each for a while, from its seeds
# and with its dictionary. Exits non-zero on the first finding; the input that triggered it is
# left in build/fuzz/fuzz/findings/. Without clang it says so and does nothing.
#   fuzz/smoke.sh [SECONDS_PER_TARGET] [TARGET...]   targets: png jpeg gif heif webp frame metadata (default: all)
set -eu
cd "$(dirname "$0")/.."

seconds=${1:-60}
[ "$#" -gt 0 ] && shift
[ "$#" -gt 0 ] || set -- png jpeg gif heif webp frame metadata

if ! command -v clang++-14 >/dev/null 2>&1 || ! command -v clang-14 >/dev/null 2>&1; then
    echo "fuzz smoke skipped: clang-14 is not installed (scripts/setup.sh fuzz)"
    exit 0
fi

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 2 ] || jobs=2
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"

out=build/fuzz/fuzz
for target in "$@"; do
    corpus=$out/corpus/$target
    findings=$out/findings/$target
    mkdir -p "$corpus" "$findings"
    echo "== fuzzing $target for ${seconds}s"
    log=$out/findings/$target.log
    # Loader messages are the target's business; libFuzzer's own lines and any sanitizer report
    # still reach its log.
    status=0
    "$out/fuzz_$target" "$corpus" "$out/seeds/$target" "tests/regressions/$target" \
        -dict="fuzz/$target.dict" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
        -max_len=16384 -close_fd_mask=2 -print_final_stats=1 \
        -artifact_prefix="$findings/" >"$log" 2>&1 || status=$?
    grep -E '^(Done|stat::number_of_executed_units)' "$log" || true
    if [ "$status" -ne 0 ] || ls "$findings"/* >/dev/null 2>&1; then
        tail -n 40 "$log"
        echo "fuzz smoke: $target failed (status $status); findings:" "$findings"/* 2>/dev/null
        exit 1
    fi
done
