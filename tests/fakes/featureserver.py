#!/usr/bin/env python3
"""An ArcGIS REST FeatureServer for the tests (standard library only).

Usage: featureserver.py HOST PORT [OTHER_PORT]   (0 picks a port). Prints
the port (and the other port) on one line once listening; the other port
serves the same paths, standing for a host credentials must not reach.

Services under /arcgis/rest/services/NAME/FeatureServer, each with the
service document (?f=json), layer documents (/ID?f=json) and the query
endpoint (/ID/query, GET or form POST: counts, ids, offset pages, object
id lists, keyset pages ordered by OBJECTID):

  Roads          layer 0 "Roads", 5 polylines, pages of 2
  Short          reports maxRecordCount 10 but answers at most 3
  NoOffset       ignores resultOffset (object-id paging works)
  NoOffsetNoPost ignores resultOffset and refuses POST (keyset works)
  Empty          a layer without features
  Huge           2,000,001 object ids, no paging, no count
  MapOnly        capabilities "Map"
  Many           41 point layers
  Mixed          layer 0 "Imagery" (capabilities "Map"), layer 1 "Roads"
                 as in Roads
  Secure         every answer is a 200 with ArcGIS error 498
  Bench          only with FEATURESERVER_BENCH_FEATURES=N: N polylines in
                 pages of 2000, each page encoded once and then served
                 from memory (for bench/featureserver_import.sh)
  /redirect?to=URL  a 302 to URL

A plain web API beside it, for HTTP/API sources:

  /api/export       a GeoJSON FeatureCollection of 3 points, named only by
                    its path and its type (application/geo+json)
  /api/bytes?n=N    N bytes of a valid GeoJSON document padded with blanks;
                    &chunked=1 sends them without a Content-Length

/_log lists the requests seen (method, path, query, headers, body);
DELETE /_log clears it.
"""
import json
import os
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG = []
LOCK = threading.Lock()
SR = {"wkid": 102100, "latestWkid": 3857}


def features(n, start=1):
    out = []
    for i in range(start, start + n):
        out.append({
            "attributes": {"OBJECTID": i, "name": "f%d" % i,
                           "big": 9007199254740993 + i, "ratio": i / 10},
            "geometry": {"paths": [[[i, 0], [i + 0.5, 1]]]},
        })
    return out


def layer_doc(lid, name, **over):
    doc = {
        "id": lid, "name": name, "type": "Feature Layer",
        "geometryType": "esriGeometryPolyline", "capabilities": "Query,Extract",
        "objectIdField": "OBJECTID", "maxRecordCount": 2,
        "supportsPagination": True,
        "advancedQueryCapabilities": {"supportsPagination": True, "supportsOrderBy": True},
        "extent": {"xmin": 0, "ymin": 0, "xmax": 10, "ymax": 1, "spatialReference": SR},
    }
    doc.update(over)
    return doc


# name -> (layer documents, feature count, real page limit, flags)
SERVICES = {
    "Roads": ([layer_doc(0, "Roads")], 5, 2, set()),
    "Short": ([layer_doc(0, "Short", maxRecordCount=10)], 7, 3, set()),
    "NoOffset": ([layer_doc(0, "NoOffset")], 5, 2, {"ignore_offset"}),
    "NoOffsetNoPost": ([layer_doc(0, "NoOffsetNoPost")], 5, 2, {"ignore_offset", "no_post"}),
    "Empty": ([layer_doc(0, "Empty")], 0, 2, set()),
    "Huge": ([layer_doc(0, "Huge", supportsPagination=False,
                        advancedQueryCapabilities={"supportsOrderBy": False})],
             2000001, 2, {"no_count"}),
    "MapOnly": ([layer_doc(0, "MapOnly", capabilities="Map", supportsQuery=True)], 3, 2, set()),
    "Many": ([layer_doc(i, "Layer %d" % i, geometryType="esriGeometryPoint")
              for i in range(41)], 1, 2, set()),
    "Secure": ([layer_doc(0, "Secure")], 1, 2, {"secure"}),
    "Mixed": ([layer_doc(0, "Imagery", capabilities="Map"), layer_doc(1, "Roads")], 5, 2, set()),
}


EXPORT = {"type": "FeatureCollection", "features": [
    {"type": "Feature", "properties": {"id": i, "name": "p%d" % i},
     "geometry": {"type": "Point", "coordinates": [i, i / 2]}} for i in range(1, 4)]}

BENCH = int(os.environ.get("FEATURESERVER_BENCH_FEATURES") or 0)
if BENCH > 0:
    SERVICES["Bench"] = ([layer_doc(0, "Bench", maxRecordCount=2000)], BENCH, 2000, {"cache"})
