#!/usr/bin/env bash
# Control service figures, one JSON line per case.
# Usage: bench/control/run.sh <build-dir> [seconds per case, default 10]
set -euo pipefail
build="${1:-build/main}"
seconds="${2:-10}"
bin="$build/bench/control/bench_control"
"$bin" status 0 "$seconds" 4
"$bin" status 4 "$seconds" 4
"$bin" lateness 4 "$seconds" 4
# Fresh status requests while 400 keep-alive clients hold the connection cap.
python3 "$(dirname "$0")/keepalive_crowd.py" "$build/tarrowvane" "$seconds" 400
python3 "$(dirname "$0")/destination_state.py" "$build/tarrowvane"
