// Misread tool reports (ogrinfo / gdalinfo JSON) and wrong pure steps of conversion.
#include "gdal/inspection.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gdal/convert.h"

namespace mirelo::gdal {
namespace {

using json = nlohmann::json;
using Args = std::vector<std::string>;

// Covers a second geometry field being ignored and a layer whose geometry type is "None". It also
// covers a PROJJSON id with a non-EPSG authority giving way to the coordinate system's own id,
// whose code is a string.
TEST(OgrinfoJSONTest, LayersGeometryAndCRS) {
  auto r = ParseOgrinfoJSON(R"({"driverShortName":"GPKG","layers":[
    {"name":"a","featureCount":3,"fidColumnName":" fid ",
     "geometryFields":[{"name":"geom","type":" Multi Polygon ","extent":[0,1,2,3],
       "coordinateSystem":{"projjson":{"id":{"authority":"EPSG","code":4326}}}},
       {"name":"second","type":"Point"}],
     "fields":[{"name":"n","type":"Integer","width":5,"nullable":false},{"name":"s","type":"String"}]},
    {"name":"b","geometryFields":[{"name":"g","type":"None"}]},
    {"name":"c","geometryFields":[{"name":"g","type":"Point",
       "coordinateSystem":{"projjson":{"id":{"authority":"ESRI","code":102100}},
                           "id":{"authority":"epsg","code":"3857"}}}]}]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->driver_short_name, "GPKG");
  ASSERT_EQ(r->layers.size(), 3u);
  const Layer& a = r->layers[0];
  EXPECT_EQ(a.feature_count, 3);
  // The fid column name is trimmed.
  EXPECT_EQ(a.fid_column, "fid");
  EXPECT_TRUE(a.has_geometry);
  EXPECT_EQ(a.geometry_type, "MultiPolygon");
  EXPECT_EQ(a.crs, "EPSG:4326");
  EXPECT_EQ(a.extent, (std::vector<double>{0, 1, 2, 3}));
  EXPECT_EQ(a.geom_field, "geom");
  ASSERT_EQ(a.fields.size(), 2u);
  EXPECT_EQ(a.fields[0].nullable, std::optional<bool>(false));
  // A field with no nullable key keeps the optional unset.
  EXPECT_FALSE(a.fields[1].nullable.has_value());
  const Layer& b = r->layers[1];
  EXPECT_FALSE(b.has_geometry);
  EXPECT_EQ(b.geom_field, "g");
  EXPECT_EQ(b.feature_count, 0);
  EXPECT_TRUE(b.crs.empty());
  // Layer b has no fields key, yet ToJSON still writes an empty array.
  EXPECT_EQ(ToJSON(b)["fields"], json::array());
  EXPECT_EQ(r->layers[2].crs, "EPSG:3857");

