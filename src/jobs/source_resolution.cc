#include "jobs/source_resolution.h"

#include <nlohmann/json.hpp>

#include "jobs/intake.h"
#include "source/config.h"
#include "source/kinds_database.h"
#include "source/parse.h"
#include "source/url_http.h"
#include "strx/ascii.h"

namespace mirelo::jobs {
namespace {

using encerr::Error;

Error Required() { return Error::New("invalid_source", "A source is required."); }

// The kind's "unsupported_source" answer, for the kinds whose inspect
// operation is not built yet.
Error Unavailable(std::string_view type) {
  if (const source::KindRule* kind = source::FindKind(type)) {
    return source::KindUnavailable(*kind);
  }
  return Error::New("unsupported_source", "This source type is not available.",
                    {{"type", std::string(type)}});
}

// Lays the request's selection over a resolved saved source. An empty or
// null selection changes nothing.
Result<source::Spec> ApplySelection(const source::Spec& saved, std::string_view selection) {
  std::string_view trimmed = strx::TrimSpace(selection);
  if (trimmed.empty() || trimmed == "null") return saved;
  const std::string& type = saved.type;
  if (type == "postgis") return source::ApplyPostGISResource(saved, selection);
  if (type == "sqlserver") return source::ApplySQLServerResource(saved, selection);
  if (type == "mysql") return source::ApplyMySQLResource(saved, selection);
  if (type == "oracle") return source::ApplyOracleResource(saved, selection);
  if (type == "url" || type == "http") {
    // These kinds take no selection, but an unreadable one is still refused.
    MIRELO_RETURN_IF_ERROR(source::ConfigReader::ReadResource(selection));
    return saved;
  }
  return Fail(Unavailable(type));
}

// Runs a kind's request builder for a kind whose inspect operation comes
// later: the definition is checked as an import would check it, then the
// kind answers that it is not available.
template <class Builder>
JobOutcome BuildThenUnavailable(Builder build, const source::Spec& spec,
                                const source::Secrets& secrets) {
  auto request = build(spec, secrets);
  if (!request) return {nullptr, request.error()};
  return {nullptr, Unavailable(spec.type)};
}

}  // namespace

Result<source::Parsed> SourceResolver::ResolveSavedSource(const Call& call,
                                                          const source::Spec& spec) {
  const Identity& who = call.identity();
  if (!who.SignedIn()) {
    return Fail(
        Error::New("source_not_allowed", "Saved sources are only available when signed in."));
  }
  if (saved_ == nullptr) return Fail(Error::New("source_not_found", "Source not found."));
  return saved_->Resolve(strx::TrimSpace(spec.source_id), who.user_id, spec.type);
}

Result<source::Parsed> SourceResolver::ParseSource(const Call& call, const source::Spec* spec,
                                                   bool for_import) {
  const bool signed_in = call.identity().SignedIn();
  if (spec != nullptr && !strx::TrimSpace(spec->source_id).empty()) {
    MIRELO_ASSIGN_OR_RETURN(source::Parsed resolved, ResolveSavedSource(call, *spec));
    if (!for_import) return resolved;
    MIRELO_ASSIGN_OR_RETURN(resolved.spec, ApplySelection(resolved.spec, spec->configuration));
    return resolved;
  }
  if (spec == nullptr) return Fail(Required());
  if (for_import) return source::Parse(*spec, signed_in);
  return source::ParseConnection(*spec, signed_in, true);
}

JobOutcome SourceResolver::InspectResolved(const Call& call, const source::Spec& spec,
                                           const source::Secrets& secrets) {
  const std::string& type = spec.type;
  if (type == "url") {
    Result<std::string> url = source::ImportURL(spec);
    if (!url) return {nullptr, url.error()};
    return intake_.InspectURL(call, *url);
  }
  if (type == "http") return BuildThenUnavailable(source::ImportHTTP, spec, secrets);
  if (type == "postgis") return BuildThenUnavailable(source::ImportPostGIS, spec, secrets);
  if (type == "sqlserver") return BuildThenUnavailable(source::ImportSQLServer, spec, secrets);
  if (type == "mysql") return BuildThenUnavailable(source::ImportMySQL, spec, secrets);
  if (type == "oracle") return BuildThenUnavailable(source::ImportOracle, spec, secrets);
  if (type == "qfieldcloud" || type == "merginmaps") {
    return {nullptr, Error::New("invalid_source",
                                "QFieldCloud and Mergin Maps are Sync Sources. Create a Sync Job "
                                "instead of inspecting them as a conversion dataset.",
                                {{"type", type}})};
  }
  const source::KindRule* kind = source::FindKind(type);
  if (kind == nullptr || !kind->savable) {
    // duckdb and upload included: they are never inspected from a definition.
    return {nullptr, Error::New("invalid_source", "Unknown source type.", {{"type", type}})};
  }
  // The remaining kinds (storage, Drive, hub, web services, warehouses,
  // FeatureServer) parse only once their connectors exist; until then a
  // definition of theirs cannot get here, and a stored one is refused alike.
  return {nullptr, Unavailable(type)};
}

void SourceResolver::AttachSourceID(const SharedJob& job, std::string_view source_id) {
  std::string id(strx::TrimSpace(source_id));
  if (!job || id.empty()) return;
  std::lock_guard l(*job->mu);
  job->origin.source_id = std::move(id);
  store_.PersistLocked(*job);
}

JobOutcome SourceResolver::InspectSaved(const Call& call, const source::Spec* spec) {
  Result<source::Parsed> parsed = ParseSource(call, spec, true);
  if (!parsed) return {nullptr, parsed.error()};
  // The credentials go with `parsed` on every way out (Secrets clears itself).
  std::string source_id(strx::TrimSpace(spec != nullptr ? spec->source_id : ""));
  if (!strx::TrimSpace(parsed->spec.source_id).empty()) {
    source_id = std::string(strx::TrimSpace(parsed->spec.source_id));
  }
  JobOutcome out = InspectResolved(call, parsed->spec, parsed->secrets);
  parsed->secrets.Clear();
  AttachSourceID(out.job, source_id);
  return out;
}

Result<FeatureServerInfo> SourceResolver::DiscoverFeatureServerSpec(const Call& call,
                                                                    const source::Spec* spec) {
  Result<source::Parsed> parsed = ParseSource(call, spec, false);
  if (!parsed) return Fail(parsed.error());
  parsed->secrets.Clear();
  // The FeatureServer client and its discovery are not built yet.
  return Fail(Unavailable("featureserver"));
}

}  // namespace mirelo::jobs
