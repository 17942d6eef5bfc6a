// Coded errors whose text, envelope, quoting or causes differ from the wire.
#include "encerr/error.h"

#include <expected>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "encerr/quote.h"
#include "encerr/result.h"

namespace mirelo::encerr {
namespace {

// Coded errors fall back to their code only when the message is empty; wrapped plain errors join
// context and cause with ": ".
TEST(ErrorTest, TextFallsBackToCode) {
  EXPECT_EQ(Error::New("job_not_found", "Job not found.").Text(), "Job not found.");
  EXPECT_EQ(Error::New("some_code", "").Text(), "some_code");
  EXPECT_EQ(Error::New("", "").Text(), "");
  EXPECT_EQ(Error::Wrap("data dir", Error("permission denied")).Text(),
            "data dir: permission denied");
}

// Without details, the envelope has only code and message.
TEST(ErrorTest, EnvelopeBytes) {
  auto plain = Error::New("job_not_found", "Job not found.");
  EXPECT_EQ(EnvelopeBytes(&plain),
            R"({"error":{"code":"job_not_found","message":"Job not found."}})");
  auto detailed = Error::New("job_not_found", "Job not found.",
                             nlohmann::json{{"id", "x"}, {"a<b", 1.5}});
  EXPECT_EQ(EnvelopeBytes(&detailed),
            R"({"error":{"code":"job_not_found","message":"Job not found.","details":{"a\u003cb":1.5,"id":"x"}}})");
  // An explicitly empty details object is left out, just like missing details.
  auto empty = Error::New("c", "m", nlohmann::json::object());
  EXPECT_EQ(EnvelopeBytes(&empty), R"({"error":{"code":"c","message":"m"}})");
  EXPECT_EQ(EnvelopeBytes(nullptr), R"({"error":null})");
  // Texts reach clients with HTML-significant characters and the two line
  // separators escaped; nested details keep sorted keys at every level.
  auto escaped = Error::New(
      "bad_input", "Use <b> & \"q\"\xe2\x80\xa8.",
      nlohmann::json{{"z", nlohmann::json{{"b", 1}, {"a", "x>y"}}}, {"B", true}});
  EXPECT_EQ(EnvelopeBytes(&escaped),
            R"({"error":{"code":"bad_input","message":"Use \u003cb\u003e \u0026 \"q\"\u2028.","details":{"B":true,"z":{"a":"x\u003ey","b":1}}}})");
  auto nan = Error::New("c", "m", nlohmann::json{{"v", std::nan("")}});
  // NaN has no JSON form, so the envelope comes back empty.
  EXPECT_EQ(EnvelopeBytes(&nan), "");
}

TEST(ErrorTest, AsFindsCodedErrorThroughWrappingUnchanged) {
  auto coded = Error::New("invalid_parameter", "Bad.");
  // Two layers of wrapping still let As and WrapInternal return the original record itself.
  auto wrapped = Error::Wrap("outer", Error::Wrap("inner", coded));
  auto found = As(wrapped);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->SameRecord(coded));
  EXPECT_TRUE(WrapInternal(wrapped).SameRecord(coded));
  EXPECT_TRUE(HasCode(wrapped, "invalid_parameter"));

  // No coded error in the chain, so the generic internal error replaces the text that holds the
  // path.
  auto internal = WrapInternal(Error::Wrap("secret path /x", Error("boom")));
  EXPECT_EQ(internal.code(), "internal_error");
  EXPECT_EQ(internal.message(), "An unexpected error occurred.");
  EXPECT_EQ(EnvelopeBytes(&internal).find("boom"), std::string::npos);
  EXPECT_FALSE(As(Error("plain")).has_value());
}

TEST(ErrorTest, SharedRecordSeesInPlaceChanges) {
  auto e = Error::New("c", "token abc");
  // A copy shares the record, so the message change made through e shows through copy.
  Error copy = e;
  e.set_message("token ***");
  EXPECT_EQ(copy.message(), "token ***");
  // Error declares only copy operations, so std::move selects the copy constructor and copy keeps
  // its record.
  Error moved = std::move(copy);
  EXPECT_EQ(copy.message(), "token ***");  // moving never empties an Error
}

