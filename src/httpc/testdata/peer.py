#!/usr/bin/env python3
"""Loopback HTTP and HTTPS peer for the client tests.

Prints "<plain port> <tls port>" on one line once both listeners are up and
serves until killed. Paths:
  /echo                 JSON of method, path, headers, body, chunked
  /redirect/N?code=C    redirects to /redirect/N-1 until N is 0
  /loc?code=C&to=URL    redirects to URL
  /bytes?n=N&fill=S&prefix=P&gzip=1   N bytes (gzip when asked and accepted);
      &type=T&disposition=D set Content-Type / Content-Disposition,
      &nolength=1 sends the body without a length and closes
  /sleep?ms=M           waits before the status line
  /stall?ms=M           sends headers and part of the body, then waits
  /status?code=C&body=B any status with a body
  /reset                closes the connection with a reset
  /_log, /_reset        the requests seen (other than /_*), and clearing them
Any path with head=C answers a HEAD request with status C and no body.
"""
import gzip
import json
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG = []
LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                line = self.rfile.readline().strip()
                size = int(line.split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline().strip():
                        pass
                    return out, True
                out += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length", "0") or 0)
        return (self.rfile.read(n) if n else b""), False

    def send(self, code, body=b"", ctype="text/plain", extra=None):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        u = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(u.query, keep_blank_values=True))
        body, chunked = self.read_body()
        if not u.path.startswith("/_"):
            with LOCK:
                LOG.append({"method": self.command, "path": self.path,
                            "host": self.headers.get("Host", ""),
                            "headers": {k.lower(): v for k, v in self.headers.items()},
                            "body": body.decode("latin-1")})
        p = u.path
        if self.command == "HEAD" and "head" in q:
            self.send(int(q["head"]))
            return
        if p == "/_log":
            with LOCK:
                self.send(200, json.dumps(LOG).encode(), "application/json")
        elif p == "/_reset":
            with LOCK:
                LOG.clear()
            self.send(204)
        elif p == "/echo":
            doc = {"method": self.command, "path": self.path, "chunked": chunked,
                   "headers": {k.lower(): v for k, v in self.headers.items()},
                   "body": body.decode("latin-1")}
            self.send(200, json.dumps(doc).encode(), "application/json")
        elif p.startswith("/redirect/"):
            n = int(p.rsplit("/", 1)[1])
            if n <= 0:
                self.send(200, b"done")
            else:
                code = int(q.get("code", "302"))
                loc = "/redirect/%d?code=%d" % (n - 1, code)
                self.send(code, b"moved", extra={"Location": loc})
        elif p == "/loc":
            self.send(int(q.get("code", "302")), b"moved", extra={"Location": q["to"]})
        elif p == "/bytes":
            n = int(q.get("n", "0"))
            prefix = q.get("prefix", "").encode()
            fill = q.get("fill", "a").encode()
            data = (prefix + fill * (n // max(1, len(fill)) + 1))[:n]
            extra = {}
            if "disposition" in q:
                extra["Content-Disposition"] = q["disposition"]
            if q.get("gzip") == "1" and "gzip" in self.headers.get("Accept-Encoding", ""):
                data = gzip.compress(data)
                extra["Content-Encoding"] = "gzip"
            ctype = q.get("type", "text/plain")
            if q.get("nolength") == "1":
                self.send_response(200)
                self.send_header("Content-Type", ctype)
                for k, v in extra.items():
                    self.send_header(k, v)
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(data)
                self.close_connection = True
            else:
                self.send(200, data, ctype, extra=extra)
        elif p == "/sleep":
            time.sleep(int(q.get("ms", "0")) / 1000.0)
            self.send(200, b"slept")
        elif p == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "10")
            self.end_headers()
            self.wfile.write(b"01")
            self.wfile.flush()
            time.sleep(int(q.get("ms", "0")) / 1000.0)
            self.wfile.write(b"23456789")
        elif p == "/status":
            self.send(int(q.get("code", "200")), q.get("body", "").encode())
        elif p == "/reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
        else:
            self.send(404, b"no such path")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = handle_any


def main():
    cert, key = sys.argv[1], sys.argv[2]
    plain = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    tls = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
    for s in (plain, tls):
        s.daemon_threads = True
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print(plain.server_address[1], tls.server_address[1], flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
