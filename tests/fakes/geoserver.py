#!/usr/bin/env python3
"""A stand-in for a GeoServer: its REST catalogue (JSON) and WFS GetFeature.

Usage: geoserver.py [--host H] [--port P] [--user U --password PW]
                    [--token T] [--workspace W ...] [--store W:S ...]
                    [--layer W:L ...] [--raster W:L ...] [--features N]
                    [--page-cap N]
                    [--wfs json|gml|exception] [--fail-from START]
                    [--dir D]

Prints "PORT <n>" once listening and serves until killed.

  GET /rest/about/version.json                  {"about":{"resource":[...]}}
  GET /rest/workspaces.json                     {"workspaces":{"workspace":[...]}}
  GET /rest/workspaces/W/datastores.json        store list
  GET /rest/workspaces/W/datastores/S.json      store detail, or 404
  GET /rest/workspaces/W/layers.json            layer list
  GET /rest/workspaces/W/layers/L.json          layer detail (type VECTOR, or
        RASTER for a --raster layer), or 404
  PUT /rest/workspaces/W/datastores/S/file.gpkg?configure=all
        stores the GeoPackage (sized or chunked body) and publishes each of
        its tables as a layer of W
  GET /W/wfs, /wfs                              WFS GetFeature: N generated
        point features, at most --page-cap per answer (default 5000);
        --fail-from answers 500 from that start index on

Requests need Basic --user/--password or Bearer --token when either is set
(401 otherwise). Test hooks: GET /_requests (method, path, query, the
Authorization header, body size), GET /_uploads (stored files).
"""
import os
import sqlite3
import sys
import threading
import urllib.parse

import fakelib

LOCK = threading.Lock()
REQUESTS = []
UPLOADS = []
STORES = {}  # workspace -> {store: type}
LAYERS = {}  # workspace -> [layer]
ARGS = None


