# Shared by the benchmark scripts (sourced): a work folder removed at exit together with the
# processes listed in `pids`, free loopback ports, and the 6 Mbit/s input.

# bench_work <name>: sets `work` and `pids`, and cleans both up at exit.
bench_work() {
  work="$(mktemp -d "/tmp/tvbench-$1-XXXXXX")"
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# wait_port <port> [tries of 50 ms, default 200]
wait_port() {
  for _ in $(seq "${2:-200}"); do (echo > "/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done
  return 1
}

# make_input <file> <seconds>: 6 Mbit/s 720p30 with audio, encoded once, then published as is
# (-c copy) so that encoding costs no relay under test anything.
make_input() {
  ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "testsrc2=size=1280x720:rate=30" \
    -f lavfi -i "sine=frequency=440:sample_rate=44100" -t "$2" -c:v libx264 -preset veryfast \
    -pix_fmt yuv420p -g 60 -b:v 6M -minrate 6M -maxrate 6M -bufsize 2M -x264-params nal-hrd=cbr \
    -c:a aac -b:a 128k -ar 44100 -f flv "$1"
}
