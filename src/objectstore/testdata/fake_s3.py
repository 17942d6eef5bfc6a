#!/usr/bin/env python3
"""A small S3 stand-in for the cases s3rver cannot show.

Prints its port once listening. Path-style only: /<bucket>/<key>. Objects
live in memory. Bucket "racy" answers HEAD of any key with 404 but refuses a
PUT carrying If-None-Match with 412 PreconditionFailed (an object created
between check and write). Bucket "nolength" serves its objects without a
Content-Length. GET /_log gives the requests seen as JSON (method, path,
headers).
"""
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

OBJECTS = {}
LOG = []
LOCK = threading.Lock()

ERROR = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>{}</Code>"
         "<Message>m</Message></Error>")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", headers=None, length=True):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if length:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        if not length:
            self.close_connection = True

    def record(self, body=b""):
        with LOCK:
            LOG.append({"method": self.command, "path": self.path,
                        "headers": dict(self.headers.items()),
                        "body": body.decode("latin-1")})

    def split(self):
        parts = self.path.split("?")[0].lstrip("/").split("/", 1)
        return parts[0], parts[1] if len(parts) > 1 else ""

    def do_GET(self):
        if self.path == "/_log":
            with LOCK:
                data = json.dumps(LOG).encode()
            return self.send(200, data)
        self.record()
        bucket, key = self.split()
        obj = OBJECTS.get((bucket, key))
        if obj is None:
            return self.send(404, ERROR.format("NoSuchKey").encode())
        self.send(200, obj[0], {"Content-Type": obj[1]},
                  length=bucket != "nolength")

    def do_HEAD(self):
        self.record()
        bucket, key = self.split()
        if bucket == "racy" or (bucket, key) not in OBJECTS:
            return self.send(404 if key else 200)
        self.send(200, b"", {"Content-Length": str(len(OBJECTS[(bucket, key)][0]))},
                  length=False)

    def do_PUT(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n)
        self.record(body)
        bucket, key = self.split()
        if bucket == "racy" and self.headers.get("If-None-Match") == "*":
            return self.send(412, ERROR.format("PreconditionFailed").encode())
        OBJECTS[(bucket, key)] = (
            body, self.headers.get("Content-Type", "binary/octet-stream"))
        self.send(200)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
