// The text, path, coordinate and shaping routines the operations are built
// from, each against the inputs that break a careless version.
#include "aiimport/steps.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "aiimport/jsonpath.h"

namespace mirelo::aiimport {
namespace {

using nlohmann::json;

// "ok:<value>" or "err:<message>", so tables compare one string.
template <class T>
std::string Outcome(const Result<T>& r) {
  // A failed result prints only its error text, and r's value is read only after this check.
  if (!r) return "err:" + r.error().Text();
  // The formatting is chosen at compile time by result type. JSON results are dumped. Doubles go
  // through json, so whole numbers keep a ".0": 7 prints "7.0" and -1e3 prints "-1000.0". String
  // results are copied as they are.
  if constexpr (std::is_same_v<T, json>) {
    return "ok:" + r->dump();
  } else if constexpr (std::is_same_v<T, double>) {
    return "ok:" + json(*r).dump();
  } else {
    return "ok:" + std::string(*r);
  }
}

// StripJavaScriptAssignment skips a leading byte-order mark and new lines, accepts a name that
// starts with $, allows no spaces around =, and drops the trailing ";" with white space on either
// side. A dotted target such as window.data is not an assignment, and in a chained "a = b = [1]"
// only the first name is removed.
TEST(ExtractionTest, AssignmentsAndBrackets) {
  struct Case {
    std::string in;
    std::string want;
  } strip[] = {
      {"\xEF\xBB\xBF\nconst data = [1,2];", "ok:[1,2]"},
      {"var x=\n{\"a\":1} ; ", "ok:{\"a\":1}"},
      {"$v = 3", "ok:3"},
      {"window.data = [1];", "err:no JavaScript assignment wrapper found"},
      {"var x = ;", "err:JavaScript assignment had no value"},
      {"var a = b = [1];", "ok:b = [1]"},
  };
  for (const auto& c : strip) EXPECT_EQ(Outcome(StripJavaScriptAssignment(c.in)), c.want) << c.in;

  Case extract[] = {
      {"/* [ */ {\"a\":1} ] rest", "ok:[ */ {\"a\":1} ]"},
      {"text {\"a\":\"}]\",'b':'{\\''} tail ]", "ok:{\"a\":\"}]\",'b':'{\\''}"},
      {"{\"a\":[1,2}", "err:unbalanced JSON"},
      {"[{\"a\":1}", "err:unterminated JSON"},
      {"no json here", "err:no JSON object or array found"},
      {"\xEF\xBB\xBF  [1] [2]", "ok:[1]"},
  };
  for (const auto& c : extract) EXPECT_EQ(Outcome(ExtractJSONValue(c.in)), c.want) << c.in;

  // Single-quoted strings become double-quoted: inner double quotes gain a backslash, an escaped
  // single quote loses it, and other escapes such as \n stay as written. Double-quoted strings
  // pass untouched even when they hold an apostrophe. A raw line break inside a single-quoted
  // string is an error.
  Case quotes[] = {
      {"{'a': 'say \"hi\"'}", "ok:{\"a\": \"say \\\"hi\\\"\"}"},
      {"['it\\'s', 'a\\nb']", "ok:[\"it's\", \"a\\nb\"]"},
      {"{\"k\": \"it's\"}", "ok:{\"k\": \"it's\"}"},
      {"['broken\nline']", "err:unterminated JavaScript string"},
      {"[\"open", "err:unterminated JSON string"},
  };
  for (const auto& c : quotes) EXPECT_EQ(Outcome(JavaScriptStringsToJSON(c.in)), c.want) << c.in;
}

// Every case selects from the same document. An empty or space-padded "$" yields the whole of it,
// keys may be quoted either way or dotted, and an index may have a leading zero. Null is a leaf
// that can be selected but not descended. Negative, wildcard and overlong indexes, recursive
// descent and a space between segments are all refused.
TEST(JSONPathTest, GrammarAndSelection) {
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"", "ok:{\"a b\":{\"c\":[10,20]},\"n\":null,\"s\":\"x\"}"},
      {" $ ", "ok:{\"a b\":{\"c\":[10,20]},\"n\":null,\"s\":\"x\"}"},
      {"$['a b'].c[01]", "ok:20"},
      {"$[\"a b\"][\"c\"][0]", "ok:10"},
      {"$.n", "ok:null"},
      {"$.n.x", "err:path not found"},
      {"$.s.x", "err:expected object, received string"},
      {"$['a b'][0]", "err:expected array, received object"},
      {"$['a b'].c[2]", "err:path index 2 out of range"},
      {"$.missing", "err:path key \"missing\" not found"},
      {"features", "err:path must start with $"},
      {"$.", "err:empty path key"},
      {"$.-x", "err:invalid path key"},
      {"$['a/b']", "err:invalid path key"},
      {"$['a b", "err:unclosed path key"},
      {"$['a b'", "err:unclosed path index"},
      {"$['a b'.c", "err:unclosed path index"},
      {"$[", "err:unclosed path index"},
      {"$[99999999999999999999]", "err:invalid path index"},
      {"$[-1]", "err:invalid path index"},
      {"$[*]", "err:invalid path index"},
      {"$..c", "err:invalid path key"},
      {"$ .c", "err:invalid path syntax"},
      {"$.caf\xc3\xa9", "err:invalid path syntax"},
  };
  for (const auto& c : cases) {
    // SelectPath returns a pointer into doc, so doc must stay alive until the result is dumped
    // below.
    json doc = json::parse(R"({"a b":{"c":[10,20]},"n":null,"s":"x"})");
    auto r = SelectPath(doc, c.path);
    const std::string got = r ? "ok:" + (*r)->dump() : "err:" + r.error().Text();
    EXPECT_EQ(got, c.want) << c.path;
  }
  // Alternating "[0]" and ".k" builds a path of 16 segments, which ParseJSONPath accepts; one more
  // ".k" makes 17 and fails as too deep.
  std::string deep = "$";
  for (int i = 0; i < 16; ++i) deep += i % 2 ? ".k" : "[0]";
  EXPECT_TRUE(ParseJSONPath(deep).has_value());
  EXPECT_EQ(ParseJSONPath(deep + ".k").error().Text(), "path too deep");
  // This path parses even though its dotted keys start with a digit, contain "$" or are
  // multi-byte.
  EXPECT_TRUE(ParseJSONPath("$.9$x[0].\xc3\xaa").has_value());
}

