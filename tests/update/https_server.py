#!/usr/bin/env python3
"""HTTPS test server for the updater tests: files from a folder plus faulty behaviours.

GET /files/NAME          the file, with Content-Length
GET /chunked/NAME        the file, chunked (no Content-Length)
GET /ua/NAME             the file when User-Agent is "Tarrowvane/updater", else 403
GET /status/CODE         that status
GET /redirect/PATH       302 to https://127.0.0.1:PORT/PATH
GET /redirect-http/PATH  302 to http://127.0.0.1:PORT/PATH
GET /hang                reads the request, never answers
GET /stall/NAME          headers and half the file, then silence
GET /short/NAME          announces the whole file, sends half of it, then closes
GET /big                 2 MiB body
GET /huge-length         announces 3 GiB, sends a few bytes
"""
import argparse
import http.server
import os
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        self.request.do_handshake()
        super().setup()

    def log_message(self, *args):
        pass

    def _file(self, name):
        path = os.path.join(self.server.root, os.path.basename(name))
        with open(path, "rb") as f:
            return f.read()

    def _send(self, code, body, headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        parts = self.path.lstrip("/").split("/", 1)
        kind, arg = parts[0], parts[1] if len(parts) > 1 else ""
        port = self.server.server_address[1]
        try:
            if kind == "files":
                self._send(200, self._file(arg))
            elif kind == "ua":
                if self.headers.get("User-Agent") == "Tarrowvane/updater":
                    self._send(200, self._file(arg))
                else:
                    self._send(403, b"wrong agent")
            elif kind == "chunked":
                data = self._file(arg)
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for i in range(0, len(data), 1000):
                    piece = data[i:i + 1000]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.write(b"0\r\n\r\n")
            elif kind == "status":
                self._send(int(arg), b"status body")
            elif kind == "redirect":
                self._send(302, b"", [("Location", "https://127.0.0.1:%d/%s" % (port, arg))])
            elif kind == "redirect-http":
                self._send(302, b"", [("Location", "http://127.0.0.1:%d/%s" % (port, arg))])
            elif kind == "hang":
                time.sleep(60)
            elif kind == "stall":
                data = self._file(arg)
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data[: len(data) // 2])
                self.wfile.flush()
                time.sleep(60)
            elif kind == "short":
                data = self._file(arg)
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(data[: len(data) // 2])
                self.wfile.flush()
                self.close_connection = True
            elif kind == "big":
                self._send(200, b" " * (2 * 1024 * 1024))
            elif kind == "huge-length":
                self.send_response(200)
                self.send_header("Content-Length", str(3 * 1024 ** 3))
                self.end_headers()
                self.wfile.write(b"0123456789")
                self.wfile.flush()
                self.close_connection = True
            else:
                self._send(404, b"unknown")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True
        except FileNotFoundError:
            self._send(404, b"no such file")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that hang up or refuse our certificate are expected; the line is for a test
        # that fails and wants to know what the server saw.
        kind, value = sys.exc_info()[:2]
        sys.stderr.write("%s: %s: %s\n" % (client_address, kind.__name__ if kind else "?", value))
        sys.stderr.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)  # 0: a free one, named on the "ready" line
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--root", required=True)
    a = ap.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    httpd = Server(("127.0.0.1", a.port), Handler)
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True, do_handshake_on_connect=False)
    httpd.root = a.root
    sys.stdout.write("ready %d\n" % httpd.server_address[1])
    sys.stdout.flush()
    httpd.serve_forever()


if __name__ == "__main__":
    main()
