#!/usr/bin/env python3
"""A stand-in for Snowflake's SQL API v2, for tests (standard library only).

It serves POST /api/v2/statements and GET /api/v2/statements/<handle>
over HTTPS the way the service documents them: bearer tokens checked per
request (KEYPAIR_JWT verified with RS256 against the registered public key,
its iss, sub and exp; PROGRAMMATIC_ACCESS_TOKEN compared), the session
context and "?" bindings in the body, answers in the jsonv2 form with a
rowType and every value as text, long results split into partitions, some
statements answered 202 first, and the API's error bodies (401 390144,
422 002003 …).

Statements are those a client of this server sends, run over an in-memory
catalogue: account listings, the information schema, reads with
ST_ASWKT / ST_ASGEOJSON / TO_JSON, table definitions, bound INSERTs and
INSERT … SELECT with TO_GEOGRAPHY / TO_GEOMETRY / PARSE_JSON / TO_BINARY.

A plain-HTTP control port on 127.0.0.1 answers GET /requests (what was
received, tokens left out), GET /table?name=DB.SCHEMA.TABLE (rows as JSON),
GET /tables (every table name), GET /clock?offset=N (the fake's clock
moved by N seconds, to expire tokens) and GET /fail?next=TEXT (the next
statement holding TEXT fails as Snowflake fails a bad cast).

Usage: snowflake.py --config FILE --cert PEM --key PEM --address A --port P
                    --control-port C
The config: {"account": "TESTACCT", "user": "LOADER", "public_key": PEM,
"tokens": ["..."], "counted": {"FIVE": 5, "SIX": 6}}.
"""

import argparse
import base64
import binascii
import decimal
import hashlib
import http.server
import json
import re
import ssl
import threading
import time
import urllib.parse
import uuid

LOCK = threading.Lock()
CLOCK = {"offset": 0}  # seconds added to the fake's clock (GET /clock?offset=N)
FAIL = {"needle": None}  # the next statement holding it fails (GET /fail?next=TEXT)
REQUESTS = []
RESULTS = {}  # handle -> {"partitions": [...], "meta": ..., "polls": n}
PARTITION_ROWS = 2


class SQLError(Exception):
    def __init__(self, status, code, state, message):
        super().__init__(message)
        self.status, self.code, self.state, self.message = status, code, state, message


def not_found(what):
    return SQLError(422, "002003", "02000",
                    "SQL compilation error:\n%s does not exist or not authorized." % what)


# Public key and JWT checks.

def der_read(data, pos):
    tag = data[pos]
    length = data[pos + 1]
    pos += 2
    if length & 0x80:
        n = length & 0x7F
        length = int.from_bytes(data[pos:pos + n], "big")
        pos += n
    return tag, data[pos:pos + length], pos + length


def rsa_public_numbers(spki_der):
    _, spki, _ = der_read(spki_der, 0)
    _, _, pos = der_read(spki, 0)            # AlgorithmIdentifier
    _, bits, _ = der_read(spki, pos)         # BIT STRING
    _, rsa, _ = der_read(bits[1:], 0)        # RSAPublicKey
    _, n, pos = der_read(rsa, 0)
    _, e, _ = der_read(rsa, pos)
    return int.from_bytes(n, "big"), int.from_bytes(e, "big")


def pem_der(pem):
    body = "".join(l for l in pem.strip().splitlines() if "-----" not in l)
    return base64.b64decode(body)


def b64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


SHA256_PREFIX = bytes.fromhex("3031300d060960864801650304020105000420")