// Fixed-width decimal codes, optionally separated, each map to one ASCII character. "49504653" at
// width 2 splits into 49, 50, 46, 53, that is "1", "2", ".", "5", giving 12.5. With separator "1"
// at width 4, "0049100501004610053" reads 0049, 1, 0050, 1, 0046, 1, 0053 and gives the same
// number. Outer spaces are trimmed, and codes 31 and 127 fall outside printable ASCII.
TEST(CoordinateTest, DecodingCoercionAndLooks) {
  struct Case {
    std::string text;
    int width;
    std::string sep;
    std::string want;
  } decode[] = {
      {"49504653", 2, "", "ok:12.5"},
      {" 049,050 ", 3, ",", "ok:12"},
      {"0049100501004610053", 4, "1", "ok:12.5"},
      {"0049005000", 4, "", "err:encoded length 10 is not a multiple of width 4; if character "
                            "codes are delimited, set decoder.separator"},
      {",049,050", 3, ",", "err:encoded coordinate is not decimal character codes"},
      {"049,050,", 3, ",", "err:encoded coordinate ended after separator"},
      {"049050", 3, ",", "err:expected separator \",\" at offset 3"},
      {"049,05", 3, ",", "err:truncated character code at offset 4"},
      {"0031", 4, "", "err:decoded coordinate character is not printable ASCII"},
      {"0127", 4, "", "err:decoded coordinate character is not printable ASCII"},
      {"00a9", 4, "", "err:encoded coordinate is not decimal character codes"},
      {"  ", 4, "", "err:empty encoded coordinate"},
  };
  for (const auto& c : decode) {
    EXPECT_EQ(Outcome(DecodeDecimalCharCodes(c.text, c.width, c.sep)), c.want) << c.text;
  }

  // CoerceNumber trims a string and reads it as a decimal double. A decimal comma, a hexadecimal
  // float and a value beyond the double range all fail. A value that is neither a string nor a
  // number fails, naming its type.
  struct Coerce {
    json value;
    std::string want;
  } coerce[] = {
      {json(" 12.5 "), "ok:12.5"},
      {json("-1e3"), "ok:-1000.0"},
      {json(7.0), "ok:7.0"},
      {json("12,5"), "err:coordinate \"12,5\" is not numeric"},
      {json("0x1p3"), "err:coordinate \"0x1p3\" is not numeric"},
      {json("1e999"), "err:coordinate \"1e999\" is not numeric"},
      {json(true), "err:coordinate has unsupported type bool"},
  };
  for (const auto& c : coerce) EXPECT_EQ(Outcome(CoerceNumber(c.value)), c.want) << c.value;
  // The words NaN and -Infinity are accepted and give the non-finite doubles.
  EXPECT_TRUE(std::isnan(*CoerceNumber(json("NaN"))));
  EXPECT_TRUE(std::isinf(*CoerceNumber(json("-Infinity"))));

  // The length limits of LooksLikeCoordinateText: twelve digits pass and thirteen do not. "1."
  // followed by 38 digits (40 characters) passes, and with 39 digits (41 characters) it does not.
  EXPECT_FALSE(LooksLikeCoordinateText("1234567890123"));
  EXPECT_TRUE(LooksLikeCoordinateText("123456789012"));
  EXPECT_TRUE(LooksLikeCoordinateText("1." + std::string(38, '1')));
  EXPECT_FALSE(LooksLikeCoordinateText("1." + std::string(39, '1')));
  EXPECT_FALSE(LooksLikeCoordinateText("abc"));
}

