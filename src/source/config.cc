#include "source/config.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "jsonx/marshal.h"
#include "strx/ascii.h"

namespace mirelo::source {
namespace {

// JSON's own white space: a vertical tab or form feed is kept.
constexpr std::string_view kJSONSpace = " \t\n\r";

}  // namespace

Result<ConfigReader> ConfigReader::Read(std::string_view data, std::string_view message_text) {
  std::string message(message_text);
  std::string_view trimmed = strx::TrimAny(data, kJSONSpace);
  auto invalid = [&] { return Fail(encerr::Error::New("invalid_source", message)); };
  if (trimmed.empty() || trimmed == "null") {
    return ConfigReader(std::make_shared<const nlohmann::json>(nlohmann::json::object()),
                        std::move(message));
  }
  nlohmann::json value = nlohmann::json::parse(trimmed, nullptr, false);
  if (value.is_discarded()) return invalid();
  if (value.is_null()) value = nlohmann::json::object();
  if (!value.is_object()) return invalid();
  return ConfigReader(std::make_shared<const nlohmann::json>(std::move(value)),
                      std::move(message));
}

Result<ConfigReader> ConfigReader::ReadResource(std::string_view data) {
  return Read(data, "Source resource configuration is not valid JSON.");
}

encerr::Error ConfigReader::Invalid() const {
  return encerr::Error::New("invalid_source", message_);
}

const nlohmann::json* ConfigReader::Find(std::string_view key) const {
  const nlohmann::json* v = jsonx::FindFold(*value_, key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

bool ConfigReader::Has(std::string_view key) const { return Find(key) != nullptr; }

Status ConfigReader::Get(std::string_view key, std::string* out) const {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return Fail(Invalid());
  *out = v->get<std::string>();
  return Ok();
}

Status ConfigReader::Get(std::string_view key, bool* out) const {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return Ok();
  if (!v->is_boolean()) return Fail(Invalid());
  *out = v->get<bool>();
  return Ok();
}

Status ConfigReader::Get(std::string_view key, int64_t* out) const {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return Ok();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Fail(Invalid());
    *out = static_cast<int64_t>(u);
    return Ok();
  }
  if (!v->is_number_integer()) return Fail(Invalid());
  *out = v->get<int64_t>();
  return Ok();
}

Status ConfigReader::Get(std::string_view key, std::optional<int64_t>* out) const {
  if (Find(key) == nullptr) return Ok();
  int64_t n = 0;
  MIRELO_RETURN_IF_ERROR(Get(key, &n));
  *out = n;
  return Ok();
}

Status ConfigReader::Get(std::string_view key, double* out) const {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return Ok();
  if (!v->is_number()) return Fail(Invalid());
  *out = v->get<double>();
  return Ok();
}

Status ConfigReader::Get(std::string_view key, std::vector<std::string>* out) const {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return Ok();
  if (!v->is_array()) return Fail(Invalid());
  std::vector<std::string> list;
  for (const nlohmann::json& item : *v) {
    if (item.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!item.is_string()) return Fail(Invalid());
    list.push_back(item.get<std::string>());
  }
  *out = std::move(list);
  return Ok();
}

Status ConfigReader::GetRaw(std::string_view key, std::string* out) const {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return Ok();
  *out = v->dump();
  return Ok();
}

void ConfigWriter::Key(std::string_view key) {
  if (out_.size() > 1) out_.push_back(',');
  jsonx::AppendString(out_, key);
  out_.push_back(':');
}

ConfigWriter& ConfigWriter::Add(std::string_view key, std::string_view value, bool omit_empty) {
  if (omit_empty && value.empty()) return *this;
  Key(key);
  jsonx::AppendString(out_, value);
  return *this;
}

ConfigWriter& ConfigWriter::Add(std::string_view key, bool value, bool omit_empty) {
  if (omit_empty && !value) return *this;
  Key(key);
  out_.append(value ? "true" : "false");
  return *this;
}

ConfigWriter& ConfigWriter::Add(std::string_view key, int64_t value, bool omit_empty) {
  if (omit_empty && value == 0) return *this;
  Key(key);
  out_.append(std::to_string(value));
  return *this;
}

ConfigWriter& ConfigWriter::Add(std::string_view key, const std::optional<int64_t>& value) {
  if (!value) return *this;
  return Add(key, *value, false);
}

ConfigWriter& ConfigWriter::Add(std::string_view key, const std::vector<std::string>& value,
                                bool omit_empty) {
  if (omit_empty && value.empty()) return *this;
  Key(key);
  out_.push_back('[');
  for (size_t i = 0; i < value.size(); ++i) {
    if (i > 0) out_.push_back(',');
    jsonx::AppendString(out_, value[i]);
  }
  out_.push_back(']');
  return *this;
}

ConfigWriter& ConfigWriter::AddRaw(std::string_view key, std::string_view json_text) {
  if (json_text.empty()) return *this;
  Key(key);
  out_.append(json_text);
  return *this;
}

encerr::Error InvalidSource(std::string message) {
  return encerr::Error::New("invalid_source", std::move(message));
}

encerr::Error InvalidParameter(std::string message) {
  return encerr::Error::New("invalid_parameter", std::move(message));
}

encerr::Error InvalidParameter(std::string message, const nlohmann::json& details) {
  return encerr::Error::New("invalid_parameter", std::move(message), details);
}

}  // namespace mirelo::source
