#!/usr/bin/env python3
"""Runs mapserv once per request as a CGI program and relays its answer.

Usage: mapserver_front.py HOST PORT CONFIG. Python's own CGI handler answers
200 whatever the program's Status header says, so this one reads it.
"""
import os
import subprocess
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit


class Front(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urlsplit(self.path)
        if not url.path.startswith("/mapserv"):
            return self.answer(404, [("Content-Type", "text/plain")], b"not found")
        host, port = self.server.server_address[:2]
        env = {
            "PATH": "/usr/bin:/bin",
            "MAPSERVER_CONFIG_FILE": sys.argv[3],
            "REQUEST_METHOD": "GET",
            "QUERY_STRING": url.query,
            "SCRIPT_NAME": "/mapserv",
            "PATH_INFO": url.path[len("/mapserv"):],
            "SERVER_NAME": str(host),
            "SERVER_PORT": str(port),
            "HTTP_HOST": self.headers.get("Host", f"{host}:{port}"),
            "HTTP_ACCEPT": self.headers.get("Accept", "*/*"),
            "GATEWAY_INTERFACE": "CGI/1.1",
        }
        out = subprocess.run(["/usr/lib/cgi-bin/mapserv"], env=env, capture_output=True).stdout
        head, _, body = out.partition(b"\r\n\r\n")
        if not _:
            head, _, body = out.partition(b"\n\n")
        status, headers = 200, []
        for line in head.decode("latin-1").splitlines():
            name, _, value = line.partition(":")
            if name.lower() == "status":
                status = int(value.strip().split()[0])
            elif name:
                headers.append((name.strip(), value.strip()))
        self.answer(status, headers, body)

    def answer(self, status, headers, body):
        self.send_response(status)
        for name, value in headers:
            if name.lower() != "content-length":
                self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), Front).serve_forever()
