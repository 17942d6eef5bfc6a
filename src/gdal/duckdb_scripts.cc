// The embedded Python helpers that drive libduckdb through ctypes inside the
// engine: the SQL Transform runner and the DuckDB writer. Both are fed to
// `python3 -` on standard input; every refusal is one line on standard
// error and exit status 1, which the server classifies.
#include "gdal/duckdb_scripts.h"

#include <string>

namespace mirelo::gdal {

// The part both scripts share: loading the library and running statements.
namespace {

// Python prelude shared by both scripts. load_library tries each candidate library name once,
// skipping empty or repeated ones, and declares 64-bit index and pointer types so that ctypes does
// not narrow them to int; if no candidate loads, it refuses. Database opens and then connects, and
// closes the database again if the connect fails. query renders every cell as text through
// duckdb_value_varchar, frees each string, maps NULL to None, and destroys the result in finally
// even when the query failed. literal doubles single quotes and ident drops double quotes. finish
// turns Refusal and DuckError into one stderr line; other exceptions also print a traceback.
constexpr char kCommonPart[] = R"PY(
import ctypes
import ctypes.util
import json
import os
import re
import sys
import traceback


class Refusal(Exception):
    pass


class DuckError(Exception):
    pass


class _Result(ctypes.Structure):
    _fields_ = [("column_count", ctypes.c_uint64), ("row_count", ctypes.c_uint64),
                ("rows_changed", ctypes.c_uint64), ("columns", ctypes.c_void_p),
                ("error_message", ctypes.c_char_p), ("internal_data", ctypes.c_void_p)]


def load_library():
    seen = set()
    for name in (ctypes.util.find_library("duckdb"), "libduckdb.so",
                 "/usr/lib/x86_64-linux-gnu/libduckdb.so"):
        if not name or name in seen:
            continue
        seen.add(name)
        try:
            lib = ctypes.CDLL(name)
        except OSError:
            continue
        idx = ctypes.c_uint64
        lib.duckdb_library_version.restype = ctypes.c_char_p
        lib.duckdb_result_error.restype = ctypes.c_char_p
        lib.duckdb_column_count.restype = idx
        lib.duckdb_row_count.restype = idx
        lib.duckdb_column_name.restype = ctypes.c_char_p
        lib.duckdb_column_name.argtypes = [ctypes.c_void_p, idx]
        lib.duckdb_value_varchar.restype = ctypes.c_void_p
        lib.duckdb_value_varchar.argtypes = [ctypes.c_void_p, idx, idx]
        lib.duckdb_value_is_null.restype = ctypes.c_bool
        lib.duckdb_value_is_null.argtypes = [ctypes.c_void_p, idx, idx]
        lib.duckdb_free.argtypes = [ctypes.c_void_p]
        return lib
    raise Refusal("libduckdb is not available in this Quarvel runtime.")


class Database:
    def __init__(self, lib, path, create_message, open_message):
        self.lib = lib
        self.db = ctypes.c_void_p()
        self.con = ctypes.c_void_p()
        if lib.duckdb_open(path.encode("utf-8"), ctypes.byref(self.db)) != 0:
            raise Refusal(create_message)
        if lib.duckdb_connect(self.db, ctypes.byref(self.con)) != 0:
            lib.duckdb_close(ctypes.byref(self.db))
            self.db = None
            raise Refusal(open_message)

    def close(self):
        if self.con is not None and self.con.value:
            self.lib.duckdb_disconnect(ctypes.byref(self.con))
        if self.db is not None and self.db.value:
            self.lib.duckdb_close(ctypes.byref(self.db))
        self.con = None
        self.db = None

