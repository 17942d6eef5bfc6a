#!/usr/bin/env python3
"""An OpenAI-compatible chat-completions service for the tests (standard
library only).

Usage: llm.py HOST PORT API_KEY   (PORT 0 picks one). Prints the port on one
line once listening.

  POST <any base>/chat/completions   the model: checks the request the way the
                                     service does, then answers by the rules
  POST /_rules                       replaces the rules (JSON array, see below)
  GET  /_log                         the requests seen (path, headers, body)
  POST /_reset                       clears the log and the rules

A request is refused as the service refuses it: 401 invalid_api_key for a
missing or wrong bearer key, 404 for another path, 400 invalid_request_error
for a body without a model, without exactly a system then a user message,
with a temperature other than 0 or without response_format json_object.

Rules are tried in order; the first whose "match" text occurs in the user
message wins (an empty match always wins):
  {"match": "...", "content": "TEXT"}                 200 with TEXT as the answer
  {"match": "...", "status": 401, "error": "MSG"}     an error object reply
  {"match": "...", "status": 502, "body": "<html>"}   a raw body (text/html)
  {"match": "...", "raw": "not json"}                 200 with a non-JSON body
  {"match": "...", "choices": []}                     200 with these choices
  {"match": "...", "delay": 5, ...}                   sleeps first
  {"match": "...", "close": true}                     drops the connection
Without a matching rule the answer is the content "{}".
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG = []
RULES = []
LOCK = threading.Lock()
API_KEY = ""


def error_body(message, kind, code=None, param=None):
    return {"error": {"message": message, "type": kind, "param": param, "code": code}}


def completion(model, content=None, choices=None):
    if choices is None:
        choices = [{"index": 0, "finish_reason": "stop", "logprobs": None,
                    "message": {"role": "assistant", "content": content, "refusal": None}}]
    return {"id": "chatcmpl-test%d" % int(time.time() * 1000), "object": "chat.completion",
            "created": int(time.time()), "model": model, "system_fingerprint": "fp_test",
            "choices": choices,
            "usage": {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, obj=None, raw=None, ctype="application/json"):
        data = raw.encode() if raw is not None else json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/_log":
            with LOCK:
                return self.send(200, list(LOG))
        self.send(404, error_body("Unknown request URL: GET %s." % self.path,
                                  "invalid_request_error", "unknown_url"))

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        if self.path == "/_rules":
            with LOCK:
                RULES[:] = json.loads(raw or b"[]")
            return self.send(200, {"ok": True})
        if self.path == "/_reset":
            with LOCK:
                RULES.clear()
                LOG.clear()
            return self.send(200, {"ok": True})
        text = raw.decode("utf-8", "replace")
        with LOCK:
            LOG.append({"method": "POST", "path": self.path,
                        "headers": {k: v for k, v in self.headers.items()}, "body": text})
        if not self.path.endswith("/chat/completions"):
            return self.send(404, error_body("Unknown request URL: POST %s." % self.path,
                                             "invalid_request_error", "unknown_url"))
        auth = self.headers.get("Authorization") or ""
        if not auth.startswith("Bearer ") or auth[len("Bearer "):] != API_KEY:
            given = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
            return self.send(401, error_body(
                "Incorrect API key provided: %s. You can find your API key at "
                "https://platform.openai.com/account/api-keys." % given,
                "invalid_request_error", "invalid_api_key"))
        try:
            body = json.loads(text)
        except ValueError:
            return self.send(400, error_body("We could not parse the JSON body of your request.",
                                             "invalid_request_error"))
        problem = check(body, self.headers.get("Content-Type") or "")
        if problem:
            return self.send(400, error_body(problem, "invalid_request_error"))
        user = body["messages"][1]["content"]
        with LOCK:
            rule = next((r for r in RULES if r.get("match", "") in user), None)
        rule = rule or {"content": "{}"}
        if rule.get("delay"):
            time.sleep(float(rule["delay"]))
        if rule.get("close"):
            self.close_connection = True
            self.connection.close()
            return
        model = body["model"]
        if "status" in rule:
            if "error" in rule:
                return self.send(rule["status"], error_body(rule["error"], "server_error"))
            return self.send(rule["status"], raw=rule.get("body", ""), ctype="text/html")
        if "raw" in rule:
            return self.send(200, raw=rule["raw"], ctype="text/plain")
        if "choices" in rule:
            return self.send(200, completion(model, choices=rule["choices"]))
        self.send(200, completion(model, content=rule.get("content", "{}")))


def check(body, ctype):
    if not ctype.startswith("application/json"):
        return "Content-Type must be application/json."
    if not isinstance(body, dict):
        return "The request body must be a JSON object."
    if not isinstance(body.get("model"), str) or not body["model"]:
        return "you must provide a model parameter"
    msgs = body.get("messages")
    if (not isinstance(msgs, list) or len(msgs) != 2
            or any(not isinstance(m, dict) or not isinstance(m.get("content"), str) for m in msgs)
            or [m.get("role") for m in msgs] != ["system", "user"]):
        return "expected one system message followed by one user message"
    if body.get("temperature") != 0:
        return "expected temperature 0"
    if body.get("response_format") != {"type": "json_object"}:
        return "expected response_format json_object"
    if "json" not in (msgs[0]["content"] + msgs[1]["content"]).lower():
        # The service refuses json_object mode when no message mentions JSON.
        return "'messages' must contain the word 'json' in some form, to use " \
               "'response_format' of type 'json_object'."
    return None


def main():
    global API_KEY
    host, port, API_KEY = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    srv = ThreadingHTTPServer((host, port), Handler)
    srv.daemon_threads = True
    print(srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