class Auth:
    def __init__(self, cfg):
        self.account = cfg["account"].upper()
        self.user = cfg["user"].upper()
        self.tokens = set(cfg.get("tokens", []))
        der = pem_der(cfg["public_key"])
        self.n, self.e = rsa_public_numbers(der)
        self.fingerprint = "SHA256:" + base64.b64encode(hashlib.sha256(der).digest()).decode()

    def check(self, headers):
        auth = headers.get("Authorization", "")
        kind = headers.get("X-Snowflake-Authorization-Token-Type", "")
        if not auth.startswith("Bearer "):
            raise SQLError(401, "390101", "08004", "Authorization header not found in the request data.")
        token = auth[len("Bearer "):]
        if kind == "PROGRAMMATIC_ACCESS_TOKEN":
            if token not in self.tokens:
                raise SQLError(401, "394400", "08004", "Programmatic access token is invalid.")
            return kind
        if kind != "KEYPAIR_JWT":
            raise SQLError(401, "390101", "08004", "Unsupported authorization token type.")
        try:
            head, payload, sig = token.split(".")
            header = json.loads(b64url(head))
            claims = json.loads(b64url(payload))
            s = int.from_bytes(b64url(sig), "big")
        except Exception:
            raise SQLError(401, "390144", "08004", "JWT token is invalid.")
        k = (self.n.bit_length() + 7) // 8
        em = pow(s, self.e, self.n).to_bytes(k, "big")
        digest = hashlib.sha256((head + "." + payload).encode()).digest()
        want = b"\x00\x01" + b"\xff" * (k - 3 - len(SHA256_PREFIX) - 32) + b"\x00" + SHA256_PREFIX + digest
        subject = self.account + "." + self.user
        now = time.time() + CLOCK["offset"]
        if (header.get("alg") != "RS256" or em != want or claims.get("sub") != subject
                or claims.get("iss") != subject + "." + self.fingerprint
                or not isinstance(claims.get("exp"), int) or claims["exp"] <= now
                or claims["exp"] - claims.get("iat", 0) > 3600):
            raise SQLError(401, "390144", "08004", "JWT token is invalid.")
        return kind


# Geometry text.

def wkt_coords(c):
    return " ".join(fmt_num(x) for x in c[:2])


def fmt_num(x):
    return ("%r" % float(x)).rstrip("0").rstrip(".") if float(x) != int(float(x)) else str(int(float(x)))


def to_wkt(g):
    t = g["type"].upper()
    c = g.get("coordinates")
    ring = lambda r: "(" + ", ".join(wkt_coords(p) for p in r) + ")"
    if t == "POINT":
        return "POINT(" + wkt_coords(c) + ")"
    if t == "LINESTRING":
        return "LINESTRING" + ring(c)
    if t == "POLYGON":
        return "POLYGON(" + ", ".join(ring(r) for r in c) + ")"
    if t == "MULTIPOINT":
        return "MULTIPOINT(" + ", ".join("(" + wkt_coords(p) + ")" for p in c) + ")"
    if t == "MULTILINESTRING":
        return "MULTILINESTRING(" + ", ".join(ring(r) for r in c) + ")"
    if t == "MULTIPOLYGON":
        return "MULTIPOLYGON(" + ", ".join("(" + ", ".join(ring(r) for r in p) + ")" for p in c) + ")"
    return "GEOMETRYCOLLECTION(" + ", ".join(to_wkt(x) for x in g.get("geometries", [])) + ")"


def parse_geo(text, srid):
    try:
        g = json.loads(text)
        assert isinstance(g, dict) and "type" in g
    except Exception:
        raise SQLError(422, "100205", "22000", "Error parsing Geo input: %s" % text[:40])
    return {"geojson": g, "srid": srid}


# The catalogue: databases -> schemas -> tables {kind, columns [(name, type)], rows [dict]}.

def point(x, y):
    return {"type": "Point", "coordinates": [x, y]}


