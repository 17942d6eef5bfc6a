#!/usr/bin/env python3
"""A stand-in for Google's OAuth 2.0 endpoints and the Drive v3 API.

Speaks the wire format the server uses: the consent page (a user who always
consents), the token endpoint (authorization_code and refresh_token grants,
form-encoded, client id/secret/redirect URI checked, invalid_grant for
unknown codes and tokens), revocation, and Drive's about, files list, get,
media download, multipart and resumable upload, with Google's JSON error
bodies and the bearer token checked on every Drive call.

Usage: google.py [--host H] [--port P] [--client-id ID] [--client-secret S]
Prints "PORT <n>" on standard output once listening.

Control endpoints (tests only): GET /_fake/log (requests seen, without
bodies), GET /_fake/files (stored files with base64 content), POST
/_fake/files (seed one file: {"id","name","mimeType","parents","content_b64"}),
POST /_fake/config ({"rotate_refresh": bool, "omit_refresh": bool}).
"""
import argparse
import base64
import email.parser
import email.policy
import json
import secrets
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

FOLDER = "application/vnd.google-apps.folder"

state = {
    "lock": threading.Lock(),
    "codes": {},        # code -> redirect_uri
    "refresh": {},      # refresh token -> account
    "access": {},       # access token -> account
    "revoked": [],
    "log": [],
    "files": {},        # id -> record
    "sessions": {},     # upload session id -> {"meta", "data", "ctype"}
    "rotate_refresh": False,
    "omit_refresh": False,
    "client_id": "",
    "client_secret": "",
}

ACCOUNT = {"permissionId": "perm-123", "emailAddress": "Ada@Example.com",
           "displayName": "Ada Lovelace"}


def google_error(code, message, reason, status):
    return {"error": {"code": code, "message": message,
                      "errors": [{"message": message, "domain": "global", "reason": reason}],
                      "status": status}}


def new_id():
    return secrets.token_urlsafe(18).replace("-", "A").replace("_", "B")


def file_view(rec):
    out = {"kind": "drive#file", "id": rec["id"], "name": rec["name"],
           "mimeType": rec["mimeType"], "modifiedTime": rec["modifiedTime"]}
    if (rec["mimeType"] != FOLDER and not rec.get("hide_size")
            and not rec["mimeType"].startswith("application/vnd.google-apps.")):
        out["size"] = str(len(rec["content"]))
    return out


