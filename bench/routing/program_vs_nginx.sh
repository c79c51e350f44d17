#!/usr/bin/env bash
# CPU per relayed stream: the real program (headless, as `make run` starts it, custom mode with a
# 2 s delay) beside nginx-rtmp relaying the same input to the same destination, in the same run.
# One JSON line: CPU ticks of both, the ratio, and the dispatch threads' wake-ups per second.
# Usage: bench/routing/program_vs_nginx.sh <build-dir> [seconds, default 30]
set -uo pipefail
build="${1:-build/main}"
seconds="${2:-30}"
prog="$(realpath -m "$build")/tarrowvane"
[ -x "$prog" ] || { echo "{\"case\": \"program_vs_nginx\", \"skipped\": \"missing $prog\"}"; exit 0; }
for tool in ffmpeg ffprobe nginx python3 curl; do
  command -v "$tool" >/dev/null || { echo "{\"case\": \"program_vs_nginx\", \"skipped\": \"no $tool\"}"; exit 0; }
done

work="$(mktemp -d /tmp/tvbench-prog-XXXXXX)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
wait_port() { for _ in $(seq 200); do (echo > "/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
# Voluntary context switches of the program's dispatch threads: one per wait that ended.
dispatch_switches() {
  local total=0 t
  for t in /proc/"$1"/task/*; do
    [ "$(cat "$t/comm" 2>/dev/null)" = "MediaSync-Dispa" ] || continue
    total=$((total + $(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status")))
  done
  echo "$total"
}
api() {  # method route [json]
  curl -s -m 5 -X "$1" -H 'Content-Type: application/json' ${3:+-d "$3"} "http://127.0.0.1:$web/api/$2"
}

nginx_conf() {  # dir port [push-url]
  local push=""
  [ -n "${3:-}" ] && push="push $3;"
  cat > "$1/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off;
master_process off;
worker_processes 1;
pid nginx.pid;
error_log error.log warn;
events { worker_connections 256; }
rtmp {
    server {
        listen 127.0.0.1:$2;
        chunk_size 4096;
        application live { live on; record off; $push }
    }
}
CONF
}

# One 6 Mbit/s 720p30 input, encoded once, then published as is (-c copy) so encoding costs nobody.
input="$work/input.flv"
ffmpeg -hide_banner -loglevel error -f lavfi -i "testsrc2=size=1280x720:rate=30" \
  -f lavfi -i "sine=frequency=440:sample_rate=44100" -t "$seconds" -c:v libx264 -preset veryfast \
  -pix_fmt yuv420p -g 60 -b:v 6M -minrate 6M -maxrate 6M -bufsize 2M -x264-params nal-hrd=cbr \
  -c:a aac -b:a 128k -ar 44100 -f flv "$input" || exit 1
packets="$(ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$input" | awk '{s += $1} END {print s}')"

# The destination, shared by both relays.
mkdir -p "$work/dest" "$work/relay" "$work/home/config"
dport="$(free_port)"; nginx_conf "$work/dest" "$dport"
nginx -p "$work/dest/" -c nginx.conf -e error.log & pids+=($!)
wait_port "$dport" || exit 1

# nginx-rtmp as the relay under comparison.
rport="$(free_port)"; nginx_conf "$work/relay" "$rport" "rtmp://127.0.0.1:$dport/live"
nginx -p "$work/relay/" -c nginx.conf -e error.log & nginx_pid=$!; pids+=($nginx_pid)
wait_port "$rport" || exit 1

# The program, headless with a private home.
web="$(free_port)"; iport="$(free_port)"
# Run from the build folder, as `make run` does from a configured tree (the development build
# finds its pages relative to where it was compiled).
(cd "$(dirname "$prog")" && exec env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" \
   XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache" \
   TARROWVANE_WEB_PORT="$web" TARROWVANE_INGEST_PORT="$iport" "$prog") \
   > "$work/program.log" 2>&1 & prog_pid=$!; pids+=($prog_pid)
wait_port "$web" || { echo "{\"case\": \"program_vs_nginx\", \"error\": \"program did not start\"}"; exit 1; }
api POST forward_target "{\"use_custom_rtmp\": true, \"custom_server\": \"rtmp://127.0.0.1:$dport/live\", \"custom_stream_key\": \"ours\"}" > /dev/null
api POST set_delay '{"delay_ms": 2000}' > /dev/null
api POST start > /dev/null
wait_port "$iport" || { echo "{\"case\": \"program_vs_nginx\", \"error\": \"ingest did not open\"}"; exit 1; }

o0="$(ticks "$prog_pid")"; n0="$(ticks "$nginx_pid")"
ffmpeg -hide_banner -loglevel error -re -i "$input" -c copy -f flv "rtmp://127.0.0.1:$iport/live/obs" & p1=$!
ffmpeg -hide_banner -loglevel error -re -i "$input" -c copy -f flv "rtmp://127.0.0.1:$rport/live/theirs" & p2=$!
sleep 3  # the stream runs, its buffer exists
d0="$(dispatch_switches "$prog_pid")"; t0="$(date +%s.%N)"
sleep "$((seconds - 6))"
d1="$(dispatch_switches "$prog_pid")"; t1="$(date +%s.%N)"
wait "$p1" "$p2"
sleep 2.5  # the delayed tail leaves
o1="$(ticks "$prog_pid")"; n1="$(ticks "$nginx_pid")"
status="$(api GET status)"
kill -INT "$prog_pid"; wait "$prog_pid" 2>/dev/null

python3 - "$o0" "$o1" "$n0" "$n1" "$d0" "$d1" "$t0" "$t1" "$seconds" "$packets" "$status" <<'PY'
import json, sys
o0, o1, n0, n1, d0, d1 = map(int, sys.argv[1:7])
t0, t1 = float(sys.argv[7]), float(sys.argv[8])
seconds, packets = int(sys.argv[9]), int(sys.argv[10])
ours, nginx = o1 - o0, n1 - n0
rate = packets / seconds
wakeups = (d1 - d0) / (t1 - t0)
try:
    with open("/proc/loadavg") as f:
        load = float(f.read().split()[0])
except OSError:
    load = None
ratio = round(ours / nginx, 3) if nginx > 0 else None
print(json.dumps({"case": "program_vs_nginx", "stream_mbit_s": 6, "video": "720p30", "delay_ms": 2000,
                  "seconds": seconds, "ours_ticks": ours, "nginx_ticks": nginx, "ratio": ratio,
                  "target_ratio_max": 1.0, "goal_ratio": 0.5,
                  "ratio_target_met": ratio is not None and ratio <= 1.0,
                  "dispatch_wakeups_per_s": round(wakeups, 1), "packets_per_s": round(rate, 1),
                  "target_wakeups_per_s_max": round(2 * rate, 1), "wakeups_target_met": wakeups <= 2 * rate,
                  "load_avg_1m": load}))
PY