def catalogue(cfg):
    roads = {
        "kind": "TABLE",
        "columns": [("ID", "NUMBER(38,0)"), ("NAME", "TEXT"), ("GEOG", "GEOGRAPHY"),
                    ("PRICE", "NUMBER(10,2)"), ("DOC", "VARIANT"), ("RAW", "BINARY")],
        "rows": [
            {"ID": 1, "NAME": "Main St", "GEOG": {"geojson": point(13.4, 52.5), "srid": 4326},
             "PRICE": decimal.Decimal("12.50"), "DOC": {"lanes": 2}, "RAW": b"Hello"},
            {"ID": 2, "NAME": "Side St", "GEOG": {"geojson": point(13.5, 52.6), "srid": 4326},
             "PRICE": decimal.Decimal("3.00"), "DOC": [1, 2], "RAW": b"\x00\x01"},
            {"ID": 3, "NAME": None, "GEOG": None, "PRICE": None, "DOC": None, "RAW": None},
        ],
    }
    parcels = {
        "kind": "TABLE",
        "columns": [("CODE", "TEXT"), ("SHAPE", "GEOMETRY")],
        "rows": [
            {"CODE": "A", "SHAPE": {"geojson": point(1000000, 2000000), "srid": 3857}},
            {"CODE": "B", "SHAPE": {"geojson": point(1000010, 2000010), "srid": 3857}},
        ],
    }
    vectors = {"kind": "TABLE", "columns": [("ID", "NUMBER(38,0)"), ("EMB", "VECTOR(FLOAT, 3)")],
               "rows": []}
    view = {"kind": "VIEW", "columns": roads["columns"], "rows": roads["rows"]}
    public = {"ROADS": roads, "PARCELS": parcels, "EMBEDDINGS": vectors, "ROADS_VIEW": view}
    for name, count in cfg.get("counted", {}).items():
        public[name] = {"kind": "TABLE", "columns": [("ID", "NUMBER(38,0)")],
                        "rows": [{"ID": i + 1} for i in range(count)]}
    return {"GEO": {"PUBLIC": public, "LOADS": {}, "INFORMATION_SCHEMA": {}},
            "ARCHIVE": {"PUBLIC": {}}}


DB = {}

IDENT = r'"(?:[^"]|"")*"'


def unquote(text):
    return text[1:-1].replace('""', '"')


def split_name(text):
    return [unquote(p) for p in re.findall(IDENT, text)]


def find_table(names):
    db, schema, table = names
    if db not in DB:
        raise not_found("Database '%s'" % db)
    if schema not in DB[db]:
        raise not_found("Schema '%s.%s'" % (db, schema))
    if table not in DB[db][schema]:
        raise not_found("Object '%s.%s.%s'" % (db, schema, table))
    return DB[db][schema][table]


def base_type(t):
    t = t.upper().strip()
    return t.split("(")[0].strip() if "(" in t else t


def scale_of(t):
    m = re.match(r"NUMBER\((\d+),\s*(\d+)\)", t.upper())
    return (int(m.group(1)), int(m.group(2))) if m else ((38, 0) if base_type(t) == "NUMBER" else (None, None))


def row_type(name, t, nullable=True):
    b = base_type(t)
    api = {"NUMBER": "fixed", "FLOAT": "real", "TEXT": "text", "VARCHAR": "text",
           "BOOLEAN": "boolean", "DATE": "date", "BINARY": "binary", "VARIANT": "variant",
           "GEOGRAPHY": "geography", "GEOMETRY": "geometry", "TIMESTAMP_NTZ": "timestamp_ntz",
           "VECTOR": "vector"}.get(b, "text")
    p, s = scale_of(t)
    out = {"name": name, "database": "", "schema": "", "table": "", "type": api,
           "nullable": nullable, "length": None, "precision": p, "scale": s, "byteLength": None,
           "collation": None}
    return out


def text_value(v, t):
    if v is None:
        return None
    b = base_type(t)
    if b == "BINARY":
        return binascii.hexlify(v).decode()
    if b == "VARIANT":
        return json.dumps(v, indent=2)
    if b == "BOOLEAN":
        return "true" if v else "false"
    if b in ("GEOGRAPHY", "GEOMETRY"):
        return json.dumps(v["geojson"])
    if b == "NUMBER":
        p, s = scale_of(t)
        if s:
            return str(decimal.Decimal(v).quantize(decimal.Decimal(1).scaleb(-s)))
        return str(int(v))
    return str(v)


def info_type(t):
    b = base_type(t)
    return {"VARCHAR": "TEXT"}.get(b, b)