def store_file(meta, content, ctype):
    rec = {"id": new_id(), "name": meta.get("name", "Untitled"),
           "mimeType": meta.get("mimeType") or ctype or "application/octet-stream",
           "parents": meta.get("parents") or ["root"], "content": content,
           "modifiedTime": time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime())}
    state["files"][rec["id"]] = rec
    return rec


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def send(self, status, payload=None, headers=None, raw=None, ctype="application/json; charset=UTF-8"):
        data = raw if raw is not None else (json.dumps(payload).encode() if payload is not None else b"")
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if data or payload is not None:
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def record(self, extra=None):
        u = urllib.parse.urlsplit(self.path)
        entry = {"method": self.command, "path": u.path,
                 "query": urllib.parse.parse_qs(u.query, keep_blank_values=True),
                 "content_range": self.headers.get("Content-Range", ""),
                 "content_type": self.headers.get("Content-Type", "")}
        if extra:
            entry.update(extra)
        state["log"].append(entry)

    def bearer(self):
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Bearer "):
            return None
        return state["access"].get(auth[len("Bearer "):])

    def unauthorized(self):
        self.send(401, google_error(401, "Request had invalid authentication credentials.",
                                    "authError", "UNAUTHENTICATED"),
                  headers={"WWW-Authenticate": 'Bearer realm="https://accounts.google.com/"'})

    # OAuth.
    def consent(self, q):
        redirect = q.get("redirect_uri", [""])[0]
        if q.get("client_id", [""])[0] != state["client_id"] or not redirect:
            self.send(400, raw=b"Error 400: invalid_request", ctype="text/html")
            return
        code = "4/0A" + secrets.token_hex(16)
        state["codes"][code] = redirect
        sep = "&" if "?" in redirect else "?"
        loc = redirect + sep + urllib.parse.urlencode({"code": code, "state": q.get("state", [""])[0],
                                                       "scope": q.get("scope", [""])[0]})
        self.send(302, headers={"Location": loc}, raw=b"")

    def token(self, form):
        get = lambda k: form.get(k, [""])[0]
        if get("client_id") != state["client_id"] or get("client_secret") != state["client_secret"]:
            self.send(401, {"error": "invalid_client", "error_description": "Unauthorized"})
            return
        grant = get("grant_type")
        access = "ya29.a0" + secrets.token_urlsafe(24)
        if grant == "authorization_code":
            redirect = state["codes"].pop(get("code"), None)
            if redirect is None or redirect != get("redirect_uri"):
                self.send(400, {"error": "invalid_grant", "error_description": "Bad Request"})
                return
            out = {"access_token": access, "expires_in": 3599, "token_type": "Bearer",
                   "scope": "https://www.googleapis.com/auth/drive"}
            if not state["omit_refresh"]:
                refresh = "1//0g" + secrets.token_urlsafe(24)
                state["refresh"][refresh] = dict(ACCOUNT)
                out["refresh_token"] = refresh
            state["access"][access] = dict(ACCOUNT)
            self.send(200, out)
            return
        if grant == "refresh_token":
            old = get("refresh_token")
            account = state["refresh"].get(old)
            if account is None:
                self.send(400, {"error": "invalid_grant",
                                "error_description": "Token has been expired or revoked."})
                return
            out = {"access_token": access, "expires_in": 3599, "token_type": "Bearer",
                   "scope": "https://www.googleapis.com/auth/drive"}
            if state["rotate_refresh"]:
                new = "1//0g" + secrets.token_urlsafe(24)
                del state["refresh"][old]
                state["refresh"][new] = account
                out["refresh_token"] = new
            state["access"][access] = account
            self.send(200, out)
            return
        self.send(400, {"error": "unsupported_grant_type", "error_description": "Invalid grant_type"})

    def revoke(self, form):
        token = form.get("token", [""])[0]
        state["revoked"].append(token)
        if state.get("revoke_status"):
            self.send(state["revoke_status"], {"error": "forced"})
            return
        known = state["refresh"].pop(token, None) or state["access"].pop(token, None)
        if known is None:
            self.send(400, {"error": "invalid_token", "error_description": "Token expired or revoked"})
            return
        self.send(200, {})

    # Drive.
    def list_files(self, q):
        query = q.get("q", [""])[0]
        parent = query.split("'")[1] if query.count("'") >= 2 else "root"
        folders_only = ("mimeType = '%s'" % FOLDER) in query
        items = [r for r in state["files"].values() if parent in r["parents"]
                 and (not folders_only or r["mimeType"] == FOLDER)]
        items.sort(key=lambda r: (r["mimeType"] != FOLDER, r["name"]))
        size = int(q.get("pageSize", ["100"])[0])
        start = int(q.get("pageToken", ["0"])[0] or 0)
        page = items[start:start + size]
        out = {"files": [file_view(r) for r in page]}
        if start + size < len(items):
            out["nextPageToken"] = str(start + size)
        self.send(200, out)

    def get_file(self, fid, q):
        rec = state["files"].get(fid)
        if rec is None:
            self.send(404, google_error(404, "File not found: %s." % fid, "notFound", "NOT_FOUND"))
            return
        if q.get("alt", [""])[0] == "media":
            if rec["mimeType"].startswith("application/vnd.google-apps."):
                self.send(403, google_error(403, "Only files with binary content can be downloaded.",
                                            "fileNotDownloadable", "PERMISSION_DENIED"))
                return
            self.send(200, raw=rec["content"], ctype=rec.get("ctype") or "application/octet-stream")
            return
        self.send(200, file_view(rec))

    def multipart(self, data, ctype):
        msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + data)
        parts = list(msg.iter_parts())
        if len(parts) != 2:
            self.send(400, google_error(400, "Bad multipart body.", "badContent", "INVALID_ARGUMENT"))
            return
        meta = json.loads(parts[0].get_payload(decode=True))
        content = parts[1].get_payload(decode=True)
        rec = store_file(meta, content, parts[1].get_content_type())
        rec["upload"] = "multipart"
        self.send(200, {"kind": "drive#file", "id": rec["id"], "name": rec["name"],
                        "mimeType": rec["mimeType"]})

    def resumable_start(self, data):
        meta = json.loads(data or b"{}")
        sid = secrets.token_hex(8)
        state["sessions"][sid] = {"meta": meta, "data": b"",
                                  "ctype": self.headers.get("X-Upload-Content-Type", "")}
        host = self.headers.get("Host")
        self.send(200, headers={"Location": "http://%s/upload/drive/v3/files?uploadType=resumable&upload_id=%s" % (host, sid)}, raw=b"")

    def resumable_put(self, sid, data):
        sess = state["sessions"].get(sid)
        if sess is None:
            self.send(404, google_error(404, "Upload session not found.", "notFound", "NOT_FOUND"))
            return
        rng = self.headers.get("Content-Range", "")
        spec, _, total = rng.replace("bytes ", "").partition("/")
        first, _, last = spec.partition("-")
        if int(first) != len(sess["data"]) or int(last) - int(first) + 1 != len(data):
            self.send(400, google_error(400, "Bad Content-Range.", "badContent", "INVALID_ARGUMENT"))
            return
        sess["data"] += data
        if total != "*" and int(total) == len(sess["data"]):
            del state["sessions"][sid]
            rec = store_file(sess["meta"], sess["data"], sess["ctype"])
            rec["upload"] = "resumable"
            self.send(200, {"kind": "drive#file", "id": rec["id"], "name": rec["name"],
                            "mimeType": rec["mimeType"]})
            return
        self.send(308, headers={"Range": "bytes=0-%d" % (len(sess["data"]) - 1)}, raw=b"")

    def route(self):
        u = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(u.query, keep_blank_values=True)
        path = u.path
        data = self.body()
        with state["lock"]:
            if path.startswith("/_fake/"):
                return self.control(path, data)
            self.record()
            if path == "/o/oauth2/auth" and self.command == "GET":
                return self.consent(q)
            if path == "/token" and self.command == "POST":
                return self.token(urllib.parse.parse_qs(data.decode()))
            if path == "/revoke" and self.command == "POST":
                return self.revoke(urllib.parse.parse_qs(data.decode()))
            if self.bearer() is None:
                return self.unauthorized()
            if path == "/drive/v3/about" and self.command == "GET":
                return self.send(200, {"user": {"kind": "drive#user", **ACCOUNT}})
            if path == "/drive/v3/files" and self.command == "GET":
                return self.list_files(q)
            if path.startswith("/drive/v3/files/") and self.command == "GET":
                return self.get_file(path[len("/drive/v3/files/"):], q)
            if path == "/upload/drive/v3/files":
                kind = q.get("uploadType", [""])[0]
                if kind == "multipart" and self.command == "POST":
                    return self.multipart(data, self.headers.get("Content-Type", ""))
                if kind == "resumable" and self.command == "POST":
                    return self.resumable_start(data)
                if kind == "resumable" and self.command == "PUT":
                    return self.resumable_put(q.get("upload_id", [""])[0], data)
            self.send(404, google_error(404, "Not Found", "notFound", "NOT_FOUND"))

    def control(self, path, data):
        if path == "/_fake/log":
            return self.send(200, {"requests": state["log"], "revoked": state["revoked"],
                                   "refresh_tokens": list(state["refresh"].keys())})
        if path == "/_fake/files" and self.command == "GET":
            return self.send(200, {"files": [dict(file_view(r), parents=r["parents"],
                                                   upload=r.get("upload", ""),
                                                   content_b64=base64.b64encode(r["content"]).decode())
                                              for r in state["files"].values()]})
        if path == "/_fake/files" and self.command == "POST":
            spec = json.loads(data)
            rec = {"id": spec.get("id") or new_id(), "name": spec["name"],
                   "mimeType": spec.get("mimeType", "application/octet-stream"),
                   "parents": spec.get("parents", ["root"]),
                   "content": base64.b64decode(spec.get("content_b64", "")),
                   "ctype": spec.get("contentType", ""),
                   "hide_size": bool(spec.get("hide_size")),
                   "modifiedTime": spec.get("modifiedTime", "2026-01-02T03:04:05.678Z")}
            state["files"][rec["id"]] = rec
            return self.send(200, {"id": rec["id"]})
        if path == "/_fake/config":
            spec = json.loads(data or b"{}")
            for k in ("rotate_refresh", "omit_refresh"):
                if k in spec:
                    state[k] = bool(spec[k])
            if "revoke_status" in spec:
                state["revoke_status"] = int(spec["revoke_status"])
            return self.send(200, {})
        if path == "/_fake/tokens":
            # An access token for a test that skips consent.
            access = "ya29.a0" + secrets.token_urlsafe(24)
            state["access"][access] = dict(ACCOUNT)
            return self.send(200, {"access_token": access})
        self.send(404, {})

    do_GET = do_POST = do_PUT = do_DELETE = route


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--client-id", default="quarvel-test-client.apps.googleusercontent.com")
    ap.add_argument("--client-secret", default="test-client-secret")
    args = ap.parse_args()
    state["client_id"] = args.client_id
    state["client_secret"] = args.client_secret
    srv = ThreadingHTTPServer((args.host, args.port), Handler)
    print("PORT %d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
