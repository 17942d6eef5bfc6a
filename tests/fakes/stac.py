#!/usr/bin/env python3
"""A STAC API 1.0 service for the tests (standard library only).

Usage: stac.py HOST PORT [TIF]   (PORT 0 picks one; TIF is served as the
GeoTIFF asset). Prints the port on one line once listening.

  /                       landing page: conformance, data, GET and POST search links
  /conformance            conformance classes (core, item-search)
  /collections            paged by next links carrying a paging token and a signature
  /collections/ID         one collection
  /collections/ID/items   items of a collection (GET)
  /collections/ID/items/I one item
  /search                 item search, GET or POST, paged like /collections
  /single                 a root that is a single Collection
  /files/NAME             asset bytes
  /_log                   the requests seen (method, path, headers, body)
Item "roads-1" of collection "roads" has a GeoJSON asset "data", a GeoTIFF
asset "cog" and a PNG thumbnail "thumbnail"; the items of "scenes" have
only the GeoJSON asset "data" and the thumbnail.
"""
import json
import sys
import threading
import urllib.parse
from http.server import ThreadingHTTPServer

import fakelib

LOG = []
LOCK = threading.Lock()
TIF = b""

ROADS = {
    "type": "FeatureCollection",
    "features": [
        {"type": "Feature", "properties": {"name": "Main"},
         "geometry": {"type": "LineString", "coordinates": [[0, 0], [1, 1]]}},
        {"type": "Feature", "properties": {"name": "High"},
         "geometry": {"type": "LineString", "coordinates": [[1, 1], [2, 0]]}},
        {"type": "Feature", "properties": {"name": "Low"},
         "geometry": {"type": "LineString", "coordinates": [[2, 0], [3, 1]]}},
    ],
}


def collection(base, cid, title):
    return {
        "type": "Collection", "stac_version": "1.0.0", "id": cid, "title": title,
        "description": "Test collection " + cid, "license": "CC0-1.0",
        "extent": {"spatial": {"bbox": [[-10.5, 0, 0.25, 2]]},
                   "temporal": {"interval": [["2020-01-01T00:00:00Z", None]]}},
        "links": [{"rel": "self", "href": "%s/collections/%s" % (base, cid)},
                  {"rel": "items", "href": "%s/collections/%s/items" % (base, cid)}],
    }


def item(base, cid, iid):
    doc = {
        "type": "Feature", "stac_version": "1.0.0", "id": iid, "collection": cid,
        "bbox": [0, 0, 3, 1],
        "geometry": {"type": "Polygon", "coordinates": [[[0, 0], [3, 0], [3, 1], [0, 1], [0, 0]]]},
        "properties": {"datetime": "2020-05-01T00:00:00Z", "title": "Item " + iid},
        "assets": {
            "data": {"href": base + "/files/roads.geojson", "type": "application/geo+json",
                     "roles": ["data"], "title": "Roads"},
            "cog": {"href": base + "/files/scene.tif",
                    "type": "image/tiff; application=geotiff; profile=cloud-optimized",
                    "roles": ["data"]},
            "thumbnail": {"href": base + "/files/thumb.png", "type": "image/png",
                          "roles": ["thumbnail"]},
        },
        "links": [],
    }
    if cid == "scenes":
        del doc["assets"]["cog"]
    return doc


class Handler(fakelib.Handler):
    def base(self):
        return "http://" + self.headers.get("Host", "localhost")

    def page(self, base, path, query, items, token_key="token"):
        # Two pages: the first links to the second with a paging token and
        # a signature the client must not pass on.
        token = query.get(token_key, [""])[0]
        first = token != "p2"
        chosen = items[:1] if first else items[1:]
        links = []
        if first and len(items) > 1:
            links.append({"rel": "next", "href": "%s%s?%s=p2&X-Amz-Signature=abc123" %
                          (base, path, token_key)})
        return chosen, links

    def handle_any(self):
        u = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(u.query)
        n = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(n) if n else b""
        p = u.path
        if not p.startswith("/_"):
            with LOCK:
                LOG.append({"method": self.command, "path": self.path,
                            "headers": {k.lower(): v for k, v in self.headers.items()},
                            "body": body.decode("latin-1")})
        base = self.base()
        if p == "/_log":
            with LOCK:
                self.send(200, LOG)
        elif p == "/":
            self.send(200, {
                "type": "Catalog", "stac_version": "1.0.0", "id": "quarvel-test",
                "title": "Quarvel Test STAC", "description": "Catalogue of the tests",
                "conformsTo": ["https://api.stacspec.org/v1.0.0/core"],
                "links": [
                    {"rel": "self", "href": base + "/"},
                    {"rel": "conformance", "href": base + "/conformance"},
                    {"rel": "data", "href": base + "/collections"},
                    {"rel": "search", "href": base + "/search", "method": "GET"},
                    {"rel": "search", "href": base + "/search", "method": "POST"},
                ]})
        elif p == "/conformance":
            self.send(200, {"conformsTo": [
                "https://api.stacspec.org/v1.0.0/core",
                "https://api.stacspec.org/v1.0.0/item-search",
                "https://api.stacspec.org/v1.0.0/collections"]})
        elif p == "/single":
            doc = collection(base, "single", "Single collection")
            self.send(200, doc)
        elif p == "/collections":
            cols = [collection(base, "roads", "Roads"), collection(base, "scenes", "Scenes")]
            chosen, links = self.page(base, p, query, cols)
            self.send(200, {"collections": chosen, "links": links})
        elif p == "/search":
            if self.command == "POST":
                try:
                    req = json.loads(body or b"{}")
                except ValueError:
                    self.send(400, {"code": "BadRequest"})
                    return
                cols = req.get("collections") or []
                cid = cols[0] if cols else "roads"
            else:
                cid = query.get("collections", ["roads"])[0]
            items = [item(base, cid, cid + "-1"), item(base, cid, cid + "-2")]
            chosen, links = self.page(base, p, query, items)
            self.send(200, {"type": "FeatureCollection", "features": chosen, "links": links})
        elif p.startswith("/collections/"):
            parts = [urllib.parse.unquote(x) for x in p.split("/")[2:]]
            cid = parts[0]
            if cid not in ("roads", "scenes", "single"):
                self.send(404, {"code": "NotFound", "description": "no such collection"})
            elif len(parts) == 1:
                self.send(200, collection(base, cid, cid.title()))
            elif len(parts) == 2 and parts[1] == "items":
                items = [item(base, cid, cid + "-1"), item(base, cid, cid + "-2")]
                chosen, links = self.page(base, p, query, items)
                self.send(200, {"type": "FeatureCollection", "features": chosen, "links": links})
            elif len(parts) == 3 and parts[1] == "items" and parts[2].startswith(cid + "-"):
                self.send(200, item(base, cid, parts[2]))
            else:
                self.send(404, {"code": "NotFound", "description": "no such item"})
        elif p == "/files/roads.geojson":
            self.send(200, json.dumps(ROADS).encode(), "application/geo+json")
        elif p == "/files/scene.tif":
            self.send(200, TIF, "image/tiff")
        elif p == "/files/thumb.png":
            self.send(200, b"\x89PNG\r\n\x1a\n", "image/png")
        else:
            self.send(404, {"code": "NotFound"})

    do_GET = do_POST = handle_any


def main():
    global TIF
    host, port = sys.argv[1], int(sys.argv[2])
    if len(sys.argv) > 3:
        with open(sys.argv[3], "rb") as f:
            TIF = f.read()
    server = ThreadingHTTPServer((host, port), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