def select_expr(expr, table):
    """One entry of a select list: (output name, api row type, value function)."""
    m = re.fullmatch(r'(ST_ASWKT|ST_ASGEOJSON|TO_JSON)\((%s)\) AS (%s)' % (IDENT, IDENT), expr)
    cols = dict(table["columns"])
    if m:
        fn, col, alias = m.group(1), unquote(m.group(2)), unquote(m.group(3))
        if col not in cols:
            raise SQLError(422, "000904", "42000", "SQL compilation error: invalid identifier '\"%s\"'" % col)
        t = cols[col]
        if fn == "ST_ASWKT":
            conv = lambda r: None if r.get(col) is None else to_wkt(r[col]["geojson"])
        elif fn == "ST_ASGEOJSON":
            conv = lambda r: None if r.get(col) is None else json.dumps(r[col]["geojson"])
        else:
            conv = lambda r: None if r.get(col) is None else json.dumps(r[col], separators=(",", ":"))
        return alias, row_type(alias, "TEXT"), conv
    if re.fullmatch(IDENT, expr):
        col = unquote(expr)
        if col not in cols:
            raise SQLError(422, "000904", "42000", "SQL compilation error: invalid identifier '\"%s\"'" % col)
        t = cols[col]
        if base_type(t) == "VECTOR":
            raise SQLError(422, "002040", "0A000", "VECTOR values cannot be returned by this API.")
        return col, row_type(col, t), lambda r: text_value(r.get(col), t)
    raise SQLError(422, "001003", "42000", "SQL compilation error: syntax error near '%s'" % expr[:20])


def split_list(text):
    """Splits on commas outside quotes and parentheses."""
    parts, depth, quote, cur = [], 0, False, ""
    i = 0
    while i < len(text):
        ch = text[i]
        if ch == '"':
            quote = not quote
        elif not quote and ch == "(":
            depth += 1
        elif not quote and ch == ")":
            depth -= 1
        elif not quote and depth == 0 and ch == ",":
            parts.append(cur.strip())
            cur = ""
            i += 1
            continue
        cur += ch
        i += 1
    if cur.strip():
        parts.append(cur.strip())
    return parts


def cast(text, t):
    if text is None:
        return None
    b = base_type(t)
    if b == "NUMBER":
        try:
            return decimal.Decimal(text)
        except decimal.InvalidOperation:
            raise SQLError(422, "100038", "22018", "Numeric value '%s' is not recognized" % text[:20])
    if b == "FLOAT":
        return float(text)
    if b == "BOOLEAN":
        return text.lower() in ("true", "1")
    return text


def move_value(expr, staged_row, target_type):
    m = re.fullmatch(r'(TO_GEOGRAPHY|TO_GEOMETRY|PARSE_JSON|TO_BINARY)\((%s)(?:, (\d+|\'BASE64\'))?\)' % IDENT, expr)
    if m:
        fn, col, arg = m.group(1), unquote(m.group(2)), m.group(3)
        v = staged_row.get(col)
        if v is None:
            return None
        if fn == "TO_GEOGRAPHY":
            return parse_geo(v, 4326)
        if fn == "TO_GEOMETRY":
            return parse_geo(v, int(arg) if arg else 0)
        if fn == "PARSE_JSON":
            return json.loads(v)
        return base64.b64decode(v)
    if re.fullmatch(IDENT, expr):
        return cast(staged_row.get(unquote(expr)), target_type)
    raise SQLError(422, "001003", "42000", "SQL compilation error: syntax error near '%s'" % expr[:20])


