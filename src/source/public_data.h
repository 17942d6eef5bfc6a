// The public-data source kinds: "ckan" (one resource of a CKAN dataset),
// "stac" (one asset of a STAC item), "ogcfeatures" (one collection of an
// OGC API Features or WFS service) and "featureserver" (one layer of an
// ArcGIS FeatureServer). Each has its parse for the kind table, the
// builders of its import and connection requests, and the merge of a
// per-run selection. Pure functions: the services are reached later, by
// the importers.
#ifndef MIRELO_SOURCE_PUBLIC_DATA_H_
#define MIRELO_SOURCE_PUBLIC_DATA_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "encerr/result.h"
#include "importers/web_requests.h"
#include "source/kinds.h"
#include "source/spec.h"

namespace mirelo::source {

// Kind parses for the table.
Result<Parsed> ParseCKANKind(std::string_view configuration, const KindFlags& flags);
Result<Parsed> ParseSTACKind(std::string_view configuration, const KindFlags& flags);
Result<Parsed> ParseOGCFeaturesKind(std::string_view configuration, const KindFlags& flags);
Result<Parsed> ParseFeatureServerKind(std::string_view configuration, const KindFlags& flags);

// Stored-credential rules: the trimmed password when the configured
// authentication needs one (refused when blank), nothing otherwise.
Result<Secrets> NormalizeCKANSecrets(const Spec& spec, const Secrets& secrets);
Result<Secrets> NormalizeSTACSecrets(const Spec& spec, const Secrets& secrets);
Result<Secrets> NormalizeOGCFeaturesSecrets(const Spec& spec, const Secrets& secrets);

// Whether the configuration's authentication needs a credential: "ckan"
// for "api_token"; "stac" and "ogcfeatures" for "basic", "bearer" and
// "api_key" (trimmed, any case). Unreadable configurations need none.
bool CKANAuthRequiresSecret(std::string_view configuration);
bool STACAuthRequiresSecret(std::string_view configuration);
bool OGCFeaturesAuthRequiresSecret(std::string_view configuration);

// Import requests need the kind's full selection and, when the
// authentication uses one, a non-blank credential; connection requests need
// neither and leave the selection empty. The credential is carried only
// when the authentication uses one.
Result<importers::CKANRequest> ImportCKAN(const Spec& spec, const Secrets& secrets);
Result<importers::CKANRequest> CKANConnection(const Spec& spec, const Secrets& secrets);
Result<importers::STACRequest> ImportSTAC(const Spec& spec, const Secrets& secrets);
Result<importers::STACRequest> STACConnection(const Spec& spec, const Secrets& secrets);
Result<importers::OGCFeaturesRequest> ImportOGCFeatures(const Spec& spec, const Secrets& secrets);
Result<importers::OGCFeaturesRequest> OGCFeaturesConnection(const Spec& spec,
                                                            const Secrets& secrets);

struct FeatureServerTarget {
  std::string url;  // the layer URL when a layer is known, else the service
  std::optional<int64_t> layer_id;
};
// The address and layer of a "featureserver" definition; no layer needed.
Result<FeatureServerTarget> ImportFeatureServer(const Spec& spec);

// Selection merges: the selected values laid over the saved definition
// (CKAN package and resource, STAC collection, item, asset and mode, OGC
// collection, limit and box, each when given), parsed as a run needs it.
// The result keeps the trimmed source_id and carries no credential.
Result<Spec> ApplyCKANResource(const Spec& spec, std::string_view selection);
Result<Spec> ApplySTACResource(const Spec& spec, std::string_view selection);
Result<Spec> ApplyOGCFeaturesResource(const Spec& spec, std::string_view selection);

}  // namespace mirelo::source

#endif  // MIRELO_SOURCE_PUBLIC_DATA_H_
