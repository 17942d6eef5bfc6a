/*
 * Stores notification webhooks per owner in one sealed table: the config as plain JSON, the
 * secrets (password or token, header values, signing secret) as an encrypted JSON document. Each
 * write goes through ParseWrite. It decodes the loose write document, checks URL, authentication,
 * headers and signing, and on update merges with the stored secrets. Store then seals the secrets
 * and inserts or updates the row. Reads decrypt through ScanRow, and views show only has_* flags
 * for secrets. The one exception is a signing secret generated by a write, returned once. Secret
 * strings are wiped with Wipe or ClearOnExit once used.
 */
#include "notifyhooks/store.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "appdb/saved_rows.h"
#include "appdb/sqlite.h"
#include "appsecret/wipe.h"
#include "codec/codec.h"
#include "encerr/error.h"
#include "httpout/client.h"
#include "jsonx/marshal.h"
#include "security/guard.h"
#include "strx/ascii.h"

namespace mirelo::notifyhooks {
namespace {

using appsecret::Wipe;
using encerr::Error;
using nlohmann::json;

// Applies to the trimmed name, counted in bytes.
constexpr size_t kMaxName = 120;

// ScanRow reads columns by index in this order: id, owner, name, config, ciphertext, created,
// updated. The shared appdb helpers use the message fields for key problems.
constexpr appdb::SealedTable kHooksTable = {
    .table = "notification_webhooks",
    .columns =
        "id, owner_user_id, name, configuration_json, secrets_ciphertext, created_at, updated_at",
    .tie_break = "id",
    .key_required = "MIRELO_SECRET_KEY is required to store notification webhook credentials.",
    .undecryptable =
        "Notification webhook credentials could not be decrypted. Check MIRELO_SECRET_KEY.",
    .no_key = "MIRELO_SECRET_KEY is required because notification webhooks exist in mirelo.db",
    .wrong_key =
        "MIRELO_SECRET_KEY does not decrypt notification webhook credentials in mirelo.db",
};
constexpr char kBadDocument[] = "Notification webhook configuration is not valid JSON.";

Error NotFound() {
  return Error::New("notification_webhook_not_found", "Notification webhook not found.");
}
Error KeyRequired() {
  return Error::New("secret_key_required", std::string(kHooksTable.key_required));
}
Error Unreadable() {
  return Error::New("invalid_parameter", "The saved notification webhook could not be read.");
}
Error Invalid(const char* message) { return Error::New("invalid_parameter", message); }

using WipeSecretsOnExit = appsecret::ClearOnExit<Secrets>;

// The write document as decoded: every field may be absent (empty).
struct WriteDoc {
  std::string url;
  std::string auth_type;
  std::string username;
  std::vector<std::string> header_names;
  bool sign = false;
  std::string password;
  std::string token;
  std::map<std::string, std::string> headers;
  std::string signing_secret;
};

// Absent or null leaves out untouched and still succeeds; any non-string value fails the read.
bool ReadText(const json& doc, std::string_view key, std::string* out) {
  const json* v = jsonx::FindFold(doc, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}

// A blank document or JSON null decodes to all-empty fields. Parsing reports errors as a discarded
// value instead of throwing. Any type mismatch gives the same message, naming no field.
Result<WriteDoc> DecodeWrite(std::string_view document) {
  WriteDoc w;
  if (strx::IsBlank(document)) return w;
  json doc = json::parse(document, nullptr, false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) {
    return Fail(Invalid(kBadDocument));
  }
  if (doc.is_null()) return w;
  bool ok = ReadText(doc, "url", &w.url) && ReadText(doc, "auth_type", &w.auth_type) &&
            ReadText(doc, "username", &w.username) &&
            ReadText(doc, "password", &w.password) && ReadText(doc, "token", &w.token) &&
            ReadText(doc, "signing_secret", &w.signing_secret);
  // "ok &&" in each condition skips the later fields once an earlier read has failed.
  if (const json* v = jsonx::FindFold(doc, "sign"); ok && v != nullptr && !v->is_null()) {
    if (v->is_boolean()) {
      w.sign = v->get<bool>();
    } else {
      ok = false;
    }
  }
  if (const json* v = jsonx::FindFold(doc, "header_names");
      ok && v != nullptr && !v->is_null()) {
    // A non-array sets ok to false, and the loop then stops at its first element.
    if (!v->is_array()) ok = false;
    for (const json& name : *v) {
      if (!ok || !name.is_string()) {
        ok = false;
        break;
      }
      w.header_names.push_back(name.get<std::string>());
    }
  }
  if (const json* v = jsonx::FindFold(doc, "headers"); ok && v != nullptr && !v->is_null()) {
    if (!v->is_object()) ok = false;
    for (auto it = v->begin(); ok && it != v->end(); ++it) {
      // A null value means "no value given" and is skipped rather than refused.
      if (it.value().is_null()) continue;
      if (!it.value().is_string()) {
        ok = false;
        break;
      }
      w.headers[it.key()] = it.value().get<std::string>();
    }
  }
  if (!ok) return Fail(Invalid(kBadDocument));
  return w;
}

// Trims first, so "  Ops  " is stored as "Ops"; 121 bytes or more after trimming is refused.
Result<std::string> NormalizeName(std::string_view name) {
  std::string out = strx::Trim(name);
  if (out.empty()) return Fail(Invalid("A notification webhook name is required."));
  if (out.size() > kMaxName) return Fail(Invalid("Notification webhook name is too long."));
  return out;
}

// A refusal of a shared rule re-issued as invalid_parameter, its message and
// details kept; anything uncoded becomes fallback.
Error Recode(const Error& err, const char* fallback) {
  std::optional<Error> coded = encerr::As(err);
  if (!coded) return Invalid(fallback);
  if (coded->has_details()) {
    return Error::New("invalid_parameter", coded->message(), coded->details());
  }
  return Error::New("invalid_parameter", coded->message());
}

// "basic", "bearer" or "none"; empty for a type not accepted.
std::string NormalizeAuth(std::string_view raw) {
  // Aliases: "off" becomes "none", "password" becomes "basic", "token" becomes "bearer"; a blank
  // type counts as "none".
  std::string t = strx::Lower(strx::TrimSpace(raw));
  if (t.empty() || t == "none" || t == "off") return "none";
  if (t == "basic" || t == "password") return "basic";
  if (t == "bearer" || t == "token") return "bearer";
  return "";
}

// Trims, drops blanks, and keeps the first spelling of names that differ only in case. For
// example, ["X-Key", " x-key ", ""] becomes ["X-Key"].
std::vector<std::string> UniqueNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& raw : names) {
    std::string name = strx::Trim(raw);
    if (name.empty()) continue;
    bool seen = std::any_of(out.begin(), out.end(),
                            [&](const std::string& o) { return strx::EqualFold(o, name); });
    if (!seen) out.push_back(std::move(name));
  }
  return out;
}

struct Parsed {
  Config config;
  Secrets secrets;
  std::string generated;  // a signing secret made by this write
};

// Validates a write document; stored is the webhook's current secrets on
// an update, null on a create.
Result<Parsed> ParseWrite(std::string_view document, const Secrets* stored) {
  const bool create = stored == nullptr;
  MIRELO_ASSIGN_OR_RETURN(WriteDoc w, DecodeWrite(document));
  Parsed out;
  Secrets& s = out.secrets;

  // A refusal from the shared URL rules is recoded; a URL with any non-blank query is refused
  // outright.
  auto url = security::ParseOutboundURL(w.url);
  if (!url) return Fail(Recode(url.error(), "The webhook URL is not valid."));
  if (!strx::IsBlank(url->raw_query)) {
    return Fail(Invalid("Do not put API keys in the URL. Use authentication or headers."));
  }

  const std::string auth = NormalizeAuth(w.auth_type);
  if (auth.empty()) {
    return Fail(Error::New("invalid_parameter", "Authentication must be None, Basic, or Bearer.",
                           json{{"auth_type", w.auth_type}}));
  }
  // A username is kept only for Basic; otherwise it is dropped even if supplied.
  std::string username;
  if (auth == "basic") {
    username = strx::Trim(w.username);
    if (username.empty()) {
      return Fail(Invalid("A username is required for Basic authentication."));
    }
  }

  // Secret precedence: the trimmed token, then the untrimmed password, then the stored secret on
  // update. So an update giving neither keeps the stored one.
  const bool new_secret = !strx::IsBlank(w.password) || !strx::IsBlank(w.token);
  std::string secret;
  if (!strx::IsBlank(w.token)) {
    secret = strx::Trim(w.token);
  } else if (!w.password.empty()) {
    secret = w.password;
  } else if (!create) {
    secret = stored->password;
  }
  // On update with no new secret, the stored one is accepted as it is.
  if ((create || new_secret) && strx::IsBlank(secret)) {
    if (auth == "basic") return Fail(Invalid("A password is required for Basic authentication."));
    if (auth == "bearer") return Fail(Invalid("A bearer token is required."));
  }
  // Switching to "none" clears the secret, so an update to none drops the stored password.
  if (auth == "none") secret.clear();
  s.password = std::move(secret);

  std::vector<std::string> names = UniqueNames(w.header_names);
  std::map<std::string, std::string> values;
  // Stored header values come first and non-blank new values overwrite them by trimmed name. A
  // blank value in the write therefore keeps the stored one.
  if (!create) values = stored->headers;
  for (const auto& [raw, value] : w.headers) {
    if (!strx::IsBlank(value)) values[strx::Trim(raw)] = value;
  }
  for (const std::string& name : names) {
    if (Status st = httpout::ValidateHeaderName(name); !st) {
      if (encerr::As(st.error())) return Fail(Recode(st.error(), "A header name is not valid."));
      return Fail(st.error());
    }
    const std::string* value = nullptr;
    // Looks up the exact name first, then its lowercase form. For example, "X-Api-Key" finds a
    // value sent as "x-api-key".
    if (auto it = values.find(name); it != values.end()) {
      value = &it->second;
    } else if (auto lower = values.find(strx::Lower(name)); lower != values.end()) {
      value = &lower->second;
    }
    // A create needs a value for every named header. An update keeps a name with no value in the
    // config, but stores no secret for it, so Send skips it.
    if (value == nullptr || value->empty()) {
      if (create) {
        return Fail(Error::New("invalid_parameter", "A header value is required.",
                               json{{"header", name}}));
      }
      continue;
    }
    // Only listed names keep their values; values for names dropped from header_names are
    // discarded.
    s.headers[name] = *value;
  }
  // The merged copies are no longer needed once the kept values are copied.
  for (auto& [name, value] : values) Wipe(value);

  // With signing off, no signing secret is kept, so turning signing off drops the stored one.
  if (w.sign) {
    std::string candidate = strx::Trim(w.signing_secret);
    // A supplied secret beats the stored one. Only when both are blank is a random one made and
    // copied into generated, for the caller to show once.
    if (candidate.empty() && !create) candidate = stored->signing_secret;
    if (strx::IsBlank(candidate)) {
      auto made = codec::RandomHex(32);
      if (!made) return Fail(encerr::WrapInternal());
      candidate = *made;
      out.generated = *made;
    }
    s.signing_secret = std::move(candidate);
  }

  // The config keeps the URL as the parser formats it, not the raw text.
  out.config = Config{url->String(), auth, std::move(username), std::move(names), w.sign};
  Wipe(w.password);
  Wipe(w.token);
  Wipe(w.signing_secret);
  return out;
}

// Empty fields are left out, so a webhook with no secrets seals "{}".
std::string SecretsDocument(const Secrets& s) {
  json doc = json::object();
  if (!s.password.empty()) doc["password"] = s.password;
  if (!s.headers.empty()) doc["headers"] = s.headers;
  if (!s.signing_secret.empty()) doc["signing_secret"] = s.signing_secret;
  return doc.dump();
}

// Stricter than DecodeWrite: a null header value is refused here. Any failure surfaces as
// Unreadable in ScanRow.
std::optional<Secrets> ReadSecretsDocument(std::string_view text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  Secrets s;
  if (!ReadText(doc, "password", &s.password) ||
      !ReadText(doc, "signing_secret", &s.signing_secret)) {
    return std::nullopt;
  }
  if (const json* h = jsonx::FindFold(doc, "headers"); h != nullptr && !h->is_null()) {
    if (!h->is_object()) return std::nullopt;
    for (auto it = h->begin(); it != h->end(); ++it) {
      if (!it.value().is_string()) return std::nullopt;
      s.headers[it.key()] = it.value().get<std::string>();
    }
  }
  return s;
}

// Empty fields and a false sign are omitted; ConfigFromJSON treats them as absent.
json ConfigToJSON(const Config& c) {
  json j = {{"url", c.url}};
  if (!c.auth_type.empty()) j["auth_type"] = c.auth_type;
  if (!c.username.empty()) j["username"] = c.username;
  if (!c.header_names.empty()) j["header_names"] = c.header_names;
  if (c.sign) j["sign"] = true;
  return j;
}

std::optional<Config> ConfigFromJSON(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Config c;
  if (!ReadText(j, "url", &c.url) || !ReadText(j, "auth_type", &c.auth_type) ||
      !ReadText(j, "username", &c.username)) {
    return std::nullopt;
  }
  if (const json* v = jsonx::FindFold(j, "header_names"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) return std::nullopt;
    for (const json& n : *v) {
      if (!n.is_string()) return std::nullopt;
      c.header_names.push_back(n.get<std::string>());
    }
  }
  if (const json* v = jsonx::FindFold(j, "sign"); v != nullptr && !v->is_null()) {
    if (!v->is_boolean()) return std::nullopt;
    c.sign = v->get<bool>();
  }
  return c;
}

// OpenSecrets errors pass through as they are. The decrypted text is wiped as soon as it is
// parsed. Timestamps that fail to parse become zero.
Result<Hook> ScanRow(const appdb::Row& row, const appsecret::Key& key) {
  Hook h;
  h.id = row.Text(0);
  h.owner_id = row.Text(1);
  h.name = row.Text(2);
  std::optional<Config> cfg = ConfigFromJSON(row.Text(3));
  if (!cfg) return Fail(Unreadable());
  h.config = std::move(*cfg);
  MIRELO_ASSIGN_OR_RETURN(std::string plain, appdb::OpenSecrets(key, kHooksTable, row.Text(4)));
  std::optional<Secrets> secrets = ReadSecretsDocument(plain);
  Wipe(plain);
  if (!secrets) return Fail(Unreadable());
  h.secrets = std::move(*secrets);
  h.created_at = timex::ParseOrZero(row.Text(5));
  h.updated_at = timex::ParseOrZero(row.Text(6));
  return h;
}

}  // namespace

