// JSON bodies nested deep enough to exhaust memory before they are refused.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/http.h"

namespace mirelo::api {
namespace {

// Decodes the text as a request body with DecodeJSON's default arguments, so only the nesting
// bound decides these cases.
Result<nlohmann::json> Decode(std::string text) {
  Request req;
  StringBody body(std::move(text));
  req.SetBody(&body);
  return req.DecodeJSON();
}

// Nested(3) is "[[[]]]": depth opening brackets, then as many closing ones.
std::string Nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

// The "257 objects in arrays" case opens 128 arrays and 129 objects, 257 levels in all, and is
// refused. The mixed case reaches exactly 256 with 255 arrays around one object. Brackets inside a
// string are not counted as nesting.
TEST(DeepJSONTest, NestingIsBoundedAt256) {
  struct Case {
    const char* name;
    std::string body;
    bool readable;
  } cases[] = {
      {"256 arrays", Nested(256), true},
      {"257 arrays", Nested(257), false},
      {"257 objects in arrays", std::string(128, '[') + std::string(129, '{') + "}", false},
      {"100,000 open arrays", std::string(100'000, '['), false},
      {"brackets inside strings", "[\"" + std::string(5000, '[') + "\\\"[[\"]", true},
      {"deep value after the first one is not read", "{}" + std::string(1000, '['), true},
      {"a word first", "true " + std::string(1000, '['), true},
      {"mixed, 256 deep", std::string(255, '[') + R"({"a":1})" + std::string(255, ']'), true},
  };
  for (const Case& c : cases) {
    auto got = Decode(c.body);
    EXPECT_EQ(got.has_value(), c.readable) << c.name;
    if (!got) {
      EXPECT_EQ(got.error().code(), "invalid_parameter") << c.name;
      EXPECT_EQ(got.error().message(), "The request JSON could not be read.") << c.name;
    }
  }
}

}  // namespace
}  // namespace mirelo::api
