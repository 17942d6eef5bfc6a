// Downloaded files given unsafe or wrong names, extensions or service kinds.
#include "importers/naming.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "importers/media_type.h"

namespace mirelo::importers {
namespace {

// Parses an address from a test table. A parse failure is recorded against the text, so every
// address in a table must be valid.
security::URL MustURL(const std::string& text) {
  auto u = security::ParseURL(text);
  EXPECT_TRUE(u) << text;
  return *u;
}

// A scratch directory named from the process id and a per-process counter. The constructor creates
// it and the destructor removes it with its contents, so each test starts empty and leaves nothing
// behind.
class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("naming-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string path() const { return path_.string(); }
  // Creates or overwrites name in the directory with bytes in binary mode and returns its full
  // path. The temporary stream closes at the end of the statement, so the file is complete before
  // the path is used.
  std::string Write(const std::string& name, const std::string& bytes) const {
    std::string p = path() + "/" + name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

 private:
  // Incremented on each construction, so two TempDirs alive in one process never share a path.
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// Spaces become underscores and directory parts are dropped. A decodable filename* wins over
// filename, with non-ASCII letters removed ("%C3%BCber%20plan.csv" gives "ber_plan.csv"). RFC 2231
// continuations are joined. "upload", dots-only names, a repeated parameter and a missing
// disposition type all give empty.
TEST(FilenameFromDispositionTest, Table) {
  struct Case {
    const char* disposition;
    const char* want;
  };
  const Case cases[] = {
      {"attachment; filename=roads.zip", "roads.zip"},
      {"attachment; filename=\"my roads.geojson\"", "my_roads.geojson"},
      {"attachment; filename=\"../../etc/passwd\"", "passwd"},
      {"attachment; filename='quoted.csv'", "quoted.csv"},
      {"attachment; filename=plain.csv; filename*=UTF-8''%C3%BCber%20plan.csv", "ber_plan.csv"},
      {"attachment; filename*=us-ascii'en'parcels%2Egpkg", "parcels.gpkg"},
      // An undecodable extended value leaves the plain one.
      {"attachment; filename=fallback.tif; filename*=latin1''x.tif", "fallback.tif"},
      {"attachment; filename*0=\"long\"; filename*1=\"name.kml\"", "longname.kml"},
      {"attachment; filename=upload", ""},
      {"attachment; filename=\"...\"", ""},
      {"attachment", ""},
      {"", ""},
      {"attachment; filename", ""},
      {"attachment; filename=a.csv; filename=b.csv", ""},
      {"; filename=a.csv", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FilenameFromDisposition(c.disposition), c.want) << c.disposition;
  }
}

// Type matching ignores case and parameters. Both JSON types map to ".geojson". Unknown or
// malformed types give empty.
TEST(ExtFromContentTypeTest, Table) {
  struct Case {
    const char* content_type;
    const char* want;
  };
  const Case cases[] = {
      {"text/csv", ".csv"},
      {"Text/CSV; charset=utf-8", ".csv"},
      {"application/csv", ".csv"},
      {"image/tiff", ".tif"},
      {"image/geotiff", ".tif"},
      {"application/zip", ".zip"},
      {"application/x-zip-compressed", ".zip"},
      {"application/json", ".geojson"},
      {"application/geo+json", ".geojson"},
      {"application/gml+xml; version=3.2", ".gml"},
      {"application/flatgeobuf", ".fgb"},
      {"application/geopackage+sqlite3", ".gpkg"},
      {"application/vnd.google-earth.kmz", ".kmz"},
      {"application/vnd.google-earth.kml+xml", ".kml"},
      {"text/plain", ""},
      {"", ""},
      {"not a type", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtFromContentType(c.content_type), c.want) << c.content_type;
  }
}

// Magic bytes win over the Content-Type, so zip bytes labelled text/plain are ".zip". A signature
// cut short matches nothing. The SQLite header needs all 16 bytes including its NUL. Leading
// whitespace before "{" or "[" still means GeoJSON, even under text/csv.
TEST(SniffExtTest, Table) {
  struct Case {
    std::string prefix;
    const char* content_type;
    const char* want;
  };
  const Case cases[] = {
      {std::string("PK\x03\x04rest", 8), "text/plain", ".zip"},
      {std::string("PK\x03", 3), "", ""},
      {std::string("II*\0....", 8), "", ".tif"},
      {std::string("MM\0*....", 8), "", ".tif"},
      {std::string("SQLite format 3\0", 16), "", ".gpkg"},
      {"SQLite format 3", "", ""},  // too short for the header
      {"  \n\t{\"type\":1}", "text/csv", ".geojson"},
      {"[1,2]", "", ".geojson"},
      {"id,name\n", "text/csv", ".csv"},
      {"<html>", "text/html", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SniffExt(c.prefix, c.content_type), c.want) << c.prefix;
  }
}

// The three fixture files hold zip, JSON and plain-text bodies; a case's path picks which bytes
// are sniffed.
TEST(ChooseFilenameTest, Table) {
  TempDir dir;
  const std::string zip = dir.Write("z", std::string("PK\x03\x04....", 8));
  const std::string json = dir.Write("j", "{\"type\":\"FeatureCollection\"}");
  const std::string text = dir.Write("t", "hello");
  struct Case {
    const char* name;
    const char* disposition;
    const char* url;  // empty: no address
    const char* content_type;
    std::string path;
    const char* want;
  };
  // Name sources are tried in order: disposition, then path segment, then "download". A
  // disposition name without an extension takes the sniffed one even when the address says .csv,
  // and an existing extension is kept even over zip bytes. "upload" from either source falls
  // through to the next source. A trailing slash uses the last non-empty segment.
  const Case cases[] = {
      {"disposition without ext sniffs", "attachment; filename=roads", "http://h/x/y.csv", "",
       zip, "roads.zip"},
      {"disposition keeps ext", "attachment; filename=roads.kml", "http://h/x", "", zip,
       "roads.kml"},
      {"disposition bare when nothing known", "attachment; filename=roads", "", "", text,
       "roads"},
      {"disposition upload ignored", "attachment; filename=upload", "http://h/d/parcels.gpkg", "",
       zip, "parcels.gpkg"},
      {"path with trailing slash sniffs", "", "http://h/data/", "", json, "data.geojson"},
      {"path decoded", "", "http://h/files/my%20roads.csv", "", text, "my_roads.csv"},
      {"path without ext uses type", "", "http://h/export", "text/csv", text, "export.csv"},
      {"path without ext and nothing known", "", "http://h/export", "", text, "download"},
      {"empty path uses type", "", "http://h", "application/geo+json", text,
       "download.geojson"},
      {"slashes only", "", "http://h///", "", json, "download.geojson"},
      {"path named upload", "", "http://h/upload", "", text, "download"},
      {"nothing recognisable", "", "", "", "", "download"},
      {"json error body still geojson", "", "http://h/api", "application/json", json,
       "api.geojson"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<security::URL> url;
    // An empty url string means no address, so ChooseFilename receives a null pointer.
    if (*c.url) url = MustURL(c.url);
    EXPECT_EQ(ChooseFilename(c.disposition, url ? &*url : nullptr, c.content_type, c.path),
              c.want);
  }
}

// Matching is by whole path segment in any case, so "FeatureServerData" is not a service. The
// query check ignores case in both the key and the value.
TEST(ServiceKindTest, Table) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://h/arcgis/rest/services/x/FeatureServer/0", "featureserver"},
      {"https://h/arcgis/rest/services/x/MAPSERVER", "mapserver"},
      {"https://h/geoserver/wfs", "wfs"},
      {"https://h/ows?request=GetFeature&SERVICE=WFS", "wfs"},
      {"https://h/x/FeatureServerData/file.zip", ""},
      {"https://h/data/roads.zip", ""},
  };
  for (const Case& c : cases) {
    security::URL u = MustURL(c.url);
    EXPECT_EQ(ServiceKind(&u), c.want) << c.url;
  }
  EXPECT_EQ(ServiceKind(nullptr), "");
}

// Numbering starts at 2 and goes before the extension; a name without an extension gets a bare
// "-2".
TEST(UniquePathTest, NumbersThenTimestamp) {
  TempDir dir;
  EXPECT_EQ(UniquePath(dir.path(), "a.csv"), dir.path() + "/a.csv");
  dir.Write("a.csv", "1");
  EXPECT_EQ(UniquePath(dir.path(), "a.csv"), dir.path() + "/a-2.csv");
  dir.Write("a-2.csv", "1");
  EXPECT_EQ(UniquePath(dir.path(), "a.csv"), dir.path() + "/a-3.csv");
  dir.Write("noext", "1");
  EXPECT_EQ(UniquePath(dir.path(), "noext"), dir.path() + "/noext-2");
  // a-2.csv already exists, so this exhausts every numbered candidate from 2 to 999 and forces the
  // timestamp fallback.
  for (int n = 3; n <= 999; ++n) dir.Write("a-" + std::to_string(n) + ".csv", "");
  std::string last = UniquePath(dir.path(), "a.csv");
  EXPECT_TRUE(last.starts_with(dir.path() + "/a-")) << last;
  EXPECT_TRUE(last.ends_with(".csv"));
  // The timestamp value varies, so only its shape is checked. Being longer than "a-1000.csv" tells
  // it apart from any numbered candidate.
  EXPECT_GT(last.size(), (dir.path() + "/a-1000.csv").size()) << last;
}

// The scheme is ignored and the host compared without case. An explicit ":443" differs from no
// port even for https, because port text is compared, not the effective port.
TEST(SameHostTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  const Case cases[] = {
      {"https://Example.COM/a", "http://example.com/b", true},
      {"https://example.com/a", "https://example.com:443/a", false},
      {"http://[::1]:80/", "http://[::1]:80/x", true},
      {"http://a.test/", "http://b.test/", false},
  };
  for (const Case& c : cases) {
    security::URL a = MustURL(c.a), b = MustURL(c.b);
    EXPECT_EQ(SameHost(&a, &b), c.want) << c.a << " " << c.b;
  }
  security::URL a = MustURL("http://a/");
  EXPECT_FALSE(SameHost(&a, nullptr));
}

// The type and parameter names are lower-cased, quoted values are unquoted, and a trailing ";" is
// accepted. An empty type part, an empty parameter name, an unterminated quote, or names repeated
// in different case are refused.
TEST(MediaTypeTest, ParsesParametersAndRefusesMalformed) {
  auto mt = ParseMediaType("Text/CSV; Charset=\"utf-8\"; header=present;");
  ASSERT_TRUE(mt);
  EXPECT_EQ(mt->type, "text/csv");
  EXPECT_EQ(mt->params["charset"], "utf-8");
  EXPECT_EQ(mt->params["header"], "present");
  for (const char* bad : {"", "text/", "/csv", "text/csv; =x", "text/csv; a=\"open",
                          "text/csv; a=1; A=2"}) {
    EXPECT_FALSE(ParseMediaType(bad)) << bad;
  }
}

// Neither helper fails on a missing file: FileSize gives 0 and ReadPrefix gives an empty string.
TEST(FileSizeTest, MissingIsZero) {
  TempDir dir;
  EXPECT_EQ(FileSize(dir.Write("f", "12345")), 5);
  EXPECT_EQ(FileSize(dir.path() + "/missing"), 0);
  EXPECT_EQ(ReadPrefix(dir.path() + "/missing"), "");
}

}  // namespace
}  // namespace mirelo::importers