// Order: password, signing secret, then header values in map order; empty values are skipped. Send
// masks each of these.
std::vector<std::string> Secrets::Values() const {
  std::vector<std::string> out;
  if (!password.empty()) out.push_back(password);
  if (!signing_secret.empty()) out.push_back(signing_secret);
  for (const auto& [name, value] : headers) {
    if (!value.empty()) out.push_back(value);
  }
  return out;
}

// Wipes each value before clearing the map, so no header value survives in freed entries.
void Secrets::Clear() {
  Wipe(password);
  Wipe(signing_secret);
  for (auto& [name, value] : headers) Wipe(value);
  headers.clear();
}

// A configuration that is not a JSON object is shown as {}. signing_secret appears only when a
// write generated one.
json ViewToJSON(const View& view) {
  json cfg = json::parse(view.configuration, nullptr, false);
  if (cfg.is_discarded() || !cfg.is_object()) cfg = json::object();
  json j = {{"id", view.id}, {"name", view.name}, {"configuration", std::move(cfg)}};
  if (!view.signing_secret.empty()) j["signing_secret"] = view.signing_secret;
  j["created_at"] = view.created_at;
  j["updated_at"] = view.updated_at;
  return j;
}

// auth_type is always present here, unlike in ConfigToJSON. has_password and has_token both read
// the one password field, chosen by auth type.
View ViewOf(const Hook& hook) {
  const Config& c = hook.config;
  const Secrets& s = hook.secrets;
  json cfg = {{"url", c.url}, {"auth_type", c.auth_type}};
  if (!c.username.empty()) cfg["username"] = c.username;
  if (!c.header_names.empty()) cfg["header_names"] = c.header_names;
  if (c.sign) cfg["sign"] = true;
  if (c.auth_type == "basic") cfg["has_password"] = !strx::IsBlank(s.password);
  if (c.auth_type == "bearer") cfg["has_token"] = !strx::IsBlank(s.password);
  if (std::any_of(s.headers.begin(), s.headers.end(),
                  [](const auto& h) { return !h.second.empty(); })) {
    cfg["has_headers"] = true;
  }
  if (!strx::IsBlank(s.signing_secret)) cfg["has_signing_secret"] = true;
  return View{hook.id,
              hook.name,
              cfg.dump(),
              "",
              timex::FormatOrZero(hook.created_at),
              timex::FormatOrZero(hook.updated_at)};
}

