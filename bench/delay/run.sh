#!/usr/bin/env bash
# Delay buffer figures, one JSON line per case: the releases timed on an event loop (as the
# service does on Linux), then by the buffers' dispatch threads (as on Windows).
# Usage: bench/delay/run.sh <build-dir> [seconds of the lateness runs, default 10]
set -euo pipefail
build="${1:-build/main}"
seconds="${2:-10}"
bin="$build/bench/delay/bench_delay"
for drive in loop thread; do
  "$bin" timer_floor "$drive"
  "$bin" lateness 1 "$seconds" "$drive"
  "$bin" lateness 8 "$seconds" "$drive"
done
"$bin" wake_cost
"$bin" enqueue_release
"$bin" memory 600
