#!/usr/bin/env python3
"""A CKAN Action API 3 portal for the tests (standard library only).

Usage: ckan.py HOST PORT OTHER_PORT   (0 picks a port). Prints
"<port> <other port>" once both listen; the other port serves the same
files, standing for a host the token must not reach.

  /api/3/action/status_show      site facts
  /api/3/action/package_search   a GET is answered 405; the POST answers
  /api/3/action/package_show     dataset "roads" with its resources, else a
                                 CKAN "Not found" error (404)
  /download/NAME                 a CSV file; big.csv is 2 MiB
  /datastore/dump/ID             the datastore rows as CSV
  /raw/CODE/api/3/action/NAME?body=B   answers CODE with body B
  /quoting/api/3/action/NAME     a CKAN 409 whose message quotes the key sent
  /many/api/3/action/...         a portal of 45 datasets "Dataset 1" ... "Dataset 45"
                                 (ids ds-1 ...), searched by title and paged by
                                 rows and start; its package_show is the root's
  /_log                          the requests seen
"""
import json
import sys
import threading
import urllib.parse
from http.server import ThreadingHTTPServer

import fakelib

LOG = []
LOCK = threading.Lock()
PORTS = {}

CSV = b"id,name,lon,lat\n1,Main,1.5,2.5\n2,High,3.5,4.5\n3,Low,5.5,6.5\n"


def resources(host, other):
    base = "http://%s" % host
    name = host.split(":")[0]
    return [
        {"id": "csv-res", "name": "roads.csv", "format": "CSV", "mimetype": "text/csv",
         "url": base + "/download/roads.csv", "size": "1.5e3", "datastore_active": False},
        {"id": "other-port", "name": "Roads elsewhere", "format": "CSV",
         "url": "http://%s:%d/download/roads.csv" % (name, other)},
        {"id": "ds-res", "name": "Roads", "format": "", "datastore_active": "true",
         "url": base + "/dataset/roads/resource/ds-res"},
        {"id": "big", "name": "big.csv", "format": "CSV", "url": base + "/download/big.csv"},
        {"id": "docs", "name": "About", "format": "PDF", "resource_type": "documentation",
         "url": base + "/download/about.pdf"},
    ]


class Handler(fakelib.Handler):
    def ok(self, result):
        self.send(200, {"help": "", "success": True, "result": result})

    def handle_any(self):
        u = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(u.query, keep_blank_values=True))
        n = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(n) if n else b""
        p = u.path
        if not p.startswith("/_"):
            with LOCK:
                LOG.append({"method": self.command, "path": self.path,
                            "port": self.server.server_address[1],
                            "headers": {k.lower(): v for k, v in self.headers.items()},
                            "body": body.decode("latin-1")})
        host = self.headers.get("Host", "localhost")
        many = p.startswith("/many/")
        if many:
            p = p[len("/many"):]
        if p == "/_log":
            with LOCK:
                self.send(200, LOG)
        elif p.startswith("/quoting/"):
            key = self.headers.get("Authorization") or self.headers.get("X-CKAN-API-Key") or ""
            self.send(409, {"success": False, "error": {
                "__type": "Conflict", "message": "Key %s is not valid here" % key}})
        elif p.startswith("/raw/"):
            code = int(p.split("/")[2])
            self.send(code, query.get("body", "").encode(), query.get("type", "application/json"))
        elif p == "/api/3/action/status_show":
            self.ok({"site_title": "Quarvel Test Portal", "site_url": "http://%s/?x=1" % host,
                     "site_description": "Portal of the tests\nsecond line",
                     "ckan_version": "2.10.4"})
        elif p == "/api/3/action/package_search":
            if self.command == "GET":
                self.send(405, {"success": False, "error": {"message": "Method not allowed"}})
                return
            try:
                req = json.loads(body or b"{}")
            except ValueError:
                req = {}
            if many:
                q = str(req.get("q") or "").lower()
                found = [{"id": "ds-%d" % i, "name": "dataset-%d" % i, "title": "Dataset %d" % i,
                          "num_resources": 1} for i in range(1, 46)
                         if q in ("dataset %d" % i)]
                start, rows = int(req.get("start") or 0), int(req.get("rows") or 10)
                self.ok({"count": len(found), "results": found[start:start + rows], "echo": req})
                return
            self.ok({"count": 1, "results": [{"id": "roads-id", "name": "roads",
                                              "title": "Roads", "num_resources": 5}],
                     "echo": req})
        elif p == "/api/3/action/package_show":
            ident = query.get("id", "")
            if self.command == "POST":
                try:
                    ident = json.loads(body or b"{}").get("id", "")
                except ValueError:
                    ident = ""
            if ident not in ("roads", "roads-id"):
                self.send(404, {"success": False,
                                "error": {"__type": "Not Found Error", "message": "Not found"}})
                return
            self.ok({"id": "roads-id", "name": "roads", "title": "Roads",
                     "organization": {"title": "Test Org", "name": "test-org"},
                     "resources": resources(host, PORTS["other"])})
        elif p == "/download/big.csv":
            self.send(200, b"id,name\n" + b"1,xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n" * 60000,
                      "text/csv")
        elif p.startswith("/download/"):
            self.send(200, CSV, "text/csv")
        elif p.startswith("/datastore/dump/"):
            self.send(200, CSV, "text/csv")
        else:
            self.send(404, b"<html><body>not found</body></html>", "text/html")

    do_GET = do_POST = handle_any


def main():
    host, port, other = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    main_server = ThreadingHTTPServer((host, port), Handler)
    other_server = ThreadingHTTPServer((host, other), Handler)
    PORTS["main"] = main_server.server_address[1]
    PORTS["other"] = other_server.server_address[1]
    threading.Thread(target=other_server.serve_forever, daemon=True).start()
    print(PORTS["main"], PORTS["other"], flush=True)
    main_server.serve_forever()


if __name__ == "__main__":
    main()
