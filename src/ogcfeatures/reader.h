// The pieces the detection and paging of the feature reader stand on:
// the request routine, sniffers, CRS names, links and the documents read.
// Internal to the package.
#ifndef MIRELO_OGCFEATURES_READER_H_
#define MIRELO_OGCFEATURES_READER_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "encerr/result.h"
#include "ogcfeatures/client.h"
#include "security/url.h"

namespace mirelo::ogcfeatures {

encerr::Error InvalidURL();            // "The OGC service URL is not valid."
encerr::Error UnsupportedService();    // the generic refusal
encerr::Error InvalidResponse();       // "The service returned an invalid response."
encerr::Error AccessDenied();
encerr::Error CollectionMissing(const std::string& id);  // id blank: no details
encerr::Error TooLarge(int64_t cap);

// One answer of the request routine. With a failure, the body and type
// are kept except for 401 and 403.
struct Got {
  std::string body;
  std::string content_type;
  std::string final_url;
  std::optional<encerr::Error> error;
};

// The client's URL (or the text) through the outbound check.
Result<security::URL> ParseServiceURL(const Client& client, std::string_view text);
// GET with the given Accept value.
Got Get(const Client& client, const ctx::Context& c, std::string_view url,
        std::string_view accept);
ctx::Context WithClientTimeout(const Client& client, const ctx::Context& c);

bool LooksLikeHTML(std::string_view body);
bool LooksLikeJSON(std::string_view body);
bool LooksLikeOWSException(std::string_view body);
bool LooksLikeGML(std::string_view body);
bool LooksLikeWFSCapabilities(std::string_view body);

std::string NormalizeCRS(std::string_view text);
std::string DisplayProtocol(std::string_view protocol, std::string_view version);

struct OGCLink {
  std::string rel, href, type, title;
  std::string profile;  // raw JSON text
};

std::vector<OGCLink> DecodeLinks(const nlohmann::json& doc);
bool LinkRelMatch(std::string_view rel, std::string_view wanted);
std::string LinkHRef(const std::vector<OGCLink>& links, std::string_view rel);
std::string PickLinkHref(const std::vector<OGCLink>& links, std::string_view rel);
int RepresentationScore(const OGCLink& link);
std::string MediaType(std::string_view content_type);
std::string ResolveRef(std::string_view base, std::string_view ref);

std::optional<int64_t> JSONInt64(const nlohmann::json& v);
double JSONFloat(const nlohmann::json& v);
std::string JSONText(const nlohmann::json& obj, std::string_view key);

// OGC API Features side of detection.
Result<Service> DetectOAPIF(const Client& client, const ctx::Context& c,
                            const security::URL& service_url);
std::vector<Collection> ParseOAPIFCollections(const nlohmann::json& doc, std::string_view base);

// WFS side of detection.
std::string WFSCapabilitiesURL(const security::URL& service_url);
Result<Service> ParseWFSCapabilities(std::string_view body);
Result<Service> DetectWFS(const Client& client, const ctx::Context& c,
                          const security::URL& service_url);

// Paging.
std::string FormatBBox(const std::vector<double>& box);
std::string CanonicalURL(std::string_view text);
Result<std::string> ItemsURL(std::string_view items_url, int page_size,
                             const std::vector<double>& box);
std::string GetFeatureURL(const security::URL& service_url, std::string_view version,
                          std::string_view type_name, int count, int64_t start_index,
                          bool json_output, const std::vector<double>& box);

struct Page {
  std::vector<std::string> features;  // raw, compact
  int64_t matched = 0;                // 0: unknown
  int64_t returned = 0;
  std::string next;
  std::string crs;  // raw
};
Result<Page> ParseFeatureCollection(std::string_view body);
std::string EncodeFeatureCollection(const std::vector<std::string>& features,
                                    std::string_view crs);

}  // namespace mirelo::ogcfeatures

#endif  // MIRELO_OGCFEATURES_READER_H_
