#!/usr/bin/env python3
"""A stand-in for the dataset hub: its REST API v1 with personal access tokens.

Usage: hub.py [--host H] [--port P] [--token TOKEN=USERNAME ...] [--dir D]

Prints "PORT <n>" once listening and serves until killed.

  GET  /api/v1/me                                   {"id","username","admin","groups"}
  GET  /api/v1/folders[?tree=true]                  {"folders": [...]} flat or nested
  GET  /api/v1/datasets[?folder_id=N]               {"datasets": [...]}
  GET  /api/v1/datasets/NAME/versions[?folder_id=N] {"dataset","latest_version","versions"}
  GET  /api/v1/datasets/NAME/versions/V[?folder_id] one version; V a number or "latest"
  GET  /api/v1/datasets/NAME/versions/V/download    the file, with Content-Disposition
                                                    unless the version was seeded without
  POST /api/v1/datasets                             multipart name, folder_id, folder, file;
                                                    201 {"name","version":1,"folder_id","created"}
  POST /api/v1/datasets/NAME/versions[?folder_id=N] multipart file (folder fields too);
                                                    201 {"name","version","folder_id"}

Every API request needs "Authorization: Bearer <token>" with a --token
(401 {"error": {"code": "unauthenticated"}} otherwise). Errors are
{"error": {"code", "message"}}: dataset_not_found and version_not_found
(404), dataset_exists (409), dataset_ambiguous (409, a name in several
folders asked without folder_id), invalid_request (400).

Test hooks (no token): GET /_requests (method, path, query, authorization,
content_type, chunked, body_size), GET /_uploads (name, folder_id, version,
fields, filename, part_type, size, path), POST /_seed with
{"folders": [{"id","parent_id","name"}], "datasets": [{"name", "folder_id",
"title", "latest_reports", "versions": [{"path", "file_name", "content_type",
"disposition": bool}]}]}, POST /_reset (forgets requests, uploads and data).
"""
import argparse
import json
import os
import re
import sys
import threading
import urllib.parse

import fakelib

LOCK = threading.Lock()
REQUESTS = []
UPLOADS = []
FOLDERS = []   # {"id", "parent_id", "name"}
DATASETS = []  # {"name", "folder_id", "title", "latest_reports", "versions": [...]}
TOKENS = {}
ARGS = None


def folder_path(fid):
    names = []
    seen = set()
    while fid and fid not in seen:
        seen.add(fid)
        f = next((f for f in FOLDERS if f["id"] == fid), None)
        if f is None:
            break
        names.append(f["name"])
        fid = f.get("parent_id", 0)
    return "/" + "/".join(reversed(names))


def folder_record(f):
    out = {"id": f["id"], "name": f["name"], "path": folder_path(f["id"])}
    if f.get("parent_id"):
        out["parent_id"] = f["parent_id"]
    return out


def folder_tree(parent):
    out = []
    for f in FOLDERS:
        if f.get("parent_id", 0) == parent:
            rec = folder_record(f)
            kids = folder_tree(f["id"])
            if kids:
                rec["children"] = kids
            out.append(rec)
    return out


def version_record(d, n):
    v = d["versions"][n - 1]
    out = {"version": n, "latest": n == len(d["versions"]), "type": "file",
           "file_name": v.get("file_name", ""), "file_type": v.get("content_type", ""),
           "file_size": os.path.getsize(v["path"]) if os.path.exists(v["path"]) else 0,
           "has_local_file": True, "created_at": "2026-01-02T03:04:05Z"}
    return out


def dataset_record(d):
    out = {"name": d["name"], "type": "file", "latest_version": len(d["versions"]),
           "has_local_file": True, "archived": False}
    if d.get("title"):
        out["title"] = d["title"]
    if d.get("folder_id"):
        out["folder_id"] = d["folder_id"]
    if d["versions"]:
        out["file_name"] = d["versions"][-1].get("file_name", "")
    return out