def run(sql, binds, ctx):
    """Returns (rowType list, rows of texts)."""
    s = sql.strip()
    if s == "SELECT CURRENT_VERSION()":
        return [row_type("CURRENT_VERSION()", "TEXT")], [["8.44.2"]]
    if s == "SHOW DATABASES":
        cols = [row_type("created_on", "TIMESTAMP_NTZ"), row_type("name", "TEXT"), row_type("owner", "TEXT")]
        return cols, [["1700000000.000000000", d, "SYSADMIN"] for d in DB]
    m = re.fullmatch(r"SHOW SCHEMAS IN DATABASE (%s)" % IDENT, s)
    if m:
        db = unquote(m.group(1))
        if db not in DB:
            raise not_found("Database '%s'" % db)
        cols = [row_type("created_on", "TIMESTAMP_NTZ"), row_type("name", "TEXT"), row_type("database_name", "TEXT")]
        return cols, [["1700000000.000000000", sc, db] for sc in DB[db]]
    m = re.fullmatch(r"SHOW OBJECTS IN SCHEMA ((?:%s\.)%s)" % (IDENT, IDENT), s)
    if m:
        db, sc = split_name(m.group(1))
        if db not in DB or sc not in DB[db]:
            raise not_found("Schema '%s.%s'" % (db, sc))
        cols = [row_type(n, "TEXT") for n in ("created_on", "name", "database_name", "schema_name", "kind")]
        return cols, [["", t, db, sc, v["kind"]] for t, v in DB[db][sc].items()]
    m = re.fullmatch(r"SELECT TABLE_NAME, COLUMN_NAME, DATA_TYPE FROM (%s)\.INFORMATION_SCHEMA\.COLUMNS "
                     r"WHERE TABLE_SCHEMA = \? AND DATA_TYPE IN \('GEOGRAPHY','GEOMETRY'\)" % IDENT, s)
    if m:
        db = unquote(m.group(1))
        if db not in DB:
            raise not_found("Database '%s'" % db)
        rows = []
        for t, v in DB[db].get(binds[0], {}).items():
            rows += [[t, c, info_type(ty)] for c, ty in v["columns"] if base_type(ty) in ("GEOGRAPHY", "GEOMETRY")]
        return [row_type(n, "TEXT") for n in ("TABLE_NAME", "COLUMN_NAME", "DATA_TYPE")], rows
    m = re.fullmatch(r"SELECT COLUMN_NAME, DATA_TYPE, NUMERIC_PRECISION, NUMERIC_SCALE FROM (%s)\.INFORMATION_SCHEMA\.COLUMNS "
                     r"WHERE TABLE_SCHEMA = \? AND TABLE_NAME = \? ORDER BY ORDINAL_POSITION" % IDENT, s)
    if m:
        db = unquote(m.group(1))
        if db not in DB:
            raise not_found("Database '%s'" % db)
        table = DB[db].get(binds[0], {}).get(binds[1])
        rows = []
        for c, ty in (table or {}).get("columns", []):
            p, sc = scale_of(ty)
            rows.append([c, info_type(ty), None if p is None else str(p), None if sc is None else str(sc)])
        return [row_type("COLUMN_NAME", "TEXT"), row_type("DATA_TYPE", "TEXT"),
                row_type("NUMERIC_PRECISION", "NUMBER(38,0)"), row_type("NUMERIC_SCALE", "NUMBER(38,0)")], rows
    m = re.fullmatch(r"SELECT 1 FROM (%s)\.INFORMATION_SCHEMA\.TABLES WHERE TABLE_SCHEMA = \? AND TABLE_NAME = \? LIMIT 1" % IDENT, s)
    if m:
        db = unquote(m.group(1))
        if db not in DB:
            raise not_found("Database '%s'" % db)
        found = binds[1] in DB[db].get(binds[0], {})
        return [row_type("1", "NUMBER(38,0)")], [["1"]] if found else []
    m = re.fullmatch(r'SELECT ST_SRID\((%s)\) FROM ((?:%s\.){2}%s) WHERE \1 IS NOT NULL LIMIT 1' % (IDENT, IDENT, IDENT), s)
    if m:
        col = unquote(m.group(1))
        table = find_table(split_name(m.group(2)))
        rows = [[str(r[col]["srid"])] for r in table["rows"] if r.get(col) is not None][:1]
        return [row_type("ST_SRID", "NUMBER(38,0)")], rows
    m = re.fullmatch(r"SELECT (.+) FROM ((?:%s\.){2}%s)" % (IDENT, IDENT), s, re.S)
    if m:
        table = find_table(split_name(m.group(2)))
        exprs = [select_expr(e, table) for e in split_list(m.group(1))]
        return [e[1] for e in exprs], [[e[2](r) for e in exprs] for r in table["rows"]]
    m = re.fullmatch(r"CREATE (OR REPLACE |TRANSIENT )?TABLE ((?:%s\.){2}%s) \((.*)\)" % (IDENT, IDENT), s, re.S)
    if m:
        db, sc, name = split_name(m.group(2))
        find_schema = DB.get(db, {}).get(sc)
        if find_schema is None:
            raise not_found("Schema '%s.%s'" % (db, sc))
        if name in find_schema and m.group(1) != "OR REPLACE ":
            raise SQLError(422, "002002", "42710", "SQL compilation error:\nObject '%s' already exists." % name)
        cols = []
        for part in split_list(m.group(3)):
            cm = re.fullmatch(r"(%s) (.+)" % IDENT, part)
            cols.append((unquote(cm.group(1)), cm.group(2)))
        find_schema[name] = {"kind": "TABLE", "columns": cols, "rows": [],
                             "transient": m.group(1) == "TRANSIENT "}
        return [row_type("status", "TEXT")], [["Table %s successfully created." % name]]
    m = re.fullmatch(r"INSERT INTO ((?:%s\.){2}%s) \((.*?)\) VALUES (.*)" % (IDENT, IDENT), s, re.S)
    if m:
        table = find_table(split_name(m.group(1)))
        cols = split_name(m.group(2))
        groups = re.findall(r"\(([?, ]+)\)", m.group(3))
        if sum(g.count("?") for g in groups) != len(binds):
            raise SQLError(422, "002049", "42601", "SQL compilation error: wrong number of bind values")
        i = 0
        for g in groups:
            row = {}
            for c in cols:
                row[c] = binds[i]
                i += 1
            table["rows"].append(row)
        return [row_type("number of rows inserted", "NUMBER(38,0)")], [[str(len(groups))]]
    m = re.fullmatch(r"INSERT INTO ((?:%s\.){2}%s) \((.*?)\) SELECT (.+) FROM ((?:%s\.){2}%s)" % (IDENT, IDENT, IDENT, IDENT), s, re.S)
    if m:
        target = find_table(split_name(m.group(1)))
        source = find_table(split_name(m.group(4)))
        cols = split_name(m.group(2))
        exprs = split_list(m.group(3))
        types = dict(target["columns"])
        for c in cols:
            if c not in types:
                raise SQLError(422, "000904", "42000", "SQL compilation error: invalid identifier '\"%s\"'" % c)
        new_rows = []
        for r in source["rows"]:
            new_rows.append({c: move_value(e, r, types[c]) for c, e in zip(cols, exprs)})
        target["rows"] += new_rows
        return [row_type("number of rows inserted", "NUMBER(38,0)")], [[str(len(new_rows))]]
    m = re.fullmatch(r"DROP TABLE IF EXISTS ((?:%s\.){2}%s)" % (IDENT, IDENT), s)
    if m:
        db, sc, name = split_name(m.group(1))
        DB.get(db, {}).get(sc, {}).pop(name, None)
        return [row_type("status", "TEXT")], [["%s successfully dropped." % name]]
    raise SQLError(422, "001003", "42000", "SQL compilation error:\nsyntax error line 1 at position 0 unexpected '%s'." % s[:20])


