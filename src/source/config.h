// Reading a kind's configuration JSON into its input record, and writing the
// normalised configuration back.
//
// Reading is lenient the way clients expect: blank text or null is an empty
// configuration, unknown keys are ignored, keys match without regard to case
// (an exact match preferred). Anything that is not exactly one JSON object,
// or a known key holding the wrong JSON type, fails with "invalid_source"
// and the kind's own message.
#ifndef MIRELO_SOURCE_CONFIG_H_
#define MIRELO_SOURCE_CONFIG_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "encerr/result.h"

namespace mirelo::source {

class ConfigReader {
 public:
  // A configuration; message is the kind's "... is not valid JSON." text.
  static Result<ConfigReader> Read(std::string_view data, std::string_view message);
  // A resource selection, with the shared selection message.
  static Result<ConfigReader> ReadResource(std::string_view data);

  // Each leaves *out unchanged when the key is absent or null.
  Status Get(std::string_view key, std::string* out) const;
  Status Get(std::string_view key, bool* out) const;
  Status Get(std::string_view key, int64_t* out) const;
  Status Get(std::string_view key, std::optional<int64_t>* out) const;
  Status Get(std::string_view key, double* out) const;
  Status Get(std::string_view key, std::vector<std::string>* out) const;
  // Any JSON value, re-encoded as text.
  Status GetRaw(std::string_view key, std::string* out) const;
  bool Has(std::string_view key) const;

  // The whole object (an empty object for blank input).
  const nlohmann::json& json() const { return *value_; }

 private:
  ConfigReader(std::shared_ptr<const nlohmann::json> value, std::string message)
      : value_(std::move(value)), message_(std::move(message)) {}
  encerr::Error Invalid() const;
  const nlohmann::json* Find(std::string_view key) const;

  std::shared_ptr<const nlohmann::json> value_;
  std::string message_;
};

// Builds a JSON object with its members in the order they are added, the
// way a kind's configuration record is written back.
class ConfigWriter {
 public:
  // omit_empty: an empty text, false, zero or absent value is left out.
  ConfigWriter& Add(std::string_view key, std::string_view value, bool omit_empty = true);
  ConfigWriter& Add(std::string_view key, const char* value, bool omit_empty = true) {
    return Add(key, std::string_view(value), omit_empty);
  }
  ConfigWriter& Add(std::string_view key, bool value, bool omit_empty = true);
  ConfigWriter& Add(std::string_view key, int64_t value, bool omit_empty = true);
  ConfigWriter& Add(std::string_view key, int value, bool omit_empty = true) {
    return Add(key, static_cast<int64_t>(value), omit_empty);
  }
  ConfigWriter& Add(std::string_view key, const std::optional<int64_t>& value);
  ConfigWriter& Add(std::string_view key, const std::vector<std::string>& value,
                    bool omit_empty = true);
  // A JSON text written as it is; empty text is left out.
  ConfigWriter& AddRaw(std::string_view key, std::string_view json_text);
  std::string Build() const { return out_ + "}"; }

 private:
  void Key(std::string_view key);
  std::string out_ = "{";
};

// "invalid_source" with the message and no details: the common refusal of
// the kinds' settings rules.
encerr::Error InvalidSource(std::string message);
// "invalid_parameter" with the message (and details, when given).
encerr::Error InvalidParameter(std::string message);
encerr::Error InvalidParameter(std::string message, const nlohmann::json& details);

}  // namespace mirelo::source

#endif  // MIRELO_SOURCE_CONFIG_H_