// HMAC-SHA256 over the exact body bytes, hex-encoded, with a "sha256=" prefix.
std::string SignBody(std::string_view secret, std::string_view body) {
  return "sha256=" + codec::HexEncode(codec::HMACSHA256(secret, body));
}

// Validated as a create, so every secret the config needs must be supplied. The draft has no id,
// owner or name. Only the generated copy is wiped; the secret itself stays in the draft's secrets
// for signing.
Result<Hook> ParseDraft(std::string_view document) {
  MIRELO_ASSIGN_OR_RETURN(Parsed p, ParseWrite(document, nullptr));
  Hook h;
  h.config = std::move(p.config);
  h.secrets = std::move(p.secrets);
  Wipe(p.generated);
  return h;
}

// db and clock are held by reference and must outlive the Store.
Store::Store(appdb::Conn& db, appsecret::Key key, const timex::Clock& clock)
    : db_(db), key_(std::move(key)), clock_(clock) {}

Status Store::CheckEncryptionKey() { return appdb::CheckSealedRows(db_, key_, kHooksTable); }

Result<Store::Body> Store::MarshalBody(const Hook& hook) const {
  if (!key_.present()) return Fail(KeyRequired());
  Body body;
  std::optional<std::string> cfg = jsonx::Marshal(ConfigToJSON(hook.config));
  if (!cfg) return Fail(encerr::WrapInternal());
  body.configuration = std::move(*cfg);
  std::string plain = SecretsDocument(hook.secrets);
  MIRELO_ASSIGN_OR_RETURN(body.ciphertext, appdb::SealSecrets(key_, kHooksTable, plain));
  return body;
}