def parse_disposition(value):
    """Name and filename of a form-data part header, backslash escapes undone."""
    params = {}
    for m in re.finditer(r';\s*([A-Za-z0-9_*-]+)="((?:[^"\\]|\\.)*)"', value):
        params[m.group(1).lower()] = re.sub(r'\\(.)', r'\1', m.group(2))
    return params


def parse_multipart(ctype, body):
    m = re.search(r'boundary="?([^";]+)"?', ctype or "")
    if not m:
        return None
    boundary = b"--" + m.group(1).encode()
    fields, files = {}, []
    for chunk in body.split(boundary)[1:]:
        if chunk.startswith(b"--"):
            break
        chunk = chunk[2:] if chunk.startswith(b"\r\n") else chunk
        head, _, data = chunk.partition(b"\r\n\r\n")
        if data.endswith(b"\r\n"):
            data = data[:-2]
        headers = {}
        for line in head.decode("utf-8", "replace").split("\r\n"):
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        disp = parse_disposition(headers.get("content-disposition", ""))
        if "filename" in disp:
            files.append({"field": disp.get("name", ""), "filename": disp["filename"],
                          "part_type": headers.get("content-type", ""), "data": data})
        else:
            fields[disp.get("name", "")] = data.decode("utf-8", "replace")
    return fields, files