  // Plain text and truncated JSON both fail instead of throwing.
  EXPECT_FALSE(ParseOgrinfoJSON("ERROR 1: nope").has_value());
  EXPECT_FALSE(ParseOgrinfoJSON(R"({"layers":[)").has_value());
}

TEST(OgrinfoJSONTest, EPSGFromIdentifiers) {
  EXPECT_EQ(EPSGFromID(json{{"authority", "EPSG"}, {"code", 27700}}), "EPSG:27700");
  // A float code prints without a fraction.
  EXPECT_EQ(EPSGFromID(json{{"authority", "EPSG"}, {"code", 3857.0}}), "EPSG:3857");
  EXPECT_EQ(EPSGFromID(json{{"authority", "OGC"}, {"code", "CRS84"}}), "");
  // A unit code is not a CRS; the WKT then decides.
  json cs = {{"id", {{"authority", "EPSG"}, {"code", 9001}}},
             {"wkt", "GEOGCRS[\"WGS 84\",ID[\"EPSG\",4326]]"}};
  // The id's code 9001 is refused as a CRS, so the result comes from the WKT.
  EXPECT_EQ(CRSFromCoordinateSystem(cs), "EPSG:4326");
  // A null value is not an object and yields "".
  EXPECT_EQ(CRSFromCoordinateSystem(json()), "");
}

TEST(PredicatesTest, GeometryFieldAndDriverTypes) {
  EXPECT_TRUE(IsSpatialGeometryType(" Multi Polygon "));
  // Any type outside the deny list counts as spatial.
  EXPECT_TRUE(IsSpatialGeometryType("unknown"));
  EXPECT_FALSE(IsSpatialGeometryType("WKB"));
  EXPECT_FALSE(IsSpatialGeometryType(""));
  // Matches on the "binary" substring after squashing.
  EXPECT_TRUE(IsBinaryFieldType("LONG BINARY"));
  EXPECT_TRUE(IsBinaryFieldType("varbinary"));
  EXPECT_FALSE(IsBinaryFieldType("String"));
  // The driver ID is trimmed and case-folded before it is compared.
  EXPECT_TRUE(DriverRequiresGeometry(" ESRI Shapefile "));
  EXPECT_FALSE(DriverRequiresGeometry("GeoJSON"));
  EXPECT_EQ(NormalizeGeomType(" NULL "), "");
}

// Band blocks are 256 wide in a 1024-wide raster, overview counts are 0, 3 and 2, and one wgs84
// position has only one number.
TEST(GdalinfoJSONTest, RasterFacts) {
  Inspection in;
  ASSERT_TRUE(ApplyGdalinfoJSON(R"({"driverShortName":"GTiff","size":[1024,512],
    "geoTransform":[100,0.5,0,200,0,-0.5],
    "bands":[{"band":1,"type":"Byte","block":[256,256],"overviews":[],"noDataValue":0,"description":" d "},
             {"band":2,"type":"Byte","overviews":[{"size":[1,1]},{"size":[1,1]},{"size":[1,1]}]},
             {"band":3,"type":"Byte","overviews":[{"size":[1,1]},{"size":[1,1]}]}],
    "metadata":{"IMAGE_STRUCTURE":{"COMPRESSION":"LZW","LAYOUT":"COG","x":1}},
    "wgs84Extent":{"type":"Polygon","coordinates":[[[1,2],[3],[5,-1],[4,6]]]}})", &in).has_value());
  EXPECT_EQ(in.width, 1024);
  EXPECT_EQ(in.band_count, 3);
  // From the geotransform: x from 100 to 100+0.5*1024 = 612, and y from 200-0.5*512 = -56 to 200.
  EXPECT_EQ(in.extent, (std::vector<double>{100, -56, 612, 200}));
  EXPECT_EQ(in.pixel_size, (std::vector<double>{0.5, 0.5}));
  // The position [3] is skipped, so the bounds come from [1,2], [5,-1] and [4,6].
  EXPECT_EQ(in.wgs84_extent, (std::vector<double>{1, -1, 5, 6}));
  EXPECT_EQ(in.overview_count, 3);
  // The block width of 256 is less than 1024, so the raster counts as tiled.
  EXPECT_EQ(in.tiled, std::optional<bool>(true));
  EXPECT_TRUE(in.cog);
  EXPECT_EQ(in.compression, "LZW");
  EXPECT_EQ(in.bands[0].nodata, std::optional<double>(0));
  EXPECT_EQ(in.bands[0].description, "d");

  // The geotransform alone would give {5,4,1029,5}, but the corner coordinates take precedence.
  Inspection corners;
  ASSERT_TRUE(ApplyGdalinfoJSON(R"({"driverShortName":"COG","size":[1024,1],
    "geoTransform":[5,1,0,5,0,-1],"cornerCoordinates":{"upperLeft":[0,10],"lowerRight":[20,0]},
    "bands":[{"band":1,"block":[1024,1]}]})", &corners).has_value());
  EXPECT_EQ(corners.extent, (std::vector<double>{0, 0, 20, 10}));
  // The block is as wide as the raster, so it is a strip and not tiled.
  EXPECT_EQ(corners.tiled, std::optional<bool>(false));
  // The layout comes from the COG driver name because there is no IMAGE_STRUCTURE.
  EXPECT_EQ(corners.layout, "COG");
  EXPECT_FALSE(ToJSON(corners).contains("wgs84_extent"));

  Inspection no_block;
  // With no block size, tiled stays unset. warnings is still written as an empty array, and errors
  // is left out.
  ASSERT_TRUE(ApplyGdalinfoJSON(R"({"size":[2,2],"bands":[{"band":1}]})", &no_block).has_value());
  json j = ToJSON(no_block);
  EXPECT_FALSE(j.contains("tiled"));
  EXPECT_EQ(j["warnings"], json::array());
  EXPECT_FALSE(j.contains("errors"));
  // Text that is not JSON is refused before any field is written.
  EXPECT_FALSE(ApplyGdalinfoJSON("not json", &no_block).has_value());
}

// Expects a fixed argument order: the output path comes before the input path, and the layer names
// come last. The layer " rivers " is trimmed, the lower-case source CRS is normalised, and a blank
// keep-field is dropped. Field names with spaces or a leading digit are quoted.
TEST(VectorArgsTest, ArgumentOrderAndSelections) {
  ConvertOptions o;
  o.output_driver = "ESRI Shapefile";
  o.layers = {"roads", " rivers "};
  o.allowed_layers = {"roads", "rivers"};
  o.source_crs = "epsg:27700";
  o.target_crs = "EPSG:4326";
  o.assign_crs = "EPSG:3857";  // ignored with a target
  o.restrict_fields = true;
  o.keep_fields = {"name", "Population 2020", "2x", " "};
  o.output_geom_type = "multipolygon";
  o.limit = 10;
  auto args = VectorConvertArgs("/workspace/in.gpkg", "/workspace/out.shp", o);
  ASSERT_TRUE(args.has_value()) << args.error().Text();
  EXPECT_EQ(*args, (Args{"-overwrite", "-f", "ESRI Shapefile", "-lco", "ENCODING=UTF-8",
                         "-s_srs", "EPSG:27700", "-t_srs", "EPSG:4326", "-select",
                         "name,\"Population 2020\",\"2x\"", "-nlt", "MULTIPOLYGON",
                         "-limit", "10", "/workspace/out.shp", "/workspace/in.gpkg",
                         "roads", "rivers"}));

  // With SQL, the expected arguments have no -select and no -nlt, and the single layer becomes the
  // -nln name. Of the creation options, only SPATIAL_INDEX=YES is kept.
  ConvertOptions sql;
  sql.output_driver = "DXF";
  sql.layers = {"roads"};
  sql.sql = "SELECT * FROM roads";
  sql.sql_dialect = "SQLITE";
  sql.output_geom_type = "Polygon25D";
  sql.creation_options = {"SPATIAL_INDEX=YES", "BAD OPTION=1", "NOEQUALS"};
  sql.restrict_fields = true;  // ignored with SQL
  args = VectorConvertArgs("in", "out", sql);
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(*args, (Args{"-overwrite", "-f", "DXF", "-lco", "SPATIAL_INDEX=YES",
                         "-skipfailures", "-dialect", "SQLITE", "-sql",
                         "SELECT * FROM roads", "-nln", "roads", "out", "in"}));

  // Restricting fields with none listed expects an empty -select. The padded assign CRS is trimmed
  // into -a_srs.
  ConvertOptions empty_select;
  empty_select.output_driver = "GPKG";
  empty_select.restrict_fields = true;
  empty_select.assign_crs = " EPSG:4326 ";
  args = VectorConvertArgs("in", "out", empty_select);
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(*args, (Args{"-overwrite", "-f", "GPKG", "-a_srs", "EPSG:4326", "-select", "",
                         "out", "in"}));
}

// Each case gives the error code and message expected for a refused option set.
TEST(VectorArgsTest, Refusals) {
  struct Case {
    ConvertOptions o;
    const char* code;
    const char* message;
  } cases[] = {
      {{.output_driver = "GPKG", .layers = {"-oops"}}, "invalid_parameter",
       "A requested layer name is not valid."},
      {{.output_driver = "GPKG", .layers = {"lakes"}, .allowed_layers = {"roads"}},
       "invalid_parameter", "A requested layer is not in this dataset."},
      {{.output_driver = ""}, "unsupported_format", "The output format is not supported."},
      {{.output_driver = "GPKG", .target_crs = "WGS84"}, "invalid_target_crs",
       "The CRS must be an EPSG code such as EPSG:4326."},
  };
  for (const auto& c : cases) {
    auto args = VectorConvertArgs("in", "out", c.o);
    ASSERT_FALSE(args.has_value()) << c.message;
    EXPECT_EQ(args.error().code(), c.code);
    EXPECT_EQ(args.error().message(), c.message);
  }
}

TEST(ConvertHelpersTest, FileNamesAndCounts) {
  // Expects the directory to be dropped and a missing dot to be added to the extension.
  // "data.zip.shp" loses both of its extensions.
  EXPECT_EQ(OutputFilename("roads.shp", ".gpkg"), "roads.gpkg");
  EXPECT_EQ(OutputFilename("dir/roads.shp", "gpkg"), "roads.gpkg");
  EXPECT_EQ(OutputFilename("data.zip.shp", ".geojson"), "data.geojson");
  // A name with no stem falls back to "mirelo".
  EXPECT_EQ(OutputFilename(".shp", ".zip"), "mirelo.zip");
  EXPECT_EQ(OutputFilename("roads", ""), "roads");
  // Identifiers are expected in double quotes, with the embedded quote removed from the layer
  // name.
  EXPECT_EQ(InvalidGeomSQL("ro\"ads", "geom"),
            "SELECT COUNT(*) AS n FROM \"roads\" WHERE \"geom\" IS NOT NULL AND NOT "
            "ST_IsValid(\"geom\")");
  // The count is read either from an ogrinfo feature dump line or from a "COUNT = n" line. Text
  // with neither gives nullopt.
  EXPECT_EQ(ParseInvalidCount("Layer name: SELECT\nOGRFeature(SELECT):0\n  n (Integer) = 7\n"),
            std::optional<int64_t>(7));
  EXPECT_EQ(ParseInvalidCount("COUNT = 3"), std::optional<int64_t>(3));
  EXPECT_EQ(ParseInvalidCount("nothing"), std::nullopt);
}

}  // namespace
}  // namespace mirelo::gdal
