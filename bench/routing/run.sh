#!/usr/bin/env bash
# Stream routing figures, one JSON line per case:
#   delay_accuracy   arrival at the destination minus send time minus the delay (median, p99)
#   streams_8        8 encoder streams at 6 Mbit/s in the custom mode: drops, CPU, peak RSS
#   stream_start     a 20 s recording relayed to nginx-rtmp with delays 0/2/5 s: frames missing
#                    at nginx, first-frame lag minus the delay
#   renewal          the same with nginx killed mid-stream and restarted: frames missing, frames
#                    sent twice, gap
#   restart_within_delay  the encoder stops and starts again 0.5 s later at a 5 s delay: frames
#                    of the second publish missing at nginx
#   renewal (3 s delay, down 4/15/70 s)  the same on a 100 s recording: frames missing, frames
#                    sent twice, gap
#   late_destination nginx up only 20 s after the start at a 2 s delay: whether the headers came,
#                    frames missing from the first key frame recorded on
#   delay_change_sequence  each sequence of delay changes (a raise, changes during a build-up,
#                    5 -> 15 -> 30 s, 5 -> 10 -> 1 s, a skip to live after a decrease) with each
#                    kind of encoder (B-frames at 60 fps, zero latency at 30 fps, a 10 s GOP):
#                    frames missing at nginx, counted lost, sent twice, thrown away by the skip,
#                    the largest A/V offset, and messages from playing the recordings and the
#                    live stream
# CPU beside nginx-rtmp is measured on the real program by program_vs_nginx.sh.
# Usage: bench/routing/run.sh <build-dir>
set -uo pipefail
build="${1:-build/main}"
bin="$build/bench/routing/bench_routing"
[ -x "$bin" ] || { echo "missing $bin (build the bench_routing target)" >&2; exit 1; }

"$bin" accuracy --delay 2000 --seconds 15

for tool in ffmpeg nginx; do
  command -v "$tool" >/dev/null || { echo "{\"case\": \"streams_8\", \"skipped\": \"no $tool\"}"; exit 0; }
done

source "$(dirname "$0")/../lib.sh"
bench_work run

# The 6 Mbit/s input, published as is by every encoder.
seconds=20
input="$work/input.flv"
make_input "$input" "$seconds" || exit 1

# 8 streams into our relay, towards our own sink (it takes 8 publishers on one key).
sport="$(free_port)"
"$bin" sink --port "$sport" > "$work/sink.json" & sink_pid=$!; pids+=($sink_pid)
wait_port "$sport"
iport="$(free_port)"
"$bin" serve --ingest-port "$iport" --dest "rtmp://127.0.0.1:$sport/live" --key eight --delay 2000 > "$work/serve8.json" &
serve_pid=$!; pids+=($serve_pid)
wait_port "$iport"
encs=()
for i in 1 2 3 4 5 6 7 8; do
  ffmpeg -hide_banner -loglevel error -re -i "$input" -c copy -f flv "rtmp://127.0.0.1:$iport/live/enc$i" & encs+=($!)
done
wait "${encs[@]}"
sleep 2.5
kill -INT "$serve_pid"; wait "$serve_pid" 2>/dev/null
sleep 0.5
kill -INT "$sink_pid"; wait "$sink_pid" 2>/dev/null
python3 - "$(cat "$work/serve8.json")" "$(cat "$work/sink.json")" "$seconds" <<'PY'
import json, sys
serve = json.loads(sys.argv[1]); sink = json.loads(sys.argv[2]); secs = int(sys.argv[3])
arrived = sum(s["video"] + s["audio"] for s in sink["sessions"])
print(json.dumps({"case": "streams_8", "streams": serve["streams"], "stream_mbit_s": 6, "delay_ms": 2000,
                  "seconds": secs, "frames_dropped_by_buffer": serve["frames_dropped_by_buffer"],
                  "forward_gap": serve["forward_gap"], "frames_released": serve["frames_released"],
                  "frames_arrived_at_sink": arrived, "cpu_s": serve["cpu_s"],
                  "cpu_percent_of_core": round(100 * serve["cpu_s"] / serve["wall_s"], 1),
                  "peak_rss_kb": serve["peak_rss_kb"], "target_frames_dropped": 0}))
