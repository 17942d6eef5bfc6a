#!/usr/bin/env python3
"""A stand-in for Google's OAuth token endpoint and the BigQuery REST API (v2).

Usage: bigquery.py --client-email E --modulus HEX [--host H] [--port P]
                   [--cert PEM --key PEM]

Prints "PORT <n>" once listening (TLS when a certificate is given) and serves
until killed. It speaks the wire format of the real services:

  POST /token                        jwt-bearer grant; the assertion must be
                                     RS256-signed by the key whose modulus is
                                     given, issued by the client e-mail for
                                     the BigQuery scope and Google's audience,
                                     living at most an hour
  GET  /bigquery/v2/projects/P/datasets                 datasets.list
  GET  .../datasets/D/tables                            tables.list
  GET  .../datasets/D/tables/T                          tables.get
  GET  .../datasets/D/tables/T/data                     tabledata.list
  POST .../projects/P/queries                           jobs.query
  GET  .../projects/P/queries/J                         jobs.getQueryResults
  POST /upload/bigquery/v2/projects/P/jobs?uploadType=resumable, then PUT
                                     the rows to the session: a load job
  GET  .../projects/P/jobs/J                            jobs.get
  POST .../projects/P/datasets                          datasets.insert

Errors are Google's bodies {"error": {"code", "message", "errors",
"status"}}. Test hooks: GET /_requests (what was received, the token
exchanges included), GET /_table/D/T (a table's schema and rows),
POST /_rows/D/T?n=N (N generated rows in a plain table).
"""
import argparse
import base64
import hashlib
import json
import re
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PROJECT = "quarvel-test"
SCOPE = "https://www.googleapis.com/auth/bigquery"
AUDIENCE = "https://oauth2.googleapis.com/token"
PAGE = 2  # rows and listings are paged in twos, so paging is exercised

LOCK = threading.Lock()
REQUESTS = []
TOKENS = set()
JOBS = {}
UPLOADS = {}
COUNTER = [0]


def field(name, type_, mode="NULLABLE", fields=None):
    f = {"name": name, "type": type_, "mode": mode}
    if fields:
        f["fields"] = fields
    return f


PLACES_SCHEMA = [
    field("id", "INTEGER"),
    field("name", "STRING"),
    field("geom", "GEOGRAPHY"),
    field("outline", "GEOGRAPHY"),
    field("price", "NUMERIC"),
    field("blob", "BYTES"),
    field("seen", "TIMESTAMP"),
    field("day", "DATE"),
    field("at", "TIME"),
    field("local", "DATETIME"),
    field("meta", "JSON"),
    field("score", "FLOAT"),
    field("ok", "BOOLEAN"),
]
# Values as the API sends them: text, TIMESTAMP as microseconds (the
# int64 timestamp format) or seconds as a float otherwise.
PLACES_ROWS = [
    ["1", "Quay", "POINT(4.5 52.25)", "LINESTRING(0 0, 1 1)", "2.50",
     base64.b64encode(b"\x00\xffhi").decode(), 1714557600000000, "2024-05-01",
     "12:30:00", "2024-05-01T12:30:00.250000", '{"a":[1,2]}', "1.5", "true"],
    ["2", "Dock", "POINT(5 53)", None, "5", None, 1714557600500000,
     "2024-05-02", "08:00:00.500000", "2024-05-02T08:00:00", None, "-0.25",
     "false"],
    ["3", "Pier", None, "POINT(1 2)", "-0.125", "", 0, "1999-01-09",
     "00:00:00", "1999-01-09T00:00:00", "null", None, None],
]