// One row that cannot be decrypted or read fails the whole list.
Result<std::vector<View>> Store::List(std::string_view owner) {
  std::vector<View> out;
  MIRELO_ASSIGN_OR_RETURN(appdb::Rows rows, appdb::ListOwnedRows(db_, kHooksTable, owner));
  for (const appdb::Row& row : rows) {
    MIRELO_ASSIGN_OR_RETURN(Hook h, ScanRow(row, key_));
    out.push_back(ViewOf(h));
    h.secrets.Clear();
  }
  return out;
}

// Owner-scoped, so another owner's webhook reads as not found.
Result<Hook> Store::Get(std::string_view id, std::string_view owner) {
  MIRELO_ASSIGN_OR_RETURN(std::optional<appdb::Row> row,
                          appdb::FindOwnedRow(db_, kHooksTable, id, owner));
  if (!row) return Fail(NotFound());
  return ScanRow(*row, key_);
}

Result<View> Store::Create(std::string_view owner, std::string_view name,
                           std::string_view document) {
  // A blank owner is refused before the key or the document is checked.
  if (strx::IsBlank(owner)) return Fail(Error::New("unauthorized", "Sign in to continue."));
  if (!key_.present()) return Fail(KeyRequired());
  MIRELO_ASSIGN_OR_RETURN(std::string clean_name, NormalizeName(name));
  MIRELO_ASSIGN_OR_RETURN(Parsed p, ParseWrite(document, nullptr));
  // Both p.secrets and the copy in h.secrets are wiped on every return path, errors included.
  WipeSecretsOnExit wipe(p.secrets);
  auto id = codec::RandomHex(16);
  if (!id) return Fail(encerr::WrapInternal());
  Hook h;
  h.id = std::move(*id);
  h.owner_id = std::string(owner);
  h.name = std::move(clean_name);
  h.config = p.config;
  h.secrets = p.secrets;
  WipeSecretsOnExit wipe_record(h.secrets);
  // A new webhook starts with equal created and updated times.
  h.created_at = h.updated_at = clock_.Now();
  MIRELO_ASSIGN_OR_RETURN(Body body, MarshalBody(h));
  MIRELO_RETURN_IF_ERROR(appdb::InsertRow(db_, kHooksTable, h.id, h.owner_id, h.name,
                                          body.configuration, body.ciphertext, h.created_at,
                                          h.updated_at));
  View view = ViewOf(h);
  // Empty unless this write generated a signing secret.
  view.signing_secret = std::move(p.generated);
  return view;
}