// Feature 1 has a null geometry and yields no call. Feature 2 nests a point two
// GeometryCollections deep and yields exactly one call, so the visits are {0, 2}.
TEST(CoordinateTest, WalksAndMapsGeometries) {
  json fc = json::parse(R"({"type":"FeatureCollection","features":[
      {"type":"Feature","geometry":{"type":"Point","coordinates":[1,2]}},
      {"type":"Feature","geometry":null},
      {"type":"Feature","geometry":{"type":"GeometryCollection","geometries":[
        {"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[3,4]}]}]}}]})");
  std::vector<int> seen;
  ASSERT_TRUE(WalkGeometries(fc, [&](int i, json&) -> Status {
    seen.push_back(i);
    return Ok();
  }));
  EXPECT_EQ(seen, (std::vector<int>{0, 2}));

  // A bare GeometryCollection is walked too, and a member that is not an object fails the walk.
  json bad = json::parse(R"({"type":"GeometryCollection","geometries":[5]})");
  EXPECT_EQ(WalkGeometries(bad, [](int, json&) { return Ok(); }).error().Text(),
            "invalid geometry collection member");

  std::vector<std::string> paths;
  auto collect = [&](const std::string& p, const json& leaf) -> Result<json> {
    paths.push_back(p);
    return leaf;
  };
  // A ring of five positions: the ring is not a position, each member is.
  ASSERT_TRUE(MapCoordinates(json::parse("[[0,0],[1,0],[1,1],[0,1],[0,0]]"), "r", collect));
  // Each of the five positions contributes two leaves, making ten paths; the last one indexes
  // position 4, member 1.
  EXPECT_EQ(paths.size(), 10u);
  EXPECT_EQ(paths[9], "r[4][1]");
  paths.clear();
  // A bare number is itself the leaf and keeps the path as given.
  ASSERT_TRUE(MapCoordinates(json(5.0), "root", collect));
  EXPECT_EQ(paths, (std::vector<std::string>{"root"}));
  // An array of positions is not itself a position.
  EXPECT_FALSE(IsPosition(json::parse("[[0,0],[1,0],[1,1],[0,0]]")));

  // An array nested inside a position is reported with a Go-style type name and the path from
  // geometry.
  json nested = json::parse(R"({"type":"Point","coordinates":[1,[2]]})");
  EXPECT_EQ(AssertNumericCoordinates(nested).error().Text(),
            "coordinates have unsupported type []interface {} at geometry.coordinates[1]");
}

// The expected text lists keys alphabetically because nlohmann::json keeps object members sorted.
// A bare geometry becomes one Feature with empty properties. Any object with a features member
// becomes a FeatureCollection, whatever its type. Null features become empty, and non-array
// features fail. A lone collection in an array keeps extra members such as crs, while two
// collections merge and lose them. A mixed array flattens features, wrapped geometries and
// collection members in order.
TEST(ShapingTest, AsFeatureCollection) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"type":"Point","coordinates":[1,2]})",
       R"(ok:{"features":[{"geometry":{"coordinates":[1,2],"type":"Point"},"properties":{},"type":"Feature"}],"type":"FeatureCollection"})"},
      {R"({"type":"Layer","features":[]})", R"(ok:{"features":[],"type":"FeatureCollection"})"},
      {R"({"type":"Point","features":[]})", R"(ok:{"features":[],"type":"FeatureCollection"})"},
      {R"({"type":"FeatureCollection","features":null})",
       R"(ok:{"features":[],"type":"FeatureCollection"})"},
      {R"({"type":"FeatureCollection","features":{}})",
       "err:FeatureCollection features is not an array"},
      {R"([{"type":"FeatureCollection","crs":1,"features":[]}])",
       R"(ok:{"crs":1,"features":[],"type":"FeatureCollection"})"},
      {R"([{"type":"FeatureCollection","crs":1,"features":[{"id":1}]},{"type":"FeatureCollection","features":[{"id":2}]}])",
       R"(ok:{"features":[{"id":1},{"id":2}],"type":"FeatureCollection"})"},
      {R"([{"type":"Feature","id":1},{"type":"Point"},{"type":"FeatureCollection","features":[{"id":3}]}])",
       R"(ok:{"features":[{"id":1,"type":"Feature"},{"geometry":{"type":"Point"},"properties":{},"type":"Feature"},{"id":3}],"type":"FeatureCollection"})"},
      {"[1]", "err:array item is not a GeoJSON object"},
      {R"([{"type":"Thing"}])", "err:array item is not a GeoJSON Feature"},
      {"[]", R"(ok:{"features":[],"type":"FeatureCollection"})"},
      {R"({"a":1})", "err:JSON object is not GeoJSON"},
      {"\"x\"", "err:normalized value is not GeoJSON"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(AsFeatureCollection(json::parse(c.in))), c.want) << c.in;
  // An empty array is not GeoJSON-like, but one Feature in an array is enough even beside a
  // number, and so is an object with a features member.
  EXPECT_FALSE(IsGeoJSONLike(json::array()));
  EXPECT_TRUE(IsGeoJSONLike(json::parse(R"([{"type":"Feature"},1])")));
  EXPECT_TRUE(IsGeoJSONLike(json::parse(R"({"features":[]})")));
}

