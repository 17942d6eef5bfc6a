#!/usr/bin/env python3
"""Fails when a package includes or links a package of a higher layer.

Packages depend only downwards. This is the one table of layers: a package
directory under src/ that is missing from it fails the check too, so a new
package is placed on purpose. Within a layer any use is allowed.

    check_layers.py SRC_DIR     check the tree
    check_layers.py --self-test plant violations in a scratch tree and
                                make sure each one is reported
"""

import os
import re
import sys
import tempfile

# Lowest first.
LAYERS = [
    # What every layer uses: text, coded errors, JSON, time, cancellation,
    # byte codecs.
    ("base", ["strx", "encerr", "jsonx", "timex", "ctx", "codec"]),
    ("foundations", ["config", "logx", "proc", "httpc", "security",
                     "appsecret", "storage", "appdb", "dataset", "redact"]),
    ("engines", ["transform", "recipes", "gdal", "dbtool", "pgconn", "mssql",
                 "mysql", "oci", "duckdb", "bq", "sf"]),
    ("connectors", ["publicdata", "objectstore", "blobstore", "gdrive", "ckan", "stac",
                    "ogcfeatures", "geoserverclient", "geonodeclient",
                    "hubclient", "httpout"]),
    ("domain", ["importers", "source", "sources", "destination",
                "destinations", "llm", "aiimport", "jobs", "qgispreview",
                "sync", "pipelines", "notifyhooks", "auth", "mail", "admin"]),
    ("edges", ["api", "webui", "cmd/mirelo", "cmd/quarvel-setup", "setup"]),
]

LAYER_OF = {}
for rank, (_, packages) in enumerate(LAYERS):
    for package in packages:
        LAYER_OF[package] = rank

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
LIBRARY = re.compile(r"\bmirelo_([a-z0-9_]+)\b")
SOURCE_SUFFIXES = (".h", ".cc")


def library_name(package):
    return package.replace("/", "_")


LIBRARY_OF = {library_name(p): p for p in LAYER_OF}


def packages_in(src):
    """Package directories: src/<name>/ and src/cmd/<name>/ with a CMakeLists.txt."""
    found = []
    for name in sorted(os.listdir(src)):
        path = os.path.join(src, name)
        if not os.path.isdir(path):
            continue
        if name == "cmd":
            for sub in sorted(os.listdir(path)):
                if os.path.isfile(os.path.join(path, sub, "CMakeLists.txt")):
                    found.append("cmd/" + sub)
        elif os.path.isfile(os.path.join(path, "CMakeLists.txt")):
            found.append(name)
    return found


def included_package(target):
    parts = target.split("/")
    if len(parts) < 2:
        return None
    if parts[0] == "cmd" and len(parts) >= 3:
        return "cmd/" + parts[1]
    return parts[0]


def layer_name(package):
    return LAYERS[LAYER_OF[package]][0]


def check(src):
    problems = []
    for package in packages_in(src):
        if package not in LAYER_OF:
            problems.append(
                f"src/{package}: package has no layer; add it to the table in "
                f"{os.path.relpath(__file__)}")
            continue
        rank = LAYER_OF[package]
        root = os.path.join(src, package)
        for dirpath, _, files in os.walk(root):
            for f in sorted(files):
                path = os.path.join(dirpath, f)
                rel = os.path.relpath(path, os.path.dirname(src))
                if f == "CMakeLists.txt":
                    with open(path, encoding="utf-8") as fh:
                        text = re.sub(r"#.*", "", fh.read())
                    for m in LIBRARY.finditer(text):
                        used = LIBRARY_OF.get(m.group(1))
                        if used is not None and LAYER_OF[used] > rank:
                            problems.append(
                                f"{rel}: {package} ({layer_name(package)}) links "
                                f"mirelo_{m.group(1)} ({layer_name(used)})")
                elif f.endswith(SOURCE_SUFFIXES):
                    with open(path, encoding="utf-8", errors="replace") as fh:
                        text = fh.read()
                    for m in INCLUDE.finditer(text):
                        used = included_package(m.group(1))
                        if used in LAYER_OF and LAYER_OF[used] > rank:
                            line = text.count("\n", 0, m.start()) + 1
                            problems.append(
                                f"{rel}:{line}: {package} ({layer_name(package)}) "
                                f"includes \"{m.group(1)}\" ({layer_name(used)})")
    return problems


def self_test():
    """Each planted violation must be reported, and a clean tree must pass."""
    def write(root, rel, text):
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as fh:
            fh.write(text)

    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src")
        write(tmp, "src/strx/CMakeLists.txt", "mirelo_package(strx)\n")
        write(tmp, "src/strx/ascii.cc", '#include "strx/ascii.h"\n')
        write(tmp, "src/gdal/CMakeLists.txt",
              "# mirelo_jobs in a comment is not a link\n"
              "mirelo_package(gdal DEPS mirelo_strx mirelo_encerr)\n")
        write(tmp, "src/gdal/runtime.cc",
              '#include "gdal/runtime.h"\n#include "strx/ascii.h"\n')
        write(tmp, "src/cmd/mirelo/CMakeLists.txt",
              "target_link_libraries(mirelo_cmd_mirelo PUBLIC mirelo_api mirelo_gdal)\n")
        write(tmp, "src/cmd/mirelo/main.cc", '#include "api/server.h"\n')
        if check(src):
            failures.append(f"clean tree reported: {check(src)}")

        planted = [
            ("src/strx/utf8.cc", '#include "encerr/error.h"\n#include "api/http.h"\n',
             'includes "api/http.h"'),
            ("src/gdal/CMakeLists.txt",
             "mirelo_package(gdal DEPS mirelo_strx TEST_DEPS mirelo_jobs)\n",
             "links mirelo_jobs"),
            ("src/strx/utf8_test.cc", '#include "cmd/mirelo/run.h"\n',
             'includes "cmd/mirelo/run.h"'),
            ("src/newpkg/CMakeLists.txt", "mirelo_package(newpkg)\n",
             "newpkg: package has no layer"),
        ]
        for rel, text, expected in planted:
            path = os.path.join(tmp, rel)
            before = open(path, encoding="utf-8").read() if os.path.exists(path) else None
            write(tmp, rel, text)
            found = check(src)
            if not any(expected in p for p in found):
                failures.append(f"{rel}: expected a report with {expected!r}, got {found}")
            if before is None:
                os.remove(path)
            else:
                write(tmp, rel, before)
    for f in failures:
        print("self-test:", f, file=sys.stderr)
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    problems = check(argv[1])
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"{len(problems)} layering violation(s); layers, lowest first: "
              + ", ".join(name for name, _ in LAYERS), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
