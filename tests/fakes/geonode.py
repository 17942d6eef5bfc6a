#!/usr/bin/env python3
"""A stand-in for a GeoNode site: its REST API v2 and the WFS of the
GeoServer behind it.

Usage: geonode.py [--host H] [--port P] [--user U --password PW] [--token T]
                  [--dataset ID:NAME[:SUBTYPE[:TYPE]] ...] [--polls N]
                  [--permissions-status CODE] [--features N] [--dir D]

Prints "PORT <n>" once listening and serves until killed.

  GET  /api/v2/resources/, /api/v2/datasets/   {"links","total","page",
        "page_size","resources"|"datasets"}; filter{name} (any case),
        filter{resource_type}, page_size
  GET  /api/v2/resources/ID/, /api/v2/datasets/ID/   {"resource"|"dataset": {...}}
  GET  /api/v2/users/                          {"users": [{"pk","username"}]}
  GET  /api/v2/categories/, /api/v2/keywords/  lists
  GET  /api/v2/uploads/upload/                 405 (the endpoint takes POST only)
  POST /api/v2/uploads/upload/                 multipart form with base_file:
        stores the file, answers 201 {"execution_id": uuid}
  GET  /api/v2/executionrequest/UUID/          {"request": {"exec_id", "status",
        "output_params"}}: "running" for --polls answers, then "finished"
        with the new dataset in output_params.resources
  PATCH /api/v2/datasets/ID/                   records the patch
  PUT  /api/v2/resources/ID/permissions        records the body; answers
        --permissions-status (default 200)
  GET  /geoserver/WS/wfs                       WFS GetFeature of N point features
        in pages of at most 5000

Every request needs Basic --user/--password or Bearer --token when either is
set (401 otherwise). Test hooks: GET /_requests (method, path, query, the
Authorization header), GET /_uploads (form fields and stored file path),
GET /_patches, GET /_permissions.
"""
import email.parser
import email.policy
import json
import os
import sys
import threading
import urllib.parse
import uuid

import fakelib

LOCK = threading.Lock()
REQUESTS = []
UPLOADS = []
PATCHES = []
PERMISSIONS = []
DATASETS = []   # resource records
EXECUTIONS = {}  # uuid -> {"polls": n, "upload": index}
ARGS = None


def resource(rid, name, subtype="vector", rtype="dataset", title=None):
    return {"pk": rid, "id": rid, "name": name, "title": title or name.title(),
            "resource_type": rtype, "subtype": subtype, "alternate": "geonode:" + name,
            "detail_url": "/catalogue/#/dataset/%d" % rid}