CATALOGUE = {
    "geo": {
        "places": {"type": "TABLE", "schema": PLACES_SCHEMA, "rows": PLACES_ROWS},
        "places_view": {
            "type": "VIEW",
            "schema": [field("id", "INT64"), field("geom", "geography")],
            "rows": [["10", "POINT(1 1)"], ["11", "POINT(2 2)"],
                     ["12", "POLYGON((0 0, 1 0, 1 1, 0 0))"]],
        },
        "nested": {
            "type": "TABLE",
            "schema": [
                field("id", "INT64"),
                field("address", "RECORD", fields=[field("street", "STRING")]),
                field("tags", "STRING", mode="REPEATED"),
            ],
            "rows": [],
        },
        "broken": {"type": "TABLE", "schema": [], "rows": [], "broken": True},
        "plain": {"type": "TABLE", "schema": [field("n", "INT64")], "rows": []},
    },
    "out": {},
    "secret": {"forbidden": True},
    "bad-name": {},
}


def google_error(code, message, reason):
    status = {400: "INVALID_ARGUMENT", 401: "UNAUTHENTICATED",
              403: "PERMISSION_DENIED", 404: "NOT_FOUND", 409: "ALREADY_EXISTS",
              503: "UNAVAILABLE"}.get(code, "UNKNOWN")
    return code, {"error": {"code": code, "message": message,
                            "errors": [{"message": message, "domain": "global",
                                        "reason": reason}],
                            "status": status}}


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


# DER prefix of a SHA-256 DigestInfo (PKCS #1 v1.5 signatures).
SHA256_PREFIX = bytes.fromhex("3031300d060960864801650304020105000420")