// A missing type and a null geometry both pass, but any type other than exactly "Feature" fails,
// and so does a member that is not an object. A string coordinate fails with the feature's index
// and the path. A lone Feature or null is not accepted as the result.
TEST(ShapingTest, FinalChecks) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"type":"FeatureCollection","features":[{"geometry":null},{"type":"Feature"}]})", ""},
      {R"({"type":"FeatureCollection","features":[{"type":"feature"}]})",
       "feature 0 has type feature"},
      {R"({"type":"FeatureCollection","features":[{},3]})", "feature 1 is invalid"},
      {R"({"type":"FeatureCollection","features":[{"geometry":{"type":"Point","coordinates":[1,"2"]}}]})",
       "feature 0: coordinates remain strings after normalization at geometry.coordinates[1]"},
      {R"({"type":"Feature"})", "result is not a FeatureCollection"},
      {"null", "missing FeatureCollection"},
  };
  for (const auto& c : cases) {
    Status s = ValidateFeatureCollection(json::parse(c.in));
    EXPECT_EQ(s ? "" : s.error().Text(), c.want) << c.in;
  }
}

// Every number, from a small integer to one beyond 64 bits, is read as a double, and brackets
// inside a string do not count toward the depth.
TEST(ParseDocumentTest, NumbersAreDoublesAndDepthIsBounded) {
  auto doc = ParseDocument(R"({"n":12345678901234567890,"i":5,"s":"[[["})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_TRUE((*doc)["i"].is_number_float());
  EXPECT_TRUE((*doc)["n"].is_number_float());
  // Exactly kMaxNestingDepth levels parse, while 100000 unclosed brackets fail with the limit
  // message instead of a syntax error.
  EXPECT_TRUE(ParseDocument(std::string(kMaxNestingDepth, '[') + std::string(kMaxNestingDepth, ']')));
  auto deep = ParseDocument(std::string(100000, '['));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Text(), "JSON nesting exceeds the limit of 256 levels");
  // A second top-level value makes the whole text invalid.
  EXPECT_EQ(ParseDocument("[1] [2]").error().Text(), "source is not valid JSON");
}

}  // namespace
}  // namespace mirelo::aiimport
