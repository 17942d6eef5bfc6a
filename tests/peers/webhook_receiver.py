#!/usr/bin/env python3
"""A webhook receiver for tests: records every request and answers by path.

    webhook_receiver.py DIR [HOST]

listens on a free port of HOST (127.0.0.1 by default), writes the port to DIR/port and one
JSON line per request to DIR/requests.jsonl: method, path, headers (as
sent, in order), body (base64) and whether it came chunked. The answer's
status is the number after "/status/" in the path (200 otherwise); a path
ending in "/echo" answers with the request's header lines as its body.
Standard library only.
"""
import base64
import http.server
import json
import os
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return out, True
                out += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length), False

    def _handle(self):
        body, chunked = self._body()
        record = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": base64.b64encode(body).decode(),
            "chunked": chunked,
        }
        with self.server.lock:
            with open(self.server.record, "a", encoding="utf-8") as f:
                f.write(json.dumps(record) + "\n")
        status = 200
        parts = self.path.split("/")
        if "status" in parts:
            i = parts.index("status")
            if i + 1 < len(parts) and parts[i + 1].isdigit():
                status = int(parts[i + 1])
        reply = b""
        if self.path.endswith("/echo"):
            reply = "".join(f"{k}: {v}\n" for k, v in self.headers.items()).encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        if status != 204:
            self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        if status != 204:
            self.wfile.write(reply)

    do_POST = _handle
    do_PUT = _handle

    def log_message(self, *args):
        pass


def main():
    out = sys.argv[1]
    host = sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1"
    server = http.server.ThreadingHTTPServer((host, 0), Handler)
    server.lock = threading.Lock()
    server.record = os.path.join(out, "requests.jsonl")
    open(server.record, "w").close()
    tmp = os.path.join(out, "port.tmp")
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, os.path.join(out, "port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