Result<View> Store::Update(std::string_view id, std::string_view owner, std::string_view name,
                           std::string_view document) {
  if (!key_.present()) return Fail(KeyRequired());
  MIRELO_ASSIGN_OR_RETURN(std::string clean_name, NormalizeName(name));
  // Loads the current row both to check ownership and to give ParseWrite the stored secrets to
  // merge.
  MIRELO_ASSIGN_OR_RETURN(Hook h, Get(id, owner));
  WipeSecretsOnExit wipe_record(h.secrets);
  MIRELO_ASSIGN_OR_RETURN(Parsed p, ParseWrite(document, &h.secrets));
  WipeSecretsOnExit wipe(p.secrets);
  h.name = std::move(clean_name);
  h.config = p.config;
  // The old secrets are wiped before the parsed ones replace them.
  h.secrets.Clear();
  h.secrets = p.secrets;
  h.updated_at = clock_.Now();
  MIRELO_ASSIGN_OR_RETURN(Body body, MarshalBody(h));
  MIRELO_ASSIGN_OR_RETURN(bool changed,
                          appdb::UpdateOwnedRow(db_, kHooksTable, h.id, owner, h.name,
                                                body.configuration, body.ciphertext,
                                                h.updated_at));
  // The row can vanish or change owner between Get and the update; that also reports not found.
  if (!changed) return Fail(NotFound());
  View view = ViewOf(h);
  view.signing_secret = std::move(p.generated);
  return view;
}

Status Store::Delete(std::string_view id, std::string_view owner) {
  // Loads first so a missing or foreign id gives the not-found error. Its decrypted secrets are
  // wiped at once, since only the check is needed.
  MIRELO_ASSIGN_OR_RETURN(Hook h, Get(id, owner));
  h.secrets.Clear();
  return appdb::DeleteOwnedRow(db_, kHooksTable, id, owner);
}

}  // namespace mirelo::notifyhooks
