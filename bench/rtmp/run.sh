#!/usr/bin/env bash
# RTMP ingest figures, one JSON line per case: chunk parsing into callbacks from memory, over a
# stream recorded from a real encoder (ffmpeg, 720p30 x264 + aac, 10 s).
# Usage: bench/rtmp/run.sh <build-dir> [seconds per case, default 3]
set -euo pipefail
build="${1:-build/main}"
seconds="${2:-3}"
bin="$build/bench/rtmp/bench_rtmp"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
ffmpeg -hide_banner -nostdin -loglevel error -y \
  -f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 10 \
  -map 0:v -map 1:a -c:v libx264 -preset veryfast -b:v 4500k -g 60 -pix_fmt yuv420p \
  -c:a aac -b:a 160k -f flv "$work/recording.flv"
taskset -c 0 "$bin" "$work/recording.flv" 4096 "$seconds" 2>/dev/null || "$bin" "$work/recording.flv" 4096 "$seconds"
taskset -c 0 "$bin" "$work/recording.flv" 128 "$seconds" 2>/dev/null || "$bin" "$work/recording.flv" 128 "$seconds"
# The program with ffmpeg publishing, then 500 handshake-only connections (refused ones retried).
if [ -x "$build/bench/rtmp/bench_ingest_flood" ]; then
  "$build/bench/rtmp/bench_ingest_flood" "$build/tarrowvane" 500 10
fi
# The program relaying to nginx while hostile local peers attack it (floods, squatters, crowds).
python3 "$(dirname "$0")/hostile_peers.py" "$build/tarrowvane" 8
