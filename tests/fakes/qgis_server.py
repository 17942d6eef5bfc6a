#!/usr/bin/env python3
"""A recording stand-in for QGIS Server's WMS endpoint, for client tests.

    qgis_server.py            listens on a free 127.0.0.1 port, prints it

The first path element picks the answer, so one server serves every case:
    /png/...        200 image/png, a 1x1 PNG
    /xml/...        200 text/xml; charset=utf-8, a WMS ServiceExceptionReport
    /signature/...  200 application/octet-stream, a body starting with the PNG signature
    /redirect/...   302 to /png/ows
    /size/N/...     200 image/png, N bytes starting with the PNG signature
    /slow/MS/...    waits MS milliseconds, then as /png
GET /_requests answers the recorded requests as JSON: [{"path", "query"}]
with the query exactly as sent, and forgets them.
"""
import base64
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")
EXCEPTION = (b'<?xml version="1.0" encoding="UTF-8"?>\n'
             b'<ServiceExceptionReport version="1.3.0" xmlns="http://www.opengis.net/ogc">\n'
             b' <ServiceException code="LayerNotDefined">secret /var/lib/x.qgs</ServiceException>\n'
             b'</ServiceExceptionReport>\n')

lock = threading.Lock()
recorded = []


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, content_type, body, extra=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urlsplit(self.path)
        parts = [p for p in url.path.split("/") if p]
        if parts == ["_requests"]:
            with lock:
                body = json.dumps(recorded).encode()
                recorded.clear()
            return self.answer(200, "application/json", body)
        with lock:
            recorded.append({"path": url.path, "query": url.query})
        kind = parts[0] if parts else "png"
        if kind == "xml":
            return self.answer(200, "text/xml; charset=utf-8", EXCEPTION)
        if kind == "signature":
            return self.answer(200, "application/octet-stream", PNG)
        if kind == "redirect":
            return self.answer(302, "text/html", b"moved", {"Location": "/png/ows"})
        if kind == "size":
            n = int(parts[1])
            body = PNG[:8] + b"\0" * (n - 8)
            return self.answer(200, "image/png", body)
        if kind == "slow":
            time.sleep(int(parts[1]) / 1000.0)
        return self.answer(200, "image/png", PNG)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
