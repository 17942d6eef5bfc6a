// Mangled request inputs: download names, layer lists and form values.
#include "api/job_support.h"

#include <gtest/gtest.h>

namespace mirelo::api {
namespace {

// Names made only of printable ASCII without quote or backslash keep the quoted form alone.
// Everything else is escaped and gains a percent-encoded filename* part.
TEST(ContentDispositionTest, PlainNamesAsIsOthersEscapedWithUTF8Form) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"roads.geojson", R"(attachment; filename="roads.geojson")"},
      {"my roads (1).zip", R"(attachment; filename="my roads (1).zip")"},
      {"mirelo-output", R"(attachment; filename="mirelo-output")"},
      {"a\"b.zip", R"(attachment; filename="a\"b.zip"; filename*=UTF-8''a%22b.zip)"},
      {"a\\b", R"(attachment; filename="a\\b"; filename*=UTF-8''a%5Cb)"},
      // A line break can never start a new header field.
      {"x\r\nSet-Cookie: a=b", "attachment; filename=\"x__Set-Cookie: a=b\"; "
                               "filename*=UTF-8''x%0D%0ASet-Cookie%3A%20a%3Db"},
      {"stra\xc3\x9f" "e.gpkg",
       "attachment; filename=\"stra\xc3\x9f" "e.gpkg\"; filename*=UTF-8''stra%C3%9Fe.gpkg"},
      {"tab\there\x7f", "attachment; filename=\"tab_here_\"; filename*=UTF-8''tab%09here%7F"},
  };
  // The name is printed on a mismatch, to show which case failed.
  for (const Case& c : cases) EXPECT_EQ(ContentDisposition(c.name), c.want) << c.name;
}

// The cases cover splitting across values, input of only separators and spaces that yields
// nothing, and a duplicate spread over two values.
TEST(ParseLayersTest, SplitsTrimsDropsEmptyKeepsDuplicates) {
  struct Case {
    std::vector<std::string> values;
    std::vector<std::string> want;
  } cases[] = {
      {{"a, b", "c"}, {"a", "b", "c"}},
      {{" , ,, "}, {}},
      {{"roads", "roads,"}, {"roads", "roads"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    MultipartForm form;
    // The empty case leaves the field absent, which exercises the not-found branch.
    if (!c.values.empty()) form.values["layers"] = c.values;
    EXPECT_EQ(ParseLayers(form), c.want);
  }
}

TEST(FormValueTest, BodyFirstThenQuery) {
  Request req;
  // The query is percent-decoded, so %20q.py arrives as " q.py" and is trimmed to "q.py".
  req.raw_query = "output_format=CSV&target_crs=EPSG:3857&filename=%20q.py";
  MultipartForm form;
  form.values["output_format"] = {"GeoJSON", "GPKG"};
  // A blank form value, which FirstFormValue must skip in favour of the next name.
  form.values["script_filename"] = {"  "};
  EXPECT_EQ(FormValue(form, req, "output_format"), "GeoJSON");
  EXPECT_EQ(FormValue(form, req, "target_crs"), "EPSG:3857");
  EXPECT_EQ(FirstFormValue(form, req, {"script_filename", "filename"}), "q.py");
  // With the only name blank in the form and absent from the query, the result is "".
  EXPECT_EQ(FirstFormValue(form, req, {"script_filename"}), "");
}

}  // namespace
}  // namespace mirelo::api
