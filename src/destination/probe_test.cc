// The connection-test dispatch choosing the wrong answer for a type: a
// download tested, a type folded to a kind key, a kind without its test
// reporting success.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ctx/context.h"
#include "destination/deliver.h"

namespace mirelo::destination {
namespace {

using json = nlohmann::json;

TEST(ProbeDispatchTest, Types) {
  struct {
    std::optional<std::string> type;  // nullopt: no spec
    const char* want_code;
  } cases[] = {
      {std::nullopt, "invalid_destination"},
      {"", "invalid_destination"},
      {" \t ", "invalid_destination"},
      {"download", "invalid_destination"},
      {"Download", "destination_unavailable"},
      {"S3", "destination_unavailable"},
      {" postgis", "destination_unavailable"},
      {"ftp", "destination_unavailable"},
      // A database kind reaches its own test, which needs the runtime.
      {"postgis", "runtime_unavailable"},
      {"mysql", "runtime_unavailable"},
      {"duckdb", "runtime_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.value_or("(none)"));
    std::optional<Spec> spec;
    if (c.type) spec = Spec{*c.type, "", "{}"};
    auto got = Probe(ctx::Context::Background(), spec ? &*spec : nullptr, Secrets{}, Input{});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code(), c.want_code);
    if (std::string(c.want_code) == "runtime_unavailable") continue;
    if (std::string(c.want_code) == "invalid_destination") {
      EXPECT_EQ(got.error().message(), "Download cannot be tested.");
      EXPECT_FALSE(got.error().has_details());
    } else {
      EXPECT_EQ(got.error().message(), "This destination type is not available yet.");
      EXPECT_EQ(got.error().details(), json({{"type", *c.type}}));
    }
  }
}

}  // namespace
}  // namespace mirelo::destination
