#!/usr/bin/env bash
# Delay buffer figures, one JSON line per case.
# Usage: bench/delay/run.sh <build-dir> [seconds of the lateness runs, default 10]
set -euo pipefail
build="${1:-build/main}"
seconds="${2:-10}"
bin="$build/bench/delay/bench_delay"
"$bin" timer_floor
"$bin" lateness 1 "$seconds"
"$bin" lateness 8 "$seconds"
"$bin" enqueue_release
"$bin" memory 600