def is_table_read(sql):
    return (sql.startswith("SELECT ") and "INFORMATION_SCHEMA" not in sql and "ST_SRID" not in sql
            and re.search(r" FROM (?:%s\.){2}%s$" % (IDENT, IDENT), sql) is not None)


class API(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_json(self, status, obj):
        body = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def error_body(self, err, handle=None):
        self.send_json(err.status, {"code": err.code, "sqlState": err.state, "message": err.message,
                                    "statementHandle": handle or str(uuid.uuid4()),
                                    "createdOn": int(time.time() * 1000)})

    def authorised(self):
        try:
            return self.server.auth.check(self.headers)
        except SQLError as err:
            self.error_body(err)
            return None

    def answer(self, handle):
        r = RESULTS[handle]
        self.send_json(200, {
            "resultSetMetaData": {"numRows": r["rows"], "format": "jsonv2", "rowType": r["rowType"],
                                  "partitionInfo": [{"rowCount": len(p), "uncompressedSize": 0} for p in r["partitions"]]},
            "data": r["partitions"][0], "code": "090001", "sqlState": "00000",
            "statementHandle": handle, "message": "Statement executed successfully.",
            "createdOn": int(time.time() * 1000),
            "statementStatusUrl": "/api/v2/statements/%s" % handle})

    def do_POST(self):
        if not self.path.startswith("/api/v2/statements"):
            return self.send_json(404, {"code": "390404", "message": "Not found."})
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length)
        kind = self.authorised()
        if kind is None:
            return
        try:
            body = json.loads(raw)
        except ValueError:
            return self.send_json(400, {"code": "391900", "message": "Unable to parse JSON request."})
        bindings = body.get("bindings") or {}
        binds = [bindings[str(i + 1)]["value"] for i in range(len(bindings))]
        record = {k: body.get(k) for k in ("statement", "warehouse", "database", "schema", "role", "timeout")}
        record["bindings"] = bindings
        record["token_type"] = kind
        record["request_id"] = "requestId=" in self.path
        with LOCK:
            REQUESTS.append(record)
            try:
                needle = FAIL["needle"]
                if needle and needle in body.get("statement", ""):
                    FAIL["needle"] = None
                    raise SQLError(422, "100038", "22018", "Numeric value 'x' is not recognized")
                columns, rows = run(body.get("statement", ""), binds, body)
            except SQLError as err:
                return self.error_body(err)
            handle = str(uuid.uuid4())
            parts = [rows[i:i + PARTITION_ROWS] for i in range(0, len(rows), PARTITION_ROWS)] or [[]]
            RESULTS[handle] = {"rowType": columns, "partitions": parts, "rows": len(rows)}
        # Reads of tables run "asynchronously" once, as long queries do.
        if is_table_read(body.get("statement", "")):
            return self.send_json(202, {"code": "333334", "message": "Asynchronous execution in progress. Use provided query id to perform query monitoring and management.",
                                        "statementHandle": handle,
                                        "statementStatusUrl": "/api/v2/statements/%s" % handle})
        self.answer(handle)

    def do_GET(self):
        m = re.fullmatch(r"/api/v2/statements/([0-9a-f-]+)(?:\?partition=(\d+))?(?:&.*)?", self.path)
        if not m:
            return self.send_json(404, {"code": "390404", "message": "Not found."})
        if self.authorised() is None:
            return
        handle = m.group(1)
        with LOCK:
            r = RESULTS.get(handle)
        if r is None:
            return self.error_body(SQLError(422, "000709", "02000", "Statement %s not found" % handle), handle)
        if m.group(2) is None:
            return self.answer(handle)
        i = int(m.group(2))
        if i >= len(r["partitions"]):
            return self.error_body(SQLError(422, "000709", "02000", "Partition not found"), handle)
        self.send_json(200, {"data": r["partitions"][i]})