    def query(self, sql):
        """Runs one statement; returns (column names, rows of texts or None)."""
        lib = self.lib
        res = _Result()
        state = lib.duckdb_query(self.con, sql.encode("utf-8"), ctypes.byref(res))
        try:
            if state != 0:
                err = lib.duckdb_result_error(ctypes.byref(res))
                text = err.decode("utf-8", "replace").strip() if err else ""
                raise DuckError(text or "The DuckDB operation failed.")
            ncol = lib.duckdb_column_count(ctypes.byref(res))
            nrow = lib.duckdb_row_count(ctypes.byref(res))
            names = []
            for c in range(ncol):
                n = lib.duckdb_column_name(ctypes.byref(res), c)
                names.append(n.decode("utf-8", "replace") if n else "")
            rows = []
            for r in range(nrow):
                row = []
                for c in range(ncol):
                    if lib.duckdb_value_is_null(ctypes.byref(res), c, r):
                        row.append(None)
                        continue
                    p = lib.duckdb_value_varchar(ctypes.byref(res), c, r)
                    if not p:
                        row.append(None)
                        continue
                    row.append(ctypes.string_at(p).decode("utf-8", "replace"))
                    lib.duckdb_free(p)
                rows.append(row)
            return names, rows
        finally:
            lib.duckdb_destroy_result(ctypes.byref(res))


def literal(text):
    return "'" + str(text).replace("'", "''") + "'"


def ident(text):
    return '"' + str(text).replace('"', "") + '"'


def finish(main):
    try:
        main()
    except Refusal as e:
        print(str(e), file=sys.stderr)
        sys.exit(1)
    except DuckError as e:
        print(str(e) or "The DuckDB operation failed.", file=sys.stderr)
        sys.exit(1)
    except SystemExit:
        raise
    except Exception:
        traceback.print_exc()
        print("QUARVEL_INTERNAL: The SQL Transform failed.", file=sys.stderr)
        sys.exit(1)
)PY";

// SQL Transform body. The query only runs after DuckDB's json_serialize_sql has parsed it.
// validate_tree then walks the whole tree and refuses more than one statement, any statement kind
// or function on the block lists, any READ_ or DUCKDB_ function, catalogue schemas, reserved
// result names, and any table that is not source, a CTE or an allowed table function. For example,
// SELECT * FROM source JOIN other is refused on other. infer_crs takes the first select item that
// touches geometry. ST_Transform(geom, 'EPSG:4326', 'EPSG:3857') gives EPSG:3857 as derived,
// because the last EPSG constant wins. Other geometry-producing ST_ calls give unknown, while a
// star, the geometry column or a CRS-keeping call give source_crs as preserved.
constexpr char kSQLTransformPart[] = R"PY(

BLOCKED_STATEMENTS = {
    "COPY_STATEMENT", "INSERT_STATEMENT", "DELETE_STATEMENT", "UPDATE_STATEMENT",
    "CREATE_STATEMENT", "DROP_STATEMENT", "ALTER_STATEMENT", "TRANSACTION_STATEMENT",
    "PRAGMA_STATEMENT", "ATTACH_STATEMENT", "DETACH_STATEMENT", "LOAD_STATEMENT",
    "EXPORT_STATEMENT", "IMPORT_STATEMENT", "VACUUM_STATEMENT", "CALL_STATEMENT",
    "SET_STATEMENT", "RESET_STATEMENT", "PREPARE_STATEMENT", "EXECUTE_STATEMENT",
    "EXTENSION_STATEMENT", "CREATE_SECRET_STATEMENT", "DROP_SECRET_STATEMENT",
    "EXPLAIN_STATEMENT",
}
BLOCKED_FUNCTIONS = {
    "READ_CSV", "READ_CSV_AUTO", "READ_JSON", "READ_JSON_AUTO", "READ_NDJSON",
    "READ_PARQUET", "READ_TEXT", "READ_BLOB", "READ_XLSX", "PARQUET_SCAN", "GLOB",
    "ST_READ", "ST_READ_META", "ST_WRITE", "ICEBERG_SCAN", "DELTA_SCAN", "POSTGRES_SCAN",
    "SQLITE_SCAN", "MYSQL_SCAN", "WHICH", "SYSTEM", "SHELL", "CREATE_SECRET", "GET_SECRET",
}
CRS_KEEPING = {
    "ST_BUFFER", "ST_CENTROID", "ST_ENVELOPE", "ST_CONVEXHULL", "ST_BOUNDARY", "ST_SIMPLIFY",
    "ST_SIMPLIFYPRESERVETOPOLOGY", "ST_INTERSECTION", "ST_UNION", "ST_DIFFERENCE",
    "ST_SYMDIFFERENCE", "ST_POINTONSURFACE", "ST_EXTERIORRING", "ST_MAKEVALID", "ST_REVERSE",
    "ST_FORCE2D", "ST_FORCE3D", "ST_COLLECTIONEXTRACT", "ST_DUMP", "ST_GEOMETRYN", "ST_MULTI",
    "ST_NORMALIZE", "ST_SNAP", "ST_SNAPTOGRID", "ST_REDUCEPRECISION",
}
NON_GEOMETRY = {
    "ST_AREA", "ST_LENGTH", "ST_DISTANCE", "ST_X", "ST_Y", "ST_ASTEXT", "ST_ASWKT", "ST_ASWKB",
    "ST_ASGEOJSON", "ST_GEOMETRYTYPE", "ST_SRID", "ST_ISVALID", "ST_NPOINTS", "ST_NUMPOINTS",
    "ST_NUMGEOMETRIES", "ST_CONTAINS", "ST_INTERSECTS", "ST_WITHIN", "ST_EQUALS",
    "ST_DISJOINT", "ST_TOUCHES", "ST_CROSSES", "ST_OVERLAPS", "ST_COVERS", "ST_COVEREDBY",
    "ST_DWITHIN",
}
CONSTRUCTORS = {"ST_GEOMFROMTEXT", "ST_GEOMFROMWKT", "ST_GEOMFROMWKB", "ST_GEOMFROMGEOJSON",
                "ST_POINT", "ST_MAKEPOINT"}
SCAN_OPAQUE = {"ST_X", "ST_Y", "ST_ASTEXT", "ST_ASWKT", "ST_ASWKB", "ST_ASGEOJSON",
               "ST_GEOMETRYTYPE", "ST_SRID", "ST_ISVALID"}
TRANSFORMS = {"ST_TRANSFORM", "ST_TRANSFORM_STRICT"}
ALLOWED_RELATIONS = {"source", "unnest", "generate_series", "range"}
CATALOG_SCHEMAS = {"pg_catalog", "information_schema"}
SPATIAL_FORMATS = {"gpkg", "geojson", "esri shapefile", "flatgeobuf", "gml", "kml"}
GEOMETRY_NAMES = ("geom", "geometry", "wkb_geometry", "the_geom")
FUNCTION_KINDS = {"FUNCTION_EXPRESSION", "FUNCTION", "TABLE_FUNCTION"}


def text_of(value):
    if isinstance(value, str):
        return value
    if isinstance(value, dict):
        for key in ("id", "name", "key", "class"):
            v = value.get(key)
            if isinstance(v, str) and v:
                return v
    return ""


def node_kind(obj):
    kind = text_of(obj.get("type"))
    if not kind:
        kind = text_of(obj.get("class"))
    return kind.upper()


def walk(tree):
    """Every object of the tree, in document order."""
    stack = [tree]
    while stack:
        item = stack.pop()
        if isinstance(item, dict):
            yield item
            stack.extend(reversed(list(item.values())))
        elif isinstance(item, list):
            stack.extend(reversed(item))


def validate_tree(tree):
    if not isinstance(tree, dict):
        raise Refusal("The SQL query could not be parsed.")
    if tree.get("error"):
        raise Refusal(str(tree.get("error_message") or tree.get("error_type") or
                          "The SQL query could not be parsed."))
    statements = tree.get("statements")
    if not isinstance(statements, list) or len(statements) != 1:
        raise Refusal("SQL Transform accepts one query. Remove extra statements.")
    kinds, tables, functions, ctes, schemas = set(), set(), set(), set(), set()
    for obj in walk(tree):
        kind = node_kind(obj)
        if kind:
            kinds.add(kind)
        for key in ("table_name", "table"):
            v = obj.get(key)
            if isinstance(v, str) and v:
                tables.add(v.lower())
        # This release names catalogue schemas only here.
        v = obj.get("schema_name")
        if isinstance(v, str) and v:
            schemas.add(v.lower())
        for key in ("function_name", "function"):
            v = obj.get(key)
            if isinstance(v, str) and v:
                functions.add(v.upper())
        if kind in FUNCTION_KINDS and isinstance(obj.get("name"), str) and obj["name"]:
            functions.add(obj["name"].upper())
        for key in ("cte_map", "cte"):
            cte = obj.get(key)
            if isinstance(cte, dict) and isinstance(cte.get("map"), list):
                for pair in cte["map"]:
                    first = pair[0] if isinstance(pair, list) and pair else pair
                    name = text_of(first) if not isinstance(first, str) else first
                    if isinstance(first, dict):
                        name = first.get("key") or first.get("name") or ""
                    if isinstance(name, str) and name:
                        ctes.add(name.lower())
    if kinds & BLOCKED_STATEMENTS:
        raise Refusal("This SQL statement is not allowed in SQL Transform.")
    for fn in sorted(functions):
        if fn in BLOCKED_FUNCTIONS:
            raise Refusal("Function %s is not allowed in SQL Transform." % fn)
    for fn in sorted(functions):
        if fn.startswith("READ_"):
            raise Refusal("Reading files other than source is not allowed.")
    # This release shows catalogue table functions such as duckdb_tables()
    # only as function names.
    for fn in sorted(functions):
        if fn.startswith("DUCKDB_"):
            raise Refusal("Catalog inspection is not allowed from SQL Transform.")
    others = tables - ALLOWED_RELATIONS - ctes
    if any(t.startswith("quarvel_") for t in others):
        raise Refusal("This relation name is reserved.")
    if (any(t.startswith("duckdb_") or t in CATALOG_SCHEMAS for t in others) or
            any(s.startswith("duckdb_") or s in CATALOG_SCHEMAS for s in schemas)):
        raise Refusal("Catalog inspection is not allowed from SQL Transform.")
    if others:
        raise Refusal("SQL Transform can only read the source relation in this version.")


def constants(tree):
    out = []
    for obj in walk(tree):
        if text_of(obj.get("class")).upper() != "CONSTANT":
            continue
        value = obj.get("value")
        if isinstance(value, dict):
            if value.get("is_null"):
                continue
            value = value.get("value")
        if isinstance(value, bool):
            continue
        if isinstance(value, (int, float)):
            out.append(str(int(value)))
        elif isinstance(value, str):
            out.append(value)
    return out


def crs_from_args(args):
    found = ""
    for text in constants(args):
        m = re.search(r"EPSG\s*:?\s*(\d+)", text, re.IGNORECASE)
        if m:
            found = "EPSG:" + m.group(1)
        elif re.fullmatch(r"\d{3,7}", text.strip()):
            found = "EPSG:" + text.strip()
    return found


def function_name(obj):
    if node_kind(obj) not in FUNCTION_KINDS and text_of(obj.get("class")).upper() != "FUNCTION":
        return ""
    name = obj.get("function_name")
    return name.upper() if isinstance(name, str) else ""


def is_star(obj):
    return text_of(obj.get("class")).upper() == "STAR" or node_kind(obj) == "STAR"


def column_name(obj):
    if text_of(obj.get("class")).upper() != "COLUMN_REF":
        return None
    names = obj.get("column_names")
    if isinstance(names, list) and names:
        return str(names[-1])
    return ""


def classify(obj, geom):
    """One of ("none",), ("star",), ("transform", crs), ("same",), ("unknown",), ("column",)."""
    if isinstance(obj, list):
        for item in obj:
            c = classify(item, geom)
            if c[0] != "none":
                return c
        return ("none",)
    if not isinstance(obj, dict):
        return ("none",)
    if is_star(obj):
        return ("star",)
    fn = function_name(obj)
    if fn:
        if fn in TRANSFORMS:
            crs = crs_from_args(obj.get("children", []))
            return ("transform", crs) if crs else ("unknown",)
        if fn in CRS_KEEPING:
            return ("same",)
        if fn.startswith("ST_"):
            return ("none",) if fn in NON_GEOMETRY else ("unknown",)
    col = column_name(obj)
    if col is not None:
        return ("column",) if col.lower() == geom.lower() else ("none",)
    for value in obj.values():
        if isinstance(value, (dict, list)):
            c = classify(value, geom)
            if c[0] != "none":
                return c
    return ("none",)


def scan(tree, geom, notes):
    if isinstance(tree, list):
        for item in tree:
            scan(item, geom, notes)
        return
    if not isinstance(tree, dict):
        return
    fn = function_name(tree)
    if fn:
        if fn in SCAN_OPAQUE:
            return
        if fn in TRANSFORMS:
            crs = crs_from_args(tree.get("children", []))
            if crs:
                notes["transform"] = crs
            else:
                notes["unknown"] = True
        elif fn in CRS_KEEPING:
            notes["same"] = True
        elif fn in CONSTRUCTORS:
            notes["unknown"] = True
    col = column_name(tree)
    if col is not None and col.lower() == geom.lower():
        notes["column"] = True
    for value in tree.values():
        if isinstance(value, (dict, list)):
            scan(value, geom, notes)


def infer_crs(tree, geom, result_geom, source_crs):
    node = {}
    try:
        node = tree["statements"][0]["node"]
    except (KeyError, IndexError, TypeError):
        node = {}
    select_list = node.get("select_list") if isinstance(node, dict) else None
    decided = ("none",)
    if isinstance(select_list, list):
        for item in select_list:
            decided = classify(item, geom)
            if decided[0] != "none":
                break
    if decided[0] == "none":
        if any(is_star(o) for o in walk(tree)):
            decided = ("star",)
        else:
            notes = {}
            if isinstance(select_list, list):
                scan(select_list, geom, notes)
            scan(tree, geom, notes)
            for key in ("transform", "unknown", "column", "same"):
                if key in notes:
                    decided = (key, notes[key]) if key == "transform" else (key,)
                    break
    kind = decided[0]
    if kind == "transform":
        return decided[1], "derived"
    if kind == "unknown":
        return "", "unknown"
    if source_crs:
        if kind in ("star", "column", "same"):
            return source_crs, "preserved"
        if result_geom and result_geom.lower() == geom.lower():
            return source_crs, "preserved"
    return "", "unknown"


def in_workspace(path):
    norm = os.path.normpath(path)
    return norm == "/workspace" or norm.startswith("/workspace/")


def is_geometry_type(t):
    t = (t or "").upper()
    return "GEOMETRY" in t or t == "WKB_BLOB"


def describe(db, table):
    _, rows = db.query("DESCRIBE " + table)
    return [(r[0] or "", r[1] or "") for r in rows]


def apply_settings(db, cfg):
    tmp = cfg.get("temp_directory") or "/workspace/work/sql/tmp"
    home = cfg.get("home_directory") or "/workspace/work/sql"
    for d in (home, tmp):
        os.makedirs(d, exist_ok=True)
    settings = [
        ("extension_directory", literal(cfg["extension_directory"])),
        ("home_directory", literal(home)),
        ("temp_directory", literal(tmp)),
        ("autoinstall_known_extensions", "false"),
        ("autoload_known_extensions", "false"),
        ("allow_unsigned_extensions", "false"),
    ]
    if cfg.get("memory_limit"):
        settings.append(("memory_limit", literal(cfg["memory_limit"])))
    if cfg.get("threads"):
        settings.append(("threads", str(int(cfg["threads"]))))
    if cfg.get("max_temp_directory_size"):
        settings.append(("max_temp_directory_size", literal(cfg["max_temp_directory_size"])))
    required = {"memory_limit", "temp_directory", "extension_directory", "threads"}
    for name, value in settings:
        statement = "SET %s=%s" % (name, value)
        try:
            db.query(statement)
        except DuckError:
            if name in required:
                db.query(statement)
    try:
        db.query("SET disabled_filesystems=" + literal("HTTPFileSystem,S3FileSystem"))
    except DuckError:
        pass


def register_source(db, cfg):
    for name in ("quarvel_result", "source", "raw_source"):
        for kind in ("VIEW", "TABLE"):
            try:
                db.query("DROP %s IF EXISTS %s" % (kind, name))
            except DuckError:
                pass
    src = cfg["source"]
    ext = os.path.splitext(src)[1].lower()
    geom_field = cfg.get("geom_field") or ""
    spatial = bool(geom_field) or (cfg.get("source_format") or "").lower() in SPATIAL_FORMATS
    if not spatial and ext in (".parquet", ".pq", ".geoparquet"):
        reader = "SELECT * FROM read_parquet(" + literal(src) + ")"
    elif not spatial and ext in (".csv", ".tsv"):
        reader = "SELECT * FROM read_csv_auto(" + literal(src) + ", HEADER=true)"
    else:
        reader = "SELECT * FROM ST_Read(" + literal(src)
        if cfg.get("layer"):
            reader += ", layer=" + literal(cfg["layer"])
        reader += ")"
    db.query("CREATE OR REPLACE TEMP TABLE raw_source AS " + reader)
    columns = describe(db, "raw_source")
    found = ""
    for name, typ in columns:
        if is_geometry_type(typ):
            found = name
            break
    if not found:
        for name, _ in columns:
            if name.lower() in GEOMETRY_NAMES:
                found = name
                break
    wanted = geom_field or ("geometry" if found else "")
    fields = {f.lower() for f in cfg.get("field_names") or []}
    fid = (cfg.get("fid_column") or "").lower()
    excluded = []
    for name, _ in columns:
        if name == found or name.lower() in fields:
            continue
        if name.lower() == "ogc_fid" or (fid and name.lower() == fid):
            excluded.append(name)
    renamed = False
    if found and wanted and found.lower() != wanted.lower() and \
            not any(n.lower() == wanted.lower() for n, _ in columns):
        renamed = True
    if excluded or renamed:
        drop = excluded + ([found] if renamed else [])
        sql = "SELECT * EXCLUDE (" + ", ".join(ident(n) for n in drop) + ")"
        if renamed:
            sql += ", " + ident(found) + " AS " + ident(wanted)
        sql += " FROM raw_source"
    else:
        sql = "SELECT * FROM raw_source"
    db.query("CREATE OR REPLACE TEMP TABLE source AS " + sql)
    db.query("DROP TABLE IF EXISTS raw_source")
    if renamed:
        return wanted
    return found or wanted


def main():
    if len(sys.argv) != 2:
        raise Refusal("usage: sql_transform.py CONFIG.json")
    config_path = sys.argv[1]
    with open(config_path, encoding="utf-8") as f:
        cfg = json.load(f)
    query = (cfg.get("sql") or "").strip().rstrip(";").strip()
    mode = (cfg.get("mode") or "execute").lower()
    limit = int(cfg.get("limit") or 0)
    cfg.setdefault("database", "/workspace/work/sql/work.duckdb")
    if not cfg.get("extension_directory"):
        cfg["extension_directory"] = "/root/.duckdb/extensions"
    for path in (cfg.get("source"), cfg.get("dest"), cfg.get("database"), config_path):
        if path and not in_workspace(path):
            raise Refusal("SQL Transform paths must stay inside the job workspace.")
    lib = load_library()
    os.makedirs(os.path.dirname(cfg["database"]) or ".", exist_ok=True)
    db = Database(lib, cfg["database"], "The DuckDB workspace database could not be created.",
                  "The DuckDB workspace database could not be opened.")
    try:
        run(db, lib, cfg, query, mode, limit)
    finally:
        db.close()


def run(db, lib, cfg, query, mode, limit):
    apply_settings(db, cfg)
    _, rows = db.query("SELECT json_serialize_sql(" + literal(query) + ")")
    try:
        tree = json.loads(rows[0][0])
    except (ValueError, IndexError, TypeError):
        raise Refusal("The SQL query could not be parsed.")
    validate_tree(tree)
    try:
        db.query("SET extension_directory=" + literal(cfg["extension_directory"]))
        db.query("LOAD spatial")
    except DuckError:
        # DuckDB's own text would tell the user to install the extension,
        # which no job may do.
        raise Refusal("The DuckDB spatial extension could not be loaded.")
    _, rows = db.query(
        "SELECT extension_version FROM duckdb_extensions() WHERE extension_name='spatial'")
    spatial_version = (rows[0][0] or "") if rows else ""
    geom_alias = register_source(db, cfg)
    try:
        db.query("SET allowed_directories=" + literal("/workspace"))
    except DuckError:
        pass
    sql = "CREATE OR REPLACE TEMP TABLE quarvel_result AS SELECT * FROM (\n" + query + \
        "\n) AS quarvel_preview"
    if mode == "preview" and limit > 0:
        sql += " LIMIT %d" % limit
    db.query(sql)
    columns = describe(db, "quarvel_result")
    geoms = [(n, t) for n, t in columns if is_geometry_type(t)]
    if geoms:
        names = [n for n, _ in columns]
        if "OGC_FID" in names:
            fields = {f.lower() for f in cfg.get("field_names") or []}
            if "ogc_fid" in fields:
                db.query('ALTER TABLE quarvel_result RENAME COLUMN "OGC_FID" TO ogc_fid')
            else:
                db.query('ALTER TABLE quarvel_result DROP COLUMN "OGC_FID"')
            columns = describe(db, "quarvel_result")
            geoms = [(n, t) for n, t in columns if is_geometry_type(t)]
    has_geometry = bool(geoms)
    geometry_field, geometry_type = (geoms[0] if geoms else ("", ""))
    crs, crs_mode = "", "unknown"
    if has_geometry:
        geom = geom_alias or cfg.get("geom_field") or geometry_field
        crs, crs_mode = infer_crs(tree, geom, geometry_field, cfg.get("source_crs") or "")
    dest = cfg["dest"]
    os.makedirs(os.path.dirname(dest) or ".", exist_ok=True)
    if os.path.lexists(dest):
        os.remove(dest)
    lower = dest.lower()
    if not has_geometry and lower.endswith(".gpkg"):
        dest = dest[:-5] + ".parquet"
    elif has_geometry and lower.endswith(".parquet"):
        dest = dest[:-8] + ".gpkg"
    if has_geometry:
        options = ["FORMAT GDAL", "DRIVER 'GPKG'", "LAYER_NAME " + literal("sql_result")]
        clean = geometry_field.replace("'", "").replace('"', "")
        if clean:
            options.append("LAYER_CREATION_OPTIONS ('GEOMETRY_NAME=" + clean + "')")
        if crs:
            options.append("SRS " + literal(crs))
        db.query("COPY quarvel_result TO " + literal(dest) + " (" + ", ".join(options) + ")")
        fmt, layer = "GPKG", "sql_result"
    else:
        db.query("COPY quarvel_result TO " + literal(dest) + " (FORMAT PARQUET)")
        fmt, layer = "Parquet", ""
    _, rows = db.query("SELECT COUNT(*) FROM quarvel_result")
    try:
        row_count = int(rows[0][0])
    except (ValueError, IndexError, TypeError):
        row_count = 0
    truncated = mode == "preview" and limit > 0 and row_count >= limit
    version = lib.duckdb_library_version()
    print(json.dumps({
        "ok": True, "dest": dest, "format": fmt, "layer": layer,
        "has_geometry": has_geometry, "geometry_field": geometry_field,
        "geometry_type": geometry_type, "crs": crs, "crs_mode": crs_mode,
        "row_count": row_count, "truncated": truncated,
        "columns": [{"name": n, "type": t} for n, t in columns],
        "duckdb_version": version.decode("utf-8", "replace") if version else "",
        "spatial_version": spatial_version, "geom_alias": geom_alias,
    }))


if __name__ == "__main__":
    finish(main)
)PY";

