// JSON request bodies: the request's JSON reader (with its size cap and, for
// a body of nothing but blanks, the empty-object rule) and the member
// readers handlers use. A decoded value must serialise and read back equal.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http.h"
#include "api/json_body.h"
#include "fuzz_support.h"
#include "jsonx/marshal.h"

using mirelo::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto knobs = data[0];
  mirelo::api::StringBody body(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  mirelo::api::Request req;
  req.SetBody(&body);
  if (knobs & 2) req.LimitBody(size / 2);
  const std::size_t limit = (knobs & 4) ? 64 : mirelo::api::kJSONBodyLimit;
  auto v = req.DecodeJSON(limit, knobs & 1);
  if (!v) return 0;

  std::string text;
  std::optional<std::int64_t> n;
  std::vector<std::string> list;
  std::optional<bool> flag;
  (void)mirelo::api::IsRecordBody(*v);
  for (std::string_view key : {"name", "NAME", "limit", "columns", "force", ""}) {
    (void)mirelo::api::TextField(*v, key, &text);
    (void)mirelo::api::IntField(*v, key, &n);
    (void)mirelo::api::TextListField(*v, key, &list);
    (void)mirelo::api::BoolField(*v, key, &flag);
    (void)mirelo::jsonx::FindFold(*v, key);
  }

  auto out = mirelo::jsonx::Marshal(*v);
  Check(out.has_value(), "decoded body does not serialise");
  nlohmann::json back = nlohmann::json::parse(*out, nullptr, false);
  Check(!back.is_discarded(), "serialised body is not JSON", *out);
  Check(back == *v, "serialised body reads back differently", *out);
  (void)mirelo::jsonx::MarshalIndent(*v);
  return 0;
}