def plain(v):
    if isinstance(v, decimal.Decimal):
        return str(v)
    if isinstance(v, bytes):
        return base64.b64encode(v).decode()
    return v


class Control(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with LOCK:
            if self.path == "/requests":
                out = REQUESTS
            elif self.path.startswith("/fail?next="):
                FAIL["needle"] = urllib.parse.unquote(self.path.split("=", 1)[1])
                out = FAIL
            elif self.path.startswith("/clock?offset="):
                CLOCK["offset"] = int(self.path.split("=", 1)[1])
                out = CLOCK
            elif self.path == "/tables":
                out = ["%s.%s.%s" % (d, s, t) for d, ss in DB.items() for s, ts in ss.items() for t in ts]
            elif self.path.startswith("/table?name="):
                d, s, t = self.path[len("/table?name="):].split(".")
                table = DB.get(d, {}).get(s, {}).get(t)
                out = None if table is None else {
                    "columns": table["columns"],
                    "rows": [{k: plain(v) for k, v in r.items()} for r in table["rows"]]}
            else:
                out = None
            body = json.dumps(out, default=str).encode()
        self.send_response(200 if out is not None else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--config", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=443)
    ap.add_argument("--control-port", type=int, required=True)
    args = ap.parse_args()
    with open(args.config) as f:
        cfg = json.load(f)
    DB.update(catalogue(cfg))
    api = http.server.ThreadingHTTPServer((args.address, args.port), API)
    api.auth = Auth(cfg)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)
    api.socket = tls.wrap_socket(api.socket, server_side=True)
    control = http.server.ThreadingHTTPServer(("127.0.0.1", args.control_port), Control)
    threading.Thread(target=control.serve_forever, daemon=True).start()
    print("ready", flush=True)
    api.serve_forever()


if __name__ == "__main__":
    main()
