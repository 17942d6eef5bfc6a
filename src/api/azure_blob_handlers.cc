// The Azure Blob routes: the container and blob pickers and the import of
// one blob. The handlers decode the shared body, build the source
// definition (a saved source of the caller, or the inline connection),
// call the service and log a failure without any credential.
#include <limits>

#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "api/handlers.h"
#include "api/job_support.h"
#include "api/json_body.h"
#include "blobstore/client.h"
#include "jobs/service.h"
#include "source/spec.h"
#include "source/wipe.h"
#include "strx/ascii.h"

namespace mirelo::api {
namespace {

// The body shared by the three routes; the credentials are wiped by the
// destructor.
struct AzureBlobBody {
  // Each field is filled from the JSON text field of the same name; each route reads only the
  // fields it needs.
  std::string source_id, account, auth_type, endpoint, container, blob, key;
  std::string sas_token, secret_key, account_key;
  std::string marker, prefix;
  // Stays 0 when the body has no "max".
  int32_t max = 0;

  AzureBlobBody() = default;
  // Copying is deleted, so the credentials exist in only one body, which its destructor wipes.
  AzureBlobBody(const AzureBlobBody&) = delete;
  AzureBlobBody& operator=(const AzureBlobBody&) = delete;
  ~AzureBlobBody() { Wipe(); }

  // Wipes only the three credential strings. The handlers call it as soon as the credentials have
  // been used, and the destructor calls it again.
  void Wipe() {
    source::WipeText(sas_token);
    source::WipeText(secret_key);
    source::WipeText(account_key);
  }
  std::string BlobName() const {
    // Example: blob "  " and key " a.csv" give "a.csv"; a non-blank blob always wins over key.
    std::string b = strx::Trim(blob);
    return b.empty() ? strx::Trim(key) : b;
  }
  // The first of sas_token and secret_key that is not blank, as sent.
  std::string SAS() const {
    // Unlike the other fields, the chosen token is returned untrimmed.
    if (!strx::TrimSpace(sas_token).empty()) return sas_token;
    if (!strx::TrimSpace(secret_key).empty()) return secret_key;
    return "";
  }
};

Status DecodeAzureBlobBody(Request& req, AzureBlobBody* out) {
  MIRELO_ASSIGN_OR_RETURN(nlohmann::json body, req.DecodeJSON(kJSONBodyLimit));
  std::optional<int64_t> max;
  // && stops at the first field that TextField or IntField rejects, and the remaining fields of
  // out keep their previous values.
  const bool readable =
      body.is_object() && TextField(body, "source_id", &out->source_id) &&
      TextField(body, "account", &out->account) && TextField(body, "auth_type", &out->auth_type) &&
      TextField(body, "endpoint", &out->endpoint) &&
      TextField(body, "container", &out->container) && TextField(body, "blob", &out->blob) &&
      TextField(body, "key", &out->key) && TextField(body, "sas_token", &out->sas_token) &&
      TextField(body, "secret_key", &out->secret_key) &&
      TextField(body, "account_key", &out->account_key) &&
      TextField(body, "marker", &out->marker) && TextField(body, "prefix", &out->prefix) &&
      IntField(body, "max", &max);
  // Every top-level string in the parsed body is wiped after its value is copied, whether or not
  // decoding succeeded, so only out keeps the credentials.
  if (body.is_object()) {
    for (auto it = body.begin(); it != body.end(); ++it) {
      if (it->is_string()) source::WipeText(it->get_ref<std::string&>());
    }
  }
  if (!readable) return Fail(UnreadableJSON());
  if (max) {
    // Example: a max of 3000000000 exceeds int32, so the whole body is refused as unreadable
    // rather than clamped.
    if (*max < std::numeric_limits<int32_t>::min() || *max > std::numeric_limits<int32_t>::max()) {
      return Fail(UnreadableJSON());
    }
    out->max = static_cast<int32_t>(*max);
  }
  return Ok();
}

// The source definition of a listing: a saved reference with the
// request's container, or the inline connection.
source::Spec AzureBlobSpec(const AzureBlobBody& b, bool with_blob) {
  source::Spec spec{.type = "azureblob", .source_id = "", .configuration = ""};
  nlohmann::json cfg = nlohmann::json::object();
  // A saved source takes only the container and blob selection, each only when non-blank, and
  // ignores with_blob. The inline form carries all six connection keys even when they are empty.
  const std::string id = strx::Trim(b.source_id);
  if (!id.empty()) {
    spec.source_id = id;
    if (std::string c = strx::Trim(b.container); !c.empty()) cfg["container"] = c;
    if (std::string n = b.BlobName(); !n.empty()) cfg["blob"] = n;
  } else {
    cfg = {{"account", strx::Trim(b.account)},     {"auth_type", strx::Trim(b.auth_type)},
           {"endpoint", strx::Trim(b.endpoint)},   {"container", strx::Trim(b.container)},
           {"sas_token", b.SAS()},                 {"account_key", strx::Trim(b.account_key)}};
    if (with_blob) cfg["blob"] = b.BlobName();
  }
  // dump copies the text into spec, and the secret strings left in cfg are then wiped; the caller
  // must still wipe spec.configuration.
  spec.configuration = cfg.dump();
  for (const char* secret : {"sas_token", "account_key"}) {
    auto it = cfg.find(secret);
    if (it != cfg.end() && it->is_string()) source::WipeText(it->get_ref<std::string&>());
  }
  return spec;
}

class AzureBlobHandlers {
 public:
  explicit AzureBlobHandlers(const Server& server) : server_(server) {}