PY

# Whole stream against nginx-rtmp, which records what arrived.
start_input="$work/start.flv"
ffmpeg -hide_banner -loglevel error -f lavfi -i "testsrc2=size=640x360:rate=30" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
  -t 20 -map 0:v -map 1:a -c:v libx264 -preset veryfast -tune zerolatency -pix_fmt yuv420p -g 30 \
  -c:a aac -b:a 128k -ar 44100 -f flv "$start_input" || exit 1
recording_nginx() {  # dir port [record directives]
  mkdir -p "$1/rec"
  cat > "$1/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off;
master_process off;
worker_processes 1;
pid nginx.pid;
error_log error.log warn;
events { worker_connections 64; }
rtmp {
    server {
        listen 127.0.0.1:$2;
        chunk_size 4096;
        application live { live on; record all; record_path $1/rec; ${3:-record_unique on;} }
    }
}
CONF
}
for d in 0 2000 5000; do
  nd="$work/start-$d"; np="$(free_port)"; recording_nginx "$nd" "$np"
  "$bin" integrity --nginx-dir "$nd" --nginx-port "$np" --ingest-port "$(free_port)" --file "$start_input" --delay "$d"
done
nd="$work/renewal"; np="$(free_port)"; recording_nginx "$nd" "$np"
"$bin" integrity --nginx-dir "$nd" --nginx-port "$np" --ingest-port "$(free_port)" --file "$start_input" --delay 0 \
  --kill-at 8 --down 3
# Stop and start again 0.5 s later, within a 5 s delay: one recording, the second publish appended.
nd="$work/restart"; np="$(free_port)"; recording_nginx "$nd" "$np" "record_unique off; record_append on;"
"$bin" integrity --nginx-dir "$nd" --nginx-port "$np" --ingest-port "$(free_port)" --file "$start_input" --delay 5000 \
  --pause 0.5

# Outages at a 3 s delay, 4, 15 and 70 s long, side by side: the source outlasts the longest, so
# the encoder still publishes when the destination comes back.
long_input="$work/long.flv"
ffmpeg -hide_banner -loglevel error -f lavfi -i "testsrc2=size=640x360:rate=30" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
  -t 100 -map 0:v -map 1:a -c:v libx264 -preset veryfast -tune zerolatency -pix_fmt yuv420p -g 30 \
  -c:a aac -b:a 128k -ar 44100 -f flv "$long_input" || exit 1
runs=()
for down in 4 15 70; do
  nd="$work/outage-$down"; np="$(free_port)"; recording_nginx "$nd" "$np"
  "$bin" integrity --nginx-dir "$nd" --nginx-port "$np" --ingest-port "$(free_port)" --file "$long_input" --delay 3000 \
    --kill-at 8 --down "$down" > "$nd/figures.json" & runs+=($!)
done
# The destination reachable only 20 s after the start at a 2 s delay (longer than delay + the hold).
nd="$work/late"; np="$(free_port)"; recording_nginx "$nd" "$np"
"$bin" integrity --nginx-dir "$nd" --nginx-port "$np" --ingest-port "$(free_port)" --file "$long_input" --delay 2000 \
  --late 20 > "$nd/figures.json" & runs+=($!)
wait "${runs[@]}"
cat "$work"/outage-*/figures.json "$work"/late/figures.json

# Sequences of delay changes, every sequence of one encoder side by side (about two minutes each).
changes_bin="$build/bench/routing/bench_delay_changes"
if [ -x "$changes_bin" ]; then
  for encoder in bframes_60fps zerolatency_30fps gop_10s; do
    "$changes_bin" "$encoder"
  done
else
  echo '{"case": "delay_change_sequence", "skipped": "bench_delay_changes not built (tests off)"}'
fi
