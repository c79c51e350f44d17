#!/usr/bin/env bash
# Runs every benchmark; each prints one JSON line per case.
# Usage: bench/run.sh <build-dir>
set -uo pipefail
build="${1:-build/main}"
here="$(cd "$(dirname "$0")" && pwd)"
status=0
for sub in delay rtmp relay routing control; do
  if [ -x "$here/$sub/run.sh" ]; then
    echo "== $sub" >&2
    bash "$here/$sub/run.sh" "$build" || status=1
  fi
done
# The whole program beside nginx-rtmp: CPU per relayed stream and dispatch wake-ups.
echo "== program" >&2
bash "$here/routing/program_vs_nginx.sh" "$build" || status=1
bash "$here/routing/program_vs_nginx.sh" "$build" 30 one-core-each || status=1
exit $status