class Handler(fakelib.Handler):
    def handle_any(self, method):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        body, chunked = (b"", False)
        if method == "PUT":
            body, chunked = self.read_body()
        path = urllib.parse.unquote(url.path)
        if self.answer_hook(path, {"/_requests": REQUESTS, "/_uploads": UPLOADS}, LOCK):
            return
        with LOCK:
            REQUESTS.append({"method": method, "path": path, "query": query,
                             "authorization": self.headers.get("Authorization", ""),
                             "content_type": self.headers.get("Content-Type", ""),
                             "chunked": chunked, "size": len(body)})
        if not self.authorized(ARGS.user, ARGS.password, ARGS.token):
            return self.send(401, "HTTP Status 401 - Unauthorized", "text/plain")
        parts = [p for p in path.split("/") if p]
        if parts and parts[-1] == "wfs":
            return self.wfs(query)
        if parts[:1] != ["rest"]:
            return self.send(404, "No such page", "text/plain")
        rest = parts[1:]
        if rest == ["about", "version.json"]:
            return self.send(200, {"about": {"resource": [
                {"@name": "GeoServer", "Version": ARGS.version}]}})
        if rest == ["workspaces.json"]:
            names = sorted(set(ARGS.workspace) | set(STORES) | set(LAYERS))
            return self.send(200, {"workspaces": {"workspace": [{"name": n} for n in names]}})
        if len(rest) >= 3 and rest[0] == "workspaces":
            ws = rest[1]
            if rest[2:] == ["datastores.json"]:
                return self.send(200, {"dataStores": {"dataStore": [
                    {"name": s} for s in STORES.get(ws, {})]}})
            if len(rest) == 4 and rest[2] == "datastores" and rest[3].endswith(".json"):
                store = rest[3][:-5]
                if store not in STORES.get(ws, {}):
                    return self.send(404, "No such datastore: %s,%s" % (ws, store), "text/plain")
                return self.send(200, {"dataStore": {"name": store, "type": STORES[ws][store]}})
            if rest[2:] == ["layers.json"]:
                return self.send(200, {"layers": {"layer": [{"name": l} for l in LAYERS.get(ws, [])]}})
            if len(rest) == 4 and rest[2] == "layers" and rest[3].endswith(".json"):
                layer = rest[3][:-5]
                if layer not in LAYERS.get(ws, []):
                    return self.send(404, "No such layer: %s" % layer, "text/plain")
                kind = "RASTER" if "%s:%s" % (ws, layer) in ARGS.raster else "VECTOR"
                return self.send(200, {"layer": {"name": layer, "type": kind,
                                                 "title": layer.title()}})
            if (method == "PUT" and len(rest) == 5 and rest[2] == "datastores"
                    and rest[4] == "file.gpkg" and query.get("configure") == "all"):
                return self.upload(ws, rest[3], body)
        return self.send(404, "Not found", "text/plain")

    def upload(self, ws, store, body):
        if store in STORES.get(ws, {}):
            return self.send(409, "Store '%s' already exists" % store, "text/plain")
        os.makedirs(ARGS.dir, exist_ok=True)
        path = os.path.join(ARGS.dir, "%s_%s.gpkg" % (ws, store))
        with open(path, "wb") as f:
            f.write(body)
        try:
            db = sqlite3.connect(path)
            tables = [r[0] for r in db.execute("SELECT table_name FROM gpkg_contents")]
            db.close()
        except sqlite3.Error as e:
            return self.send(400, "Not a GeoPackage: %s" % e, "text/plain")
        with LOCK:
            STORES.setdefault(ws, {})[store] = "GeoPackage"
            LAYERS.setdefault(ws, []).extend(tables)
            UPLOADS.append({"workspace": ws, "store": store, "path": path, "tables": tables})
        return self.send(201, b"", "text/plain")

    def wfs(self, query):
        if ARGS.wfs == "exception":
            return self.send(200, '<?xml version="1.0"?><ows:ExceptionReport><ows:Exception '
                             'exceptionCode="InvalidParameterValue"/></ows:ExceptionReport>',
                             "application/xml")
        if ARGS.wfs == "gml":
            return self.send(200, '<?xml version="1.0"?><wfs:FeatureCollection '
                             'xmlns:wfs="http://www.opengis.net/wfs/2.0"/>', "application/xml")
        if query.get("version") == "2.0.0":
            start = int(query.get("startIndex", "0"))
            count = min(int(query.get("count", "1000000")), ARGS.page_cap)
        else:
            start, count = 0, ARGS.page_cap
        if ARGS.fail_from is not None and start >= ARGS.fail_from and start > 0:
            return self.send(500, "java.lang.NullPointerException", "text/plain")
        feats = fakelib.point_features(start, min(start + count, ARGS.features))
        return self.send(200, {"type": "FeatureCollection", "numberMatched": ARGS.features,
                               "numberReturned": len(feats), "features": feats,
                               "crs": {"type": "name", "properties": {"name": "urn:ogc:def:crs:EPSG::4326"}}})

    def do_GET(self):
        self.handle_any("GET")

    def do_PUT(self):
        self.handle_any("PUT")


def main():
    global ARGS
    p = fakelib.arguments()
    p.add_argument("--version", default="2.25.1")
    p.add_argument("--workspace", action="append", default=[])
    p.add_argument("--store", action="append", default=[])
    p.add_argument("--layer", action="append", default=[])
    p.add_argument("--raster", action="append", default=[])
    p.add_argument("--features", type=int, default=3)
    p.add_argument("--page-cap", type=int, default=5000)
    p.add_argument("--wfs", default="json")
    p.add_argument("--fail-from", type=int, default=None)
    p.add_argument("--dir", default="/tmp/quarvel-fake-geoserver-%d" % os.getpid())
    ARGS = p.parse_args()
    for s in ARGS.store:
        ws, name = s.split(":", 1)
        STORES.setdefault(ws, {})[name] = "GeoPackage"
    for l in ARGS.layer + ARGS.raster:
        ws, name = l.split(":", 1)
        LAYERS.setdefault(ws, []).append(name)
    fakelib.serve(Handler, ARGS.host, ARGS.port)


if __name__ == "__main__":
    sys.exit(main())
