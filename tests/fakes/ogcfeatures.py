#!/usr/bin/env python3
"""A feature service that misbehaves on purpose, for what MapServer does not do.

Usage: ogcfeatures.py HOST PORT (0: any); prints the port on the first line.
The first path segment picks the behaviour:
  /auth401/...   every answer 401
  /html403/...   an HTML landing page, capabilities answered 403
  /html/...      HTML everywhere
  /cycle/...     OGC API Features whose items pages link A -> B -> A
  /repeat/...    WFS 2.0 that ignores startIndex
  /exception/... WFS 2.0 whose GetFeature is an exception report with 200
  /fallback/...  WFS 2.0 refusing 2.0.0 GetFeature; 1.1.0 answers, later pages fail
  /full11/...    WFS 1.1 whose one page is full (5,000 features)
"""
import json
import sys
from http.server import ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

import fakelib


def feature(i):
    return {"type": "Feature", "id": i, "properties": {"n": i},
            "geometry": {"type": "Point", "coordinates": [i * 0.001, 45.0]}}


def capabilities(version):
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<wfs:WFS_Capabilities version="{version}" xmlns:wfs="http://www.opengis.net/wfs"
    xmlns:ows="http://www.opengis.net/ows">
 <ows:ServiceIdentification><ows:Title>Fake WFS</ows:Title></ows:ServiceIdentification>
 <wfs:FeatureTypeList><wfs:FeatureType><wfs:Name>t:points</wfs:Name>
  <wfs:DefaultCRS>urn:ogc:def:crs:EPSG::3857</wfs:DefaultCRS></wfs:FeatureType>
 </wfs:FeatureTypeList></wfs:WFS_Capabilities>"""


EXCEPTION = ('<?xml version="1.0"?><ows:ExceptionReport xmlns:ows="http://www.opengis.net/ows">'
             '<ows:Exception exceptionCode="NoApplicableCode"/></ows:ExceptionReport>')


class Handler(fakelib.Handler):
    def page(self, features, **extra):
        doc = {"type": "FeatureCollection", "features": features}
        doc.update(extra)
        self.send(200, json.dumps(doc), "application/geo+json")

    def base(self):
        return f"http://{self.headers['Host']}"

    def do_GET(self):
        url = urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        mode, rest = parts[0], "/".join(parts[1:])
        q = {k: v[0] for k, v in parse_qs(url.query).items()}
        wfs = q.get("service") == "WFS"
        if mode == "auth401":
            return self.send(401, "no")
        if mode == "html":
            return self.send(200, "<!DOCTYPE html><html></html>", "text/html")
        if mode == "html403":
            if wfs:
                return self.send(403, "no")
            return self.send(200, "<html><body>portal</body></html>", "text/html")
        if mode == "cycle":
            if rest == "":
                return self.send(200, json.dumps({
                    "title": "Cycle", "links": [],
                    "collections": [{"id": "loop", "links": [
                        {"rel": "items", "href": f"{self.base()}/cycle/a",
                         "type": "application/geo+json"}]}]}))
            nxt = {"a": "b", "b": "a"}.get(rest)
            if nxt is None:
                return self.send(404, "{}")
            first = 0 if rest == "a" else 10
            return self.page([feature(first + i) for i in range(10)],
                             links=[{"rel": "next", "href": f"{self.base()}/cycle/{nxt}?limit=1000#x",
                                     "type": "application/geo+json"}])
        if not wfs:
            return self.send(404, "{}")
        req = q.get("request")
        version = {"full11": "1.1.0"}.get(mode, "2.0.0")
        if req == "GetCapabilities":
            return self.send(200, capabilities(version), "text/xml")
        if req != "GetFeature":
            return self.send(400, EXCEPTION, "text/xml")
        if mode == "repeat":
            return self.page([feature(i) for i in range(3)], numberReturned=3)
        if mode == "exception":
            return self.send(200, EXCEPTION, "text/xml")
        if mode == "fallback":
            if q.get("version") == "1.1.0" and "maxFeatures" in q:
                return self.page([feature(i) for i in range(4)])
            return self.send(500 if "startIndex" in q else 400, EXCEPTION, "text/xml")
        if mode == "full11":
            n = int(q.get("maxFeatures", "0"))
            return self.page([feature(i) for i in range(n)])
        return self.send(404, "{}")


def main():
    server = ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