class Handler(fakelib.Handler):
    def error(self, status, code, message):
        self.send(status, {"error": {"code": code, "message": message}})

    def route(self, method):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        path = url.path
        body, chunked = self.read_body() if method == "POST" else (b"", False)
        if path.startswith("/_"):
            return self.hook(method, path, body)
        with LOCK:
            REQUESTS.append({"method": method, "path": path, "query": query,
                             "authorization": self.headers.get("Authorization", ""),
                             "accept": self.headers.get("Accept", ""),
                             "content_type": self.headers.get("Content-Type", ""),
                             "chunked": chunked, "body_size": len(body)})
        auth = self.headers.get("Authorization", "")
        token = auth[7:] if auth.startswith("Bearer ") else None
        if token is None or token not in TOKENS:
            return self.error(401, "unauthenticated", "Authentication required.")
        parts = [urllib.parse.unquote(p) for p in path.split("/")[1:]]
        if parts[:2] != ["api", "v1"]:
            return self.error(404, "not_found", "No such endpoint.")
        parts = parts[2:]
        folder = int(query["folder_id"]) if query.get("folder_id", "").isdigit() else None
        with LOCK:
            if method == "GET" and parts == ["me"]:
                return self.send(200, {"id": 7, "username": TOKENS[token], "admin": False,
                                       "groups": ["editors"]})
            if method == "GET" and parts == ["folders"]:
                if query.get("tree") == "true":
                    return self.send(200, {"folders": folder_tree(0)})
                return self.send(200, {"folders": [folder_record(f) for f in FOLDERS]})
            if method == "GET" and parts == ["datasets"]:
                listed = [d for d in DATASETS if folder is None or d.get("folder_id", 0) == folder]
                return self.send(200, {"datasets": [dataset_record(d) for d in listed]})
            if method == "POST" and parts == ["datasets"]:
                return self.upload(None, body, folder)
            if len(parts) >= 3 and parts[0] == "datasets" and parts[2] == "versions":
                if method == "POST" and len(parts) == 3:
                    return self.upload(parts[1], body, folder)
                d = self.find(parts[1], folder)
                if d is None:
                    return None
                if method == "GET" and len(parts) == 3:
                    return self.send(200, {"dataset": d["name"],
                                           "latest_version": len(d["versions"]),
                                           "versions": [version_record(d, n + 1) for n in
                                                        range(len(d["versions"]))]})
                if method == "GET" and len(parts) in (4, 5):
                    label = parts[3]
                    if label == "latest":
                        if "latest_reports" in d and len(parts) == 4:
                            return self.send(200, {"version": d["latest_reports"],
                                                   "latest": True})
                        n = len(d["versions"])
                    elif label.isdigit():
                        n = int(label)
                    else:
                        return self.error(400, "invalid_request", "Version must be a number.")
                    if n < 1 or n > len(d["versions"]):
                        return self.error(404, "version_not_found", "Version not found.")
                    if len(parts) == 4:
                        return self.send(200, version_record(d, n))
                    if parts[4] == "download":
                        return self.download(d["versions"][n - 1])
        return self.error(404, "not_found", "No such endpoint.")

    def find(self, name, folder):
        found = [d for d in DATASETS if d["name"] == name and
                 (folder is None or d.get("folder_id", 0) == folder)]
        if not found:
            self.error(404, "dataset_not_found", "Dataset not found.")
            return None
        if len(found) > 1:
            self.error(409, "dataset_ambiguous", "Dataset name is in several folders.")
            return None
        return found[0]

    def download(self, v):
        with open(v["path"], "rb") as f:
            data = f.read()
        extra = {}
        if v.get("disposition", True):
            extra["Content-Disposition"] = 'attachment; filename="%s"' % v.get("file_name", "")
        self.send(200, data, v.get("content_type") or "application/octet-stream", extra)

    def upload(self, name, body, folder):
        parsed = parse_multipart(self.headers.get("Content-Type"), body)
        if parsed is None:
            return self.error(400, "invalid_request", "A multipart form is required.")
        fields, files = parsed
        if len(files) != 1 or files[0]["field"] != "file":
            return self.error(400, "invalid_request", "One file part is required.")
        if name is None:
            name = fields.get("name", "").strip()
            if not name:
                return self.error(400, "invalid_request", "A name is required.")
        fid = int(fields.get("folder_id") or fields.get("folder") or 0) if folder is None else folder
        created = False
        existing = [d for d in DATASETS if d["name"] == name and d.get("folder_id", 0) == fid]
        if self.path.split("?")[0] == "/api/v1/datasets":
            if existing:
                return self.error(409, "dataset_exists", "Dataset %s already exists." % name)
            d = {"name": name, "folder_id": fid, "versions": []}
            DATASETS.append(d)
            created = True
        else:
            d = self.find(name, None if folder is None and fid == 0 else fid)
            if d is None:
                return None
        f = files[0]
        path = os.path.join(ARGS.dir, "upload-%d-%s" % (len(UPLOADS) + 1, f["filename"] or "x"))
        with open(path, "wb") as out:
            out.write(f["data"])
        d["versions"].append({"path": path, "file_name": f["filename"],
                              "content_type": "application/octet-stream"})
        UPLOADS.append({"name": name, "folder_id": fid, "version": len(d["versions"]),
                        "fields": fields, "filename": f["filename"], "part_type": f["part_type"],
                        "size": len(f["data"]), "path": path})
        answer = {"name": name, "version": len(d["versions"])}
        if fid:
            answer["folder_id"] = fid
        if created:
            answer["created"] = True
        return self.send(201, answer)

    def hook(self, method, path, body):
        if self.answer_hook(path, {"/_requests": REQUESTS, "/_uploads": UPLOADS}, LOCK):
            return
        with LOCK:
            if path == "/_reset" and method == "POST":
                REQUESTS.clear()
                UPLOADS.clear()
                FOLDERS.clear()
                DATASETS.clear()
                return self.send(200, {})
            if path == "/_seed" and method == "POST":
                seed = json.loads(body or b"{}")
                FOLDERS.extend(seed.get("folders", []))
                for d in seed.get("datasets", []):
                    d.setdefault("versions", [])
                    DATASETS.append(d)
                return self.send(200, {})
        return self.send(404, {"error": {"code": "not_found", "message": "No such hook."}})

    def do_GET(self):
        self.route("GET")

    def do_POST(self):
        self.route("POST")


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--token", action="append", default=[])
    ap.add_argument("--dir", default=None)
    ARGS = ap.parse_args()
    for t in ARGS.token:
        token, _, user = t.partition("=")
        TOKENS[token] = user
    if ARGS.dir is None:
        import tempfile
        ARGS.dir = tempfile.mkdtemp(prefix="fake-hub-")
    os.makedirs(ARGS.dir, exist_ok=True)
    fakelib.serve(Handler, ARGS.host, ARGS.port)


if __name__ == "__main__":
    sys.exit(main())
