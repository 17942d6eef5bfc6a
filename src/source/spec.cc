/*
 * Converts source definitions and connection-test answers to JSON and back, and overwrites
 * credential text before it is released. SpecToJSON embeds the stored configuration text as a
 * parsed JSON value, while SpecFromJSON stores whatever value it finds as compact dumped text. A
 * round trip can therefore change the configuration's spacing and key order but not its values.
 * Secrets::Clear relies on the local Wipe helper to zero each field's bytes before emptying it.
 */
#include "source/spec.h"

#include <string.h>

#include <nlohmann/json.hpp>

#include "jsonx/marshal.h"

namespace mirelo::source {
namespace {

void Wipe(std::string& s) {
  // explicit_bzero is used because its writes are not removed by the optimiser, unlike a plain
  // memset on memory that is about to be dropped.
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace

// Also run by the Secrets destructor, so every field is zeroed on destruction as well as on an
// explicit call.
void Secrets::Clear() {
  Wipe(access_key);
  Wipe(secret_key);
  Wipe(password);
  Wipe(private_key);
  Wipe(passphrase);
}

nlohmann::json SpecToJSON(const Spec& spec) {
  nlohmann::json out = {{"type", spec.type}};
  if (!spec.source_id.empty()) out["source_id"] = spec.source_id;
  if (!spec.configuration.empty()) {
    // Parsing without exceptions yields a discarded value for bad text, so an unparsable
    // configuration is left out instead of throwing.
    nlohmann::json config = nlohmann::json::parse(spec.configuration, nullptr, false);
    if (!config.is_discarded()) out["configuration"] = std::move(config);
  }
  return out;
}

Result<Spec> SpecFromJSON(const nlohmann::json& value) {
  Spec spec;
  // A JSON null reads as an empty Spec rather than an error.
  if (value.is_null()) return spec;
  if (!value.is_object()) {
    return Fail(encerr::Error("json: cannot unmarshal source definition: not an object"));
  }
  auto text = [&](std::string_view key, std::string* out) -> Status {
    const nlohmann::json* v = jsonx::FindFold(value, key);
    // A missing or null key leaves the field empty. A non-string value names its JSON type in the
    // error: a number under "type" gives "json: cannot unmarshal number into field type of type
    // string".
    if (v == nullptr || v->is_null()) return Ok();
    if (!v->is_string()) {
      return Fail(encerr::Error("json: cannot unmarshal " + std::string(v->type_name()) +
                                " into field " + std::string(key) + " of type string"));
    }
    *out = v->get<std::string>();
    return Ok();
  };
  MIRELO_RETURN_IF_ERROR(text("type", &spec.type));
  MIRELO_RETURN_IF_ERROR(text("source_id", &spec.source_id));
  if (const nlohmann::json* c = jsonx::FindFold(value, "configuration");
      c != nullptr && !c->is_null()) {
    // Any non-null value is kept as its compact dump, so a string value is stored with its quotes
    // included.
    spec.configuration = c->dump();
  }
  return spec;
}

nlohmann::json ProbeResultToJSON(const ProbeResult& r) {
  nlohmann::json out = {{"type", r.type}, {"message", r.message}};
  // Each of the last four fields is written only when it is non-zero or non-empty.
  if (r.status_code != 0) out["status_code"] = r.status_code;
  if (!r.content_type.empty()) out["content_type"] = r.content_type;
  if (r.size != 0) out["size"] = r.size;
  if (!r.filename.empty()) out["filename"] = r.filename;
  return out;
}

}  // namespace mirelo::source