PAGES = {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_json(self, doc, status=200):
        body = json.dumps(doc).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_text(self, status, text, ctype="text/html"):
        body = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle(self):
        # A client that stops reading at its byte cap resets the connection.
        try:
            super().handle()
        except (ConnectionResetError, BrokenPipeError):
            pass

    def send_padded(self, n, chunked):
        doc = b'{"type":"FeatureCollection","features":[]}'
        body = doc + b" " * max(0, n - len(doc))
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(body), 65536):
                part = body[i:i + 65536]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_DELETE(self):
        with LOCK:
            LOG.clear()
        self.send_json({})

    def do_GET(self):
        self.handle_any("")

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        self.handle_any(self.rfile.read(n).decode())

    def handle_any(self, body):
        url = urllib.parse.urlsplit(self.path)
        params = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        if self.command == "POST":
            params.update(urllib.parse.parse_qsl(body, keep_blank_values=True))
        if url.path == "/_log":
            with LOCK:
                return self.send_json(list(LOG))
        with LOCK:
            LOG.append({"method": self.command, "path": url.path, "query": url.query,
                        "port": self.server.server_address[1],
                        "headers": dict(self.headers.items()), "body": body})
        if url.path == "/redirect":
            self.send_response(302)
            self.send_header("Location", params["to"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if url.path == "/api/export":
            return self.send_text(200, json.dumps(EXPORT), "application/geo+json")
        if url.path == "/api/bytes":
            return self.send_padded(int(params["n"]), params.get("chunked") == "1")
        parts = [p for p in url.path.split("/") if p]
        if len(parts) < 5 or parts[:3] != ["arcgis", "rest", "services"] \
                or parts[4] != "FeatureServer" or parts[3] not in SERVICES:
            return self.send_text(404, "<html>Not Found</html>")
        layers, count, limit, flags = SERVICES[parts[3]]
        if "secure" in flags:
            return self.send_json({"error": {"code": 498, "message": "Invalid token.",
                                             "details": []}})
        rest = parts[5:]
        if not rest:
            return self.send_json({
                "currentVersion": 11.1, "serviceDescription": "",
                "documentInfo": {"Title": parts[3] + " service"},
                "spatialReference": SR,
                "layers": [{"id": l["id"], "name": l["name"], "type": "Feature Layer",
                            "geometryType": l["geometryType"]} for l in layers],
                "tables": []})
        lid = int(rest[0]) if rest[0].isdigit() else -1
        match = [l for l in layers if l["id"] == lid]
        if not match:
            return self.send_json({"error": {"code": 400,
                                             "message": "Invalid or missing input parameters.",
                                             "details": []}})
        layer = match[0]
        if len(rest) == 1:
            return self.send_json(layer)
        if rest[1] != "query":
            return self.send_text(404, "<html>Not Found</html>")
        if self.command == "POST" and "no_post" in flags:
            return self.send_text(405, "<html>Method Not Allowed</html>")
        self.query(params, count, limit, flags)

    def query(self, params, count, limit, flags):
        if params.get("returnCountOnly") == "true":
            if "no_count" in flags:
                return self.send_json({"error": {"code": 400, "message": "Count not available"}})
            return self.send_json({"count": count})
        if params.get("returnIdsOnly") == "true":
            return self.send_json({"objectIdFieldName": "OBJECTID",
                                   "objectIds": list(range(1, count + 1))})
        base = {"objectIdFieldName": "OBJECTID", "geometryType": "esriGeometryPolyline",
                "spatialReference": SR, "fields": []}
        if "objectIds" in params:
            ids = [int(x) for x in params["objectIds"].split(",") if x]
            base["features"] = [f for f in features(count)
                                if f["attributes"]["OBJECTID"] in ids]
            return self.send_json(base)
        want = min(int(params.get("resultRecordCount") or limit), limit)
        where = params.get("where", "1=1")
        start = 0
        if where.startswith("OBJECTID>"):
            start = int(where.split(">", 1)[1])
        elif "ignore_offset" not in flags:
            start = int(params.get("resultOffset") or 0)
        key = (start, want)
        if "cache" in flags and key in PAGES:
            return self.send_bytes(PAGES[key])
        page = features(max(0, min(want, count - start)), start + 1)
        base["features"] = page
        if start + len(page) < count:
            base["exceededTransferLimit"] = True
        body = json.dumps(base).encode()
        if "cache" in flags:
            PAGES[key] = body
        self.send_bytes(body)

    def send_bytes(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    server = ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), Handler)
    server.daemon_threads = True
    ports = [server.server_address[1]]
    if len(sys.argv) > 3:
        other = ThreadingHTTPServer((sys.argv[1], int(sys.argv[3])), Handler)
        other.daemon_threads = True
        ports.append(other.server_address[1])
        threading.Thread(target=other.serve_forever, daemon=True).start()
    print(*ports, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