def rs256_valid(signing_input, signature, modulus, exponent=65537):
    k = (modulus.bit_length() + 7) // 8
    if len(signature) != k:
        return False
    em = pow(int.from_bytes(signature, "big"), exponent, modulus).to_bytes(k, "big")
    digest = hashlib.sha256(signing_input).digest()
    t = SHA256_PREFIX + digest
    expected = b"\x00\x01" + b"\xff" * (k - len(t) - 3) + b"\x00" + t
    return em == expected


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    # Transport

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline().strip():
                        pass
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def send(self, code, body, headers=None):
        data = json.dumps(body).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json; charset=UTF-8")
        self.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def record(self, body):
        url = urllib.parse.urlsplit(self.path)
        with LOCK:
            REQUESTS.append({
                "method": self.command, "path": url.path, "query": url.query,
                "authorization": self.headers.get("Authorization", ""),
                "host": self.headers.get("Host", ""),
                "body": body.decode("utf-8", "replace")[:4096],
            })

    def do_GET(self):
        self.route(b"")

    def do_POST(self):
        self.route(self.read_body())

    def do_PUT(self):
        self.route(self.read_body())

    def route(self, body):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        path = url.path
        if path.startswith("/_"):
            return self.send(*self.hooks(path, q))
        self.record(body)
        if path == "/token" and self.command == "POST":
            return self.send(*self.token(body))
        auth = self.headers.get("Authorization", "")
        with LOCK:
            known = auth.startswith("Bearer ") and auth[7:] in TOKENS
        if not known:
            return self.send(*google_error(
                401, "Request is missing required authentication credential. "
                "Expected OAuth 2 access token.", "required"))
        m = re.fullmatch(r"/upload/bigquery/v2/projects/([^/]+)/jobs", path)
        if m:
            return self.send(*self.upload(m.group(1), q, body))
        m = re.fullmatch(r"/bigquery/v2/projects/([^/]+)(/.*)?", path)
        if not m:
            return self.send(*google_error(404, "Not Found", "notFound"))
        project, rest = m.group(1), m.group(2) or ""
        if project == "flaky-project":
            return self.send(*google_error(503, "Backend Error", "backendError"))
        if project != PROJECT:
            return self.send(*google_error(
                403, "Access Denied: Project %s: User does not have "
                "bigquery.datasets.get permission." % project, "accessDenied"))
        return self.send(*self.api(rest, q, body))

    # Test hooks

    def hooks(self, path, q):
        with LOCK:
            if path == "/_requests":
                return 200, REQUESTS
            m = re.fullmatch(r"/_table/([^/]+)/([^/]+)", path)
            if m:
                t = CATALOGUE.get(m.group(1), {}).get(m.group(2))
                if t is None:
                    return 404, {"missing": True}
                return 200, {"schema": t["schema"], "rows": t["rows"]}
            m = re.fullmatch(r"/_rows/([^/]+)/([^/]+)", path)
            if m:
                n = int(q.get("n", "0"))
                CATALOGUE[m.group(1)][m.group(2)] = {
                    "type": "TABLE", "schema": [field("n", "INT64"),
                                                field("g", "GEOGRAPHY")],
                    "rows": [[str(i), "POINT(%d 1)" % (i % 90)] for i in range(n)]}
                return 200, {"rows": n}
        return 404, {}

    # OAuth

    def token(self, body):
        form = dict(urllib.parse.parse_qsl(body.decode()))
        refused = (400, {"error": "invalid_grant",
                         "error_description": "Invalid JWT Signature."})
        if form.get("grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer":
            return 400, {"error": "unsupported_grant_type",
                         "error_description": "Invalid grant_type."}
        parts = form.get("assertion", "").split(".")
        if len(parts) != 3:
            return refused
        try:
            header = json.loads(b64url_decode(parts[0]))
            claims = json.loads(b64url_decode(parts[1]))
            signature = b64url_decode(parts[2])
        except ValueError:
            return refused
        if header.get("alg") != "RS256":
            return refused
        if not rs256_valid((parts[0] + "." + parts[1]).encode(), signature,
                           ARGS.modulus):
            return refused
        now = time.time()
        iat, exp = claims.get("iat", 0), claims.get("exp", 0)
        if (claims.get("iss") != ARGS.client_email or claims.get("aud") != AUDIENCE
                or SCOPE not in claims.get("scope", "").split()
                or exp - iat > 3600 or exp < now or iat > now + 300):
            return 400, {"error": "invalid_grant",
                         "error_description": "Invalid JWT: claims rejected."}
        with LOCK:
            COUNTER[0] += 1
            token = "ya29.fake-%d" % COUNTER[0]
            TOKENS.add(token)
        return 200, {"access_token": token, "expires_in": 3599,
                     "token_type": "Bearer"}

    # BigQuery

    def api(self, rest, q, body):
        with LOCK:
            if rest == "/datasets" and self.command == "GET":
                ids = sorted(CATALOGUE)
                size = int(q.get("maxResults", PAGE))
                start = int(q.get("pageToken", "0"))
                page = ids[start:start + size]
                out = {"kind": "bigquery#datasetList", "datasets": [
                    {"kind": "bigquery#dataset", "id": "%s:%s" % (PROJECT, d),
                     "datasetReference": {"datasetId": d, "projectId": PROJECT}}
                    for d in page]}
                if start + size < len(ids):
                    out["nextPageToken"] = str(start + size)
                return 200, out
            if rest == "/datasets" and self.command == "POST":
                ds = json.loads(body or b"{}").get("datasetReference", {}).get("datasetId", "")
                if ds in CATALOGUE:
                    return google_error(409, "Already Exists: Dataset %s:%s" % (PROJECT, ds),
                                        "duplicate")
                CATALOGUE[ds] = {}
                return 200, {"datasetReference": {"datasetId": ds, "projectId": PROJECT}}
            if rest == "/queries" and self.command == "POST":
                return self.query(json.loads(body or b"{}"))
            m = re.fullmatch(r"/queries/([^/]+)", rest)
            if m:
                return self.query_results(m.group(1), q)
            m = re.fullmatch(r"/jobs/([^/]+)", rest)
            if m:
                job = JOBS.get(m.group(1))
                if job is None:
                    return google_error(404, "Not found: Job %s:%s" % (PROJECT, m.group(1)),
                                        "notFound")
                job["polls"] += 1
                return 200, self.job_resource(job)
            m = re.fullmatch(r"/datasets/([^/]+)(/tables(?:/([^/]+)(/data)?)?)?", rest)
            if not m:
                return google_error(404, "Not Found", "notFound")
            ds, tables, table, data = m.group(1), m.group(2), m.group(3), m.group(4)
            dataset = CATALOGUE.get(ds)
            if dataset is None:
                return google_error(404, "Not found: Dataset %s:%s" % (PROJECT, ds),
                                    "notFound")
            if dataset.get("forbidden"):
                return google_error(403, "Access Denied: Dataset %s:%s: Permission "
                                    "bigquery.tables.list denied" % (PROJECT, ds),
                                    "accessDenied")
            if tables and not table:
                names = sorted(dataset)
                start = int(q.get("pageToken", "0"))
                out = {"kind": "bigquery#tableList", "totalItems": len(names),
                       "tables": [{"kind": "bigquery#table", "type": dataset[n]["type"],
                                   "id": "%s:%s.%s" % (PROJECT, ds, n),
                                   "tableReference": {"projectId": PROJECT,
                                                      "datasetId": ds, "tableId": n}}
                                  for n in names[start:start + PAGE]]}
                if start + PAGE < len(names):
                    out["nextPageToken"] = str(start + PAGE)
                return 200, out
            if not table:
                return 200, {"datasetReference": {"datasetId": ds, "projectId": PROJECT}}
            t = dataset.get(table)
            if t is None:
                return google_error(404, "Not found: Table %s:%s.%s" % (PROJECT, ds, table),
                                    "notFound")
            if t.get("broken"):
                return google_error(503, "Backend Error", "backendError")
            if not data:
                return 200, {"kind": "bigquery#table", "type": t["type"],
                             "tableReference": {"projectId": PROJECT, "datasetId": ds,
                                                "tableId": table},
                             "schema": {"fields": t["schema"]},
                             "numRows": str(len(t["rows"]))}
            if t["type"] == "VIEW":
                return google_error(400, "Cannot list a table of type VIEW.", "invalid")
            return 200, self.page(t, q, "tabledata")

    def cell(self, f, v, int64_ts):
        if v is None:
            return None
        if f["type"] == "TIMESTAMP":
            return str(v) if int64_ts else "%.6E" % (v / 1e6)
        return v

    def page(self, t, q, kind):
        start = int(q.get("pageToken", "0"))
        int64_ts = q.get("formatOptions.useInt64Timestamp") == "true"
        rows = t["rows"][start:start + PAGE]
        out = {"kind": "bigquery#tableDataList", "totalRows": str(len(t["rows"])),
               "rows": [{"f": [{"v": self.cell(f, v, int64_ts)}
                               for f, v in zip(t["schema"], r)]} for r in rows]}
        if start + PAGE < len(t["rows"]):
            out["pageToken"] = str(start + PAGE)
        return out

    def query(self, body):
        text = body.get("query", "")
        m = re.fullmatch(r"SELECT \* FROM `([a-z0-9-]+)\.(\w+)\.(\w+)`", text)
        if not m or m.group(1) != PROJECT:
            return google_error(400, "Syntax error: Unexpected identifier", "invalidQuery")
        t = CATALOGUE.get(m.group(2), {}).get(m.group(3))
        if t is None:
            return google_error(404, "Not found: Table %s:%s.%s" % m.groups(), "notFound")
        COUNTER[0] += 1
        job_id = "job_query_%d" % COUNTER[0]
        JOBS[job_id] = {"id": job_id, "table": t, "polls": 0, "kind": "query"}
        # The first answer says the job is still running, as large queries do.
        return 200, {"kind": "bigquery#queryResponse", "jobComplete": False,
                     "jobReference": {"projectId": PROJECT, "jobId": job_id,
                                      "location": "EU"}}

    def query_results(self, job_id, q):
        job = JOBS.get(job_id)
        if job is None or job["kind"] != "query":
            return google_error(404, "Not found: Job %s:%s" % (PROJECT, job_id), "notFound")
        if q.get("location") != "EU":
            return google_error(404, "Not found: Job %s:%s (location)" % (PROJECT, job_id),
                                "notFound")
        out = self.page(job["table"], q, "query")
        out.update({"kind": "bigquery#getQueryResultsResponse", "jobComplete": True,
                    "schema": {"fields": job["table"]["schema"]},
                    "jobReference": {"projectId": PROJECT, "jobId": job_id,
                                     "location": "EU"}})
        return 200, out

    # Loads

    def upload(self, project, q, body):
        if project != PROJECT:
            return google_error(403, "Access Denied: Project %s" % project, "accessDenied")
        with LOCK:
            if self.command == "POST" and q.get("uploadType") == "resumable":
                try:
                    config = json.loads(body)["configuration"]["load"]
                except (ValueError, KeyError):
                    return google_error(400, "Invalid load configuration.", "invalid")
                COUNTER[0] += 1
                upload_id = "u%d" % COUNTER[0]
                UPLOADS[upload_id] = config
                scheme = "https" if ARGS.cert else "http"
                location = "%s://%s/upload/bigquery/v2/projects/%s/jobs?uploadType=resumable" \
                           "&upload_id=%s" % (scheme, self.headers.get("Host"), project,
                                              upload_id)
                return 200, {}, {"Location": location}
            if self.command == "PUT" and q.get("upload_id") in UPLOADS:
                config = UPLOADS.pop(q["upload_id"])
                COUNTER[0] += 1
                job = {"id": "job_load_%d" % COUNTER[0], "polls": 0, "kind": "load",
                       "error": self.run_load(config, body)}
                JOBS[job["id"]] = job
                return 200, self.job_resource(job)
        return google_error(400, "Invalid upload request.", "invalid")

    def job_resource(self, job):
        # A load is seen running once before it is done.
        state = "DONE" if job["polls"] > 0 or job["kind"] != "load" else "RUNNING"
        status = {"state": state}
        if state == "DONE" and job.get("error"):
            status["errorResult"] = job["error"]
            status["errors"] = [job["error"]]
        return {"kind": "bigquery#job", "id": "%s:EU.%s" % (PROJECT, job["id"]),
                "jobReference": {"projectId": PROJECT, "jobId": job["id"],
                                 "location": "EU"},
                "status": status}

    def run_load(self, config, body):
        dest = config.get("destinationTable", {})
        ds, name = dest.get("datasetId"), dest.get("tableId")
        ref = "%s:%s.%s" % (PROJECT, ds, name)
        if config.get("sourceFormat") != "NEWLINE_DELIMITED_JSON":
            return {"reason": "invalid", "message": "Unsupported source format."}
        dataset = CATALOGUE.get(ds)
        if dataset is None:
            return {"reason": "notFound", "message": "Not found: Dataset %s:%s" % (PROJECT, ds)}
        table = dataset.get(name)
        create = config.get("createDisposition", "CREATE_IF_NEEDED")
        write = config.get("writeDisposition", "WRITE_APPEND")
        if table is None and create == "CREATE_NEVER":
            return {"reason": "notFound", "message": "Not found: Table %s" % ref}
        if table is not None and write == "WRITE_EMPTY" and table["rows"]:
            return {"reason": "duplicate", "message": "Already Exists: Table %s" % ref}
        schema = config.get("schema", {}).get("fields", [])
        rows = []
        for n, line in enumerate(body.decode("utf-8").split("\n")):
            if not line.strip():
                continue
            try:
                obj = json.loads(line)
            except ValueError:
                return {"reason": "invalid", "message": "Error while reading data, "
                        "error message: JSON parsing error in row starting at position %d"
                        % n}
            for f in schema:
                v = obj.get(f["name"])
                if f["type"] == "GEOGRAPHY" and v is not None and not re.match(
                        r"^(POINT|LINESTRING|POLYGON|MULTI\w+|GEOMETRYCOLLECTION) ", v):
                    return {"reason": "invalid", "message": "Invalid GEOGRAPHY value "
                            "in row %d" % n}
            rows.append(obj)
        if table is None or write == "WRITE_TRUNCATE":
            table = {"type": "TABLE", "schema": schema, "rows": []}
            dataset[name] = table
        table["rows"].extend(rows)
        return None


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--client-email", required=True)
    p.add_argument("--modulus", required=True)
    ARGS = p.parse_args()
    ARGS.modulus = int(ARGS.modulus, 16)
    server = ThreadingHTTPServer((ARGS.host, ARGS.port), Handler)
    if ARGS.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(ARGS.cert, ARGS.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