TEST(ErrorTest, TagsAreFoundThroughCauses) {
  auto e = Error::Wrap("open", Error::Tagged("not_exist", "no such file"));
  EXPECT_TRUE(Is(e, "not_exist"));
  // Tags match exactly: "exist" is not found inside "not_exist".
  EXPECT_FALSE(Is(e, "exist"));
}

TEST(QuoteTest, MatchesGoQuoting) {
  struct Case { std::string in, want; } cases[] = {
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\x01\x7f", R"("\n\t\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xff", R"("\xff")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
  EXPECT_EQ(QuoteRune('x'), "'x'");
  // QuoteRune escapes the single quote but leaves the double quote alone, the reverse of Quote.
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  EXPECT_EQ(QuoteRune('"'), R"('"')");
  EXPECT_EQ(QuoteRune('\n'), R"('\n')");
}

Result<int> Half(int v) {
  if (v % 2) return Fail(Error::New("odd", "Odd."));
  return v / 2;
}
Result<int> Quarter(int v) {
  // Quarter(6) halves to 3, then Half(3) fails, so the error from the second step is returned.
  MIRELO_ASSIGN_OR_RETURN(int h, Half(v));
  MIRELO_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

TEST(ResultTest, MacrosPropagate) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().code(), "odd");
}

// Each continuation runs only on its own side and the other side passes
// through untouched, for values, Status and move-only values alike.
TEST(ResultTest, ContinuationsRunOnlyOnTheirSide) {
  int calls = 0;
  auto counted_half = [&](int v) { ++calls; return Half(v); };
  // Half(8) and Half(6) each run counted_half once, while Half(3) fails first and skips it, so
  // calls reaches 2.
  EXPECT_EQ(*Half(8).and_then(counted_half), 2);
  EXPECT_EQ(Half(6).and_then(counted_half).error().code(), "odd");
  EXPECT_EQ(Half(3).and_then(counted_half).error().code(), "odd");
  EXPECT_EQ(calls, 2);

  Status failed = Fail(Error::New("gone", "Gone."));
  EXPECT_EQ(*Ok().and_then([] { return Result<int>(7); }), 7);
  // The failed Status skips the continuation, so calls is not incremented.
  EXPECT_EQ(failed.and_then([&] { ++calls; return Ok(); }).error().code(), "gone");
  // or_else turns the failed Status into success.
  EXPECT_TRUE(failed.or_else([](const Error&) { return Ok(); }));
  EXPECT_EQ(Half(3).or_else([](const Error& e) -> Result<int> { return e.code() == "odd" ? -1 : 0; }),
            -1);
  // A present value passes through or_else without running f.
  EXPECT_EQ(*Half(4).or_else([&](const Error&) -> Result<int> { ++calls; return 0; }), 2);
  EXPECT_EQ(*Half(4).transform([](int v) { return std::to_string(v); }), "2");
  // transform is skipped on error, so calls is still 2 afterwards.
  EXPECT_EQ(Half(5).transform([&](int v) { ++calls; return v; }).error().code(), "odd");
  // A transform returning void yields a Status.
  Status done = Half(4).transform([](int) {});
  EXPECT_TRUE(done);
  EXPECT_EQ(calls, 2);

  Result<std::unique_ptr<int>> owned = std::make_unique<int>(5);
  // On an rvalue Result the value is moved into the continuation, which the move-only unique_ptr
  // needs.
  auto moved = std::move(owned).and_then(
      [](std::unique_ptr<int> p) -> Result<std::unique_ptr<int>> { return p; });
  ASSERT_TRUE(moved);
  EXPECT_EQ(**moved, 5);
}

// Code written against std::expected keeps working: it converts both ways.
TEST(ResultTest, ConvertsToAndFromExpected) {
  std::expected<int, Error> plain = Half(4);
  Result<int> back = plain;
  EXPECT_EQ(*back, 2);
  // Result<long> accepts Result<int> through std::expected's converting constructor.
  Result<long> widened = Half(4);
  EXPECT_EQ(*widened, 2);
  // Assigning a std::expected holding an error replaces the stored value with that error.
  back = std::expected<int, Error>(std::unexpect, Error::New("odd", "Odd."));
  EXPECT_EQ(back.error().code(), "odd");
}

}  // namespace
}  // namespace mirelo::encerr
