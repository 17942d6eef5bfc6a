/*
 * Calls the dataset hub's API for the current user, folders, datasets and versions, streams
 * version downloads and multipart uploads, and turns answers and failures into coded errors. API
 * methods build escaped paths under /api/v1 and reach Exchange through GetJSON, PostFile, or
 * directly for downloads. Exchange normalises the base URL, adds the bearer token and copies the
 * client's limits into the publishing layer with the shared hub profile. That profile sends hub
 * error bodies through DecodeError and MapStatus, and transport failures through
 * HubTransportError. ToJSON writes the types back, leaving some members out when empty or zero.
 */
#include "hubclient/client.h"

#include <charconv>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "geoserverclient/transport.h"
#include "httpc/media_type.h"
#include "hubclient/base_url.h"
#include "security/filename.h"
#include "security/url.h"
#include "strx/ascii.h"

namespace mirelo::hubclient {
namespace {

using encerr::Error;
using json = nlohmann::json;
using std::chrono::milliseconds;

// The generic message serves as the profile's text for non-API answers, as UserSafeMessage's
// refusal, and as MapStatus's last resort.
constexpr char kUnexpected[] = "Hub returned an unexpected response.";
constexpr char kTimedOut[] = "The Hub request timed out.";

// Zero or negative settings fall back, so an unset Client uses 60 s for reads, 300 s for uploads
// and 120 s for downloads.
milliseconds OrDefault(milliseconds v, milliseconds fallback) {
  return v.count() > 0 ? v : fallback;
}

Error Unexpected() { return Error::New("hub_unexpected", kUnexpected); }
Error InvalidHub(std::string message) { return Error::New("invalid_hub", std::move(message)); }

// Answers are read member by member: a missing member, a null or a value of
// another kind reads as zero.
int64_t HubInt(const json& o, const char* key) {
  auto it = o.find(key);
  // Only integer JSON numbers count, so 3.0 or "3" reads as 0. An unsigned value above INT64_MAX
  // also reads as 0 instead of wrapping negative.
  if (it == o.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
  }
  return it->get<int64_t>();
}
std::string HubText(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool HubBool(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}
const json* HubArray(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_array() ? &*it : nullptr;
}

User ReadUser(const json& o) {
  User u;
  u.id = HubInt(o, "id");
  u.username = HubText(o, "username");
  u.admin = HubBool(o, "admin");
  if (const json* g = HubArray(o, "groups")) {
    // A non-string group becomes an empty string, so the list keeps the same length as the hub's.
    for (const json& e : *g) u.groups.push_back(e.is_string() ? e.get<std::string>() : "");
  }
  return u;
}

// Reads children recursively; an entry that is not an object becomes a default Folder rather than
// an error.
Folder ReadFolder(const json& o) {
  Folder f;
  if (!o.is_object()) return f;
  f.id = HubInt(o, "id");
  f.parent_id = HubInt(o, "parent_id");
  f.name = HubText(o, "name");
  f.path = HubText(o, "path");
  if (const json* kids = HubArray(o, "children")) {
    for (const json& k : *kids) f.children.push_back(ReadFolder(k));
  }
  return f;
}

Dataset ReadDataset(const json& o) {
  Dataset d;
  if (!o.is_object()) return d;
  d.name = HubText(o, "name");
  d.title = HubText(o, "title");
  d.type = HubText(o, "type");
  d.folder_id = HubInt(o, "folder_id");
  d.latest_version = HubInt(o, "latest_version");
  d.file_name = HubText(o, "file_name");
  d.file_type = HubText(o, "file_type");
  d.has_local_file = HubBool(o, "has_local_file");
  d.archived = HubBool(o, "archived");
  return d;
}

Version ReadVersion(const json& o) {
  Version v;
  if (!o.is_object()) return v;
  v.version = HubInt(o, "version");
  v.latest = HubBool(o, "latest");
  v.type = HubText(o, "type");
  v.file_name = HubText(o, "file_name");
  v.file_type = HubText(o, "file_type");
  v.file_size = HubInt(o, "file_size");
  v.has_local_file = HubBool(o, "has_local_file");
  v.created_at = HubText(o, "created_at");
  return v;
}

// The decoded answer; an empty or non-object body is "hub_unexpected".
Result<json> HubObject(const std::string& body) {
  // Parsing with exceptions off turns malformed text into a discarded value. Arrays and scalars
  // are refused too, since the readers here expect an object.
  json v = json::parse(body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return Fail(Unexpected());
  return v;
}

// Checks run in order. A coded error passes unchanged, except that the guard's url_unreachable
// becomes hub_unreachable. Next come the context and engine time-out tags, then a search of the
// lower-cased text, so an untagged "read: i/o timeout" still becomes timeout. Anything else is
// hub_unreachable.
Error HubTransportError(const Error& err) {
  if (auto coded = encerr::As(err)) {
    // The dial guard words a name that does not resolve in its own code;
    // for a configured service that is the service being unreachable.
    if (coded->code() == "url_unreachable") {
      return Error::New("hub_unreachable", "Hub is unreachable.");
    }
    return *coded;
  }
  if (encerr::Is(err, ctx::kDeadlineExceeded) || encerr::Is(err, ctx::kCanceled) ||
      encerr::Is(err, httpc::kTimeout)) {
    return Error::New("timeout", kTimedOut);
  }
  std::string lower = strx::Lower(err.Text());
  for (std::string_view w : {"timeout", "deadline exceeded", "timed out"}) {
    if (lower.find(w) != std::string::npos) return Error::New("timeout", kTimedOut);
  }
  return Error::New("hub_unreachable", "Hub is unreachable.");
}

publishing::Profile NewHubProfile() {
  publishing::Profile p;
  p.service = "Hub";
  p.prefix = "hub";
  p.conflict_code = "invalid_hub";
  p.conflict_fallback = "Hub reported a conflict.";
  p.not_api = kUnexpected;
  p.message_keys = {"message"};
  // These are the same two words UserSafeMessage refuses.
  p.unsafe_words = {"bearer ", "mhp_"};
  p.map_status = DecodeError;
  p.map_transport = HubTransportError;
  return p;
}

// Stops a download once it would pass the cap; a file of exactly the cap
// passes.
class CapWriter final : public httpc::BodySink {
 public:
  // Counts bytes on their way to out and records the content type and disposition for
  // DownloadVersion; out is not owned.
  CapWriter(httpc::BodySink* out, int64_t cap) : out_(out), cap_(cap) {}
  // A declared Content-Length above the cap refuses before out sees anything. A length that does
  // not parse skips this check, leaving the running count in Write to stop the body.
  Result<bool> Begin(int status, const httpc::Headers& headers) override {
    content_type_ = headers.Get("Content-Type").value_or("");
    disposition_ = headers.Get("Content-Disposition").value_or("");
    if (auto declared = headers.Get("Content-Length")) {
      const std::string_view d = strx::TrimSpace(*declared);
      int64_t n = 0;
      auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), n);
      if (ec == std::errc() && end == d.data() + d.size() && n > cap_) return Fail(TooLarge());
    }
    return out_->Begin(status, headers);
  }
  // The check runs before counting or forwarding, so the chunk that would pass the cap is never
  // written. With a cap of 100 and 90 bytes written, a 10-byte chunk passes and an 11-byte chunk
  // is refused.
  Result<bool> Write(std::string_view chunk) override {
    if (written_ + static_cast<int64_t>(chunk.size()) > cap_) return Fail(TooLarge());
    written_ += static_cast<int64_t>(chunk.size());
    return out_->Write(chunk);
  }
  Error TooLarge() const {
    return Error::New("download_too_large", "The Hub dataset exceeds the maximum allowed size.",
                      json{{"max_bytes", cap_}});
  }
  int64_t written() const { return written_; }
  const std::string& content_type() const { return content_type_; }
  const std::string& disposition() const { return disposition_; }

 private:
  httpc::BodySink* out_;
  int64_t cap_;
  int64_t written_ = 0;
  std::string content_type_;
  std::string disposition_;
};

// The sanitised "filename" of a Content-Disposition; empty when there is
// none or it sanitises to "upload".
std::string DispositionName(std::string_view disposition) {
  // Content-Disposition is parsed with the media-type parser to reach its parameters. A sanitised
  // result of "upload" counts as no name, so the caller's fallback applies.
  if (strx::IsBlank(disposition)) return "";
  auto mt = httpc::ParseMediaType(disposition);
  if (!mt) return "";
  auto it = mt->params.find("filename");
  if (it == mt->params.end()) return "";
  std::string name = security::SanitizeFilename(it->second);
  return name == "upload" ? "" : name;
}

std::vector<std::pair<std::string, std::string>> FolderQuery(int64_t folder) {
  // A zero or negative folder sends no filter; ListDatasets filters folder 0 itself.
  if (folder <= 0) return {};
  return {{"folder_id", std::to_string(folder)}};
}

// Every dataset name and version label passes through this before it is joined into a path.
std::string Segment(std::string_view text) { return security::PathEscape(text); }

}  // namespace

const publishing::Profile& HubProfile() {
  // Built once on first use, since a function-local static initialises thread-safely, and never
  // freed, so the reference stays valid until exit.
  static const publishing::Profile* profile = new publishing::Profile(NewHubProfile());
  return *profile;
}

std::string UserSafeMessage(std::string_view text) {
  // Returns trimmed text fit to show users. Blank text, text starting with '{', or text containing
  // "bearer " or "mhp_" in any case gives the generic message; anything else is cut to at most its
  // first 240 bytes.
  std::string_view t = strx::TrimSpace(text);
  if (t.empty() || t.front() == '{') return kUnexpected;
  std::string lower = strx::Lower(t);
  if (lower.find("bearer ") != std::string::npos || lower.find("mhp_") != std::string::npos) {
    return kUnexpected;
  }
  return std::string(t.substr(0, 240));
}

Error MapStatus(int status, std::string_view hub_code, std::string_view text) {
  // Details carry the lower-cased hub code and a positive status; with neither, the error has no
  // details. Hub codes are checked before most statuses, so a 404 with "download_unavailable"
  // becomes hub_download_unavailable, and "x_not_found" maps to hub_not_found under any status.
  const std::string code = strx::Lower(strx::TrimSpace(hub_code));
  const std::string body(strx::TrimSpace(text));
  json details = json::object();
  if (!code.empty()) details["hub_code"] = code;
  if (status > 0) details["status"] = status;
  auto coded = [&](const char* c, std::string message) {
    return details.empty() ? Error::New(c, std::move(message))
                           : Error::New(c, std::move(message), details);
  };
  // An empty body uses the fallback, which also passes through UserSafeMessage.
  auto safe = [&](const char* fallback) {
    return UserSafeMessage(body.empty() ? std::string_view(fallback) : std::string_view(body));
  };
  if (status == 401 || code == "unauthenticated") {
    return coded("hub_auth_failed", "Hub authentication failed.");
  }
  if (status == 403 || code == "forbidden") return coded("hub_access_denied", "Hub access denied.");
  if (code == "dataset_exists") {
    return coded("hub_dataset_exists",
                 "Dataset already exists. Choose New version or use another name.");
  }
  if (code == "download_unavailable") {
    return coded("hub_download_unavailable",
                 "This Hub dataset version cannot currently be downloaded for processing.");
  }
  if (code == "dataset_ambiguous") {
    return coded("invalid_hub",
                 "This dataset name exists in more than one Hub folder. Choose a folder.");
  }
  if (status == 404 || code.ends_with("_not_found")) {
    return coded("hub_not_found", "Hub dataset or version was not found.");
  }
  if (status == 408 || status == 504) return coded("timeout", kTimedOut);
  if (status == 502 || status == 503) {
    // Only these two hub codes mark the outage as temporary.
    const bool passing = code == "database_unavailable" || code == "auth_unavailable";
    return coded("hub_unreachable",
                 passing ? "Hub is temporarily unavailable." : "Hub is unreachable.");
  }
  if (status == 422) return coded("invalid_hub", safe("Hub rejected the request."));
  if (status == 409) return coded("invalid_hub", safe("Hub reported a conflict."));
  if (status == 400) return coded("invalid_hub", safe("The Hub request is not valid."));
  // Unlisted statuses below 500, including 0, show the body, so a 418 with body "teapot" gives
  // "teapot". Unlisted 5xx such as 500 always give the generic message.
  if (status < 500) return coded("hub_unexpected", safe(kUnexpected));
  return coded("hub_unexpected", kUnexpected);
}

Error DecodeError(int status, std::string_view body) {
  std::string text(strx::TrimSpace(body));
  std::string code;
  // Expects {"error":{"code","message"}}, where a non-empty message replaces the body text.
  // Otherwise the whole trimmed body stays as the text. A 409 JSON body without a message
  // therefore shows the generic message, because UserSafeMessage refuses text starting with '{';
  // "Hub reported a conflict." does not appear.
  json v = json::parse(body, nullptr, false);
  if (v.is_object()) {
    auto e = v.find("error");
    if (e != v.end() && e->is_object()) {
      code = strx::Trim(HubText(*e, "code"));
      if (std::string m = strx::Trim(HubText(*e, "message")); !m.empty()) text = m;
    }
  }
  return MapStatus(status, code, text);
}

// "vlatest" also counts, since stripping its "v" leaves "latest".
bool IsLatest(std::string_view label) { return NormalizeVersion(label) == "latest"; }

std::string UploadFilename(std::string_view name) {
  // Backslashes count as separators and trailing slashes are dropped, so "C:\data\roads.csv"
  // reduces to "roads.csv" before sanitising. An empty result or "upload" becomes "output.bin".
  std::string n(name);
  for (char& ch : n) {
    if (ch == '\\') ch = '/';
  }
  while (!n.empty() && n.back() == '/') n.pop_back();
  if (size_t slash = n.rfind('/'); slash != std::string::npos) n.erase(0, slash + 1);
  std::string clean = security::SanitizeFilename(n);
  return clean.empty() || clean == "upload" ? "output.bin" : clean;
}

namespace {

// One exchange with the client's settings under the given time-out.
Result<publishing::Answer> Exchange(const ctx::Context& c, const Client& cl,
                                    publishing::Call call, milliseconds timeout) {
  // The base URL is normalised on every exchange, so a bad stored address fails with invalid_hub
  // before any connection. A blank or all-space token sends no Authorization header.
  MIRELO_ASSIGN_OR_RETURN(std::string base, NormalizeBaseURL(cl.base_url));
  publishing::Settings s;
  s.base_url = std::move(base);
  const std::string token = strx::Trim(cl.token);
  if (!token.empty()) s.headers.push_back(publishing::BearerAuth(token));
  s.connect_timeout = cl.connect_timeout;
  s.header_timeout = cl.header_timeout;
  s.max_bytes = cl.max_bytes;
  s.max_redirects = cl.max_redirects;
  s.guard = cl.guard;
  // The timeout chosen by Exchange's caller replaces any value already on the call.
  call.timeout = timeout;
  return publishing::Do(c, HubProfile(), s, call);
}

Result<json> GetJSON(const ctx::Context& c, const Client& cl, std::string path,
                     std::vector<std::pair<std::string, std::string>> query = {}) {
  // Reads under the client timeout or 60 s, and only a JSON object is accepted as the answer.
  publishing::Call call;
  call.path = std::move(path);
  call.query = std::move(query);
  MIRELO_ASSIGN_OR_RETURN(publishing::Answer a,
                          Exchange(c, cl, std::move(call), OrDefault(cl.timeout, milliseconds(60000))));
  return HubObject(a.body);
}

Result<UploadResult> PostFile(const ctx::Context& c, const Client& cl, std::string path,
                              std::vector<std::pair<std::string, std::string>> query,
                              std::string_view name, int64_t folder, std::string_view filename,
                              const std::shared_ptr<httpc::BodySource>& body) {
  httpc::Multipart form;
  if (!name.empty()) form.AddField("name", name);
  // The folder goes out under both field names "folder_id" and "folder". An empty name leaves out
  // the name field, which is how UploadVersion calls this.
  if (folder > 0) {
    form.AddField("folder_id", std::to_string(folder));
    form.AddField("folder", std::to_string(folder));
  }
  // Read through a source of unknown size, so the request goes out chunked
  // whatever the caller passed; the file is never held in memory.
  form.AddPart("file", UploadFilename(filename), "application/octet-stream",
               httpc::FuncBody([body](char* buf, size_t n) { return body->Read(buf, n); }));
  publishing::Call call;
  call.method = "POST";
  call.path = std::move(path);
  call.query = std::move(query);
  // The file part's lambda holds its own copy of the body pointer, keeping the source alive while
  // the form is read.
  call.body = form.Body();
  call.content_type = form.ContentType();
  MIRELO_ASSIGN_OR_RETURN(
      publishing::Answer a,
      Exchange(c, cl, std::move(call), OrDefault(cl.upload_timeout, milliseconds(300000))));
  MIRELO_ASSIGN_OR_RETURN(json v, HubObject(a.body));
  // Members missing from the answer stay zero or empty.
  UploadResult r;
  r.name = HubText(v, "name");
  r.version = HubInt(v, "version");
  r.folder_id = HubInt(v, "folder_id");
  r.created = HubBool(v, "created");
  return r;
}

std::string VersionsPath(std::string_view dataset) {
  return "/api/v1/datasets/" + Segment(dataset) + "/versions";
}

}  // namespace

Result<User> Client::Me(const ctx::Context& c) const {
  MIRELO_ASSIGN_OR_RETURN(json v, GetJSON(c, *this, "/api/v1/me"));
  return ReadUser(v);
}

Result<std::vector<Folder>> Client::ListFolders(const ctx::Context& c, bool tree) const {
  std::vector<std::pair<std::string, std::string>> query;
  // tree=true is sent only when asked for; otherwise no query is added.
  if (tree) query.emplace_back("tree", "true");
  MIRELO_ASSIGN_OR_RETURN(json v, GetJSON(c, *this, "/api/v1/folders", std::move(query)));
  std::vector<Folder> out;
  if (const json* list = HubArray(v, "folders")) {
    for (const json& f : *list) out.push_back(ReadFolder(f));
  }
  return out;
}

Result<std::vector<Dataset>> Client::ListDatasets(const ctx::Context& c, int64_t folder) const {
  // A negative folder sends no filter and keeps every dataset; a positive one is filtered by the
  // hub.
  MIRELO_ASSIGN_OR_RETURN(json v, GetJSON(c, *this, "/api/v1/datasets", FolderQuery(folder)));
  std::vector<Dataset> out;
  if (const json* list = HubArray(v, "datasets")) {
    for (const json& d : *list) {
      Dataset ds = ReadDataset(d);
      // The hub has no filter for its root level: folder 0 keeps only the
      // datasets that sit in no folder.
      if (folder == 0 && ds.folder_id != 0) continue;
      out.push_back(std::move(ds));
    }
  }
  return out;
}

Result<VersionList> Client::ListVersions(const ctx::Context& c, std::string_view dataset,
                                         int64_t folder) const {
  const std::string name = strx::Trim(dataset);
  // The name is trimmed and must be non-empty before any request is made.
  if (name.empty()) return Fail(InvalidHub("A dataset is required."));
  MIRELO_ASSIGN_OR_RETURN(json v, GetJSON(c, *this, VersionsPath(name), FolderQuery(folder)));
  VersionList out;
  out.dataset = HubText(v, "dataset");
  out.latest_version = HubInt(v, "latest_version");
  if (const json* list = HubArray(v, "versions")) {
    for (const json& e : *list) out.versions.push_back(ReadVersion(e));
  }
  return out;
}

Result<Version> Client::GetVersion(const ctx::Context& c, std::string_view dataset,
                                   std::string_view version, int64_t folder) const {
  const std::string name = strx::Trim(dataset);
  if (name.empty()) return Fail(InvalidHub("A dataset is required."));
  // The version is normalised, so "", "LATEST" and "v3" request "latest", "latest" and "3".
  const std::string path = VersionsPath(name) + "/" + Segment(NormalizeVersion(version));
  MIRELO_ASSIGN_OR_RETURN(json v, GetJSON(c, *this, path, FolderQuery(folder)));
  return ReadVersion(v);
}

Result<DownloadMeta> Client::DownloadVersion(const ctx::Context& c, std::string_view dataset,
                                             std::string_view version, int64_t folder,
                                             httpc::BodySink* out) const {
  const std::string name = strx::Trim(dataset);
  if (name.empty()) return Fail(InvalidHub("A dataset is required."));
  const std::string label = NormalizeVersion(version);
  // A null sink is an internal error, checked after the dataset name.
  if (out == nullptr) return Fail(encerr::WrapInternal());
  // The cap follows max_bytes, or the publishing default when max_bytes is zero or negative.
  const int64_t cap = max_bytes > 0 ? max_bytes : publishing::kDefaultMaxBytes;
  CapWriter writer(out, cap);
  publishing::Call call;
  call.path = VersionsPath(name) + "/" + Segment(label) + "/download";
  call.query = FolderQuery(folder);
  call.sink = &writer;
  // The answer body is not read here; the bytes went through call.sink into writer.
  MIRELO_RETURN_IF_ERROR(
      Exchange(c, *this, std::move(call), OrDefault(download_timeout, milliseconds(120000))));
  DownloadMeta meta;
  meta.filename = DispositionName(writer.disposition());
  // Without a usable disposition the sanitised dataset name is used, with "download" in place of
  // "upload".
  if (meta.filename.empty()) {
    meta.filename = security::SanitizeFilename(name);
    if (meta.filename == "upload") meta.filename = "download";
  }
  meta.content_type = writer.content_type();
  // size counts the bytes passed on through the cap, not a declared length.
  meta.size = writer.written();
  return meta;
}

Result<UploadResult> Client::CreateDataset(const ctx::Context& c, std::string_view name,
                                           int64_t folder, std::string_view filename,
                                           std::shared_ptr<httpc::BodySource> body) const {
  const std::string trimmed = strx::Trim(name);
  if (trimmed.empty()) return Fail(InvalidHub("A dataset name is required."));
  if (!body) return Fail(InvalidHub("A file is required."));
  // No folder query here; the folder travels only in the form.
  return PostFile(c, *this, "/api/v1/datasets", {}, trimmed, folder, filename, body);
}

Result<UploadResult> Client::UploadVersion(const ctx::Context& c, std::string_view dataset,
                                           int64_t folder, std::string_view filename,
                                           std::shared_ptr<httpc::BodySource> body) const {
  const std::string trimmed = strx::Trim(dataset);
  if (trimmed.empty()) return Fail(InvalidHub("A dataset is required."));
  if (!body) return Fail(InvalidHub("A file is required."));
  // The folder goes in the query as well as the form, and the name field is omitted.
  return PostFile(c, *this, VersionsPath(trimmed), FolderQuery(folder), "", folder, filename,
                  body);
}

json ToJSON(const User& u) {
  // Every member is written, even when zero or empty.
  return {{"id", u.id}, {"username", u.username}, {"admin", u.admin}, {"groups", u.groups}};
}

json ToJSON(const Folder& f) {
  // id and name are always written; parent_id, path and children only when set.
  json j = {{"id", f.id}};
  if (f.parent_id != 0) j["parent_id"] = f.parent_id;
  j["name"] = f.name;
  if (!f.path.empty()) j["path"] = f.path;
  if (!f.children.empty()) {
    json kids = json::array();
    for (const Folder& k : f.children) kids.push_back(ToJSON(k));
    j["children"] = std::move(kids);
  }
  return j;
}

json ToJSON(const Dataset& d) {
  json j = {{"name", d.name}};
  // type, latest_version and both flags are always written; title, folder_id and the file fields
  // only when set.
  if (!d.title.empty()) j["title"] = d.title;
  j["type"] = d.type;
  if (d.folder_id != 0) j["folder_id"] = d.folder_id;
  j["latest_version"] = d.latest_version;
  if (!d.file_name.empty()) j["file_name"] = d.file_name;
  if (!d.file_type.empty()) j["file_type"] = d.file_type;
  j["has_local_file"] = d.has_local_file;
  j["archived"] = d.archived;
  return j;
}

json ToJSON(const Version& v) {
  // A file_size of 0 is left out, as are empty texts, while has_local_file is always present.
  json j = {{"version", v.version}, {"latest", v.latest}};
  if (!v.type.empty()) j["type"] = v.type;
  if (!v.file_name.empty()) j["file_name"] = v.file_name;
  if (!v.file_type.empty()) j["file_type"] = v.file_type;
  if (v.file_size != 0) j["file_size"] = v.file_size;
  j["has_local_file"] = v.has_local_file;
  if (!v.created_at.empty()) j["created_at"] = v.created_at;
  return j;
}

json ToJSON(const VersionList& l) {
  // versions is always an array, empty when there are no versions.
  json versions = json::array();
  for (const Version& v : l.versions) versions.push_back(ToJSON(v));
  return {{"dataset", l.dataset}, {"latest_version", l.latest_version}, {"versions", versions}};
}

}  // namespace mirelo::hubclient
