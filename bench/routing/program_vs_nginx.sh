#!/usr/bin/env bash
# CPU per relayed stream: the real program (headless, as `make run` starts it, custom mode with a
# 2 s delay) beside nginx-rtmp relaying the same input to the same destination, in the same run.
# One JSON line: CPU of both (clock ticks, and exact run time from schedstat), the ratio, and the
# sleeps per second of each side: each of the program's threads that slept (the event loop, and
# dispatch threads where they time the releases), nginx's worker. On a virtual machine a sleep
# and its wake-up cost more than the work done per packet, so the sleep counts explain the ratio.
# A relay that releases on time wakes once per read and once per release cycle: about 1.6 times
# nginx's sleeps, which reads and forwards in the same wake-up; hence the ratio's target.
# With "one-core-each" the program and the nginx relay are each held to a CPU of their own.
# Several builds, comma-separated, are measured in alternating rounds (ROUNDS, default 2), one
# line each, so that a before/after comparison sees the same machine.
# Usage: bench/routing/program_vs_nginx.sh <build-dir>[,<build-dir>...] [seconds, default 30] [one-core-each]
set -uo pipefail
if [[ "${1:-}" == *,* ]]; then
  IFS=, read -ra builds <<< "$1"
  shift
  status=0
  for round in $(seq "${ROUNDS:-2}"); do
    for b in "${builds[@]}"; do
      echo "== round $round: $b" >&2
      BUILD_LABEL="$b" bash "$0" "$b" "$@" || status=1
    done
  done
  exit $status
fi
build="${1:-build/main}"
seconds="${2:-30}"
pinning="${3:-}"
case_name="program_vs_nginx"
pin_prog=(); pin_nginx=()
if [ "$pinning" = one-core-each ]; then
  case_name="program_vs_nginx_one_core_each"
  [ "$(nproc)" -ge 4 ] || { echo "{\"case\": \"$case_name\", \"skipped\": \"fewer than 4 CPUs\"}"; exit 0; }
  pin_prog=(taskset -c 2); pin_nginx=(taskset -c 3)
fi
prog="$(realpath -m "$build")/tarrowvane"
[ -x "$prog" ] || { echo "{\"case\": \"$case_name\", \"skipped\": \"missing $prog\"}"; exit 0; }
for tool in ffmpeg ffprobe nginx python3 curl; do
  command -v "$tool" >/dev/null || { echo "{\"case\": \"$case_name\", \"skipped\": \"no $tool\"}"; exit 0; }
done