class Handler(fakelib.Handler):
    def handle_any(self, method):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        body, chunked = b"", False
        if method in ("POST", "PUT", "PATCH"):
            body, chunked = self.read_body()
        path = urllib.parse.unquote(url.path)
        hooks = {"/_requests": REQUESTS, "/_uploads": UPLOADS, "/_patches": PATCHES,
                 "/_permissions": PERMISSIONS}
        if self.answer_hook(path, hooks, LOCK):
            return
        with LOCK:
            REQUESTS.append({"method": method, "path": path, "query": query,
                             "authorization": self.headers.get("Authorization", ""),
                             "chunked": chunked, "size": len(body)})
        if not self.authorized(ARGS.user, ARGS.password, ARGS.token):
            return self.send(401, {"detail": "Authentication credentials were not provided."})
        parts = [p for p in path.split("/") if p]
        if parts[:1] == ["geoserver"] and parts[-1:] == ["wfs"]:
            return self.wfs(query)
        if parts[:2] != ["api", "v2"]:
            return self.send(404, "<html><body>Page not found</body></html>", "text/html")
        api = parts[2:]
        if method == "GET":
            return self.get(api, query)
        if method == "POST" and api == ["uploads", "upload"]:
            return self.upload(body)
        if method == "PATCH" and len(api) == 2 and api[0] in ("datasets", "resources"):
            return self.patch(api[1], body)
        if method == "PUT" and len(api) == 3 and api[0] == "resources" and api[2] == "permissions":
            with LOCK:
                PERMISSIONS.append({"resource": api[1], "body": json.loads(body or b"null")})
            if ARGS.permissions_status != 200:
                return self.send(ARGS.permissions_status, {"detail": "permissions failed"})
            return self.send(200, {"status": "finished", "execution_id": str(uuid.uuid4())})
        return self.send(405, {"detail": "Method \"%s\" not allowed." % method})

    def get(self, api, query):
        if api in (["resources"], ["datasets"]):
            with LOCK:
                found = list(DATASETS)
            name = query.get("filter{name}")
            if name is not None:
                found = [r for r in found if r["name"].lower() == name.lower()]
            rtype = query.get("filter{resource_type}")
            if rtype is not None:
                found = [r for r in found if r["resource_type"] == rtype]
            size = int(query.get("page_size", "10"))
            return self.send(200, {"links": {"next": None, "previous": None},
                                   "total": len(found), "page": 1, "page_size": size,
                                   api[0]: found[:size]})
        if len(api) == 2 and api[0] in ("resources", "datasets"):
            with LOCK:
                for r in DATASETS:
                    if str(r["pk"]) == api[1]:
                        return self.send(200, {api[0][:-1]: r})
            return self.send(404, {"detail": "Not found."})
        if api == ["users"]:
            users = [{"pk": 1000, "username": "admin"}, {"pk": 1001, "username": "editor"}]
            name = query.get("filter{username}")
            if name is not None:
                users = [u for u in users if u["username"] == name]
            return self.send(200, {"links": {}, "total": len(users), "page": 1, "users": users})
        if api == ["categories"]:
            return self.send(200, {"categories": [
                {"id": 5, "identifier": "transportation", "gn_description": "Transportation"}]})
        if api == ["keywords"]:
            return self.send(200, {"keywords": []})
        if api == ["executionrequest"]:
            return self.send(200, {"requests": []})
        if api == ["uploads", "upload"]:
            return self.send(405, {"detail": "Method \"GET\" not allowed."})
        if len(api) == 2 and api[0] == "executionrequest":
            return self.execution(api[1])
        return self.send(404, {"detail": "Not found."})

    def upload(self, body):
        ctype = self.headers.get("Content-Type", "")
        msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + body)
        fields, stored = {}, None
        os.makedirs(ARGS.dir, exist_ok=True)
        for part in msg.iter_parts():
            name = part.get_param("name", header="content-disposition")
            if part.get_filename() is not None:
                stored = os.path.join(ARGS.dir, "%d-%s" % (len(UPLOADS), part.get_filename()))
                with open(stored, "wb") as f:
                    f.write(part.get_payload(decode=True))
                fields[name] = {"filename": part.get_filename(),
                                "content_type": part.get_content_type()}
            else:
                fields[name] = part.get_payload(decode=True).decode()
        if stored is None:
            return self.send(400, {"detail": "base_file is required"})
        exec_id = str(uuid.uuid4())
        with LOCK:
            UPLOADS.append({"fields": fields, "path": stored, "exec_id": exec_id,
                            "chunked": self.headers.get("Transfer-Encoding", "") == "chunked"})
            EXECUTIONS[exec_id] = {"polls": 0, "upload": len(UPLOADS) - 1, "resource": None}
        return self.send(201, {"execution_id": exec_id})

    def execution(self, exec_id):
        with LOCK:
            ex = EXECUTIONS.get(exec_id)
            if ex is None:
                return self.send(404, {"detail": "Not found."})
            ex["polls"] += 1
            if ex["polls"] <= ARGS.polls:
                return self.send(200, {"request": {"exec_id": exec_id, "status": "running",
                                                   "output_params": {}}})
            if ex["resource"] is None:
                fields = UPLOADS[ex["upload"]]["fields"]
                rid = 100 + len(DATASETS)
                ex["resource"] = resource(rid, fields.get("name", "dataset"),
                                          title=fields.get("title"))
                DATASETS.append(ex["resource"])
            r = ex["resource"]
        return self.send(200, {"request": {
            "exec_id": exec_id, "status": "finished",
            "output_params": {"resources": [{"id": r["pk"], "detail_url": r["detail_url"]}]}}})

    def patch(self, rid, body):
        with LOCK:
            PATCHES.append({"resource": rid, "body": json.loads(body or b"null")})
            for r in DATASETS:
                if str(r["pk"]) == rid:
                    return self.send(200, {"dataset": r})
        return self.send(404, {"detail": "Not found."})

    def wfs(self, query):
        start = int(query.get("startIndex", "0"))
        count = min(int(query.get("count", "5000")), 5000)
        feats = fakelib.point_features(start, min(start + count, ARGS.features))
        return self.send(200, {"type": "FeatureCollection", "numberMatched": ARGS.features,
                               "numberReturned": len(feats), "features": feats})

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_PATCH(self):
        self.handle_any("PATCH")


def main():
    global ARGS
    p = fakelib.arguments()
    p.add_argument("--dataset", action="append", default=[])
    p.add_argument("--polls", type=int, default=2)
    p.add_argument("--permissions-status", type=int, default=200)
    p.add_argument("--features", type=int, default=3)
    p.add_argument("--dir", default="/tmp/quarvel-fake-geonode-%d" % os.getpid())
    ARGS = p.parse_args()
    for d in ARGS.dataset:
        bits = d.split(":")
        rid, name = int(bits[0]), bits[1]
        subtype = bits[2] if len(bits) > 2 else "vector"
        rtype = bits[3] if len(bits) > 3 else "dataset"
        DATASETS.append(resource(rid, name, subtype, rtype))
    fakelib.serve(Handler, ARGS.host, ARGS.port)


if __name__ == "__main__":
    sys.exit(main())
