/*
 * Holds the PyQGIS script that the preview runs execute, as one raw string served by
 * PreviewProjectScript and written to disk by WriteScript. The script takes a raster, an output
 * project path and an optional layer name. It exits with 2 and a stderr message on too few
 * arguments, a missing or symlinked raster, an invalid layer or a failed write, and returns 0
 * otherwise. It starts QGIS without a GUI and builds a project holding that one raster layer, with
 * the CRS set to EPSG:3857 when valid or else to the layer's CRS. It records WMS entries such as a
 * 2048-pixel width and height limit, and shuts QGIS down in a finally block.
 */
#include "qgispreview/pyqgis.h"

namespace mirelo::qgispreview {
namespace {

// Kept to what QGIS needs to write the project: the raster is opened
// read-only and never changed; the server rewrites its location afterwards.
constexpr char kScript[] = R"PY(#!/usr/bin/env python3
"""Writes a QGIS project with one raster layer for QGIS Server previews.

usage: _create_preview_project.py RASTER OUTPUT.qgs [LAYER_NAME]
"""
import os
import sys


def fail(message):
    sys.stderr.write(message + "\n")
    return 2


def write_project(raster, output, name):
    from qgis.core import QgsCoordinateReferenceSystem, QgsProject, QgsRasterLayer

    layer = QgsRasterLayer(raster, name, "gdal")
    if not layer.isValid():
        summary = layer.error().summary() if layer.error() is not None else ""
        return fail("raster layer is not valid: " + (summary or "unknown"))
    project = QgsProject.instance()
    project.clear()
    crs = QgsCoordinateReferenceSystem("EPSG:3857")
    if crs.isValid():
        project.setCrs(crs)
    elif layer.crs().isValid():
        project.setCrs(layer.crs())
    project.addMapLayer(layer)
    project.writeEntry("WMSServiceTitle", "/", "Quarvel raster preview")
    project.writeEntryBool("WMSUseLayerIDs", "/", False)
    try:
        project.writeEntry("WMSCrsList", "/", ["EPSG:3857", "EPSG:4326"])
    except TypeError:
        project.writeEntry("WMSCrsList", "/", "EPSG:3857")
    project.writeEntry("WMSMaxWidth", "/", 2048)
    project.writeEntry("WMSMaxHeight", "/", 2048)
    project.writeEntry("WMSPrecision", "/", 8)
    directory = os.path.dirname(output)
    try:
        if directory:
            os.makedirs(directory, exist_ok=True)
        written = project.write(output)
    except OSError:
        written = False
    if not written:
        return fail("could not write project")
    return 0


def main(argv):
    if len(argv) < 3:
        sys.stderr.write("usage: %s RASTER OUTPUT.qgs [LAYER_NAME]\n" % os.path.basename(argv[0]))
        return 2
    raster = os.path.abspath(argv[1])
    output = os.path.abspath(argv[2])
    name = argv[3].strip() if len(argv) > 3 else ""
    if not name:
        name = "preview"
    if not os.path.isfile(raster):
        return fail("raster not found")
    if os.path.islink(raster):
        return fail("raster symlink rejected")

    os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
    from qgis.core import QgsApplication

    QgsApplication.setPrefixPath(os.environ.get("QGIS_PREFIX_PATH", "/usr"), True)
    app = QgsApplication([], False)
    app.initQgis()
    try:
        return write_project(raster, output, name)
    finally:
        app.exitQgis()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
)PY";

}  // namespace

// sizeof counts the terminating NUL of the array, so subtracting one keeps that zero byte out of
// the written script file.
std::string_view PreviewProjectScript() {
  return {kScript, sizeof kScript - 1};
}

}  // namespace mirelo::qgispreview
