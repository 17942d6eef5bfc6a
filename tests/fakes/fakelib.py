"""The request plumbing the fakes share: quiet HTTP/1.1 handlers, answers
(JSON, text or bytes), request bodies (sized or chunked), the Basic/Bearer
check, the test hooks that hand back what a fake recorded, and the start-up
line a test waits for.

Each fake keeps its own routes and wire format; only what every service
does alike lives here. Fakes import it from their own directory (python3
puts the script's directory first on the module path).
"""
import argparse
import base64
import json
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle(self):
        # A client that stops reading at its byte cap resets the connection.
        try:
            super().handle()
        except (ConnectionResetError, BrokenPipeError):
            pass

    def send(self, status, body, ctype="application/json", extra=None):
        """Answers bytes as they are, a str as UTF-8 and anything else as
        JSON, with Content-Length and the extra headers."""
        if isinstance(body, bytes):
            data = body
        elif isinstance(body, str):
            data = body.encode()
        else:
            data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def read_body(self):
        """The request body and whether it came chunked (trailers are read
        and dropped)."""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data, True
                data += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return (self.rfile.read(n) if n else b""), False

    def authorized(self, user="", password="", token=""):
        """True when neither a user nor a token is required, or the request
        carries Bearer token or Basic user:password."""
        if not user and not token:
            return True
        auth = self.headers.get("Authorization", "")
        if token and auth == "Bearer " + token:
            return True
        if user:
            want = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
            return auth == "Basic " + want
        return False

    def answer_hook(self, path, hooks, lock):
        """Answers a test hook (a path of hooks, mapping to the list it
        shows) with that list as JSON; False for any other path."""
        if path not in hooks:
            return False
        with lock:
            self.send(200, hooks[path])
        return True


def arguments():
    """A parser with what every fake takes: --host, --port (0 picks a free
    one) and the --user/--password or --token a request must carry."""
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--token", default="")
    return p


def point_features(start, stop):
    """GeoServer's GeoJSON of generated points start..stop-1 (the n-th one
    has id "f.<n>" and property n), as its WFS pages them."""
    return [{"type": "Feature", "id": "f.%d" % i,
             "geometry": {"type": "Point", "coordinates": [i % 180, (i % 90) / 2]},
             "properties": {"n": i}} for i in range(start, stop)]


def serve(handler, host, port):
    """Listens, prints "PORT <n>" once bound and serves until killed."""
    server = ThreadingHTTPServer((host, port), handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
