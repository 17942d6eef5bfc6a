#include "source/parse.h"

#include <string>

#include <nlohmann/json.hpp>

#include "redact/redact.h"
#include "strx/ascii.h"

namespace mirelo::source {
namespace {

using encerr::Error;

std::string KindKey(std::string_view type) {
  return strx::Lower(strx::TrimSpace(type));
}

Error Required() { return Error::New("invalid_source", "A source is required."); }
Error NotAllowed() {
  return Error::New("source_not_allowed", "Saved sources are only available when signed in.");
}
Error Invalid(std::string message) { return Error::New("invalid_source", std::move(message)); }

Result<Parsed> RunKind(const KindRule& kind, std::string_view configuration, KindFlags flags) {
  if (kind.parse == nullptr) return Fail(KindUnavailable(kind));
  flags.require_secrets = flags.require_secrets && kind.honours_secrets;
  flags.require_resource = flags.require_resource && kind.honours_resource;
  Result<Parsed> parsed = kind.parse(configuration, flags);
  if (!parsed) return parsed;
  parsed->spec.type = std::string(kind.key);
  parsed->spec.source_id.clear();
  return parsed;
}

}  // namespace

Result<Parsed> ParseWith(const Spec& spec, bool signed_in, bool require_secrets,
                         bool require_resource, std::span<const KindRule> kinds) {
  std::string_view source_id = strx::TrimSpace(spec.source_id);
  std::string key = KindKey(spec.type);
  if (key.empty() && source_id.empty()) return Fail(Required());
  if (key.empty()) {
    if (!signed_in) return Fail(NotAllowed());
    Parsed ref;
    ref.spec.source_id = std::string(source_id);
    return ref;
  }
  if (!signed_in && !source_id.empty()) return Fail(NotAllowed());
  if (key == "upload") {
    return Fail(Invalid("File Upload cannot be saved. Uploads remain interactive."));
  }
  const KindRule* kind = FindKind(key, kinds);
  if (kind == nullptr) {
    return Fail(Error::New("invalid_source", "Unknown source type.", {{"type", spec.type}}));
  }
  if (kind->needs_sign_in && !signed_in) return Fail(NotAllowed());
  return RunKind(*kind, spec.configuration, {require_secrets, require_resource});
}

Result<Parsed> Parse(const Spec& spec, bool signed_in) {
  return ParseWith(spec, signed_in, true, true, Kinds());
}

Result<Parsed> ParseConnection(const Spec& spec, bool signed_in, bool require_secrets) {
  return ParseWith(spec, signed_in, require_secrets, false, Kinds());
}

bool Savable(std::string_view type) {
  const KindRule* kind = FindKind(KindKey(type));
  return kind != nullptr && kind->savable;
}

bool ProjectSource(std::string_view type) {
  std::string key = KindKey(type);
  return key == "qfieldcloud" || key == "merginmaps";
}

std::optional<Spec> Public(const Spec& spec, std::span<const KindRule> kinds) {
  std::string source_id(strx::TrimSpace(spec.source_id));
  std::string key = KindKey(spec.type);
  if (key.empty()) {
    if (source_id.empty()) return std::nullopt;
    return Spec{.type = "", .source_id = source_id, .configuration = ""};
  }
  Spec out{.type = key, .source_id = "", .configuration = ""};
  if (const KindRule* kind = FindKind(key, kinds)) {
    // A valid selection is kept when the kind has one; the FeatureServer
    // kind keeps its layer whenever one is given, so one lenient pass does.
    std::vector<KindFlags> attempts;
    if (kind->honours_resource && kind->key != "featureserver") attempts.push_back({false, true});
    attempts.push_back({false, false});
    for (const KindFlags& flags : attempts) {
      Result<Parsed> parsed = RunKind(*kind, spec.configuration, flags);
      if (parsed) {
        out = std::move(parsed->spec);
        break;
      }
    }
  }
  out.source_id = std::move(source_id);
  return out;
}

Result<Secrets> NormalizeStoredSecrets(const Spec& spec, const Secrets& secrets,
                                       std::span<const KindRule> kinds) {
  const std::string& type = spec.type;
  Secrets kept;
  auto password = [&](std::string message) -> Result<Secrets> {
    kept.password = std::string(strx::TrimSpace(secrets.password));
    if (kept.password.empty()) return Fail(Invalid(std::move(message)));
    return kept;
  };
  if (type == "s3") {
    kept.access_key = std::string(strx::TrimSpace(secrets.access_key));
    kept.secret_key = std::string(strx::TrimSpace(secrets.secret_key));
    if (kept.access_key.empty() || kept.secret_key.empty()) {
      return Fail(Invalid("S3 access key and secret key are required."));
    }
    return kept;
  }
  if (type == "azureblob") {
    kept.secret_key = std::string(strx::TrimSpace(secrets.secret_key));
    if (kept.secret_key.empty()) {
      return Fail(Invalid("An Azure SAS token or storage account key is required."));
    }
    return kept;
  }
  if (type == "hub") return password("A personal access token is required.");
  if (type == "postgis" || type == "sqlserver" || type == "mysql" || type == "oracle" ||
      type == "geoserver" || type == "qfieldcloud" || type == "merginmaps") {
    return password("A password is required.");
  }
  if (type == "geonode") return password("A GeoNode password or API token is required.");
  if (type == "url" || type == "gdrive" || type == "featureserver") return kept;
  if (type == "bigquery" || type == "http" || type == "ckan" || type == "stac" ||
      type == "ogcfeatures" || type == "snowflake") {
    if (type == "bigquery" && strx::TrimSpace(secrets.password).empty()) {
      return Fail(Invalid("A Google service-account JSON key is required."));
    }
    // The key check of BigQuery and the authentication-dependent rules of
    // the others belong to the kind.
    const KindRule* kind = FindKind(type, kinds);
    if (kind == nullptr || kind->stored_secrets == nullptr) {
      if (kind != nullptr) return Fail(KindUnavailable(*kind));
      return Fail(Error::New("invalid_source", "This source type cannot be saved.",
                             {{"type", type}}));
    }
    return kind->stored_secrets(spec, secrets);
  }
  return Fail(
      Error::New("invalid_source", "This source type cannot be saved.", {{"type", type}}));
}

Secrets MergeSecrets(const Secrets& stored, const Secrets& incoming) {
  Secrets out = stored;
  if (!incoming.access_key.empty()) out.access_key = incoming.access_key;
  if (!incoming.secret_key.empty()) out.secret_key = incoming.secret_key;
  if (!incoming.password.empty()) out.password = incoming.password;
  if (!incoming.private_key.empty()) {
    out.private_key = incoming.private_key;
    out.passphrase = incoming.passphrase;
  } else if (!incoming.passphrase.empty()) {
    out.passphrase = incoming.passphrase;
  }
  return out;
}

Error SanitizeError(const Error& err, std::string_view fallback, const Secrets& secrets) {
  std::array<std::string_view, 5> values = secrets.values();
  return redact::RedactError(err, fallback, values);
}

}  // namespace mirelo::source
