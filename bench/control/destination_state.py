#!/usr/bin/env python3
"""How soon the status says the destination is in trouble, on the real program with ffmpeg as
the encoder. One JSON line per case:
  destination_refused         nothing listens at the destination: ms from the first status that
                              shows the encoder connected to the first that says "failing"
  destination_stops_reading   nginx-rtmp relaying, then stopped (SIGSTOP, its socket stays open):
                              ms to "slow" or "failing"; ms back to "forwarding" once it reads
                              again; what the status counted as forwarded beside what nginx had
                              read when it stopped (the kernels' buffers in between)
The page polls the status every second: add up to 1 s for the banner.
Usage: destination_state.py <tarrowvane binary>
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "rtmp"))
from hostile_peers import free_port, http, start_program, wait_port  # noqa: E402

NGINX_MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so"


def status(web):
    code, body = http(web, "/api/status")
    return json.loads(body) if code == 200 else {}


def wait_for(web, test, seconds):
    """Polls every 20 ms; (seconds waited, last status) once `test` holds, (None, last) at the end."""
    start = time.monotonic()
    last = {}
    while time.monotonic() - start < seconds:
        last = status(web)
        if last and test(last):
            return time.monotonic() - start, last
        time.sleep(0.02)
    return None, last


def stop_all(*procs):
    for p in procs:
        if p and p.poll() is None:
            p.send_signal(signal.SIGCONT)
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()


def refused(binary, work):
    program, encoder, web, _, _ = start_program(binary, work, free_port())
    try:
        waited, _ = wait_for(web, lambda s: s.get("is_connected"), 20)
        if waited is None:
            return {"case": "destination_refused", "error": "encoder never connected"}
        shown, s = wait_for(web, lambda s: s.get("relay", {}).get("state") == "failing", 20)
        return {"case": "destination_refused", "ms_to_failing": None if shown is None else round(shown * 1000),
                "error_shown": s.get("relay", {}).get("error")}
    finally:
        stop_all(encoder, program)


def stops_reading(binary, work):
    if not shutil.which("nginx") or not os.access(NGINX_MODULE, os.R_OK):
        return {"case": "destination_stops_reading", "skipped": "no nginx-rtmp"}
    port = free_port()
    ndir = os.path.join(work, "nginx")
    os.makedirs(ndir)
    with open(os.path.join(ndir, "nginx.conf"), "w") as f:
        f.write(f"load_module {NGINX_MODULE};\ndaemon off;\nmaster_process off;\nworker_processes 1;\n"
                f"pid nginx.pid;\nerror_log error.log;\nevents {{ worker_connections 64; }}\n"
                f"rtmp {{ server {{ listen 127.0.0.1:{port}; application live {{ live on; record off; }} }} }}\n")
    nginx = subprocess.Popen(["nginx", "-p", ndir + "/", "-c", "nginx.conf", "-e", "error.log"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port)
    program, encoder, web, _, _ = start_program(binary, work, port)
    try:
        waited, _ = wait_for(web, lambda s: s.get("relay", {}).get("state") == "forwarding", 20)
        if waited is None:
            return {"case": "destination_stops_reading", "error": "never forwarding"}
        time.sleep(5)
        before = status(web).get("figures", {}).get("forwarded_bytes", 0)
        nginx.send_signal(signal.SIGSTOP)
        shown, s = wait_for(web, lambda s: s.get("relay", {}).get("state") in ("slow", "failing"), 60)
        line = {"case": "destination_stops_reading",
                "ms_to_slow": None if shown is None else round(shown * 1000),
                "state": s.get("relay", {}).get("state"), "queued_ms": s.get("relay", {}).get("queued_ms"),
                "forwarded_bytes_counted_while_stopped": s.get("figures", {}).get("forwarded_bytes", 0) - before}
        nginx.send_signal(signal.SIGCONT)
        back, _ = wait_for(web, lambda s: s.get("relay", {}).get("state") == "forwarding", 60)
        line["ms_back_to_forwarding"] = None if back is None else round(back * 1000)
        return line
    finally:
        stop_all(encoder, program, nginx)


def main():
    binary = sys.argv[1]
    for case in (refused, stops_reading):
        work = tempfile.mkdtemp(prefix="tvbench-destination-")
        try:
            print(json.dumps(case(binary, work)), flush=True)
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