// Writer body. argv must hold exactly four values: source, database file, table and extension
// directory. Opening the database file creates it. The three statements run in order because
// ST_Read needs spatial loaded, and LOAD finds the extension only after extension_directory is
// set. Any statement whose text contains install, in any letter case, is refused before it runs.
// The table name goes through ident and the source path through literal. The connection and
// database are closed whether the statements succeed or fail.
constexpr char kWriteDuckDBPart[] = R"PY(

def main():
    if len(sys.argv) != 5:
        raise Refusal("usage: write_duckdb.py SRC DST TABLE EXTENSION_DIRECTORY")
    src, dst, table, ext_dir = sys.argv[1:5]
    lib = load_library()
    db = Database(lib, dst, "The DuckDB database could not be created.",
                  "The DuckDB database could not be opened.")
    try:
        for statement in ("SET extension_directory=" + literal(ext_dir),
                          "LOAD spatial",
                          "CREATE TABLE " + ident(table) + " AS SELECT * FROM ST_Read(" +
                          literal(src) + ")"):
            if "install" in statement.lower():
                raise Refusal("DuckDB extension install is not allowed")
            db.query(statement)
    finally:
        db.close()


if __name__ == "__main__":
    finish(main)
)PY";

}  // namespace

// The returned script takes its JSON configuration path as its only argument and refuses any
// source, dest, database or config path outside /workspace. It then applies settings with
// extension autoinstall and autoload off and HTTP and S3 filesystems disabled, validates the
// query, and loads spatial without installing it. Next it copies the input into a temp table named
// source, renaming the detected geometry column to the wanted name when that name is free, and
// limits file access to /workspace. It materialises the query, adding LIMIT in preview mode, and
// writes GeoPackage when geometry exists or Parquet otherwise, swapping the file extension to
// match. Finally it prints one JSON summary line.
const std::string& SQLTransformScript() {
  // The script is built once, on first call, as a heap string that is never freed, so the
  // reference stays valid even during static destruction at exit, and C++ makes the local static's
  // initialisation thread-safe. The prelude must come first because the transform body calls its
  // helpers and ends with the finish(main) entry point.
  static const std::string* script = new std::string(std::string(kCommonPart) + kSQLTransformPart);
  return *script;
}

// Built the same way as SQLTransformScript, with the writer body appended after the shared
// prelude, so failures reach the caller as one stderr line and status 1.
const std::string& WriteDuckDBScript() {
  // The prelude precedes the body because the writer's main relies on load_library, Database,
  // literal, ident and finish.
  static const std::string* script = new std::string(std::string(kCommonPart) + kWriteDuckDBPart);
  return *script;
}

}  // namespace mirelo::gdal
