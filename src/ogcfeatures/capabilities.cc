// WFS capabilities, read as a token stream, and the choice between the
// two protocols.
#include <expat.h>

#include <charconv>
#include <map>

#include "dataset/origin.h"
#include "ogcfeatures/reader.h"
#include "strx/ascii.h"
#include "strx/utf8.h"

namespace mirelo::ogcfeatures {
namespace {

// Drops any namespace prefix: "wfs:FeatureType" becomes "FeatureType", and a name with no colon is
// returned unchanged.
std::string_view LocalName(std::string_view name) {
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The whole text must parse, so "", "1.5x" and " 2" are refused; surrounding space has to be
// trimmed by the caller.
bool ReadNumber(std::string_view t, double* out) {
  if (t.empty()) return false;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), *out);
  return ec == std::errc() && end == t.data() + t.size();
}

// Expat passes attributes as a nullptr-terminated array of alternating names and values. Names are
// lower-cased and stripped of prefixes, and all four of minx, miny, maxx and maxy must parse, or
// the box is empty.
std::vector<double> BoxFromAttrs(const XML_Char** attrs) {
  std::map<std::string, std::string> by_name;
  for (int i = 0; attrs[i] != nullptr; i += 2) {
    by_name[strx::Lower(LocalName(attrs[i]))] = attrs[i + 1];
  }
  std::vector<double> box;
  for (const char* key : {"minx", "miny", "maxx", "maxy"}) {
    double v = 0;
    auto it = by_name.find(key);
    if (it == by_name.end() || !ReadNumber(strx::TrimSpace(it->second), &v)) return {};
    box.push_back(v);
  }
  return box;
}

bool IsXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Splits on XML whitespace and skips empty runs, so "  1 2\n" gives "1" and "2".
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsXMLSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsXMLSpace(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Only the first two numbers of each corner are used, and extra ones are ignored. The result is
// lower x, lower y, upper x, upper y, or empty if either corner has fewer than two parseable
// numbers.
std::vector<double> BoxFromCorners(std::string_view lower, std::string_view upper) {
  auto lo = Fields(lower);
  auto hi = Fields(upper);
  if (lo.size() < 2 || hi.size() < 2) return {};
  double v[4];
  if (!ReadNumber(lo[0], &v[0]) || !ReadNumber(lo[1], &v[1]) || !ReadNumber(hi[0], &v[2]) ||
      !ReadNumber(hi[1], &v[3])) {
    return {};
  }
  return {v[0], v[1], v[2], v[3]};
}

// Begins with a control byte, which no element local name can contain, so it never collides with a
// real element passed to Start.
constexpr std::string_view kServiceTitle = "\x01service-title";

// Parser state the expat callbacks drive. Character data is buffered in text and handed to Text at
// the next tag, so data split over several callbacks arrives whole. inside marks an open
// FeatureType, and current names the element whose text is expected.
struct CapabilitiesState {
  Service service;
  Collection collection;
  bool inside = false;
  std::string current;
  std::string lower, upper;
  std::vector<double> attr_box;
  std::string text;  // character data since the last tag

  // Only a collection with a non-empty trimmed id is kept. Its title falls back to the id, and the
  // attribute box is used only when the corners gave no extent.
  void Keep() {
    collection.id = strx::Trim(collection.id);
    if (!collection.id.empty()) {
      if (collection.title.empty()) collection.title = collection.id;
      if (collection.extent.empty() && attr_box.size() == 4) collection.extent = attr_box;
      service.collections.push_back(std::move(collection));
    }
    collection = Collection();
  }

  // corners is true only for a real closing tag. A corner box found then is set before Keep, so it
  // wins over an attribute box.
  void CloseFeatureType(bool corners) {
    if (corners && !lower.empty() && !upper.empty()) {
      auto box = BoxFromCorners(lower, upper);
      if (!box.empty()) collection.extent = box;
    }
    if (inside) Keep();
    collection = Collection();
    lower.clear();
    upper.clear();
    attr_box.clear();
    current.clear();
    inside = false;
  }

  // For every field the first value wins. For CRS elements, the first normalised value becomes crs
  // and a differing later one goes to other_crs; values NormalizeCRS turns empty are skipped.
  void Text(std::string_view raw) {
    std::string t = strx::Trim(raw);
    if (t.empty()) return;
    // The service title is taken once; clearing current stops later text from landing in it.
    if (current == kServiceTitle && service.title.empty()) {
      service.title = t;
      current.clear();
      return;
    }
    if (!inside) return;
    if (current == "Name") {
      if (collection.id.empty()) collection.id = t;
    } else if (current == "Title") {
      if (collection.title.empty()) collection.title = t;
    } else if (current == "Abstract" || current == "Description") {
      if (collection.description.empty()) collection.description = t;
    } else if (current == "SRS" || current == "OutputSRS" || current == "DefaultSRS" ||
               current == "DefaultCRS") {
      std::string crs = NormalizeCRS(t);
      if (crs.empty()) return;
      if (collection.crs.empty()) {
        collection.crs = crs;
      } else if (crs != collection.crs) {
        collection.other_crs.push_back(crs);
      }
    } else if (current == "LowerCorner") {
      lower = t;
    } else if (current == "UpperCorner") {
      upper = t;
    }
  }

  void FlushText() {
    if (!text.empty()) Text(text);
    text.clear();
  }

  // A FeatureType that opens while another is open closes the earlier one without a corner box.
  // Its own fields are then reset.
  void Start(std::string_view name, const XML_Char** attrs) {
    FlushText();
    if (name == "WFS_Capabilities" || name == "WFSCapabilities") {
      for (int i = 0; attrs[i] != nullptr; i += 2) {
        if (strx::EqualFold(LocalName(attrs[i]), "version")) service.version = strx::Trim(attrs[i + 1]);
      }
    } else if (name == "FeatureType") {
      if (inside) CloseFeatureType(false);
      collection = Collection();
      lower.clear();
      upper.clear();
      attr_box.clear();
      inside = true;
      current.clear();
    } else if (name == "Title") {
      // A Title outside any FeatureType is the service title, claimed only while none has been
      // read.
      if (!inside) {
        if (service.title.empty()) current = kServiceTitle;
      } else {
        current = "Title";
      }
    } else if (name == "WGS84BoundingBox" || name == "LatLongBoundingBox") {
      // Bounding boxes count only inside a FeatureType. Attributes are read now, and child
      // LowerCorner or UpperCorner text is picked up through current.
      if (inside) {
        attr_box = BoxFromAttrs(attrs);
        current = std::string(name);
      }
    } else if (inside) {
      current = std::string(name);
    }
  }

  // Closing a text-bearing element clears current, so text that follows, such as the whitespace
  // after </Name>, is not taken as that field.
  void End(std::string_view name) {
    FlushText();
    if (name == "FeatureType") {
      CloseFeatureType(true);
    } else if (name == "Name" || name == "Title" || name == "Abstract" || name == "DefaultCRS" ||
               name == "DefaultSRS" || name == "SRS" || name == "LowerCorner" ||
               name == "UpperCorner") {
      current.clear();
    }
  }
};

void XMLCALL OnCapabilitiesStart(void* data, const XML_Char* name, const XML_Char** attrs) {
  static_cast<CapabilitiesState*>(data)->Start(LocalName(name), attrs);
}
void XMLCALL OnCapabilitiesEnd(void* data, const XML_Char* name) {
  static_cast<CapabilitiesState*>(data)->End(LocalName(name));
}
// Expat may deliver one text run in several pieces, so the pieces are appended here and only
// interpreted on the next tag.
void XMLCALL OnCapabilitiesText(void* data, const XML_Char* s, int len) {
  static_cast<CapabilitiesState*>(data)->text.append(s, static_cast<size_t>(len));
}
// Any declared encoding is accepted; its bytes are read as they are.
int XMLCALL OnUnknownEncoding(void*, const XML_Char*, XML_Encoding* info) {
  // Byte i maps to code point i and no conversion function is set, so a single-byte encoding is
  // read as Latin-1.
  for (int i = 0; i < 256; ++i) info->map[i] = i;
  info->data = nullptr;
  info->convert = nullptr;
  info->release = nullptr;
  return XML_STATUS_OK;
}

// Failures the user can act on are kept; the rest become the fallback.
encerr::Error PreferUserError(const encerr::Error& err, const encerr::Error& fallback) {
  static const char* kept[] = {"invalid_url",          "url_not_allowed",
                               "ogcfeatures_timeout",  "ogcfeatures_auth_failed",
                               "ogcfeatures_unreachable", "url_redirect_not_allowed",
                               "ogcfeatures_access_denied"};
  if (!err.coded()) return fallback;
  for (const char* k : kept) {
    if (err.code() == k) return err;
  }
  return fallback;
}

bool IsAuthError(const encerr::Error& err) {
  return err.coded() &&
         (err.code() == "ogcfeatures_auth_failed" || err.code() == "ogcfeatures_access_denied");
}
bool IsSSRF(const encerr::Error& err) {
  return err.coded() && (err.code() == "url_not_allowed" || err.code() == "url_redirect_not_allowed");
}

}  // namespace

// The body is fed in 1 MiB chunks because XML_Parse takes an int length, and the final chunk is
// flagged last. An empty body makes one empty final call, which expat rejects with no root
// element, giving InvalidResponse.
Result<Service> ParseWFSCapabilities(std::string_view body) {
  CapabilitiesState state;
  state.service.protocol = "wfs";
  // Valid UTF-8 is read as it is, whatever the declaration says; anything
  // else goes by the declared encoding.
  XML_Parser parser = XML_ParserCreate(strx::IsValidUTF8(body) ? "UTF-8" : nullptr);
  if (parser == nullptr) return Fail(InvalidResponse());
  // External entities and DTDs are never loaded: no handler is installed.
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(parser, OnCapabilitiesStart, OnCapabilitiesEnd);
  XML_SetCharacterDataHandler(parser, OnCapabilitiesText);
  XML_SetUnknownEncodingHandler(parser, OnUnknownEncoding, nullptr);
  bool ok = true;
  constexpr size_t kChunk = 1 << 20;
  size_t pos = 0;
  do {
    size_t n = std::min(kChunk, body.size() - pos);
    bool last = pos + n == body.size();
    if (XML_Parse(parser, body.data() + pos, static_cast<int>(n), last) != XML_STATUS_OK) {
      ok = false;
      break;
    }
    pos += n;
  } while (pos < body.size());
  XML_ParserFree(parser);
  if (!ok) return Fail(InvalidResponse());
  // Text left after the last tag is flushed, and an unclosed FeatureType is still kept. A missing
  // version becomes 2.0.0 before the display protocol is derived.
  state.FlushText();
  if (state.inside) state.Keep();
  if (state.service.version.empty()) state.service.version = "2.0.0";
  state.service.display_protocol = DisplayProtocol("wfs", state.service.version);
  return std::move(state.service);
}

// Other query parameters are kept. A service value that is already there and not blank is left
// alone, and request is always set to GetCapabilities.
std::string WFSCapabilitiesURL(const security::URL& service_url) {
  security::URL u = service_url;
  security::QueryValues q = security::ParseQuery(u.raw_query);
  auto it = q.find("service");
  if (it == q.end() || it->second.empty() || strx::IsBlank(it->second[0])) q["service"] = {"WFS"};
  q["request"] = {"GetCapabilities"};
  u.raw_query = security::EncodeQuery(q);
  u.force_query = false;
  return u.String();
}

// The checks run in order. JSON that is not capabilities, or any HTML, is unsupported; an OWS
// exception is an invalid response; anything else that is not capabilities is unsupported. The
// final URL is redacted before it is stored.
Result<Service> DetectWFS(const Client& client, const ctx::Context& c,
                          const security::URL& service_url) {
  Got got = Get(client, c, WFSCapabilitiesURL(service_url),
                "application/xml, text/xml, application/json");
  if (got.error) return Fail(*got.error);
  bool caps = LooksLikeWFSCapabilities(got.body);
  if ((LooksLikeJSON(got.body) && !caps) || LooksLikeHTML(got.body)) {
    return Fail(UnsupportedService());
  }
  if (LooksLikeOWSException(got.body)) return Fail(InvalidResponse());
  if (!caps) return Fail(UnsupportedService());
  MIRELO_ASSIGN_OR_RETURN(Service service, ParseWFSCapabilities(got.body));
  service.url = dataset::RedactURL(got.final_url);
  return service;
}

Result<Service> Client::Detect(const ctx::Context& parent) const {
  MIRELO_ASSIGN_OR_RETURN(security::URL service_url, ParseServiceURL(*this, url));
  ctx::Context c = WithClientTimeout(*this, parent);
  // An empty protocol means auto. An unknown value skips both probes and ends in
  // UnsupportedService.
  std::string mode = strx::Lower(strx::TrimSpace(protocol));
  if (mode.empty()) mode = "auto";
  std::optional<encerr::Error> oapif_err, wfs_err;
  // In auto mode OAPIF is tried first and WFS second. A single explicit mode returns that probe's
  // error, filtered to the ones users can act on.
  if (mode == "auto" || mode == "oapif") {
    auto s = DetectOAPIF(*this, c, service_url);
    if (s) return s;
    if (mode == "oapif") return Fail(PreferUserError(s.error(), UnsupportedService()));
    oapif_err = s.error();
  }
  if (mode == "auto" || mode == "wfs") {
    auto s = DetectWFS(*this, c, service_url);
    if (s) return s;
    if (mode == "wfs") return Fail(PreferUserError(s.error(), UnsupportedService()));
    wfs_err = s.error();
  }
  // In auto mode, auth errors outrank SSRF refusals, OAPIF's error is checked before WFS's, and
  // anything else becomes UnsupportedService.
  if (oapif_err && IsAuthError(*oapif_err)) return Fail(*oapif_err);
  if (wfs_err && IsAuthError(*wfs_err)) return Fail(*wfs_err);
  if (oapif_err && IsSSRF(*oapif_err)) return Fail(*oapif_err);
  if (wfs_err && IsSSRF(*wfs_err)) return Fail(*wfs_err);
  return Fail(UnsupportedService());
}

Result<Service> Client::Discover(const ctx::Context& c) const { return Detect(c); }

}  // namespace mirelo::ogcfeatures