  void Register(HandlerMap& h) const {
    auto bind = [&](const char* name, Status (AzureBlobHandlers::*fn)(Request&, Response&) const) {
      h[name] = [this, fn](Request& req, Response& res) {
        Status st = (this->*fn)(req, res);
        if (!st) res.WriteErr(st.error());
      };
    };
    bind("handleAzureBlobContainers", &AzureBlobHandlers::Containers);
    bind("handleAzureBlobBlobs", &AzureBlobHandlers::Blobs);
    bind("handleImportAzureBlob", &AzureBlobHandlers::Import);
  }

 private:
  void LogAzureFailure(std::string_view message, const encerr::Error& err,
                       nlohmann::json attrs) const {
    // Only the error's code is added to the attributes, never the body or the configuration.
    if (auto coded = encerr::As(err)) attrs["code"] = coded->code();
    server_.Log("warn", message, attrs);
  }

  Status Containers(Request& req, Response& res) const {
    AzureBlobBody body;
    MIRELO_RETURN_IF_ERROR(DecodeAzureBlobBody(req, &body));
    source::Spec spec = AzureBlobSpec(body, false);
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    // The listing spec never carries a blob. Spec and body are wiped right after the call, before
    // its result is examined.
    auto page = svc->ListAzureContainers(CallOf(req), &spec, body.marker, body.max);
    source::WipeText(spec.configuration);
    body.Wipe();
    if (!page) {
      LogAzureFailure("azure blob containers failed", page.error(), nlohmann::json::object());
      return Fail(page.error());
    }
    res.WriteJSON(200, blobstore::ToJSON(*page));
    return Ok();
  }

  Status Blobs(Request& req, Response& res) const {
    AzureBlobBody body;
    MIRELO_RETURN_IF_ERROR(DecodeAzureBlobBody(req, &body));
    source::Spec spec = AzureBlobSpec(body, false);
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    auto page = svc->ListAzureBlobs(CallOf(req), &spec, body.prefix, body.marker, body.max);
    source::WipeText(spec.configuration);
    body.Wipe();
    if (!page) {
      LogAzureFailure("azure blob list failed", page.error(),
                      {{"container", strx::Trim(body.container)}});
      return Fail(page.error());
    }
    res.WriteJSON(200, blobstore::ToJSON(*page));
    return Ok();
  }

  Status Import(Request& req, Response& res) const {
    AzureBlobBody body;
    MIRELO_RETURN_IF_ERROR(DecodeAzureBlobBody(req, &body));
    MIRELO_ASSIGN_OR_RETURN(jobs::Service * svc, JobService(server_));
    jobs::JobOutcome out;
    const std::string id = strx::Trim(body.source_id);
    if (!id.empty()) {
      // For a saved source the credentials are wiped before the call, since the reference carries
      // only the container and blob selection.
      body.Wipe();
      const nlohmann::json selection = {{"container", strx::Trim(body.container)},
                                        {"blob", body.BlobName()}};
      const source::Spec ref{.type = "azureblob", .source_id = id,
                             .configuration = selection.dump()};
      out = svc->InspectSaved(CallOf(req), &ref);
    } else {
      blobstore::Config request{.account = body.account,
                                .container = body.container,
                                .blob = body.BlobName(),
                                .endpoint = body.endpoint,
                                .auth_type = body.auth_type,
                                .sas_token = body.SAS(),
                                .account_key = body.account_key};
      // Example: no auth_type, account_key "k" and a blank SAS give auth_type "account_key". With
      // any SAS present, auth_type stays empty and is left to the service.
      if (request.auth_type.empty() && !strx::TrimSpace(body.account_key).empty() &&
          strx::TrimSpace(request.sas_token).empty()) {
        request.auth_type = "account_key";
      }
      body.Wipe();
      out = svc->InspectAzureBlob(CallOf(req), request);
      // request holds its own copies of the secrets, so they are wiped apart from body.
      source::WipeText(request.sas_token);
      source::WipeText(request.account_key);
    }
    if (out.error) {
      LogAzureFailure("azure blob import failed", *out.error,
                      {{"container", strx::Trim(body.container)}});
    }
    // Returns Ok even when out carries an error, so the response is shaped by the outcome, not by
    // WriteErr.
    WriteOutcome(res, out);
    return Ok();
  }

  const Server& server_;
};

}  // namespace

void RegisterAzureBlobHandlers(const Server& server, HandlerMap& handlers) {
  // Same pattern as the admin set: each registered entry holds the shared pointer, which keeps the
  // raw this inside the inner closures valid.
  auto set = std::make_shared<AzureBlobHandlers>(server);
  HandlerMap local;
  set->Register(local);
  for (auto& [name, h] : local) {
    handlers[name] = [set, h](Request& req, Response& res) { h(req, res); };
  }
}

}  // namespace mirelo::api