source "$(dirname "$0")/../lib.sh"
bench_work prog
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Nanoseconds on a CPU, all threads (exact, unlike ticks of 10 ms).
runtime_ns() { local s=0 t; for t in /proc/"$1"/task/*; do s=$((s + $(awk '{print $1}' "$t/schedstat" 2>/dev/null || echo 0))); done; echo "$s"; }
# Voluntary context switches (sleeps that ended) of every thread, as "name=count" words, threads of
# one name added up.
sleeps() {
  local t
  for t in /proc/"$1"/task/*; do
    echo "$(cat "$t/comm" 2>/dev/null)=$(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status" 2>/dev/null || echo 0)"
  done | awk -F= '{n[$1] += $2} END {for (k in n) printf "%s=%d ", k, n[k]}'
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

# One 6 Mbit/s 720p30 input for both relays.
input="$work/input.flv"
make_input "$input" "$seconds" || exit 1
packets="$(ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$input" | awk '{s += $1} END {print s}')"

# The destination, shared by both relays.
mkdir -p "$work/dest" "$work/relay" "$work/home/config"
dport="$(free_port)"; nginx_conf "$work/dest" "$dport"
nginx -p "$work/dest/" -c nginx.conf -e error.log & pids+=($!)
wait_port "$dport" || exit 1

# nginx-rtmp as the relay under comparison.
rport="$(free_port)"; nginx_conf "$work/relay" "$rport" "rtmp://127.0.0.1:$dport/live"
"${pin_nginx[@]}" nginx -p "$work/relay/" -c nginx.conf -e error.log & nginx_pid=$!; pids+=($nginx_pid)
wait_port "$rport" || exit 1

# The program, headless with a private home.
web="$(free_port)"; iport="$(free_port)"
# Run from the build folder, as `make run` does from a configured tree (the development build
# finds its pages relative to where it was compiled).
(cd "$(dirname "$prog")" && exec env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" \
   XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache" \
   TARROWVANE_WEB_PORT="$web" TARROWVANE_INGEST_PORT="$iport" "${pin_prog[@]}" "$prog") \
   > "$work/program.log" 2>&1 & prog_pid=$!; pids+=($prog_pid)
wait_port "$web" || { echo "{\"case\": \"$case_name\", \"error\": \"program did not start\"}"; exit 1; }
api POST forward_target "{\"use_custom_rtmp\": true, \"custom_server\": \"rtmp://127.0.0.1:$dport/live\", \"custom_stream_key\": \"ours\"}" > /dev/null
api POST set_delay '{"delay_ms": 2000}' > /dev/null
api POST start > /dev/null
wait_port "$iport" || { echo "{\"case\": \"$case_name\", \"error\": \"ingest did not open\"}"; exit 1; }

o0="$(ticks "$prog_pid")"; n0="$(ticks "$nginx_pid")"
ffmpeg -hide_banner -loglevel error -re -i "$input" -c copy -f flv "rtmp://127.0.0.1:$iport/live/obs" & p1=$!
ffmpeg -hide_banner -loglevel error -re -i "$input" -c copy -f flv "rtmp://127.0.0.1:$rport/live/theirs" & p2=$!
sleep 3  # the stream runs, its buffer exists
# The exact run time over the steady stream, while every thread lives: a thread's schedstat goes
# with it when it ends (a buffer's dispatch thread, when the stream stops), the ticks do not.
s0="$(sleeps "$prog_pid")"; g0="$(sleeps "$nginx_pid")"
or0="$(runtime_ns "$prog_pid")"; nr0="$(runtime_ns "$nginx_pid")"
t0="$(date +%s.%N)"
sleep "$((seconds - 6))"
s1="$(sleeps "$prog_pid")"; g1="$(sleeps "$nginx_pid")"
or1="$(runtime_ns "$prog_pid")"; nr1="$(runtime_ns "$nginx_pid")"
t1="$(date +%s.%N)"
wait "$p1" "$p2"
sleep 2.5  # the delayed tail leaves
o1="$(ticks "$prog_pid")"; n1="$(ticks "$nginx_pid")"
kill -INT "$prog_pid"; wait "$prog_pid" 2>/dev/null

CASE="$case_name" BUILD="${BUILD_LABEL:-$build}" python3 - "$o0" "$o1" "$n0" "$n1" "$t0" "$t1" "$seconds" "$packets" \
  "$or0" "$or1" "$nr0" "$nr1" "$s0" "$s1" "$g0" "$g1" <<'PY'
import json, os, sys
o0, o1, n0, n1 = map(int, sys.argv[1:5])
t0, t1 = float(sys.argv[5]), float(sys.argv[6])
seconds, packets = int(sys.argv[7]), int(sys.argv[8])
or0, or1, nr0, nr1 = map(int, sys.argv[9:13])
def counts(words):
    return {k: int(v) for k, v in (w.rsplit("=", 1) for w in words.split())}
s0, s1, g0, g1 = (counts(w) for w in sys.argv[13:17])
ours, nginx = o1 - o0, n1 - n0
ours_ms, nginx_ms = (or1 - or0) / 1e6, (nr1 - nr0) / 1e6
rate = packets / seconds
span = t1 - t0
# Sleeps per second of each thread (name) that slept at least once a second.
per_thread = {k: round((s1[k] - s0.get(k, 0)) / span, 1) for k in s1 if (s1[k] - s0.get(k, 0)) / span >= 1}
ours_sleeps = sum(s1[k] - s0.get(k, 0) for k in s1) / span
nginx_sleeps = sum(g1[k] - g0.get(k, 0) for k in g1) / span
wakeups = per_thread.get("MediaSync-Dispa", 0.0)
try:
    with open("/proc/loadavg") as f:
        load = float(f.read().split()[0])
except OSError:
    load = None
# The ratio from exact run time over the steady stream; ticks (the whole run, start and tail
# included) are kept for comparison with earlier figures.
ratio = round(ours_ms / nginx_ms, 3) if nginx_ms > 0 else None
print(json.dumps({"case": os.environ["CASE"], "build": os.environ["BUILD"], "stream_mbit_s": 6, "video": "720p30", "delay_ms": 2000,
                  "seconds": seconds, "ours_ticks": ours, "nginx_ticks": nginx,
                  "steady_seconds": round(span, 1), "ours_cpu_ms": round(ours_ms, 1), "nginx_cpu_ms": round(nginx_ms, 1),
                  "ratio": ratio,
                  "target_ratio_max": 1.6, "goal_ratio": 1.3,
                  "ratio_target_met": ratio is not None and ratio <= 1.6,
                  "dispatch_wakeups_per_s": round(wakeups, 1), "packets_per_s": round(rate, 1),
                  "ours_sleeps_per_s_by_thread": per_thread,
                  "ours_sleeps_per_s": round(ours_sleeps, 1), "nginx_sleeps_per_s": round(nginx_sleeps, 1),
                  "sleeps_ratio": round(ours_sleeps / nginx_sleeps, 2) if nginx_sleeps > 0 else None,
                  "load_avg_1m": load}))
PY
