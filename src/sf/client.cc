/*
 * Client for the Snowflake SQL API's statements endpoint: it lists databases, schemas and tables,
 * describes a table's columns, streams a table's rows and loads rows from a file of JSON lines.
 * Every public call goes through Impl::Execute, which builds a JSON statement body with bindings
 * and passes it to Send. Send signs the request, retries busy answers and polls statements that
 * are still running; ReadAnswer then parses the reply into an Answer, and EachRow walks every
 * partition, decoding each cell by its column type with DecodeValue. Impl holds the bearer token
 * (under a mutex when it is a key-pair JWT renewed before expiry) and a semaphore that caps
 * requests in flight. Open validates and trims the config, parses a private key or requires a
 * password, and pings before returning the client.
 */
#include "sf/client.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <semaphore>

#include <nlohmann/json.hpp>

#include "codec/codec.h"
#include "sf/errors.h"
#include "sf/jwt.h"
#include "sf/private_key.h"
#include "strx/ascii.h"
#include "timex/timex.h"

namespace mirelo::sf {
namespace {

using encerr::Error;
using json = nlohmann::json;
using Clock = std::chrono::system_clock;

// Used both to submit statements and to fetch a statement's status or later partitions by its
// handle.
constexpr char kStatementsPath[] = "/api/v2/statements";
// A token is renewed this long before it would expire.
constexpr std::chrono::seconds kJWTRenewMargin{300};
// Retries of an answer that asks to come back later (429, 503).
constexpr int kBusyRetries = 3;

// One "?" value: a type of the API ("TEXT", "FIXED" …) and a text or null.
struct Bind {
  // A missing value is sent as JSON null.
  std::string type = "TEXT";
  std::optional<std::string> value;
};

// scale is kept so that DecodeValue can leave FIXED values with decimals as text.
struct Column {
  std::string name;
  std::string type;  // the API's lower-case type
  int scale = 0;
};

// A statement's answer: its columns, its first partition and how to fetch
// the others.
struct Answer {
  // data holds only partition 0; partitions stays 1 unless the metadata lists more, and the others
  // are fetched by handle.
  std::vector<Column> columns;
  json data = json::array();
  std::string handle;
  size_t partitions = 1;
};

// Tagged errors set transport failures and cut-off answers apart from refusals by the API.
Error Network(std::string text) { return Error::Tagged(std::string(kNetworkTag), std::move(text)); }
Error Truncated(std::string text) {
  return Error::Tagged(std::string(kEndOfInputTag), std::move(text));
}
// A generic message that carries no details of the failure.
Error Internal() { return Error::New("internal_error", "An unexpected error occurred."); }

// "code (sqlState): message" of an error body, else the status.
Error APIError(int status, const std::string& body) {
  json j = json::parse(body, nullptr, false);
  std::string text;
  if (j.is_object()) {
    auto str = [&](const char* key) {
      auto it = j.find(key);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    text = str("code");
    if (std::string state = str("sqlState"); !state.empty()) text += " (" + state + ")";
    if (std::string message = str("message"); !message.empty()) text += ": " + message;
  }
  // With no code or message in the body, for example an empty body with status 500, the text falls
  // back to "HTTP 500".
  if (strx::IsBlank(text)) text = "HTTP " + std::to_string(status);
  // Some statuses get a hint appended: a bare 401 becomes "HTTP 401 (authentication failed)".
  switch (status) {
    case 401:
      text += " (authentication failed)";
      break;
    case 403:
      text += " (access denied)";
      break;
    case 408:
    case 504:
      text += " (timeout)";
      break;
    default:
      break;
  }
  return Error("snowflake: " + text);
}

// Adds whole seconds and nanoseconds since the epoch into a system_clock time point and formats it
// with timex::Format.
std::string RFC3339(int64_t seconds, int64_t nanos) {
  return timex::Format(Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos))));
}

// "1600000000.123000000" (an optional offset after a blank is ignored: the
// epoch is UTC already) into seconds and nanoseconds.
bool SplitEpoch(std::string_view text, int64_t* seconds, int64_t* nanos) {
  // Everything after the first blank is dropped: "1600000000.5 1440" keeps "1600000000.5".
  text = text.substr(0, text.find(' '));
  bool negative = text.starts_with('-');
  std::string_view whole = text.substr(0, text.find('.'));
  std::string_view frac =
      text.find('.') == std::string_view::npos ? "" : text.substr(text.find('.') + 1);
  // from_chars must consume the whole integer part; a leading minus is read by from_chars itself.
  auto [p, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), *seconds);
  if (ec != std::errc() || p != whole.data() + whole.size()) return false;
  // The fraction is cut or zero-padded to nine digits, so ".123" gives 123000000 ns; any non-digit
  // fails.
  std::string digits(frac.substr(0, 9));
  digits.resize(9, '0');
  *nanos = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    *nanos = *nanos * 10 + (c - '0');
  }
  // For negative times, a second is borrowed so nanos stays in 0..999999999: "-1.25" gives -2 s
  // and 750000000 ns.
  if (negative && *nanos != 0) {
    *seconds -= 1;
    *nanos = 1000000000 - *nanos;
  }
  return true;
}

// Seconds since midnight as HH:MM:SS: 3723 gives 01:02:03. Hours do not wrap at 24.
std::string TimeOfDay(int64_t seconds, int64_t nanos) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  std::string out = buf;
  // The fraction is printed with nine digits and its trailing zeros cut, so 500000000 ns gives
  // ".5".
  if (nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out;
}

// Expects a type name that is already normalised.
bool IsSpatial(const std::string& normalised) {
  return normalised == "GEOGRAPHY" || normalised == "GEOMETRY";
}

}  // namespace

// Turns the API's text cell into a JSON value by column type. Values that are not strings pass
// unchanged, and text that does not parse for its type is returned as it came.
json DecodeValue(std::string_view type, int scale, const json& raw) {
  if (raw.is_null()) return nullptr;
  if (!raw.is_string()) return raw;
  const std::string& text = raw.get_ref<const std::string&>();
  const std::string t = strx::Lower(type);
  if (t == "fixed") {
    // A FIXED with scale, such as "12.50", stays text and keeps every digit. Scale 0 parses as a
    // 64-bit integer; digits out of that range stay text.
    if (scale > 0) return text;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && p == text.data() + text.size()) return v;
    return text;
  }
  if (t == "real") {
    // REAL text goes through the JSON parser, so text that is not a JSON number, such as "NaN",
    // stays text.
    json parsed = json::parse(text, nullptr, false);
    return parsed.is_number() ? parsed : json(text);
  }
  if (t == "boolean") {
    if (strx::EqualFold(text, "true") || text == "1") return true;
    if (strx::EqualFold(text, "false") || text == "0") return false;
    return text;
  }
  int64_t seconds = 0, nanos = 0;
  // DATE text counts days since the epoch: "19000" becomes 19000 × 86400 seconds, formatted as
  // midnight UTC, and any fraction is ignored.
  if (t == "date") {
    if (!SplitEpoch(text, &seconds, &nanos)) return text;
    return RFC3339(seconds * 86400, 0);
  }
  if (t == "time") {
    if (!SplitEpoch(text, &seconds, &nanos)) return text;
    return TimeOfDay(seconds, nanos);
  }
  // The prefix match covers every timestamp variant; SplitEpoch has already dropped any offset
  // after the blank.
  if (t.starts_with("timestamp")) {
    if (!SplitEpoch(text, &seconds, &nanos)) return text;
    return RFC3339(seconds, nanos);
  }
  // BINARY comes as hex and is returned as Base64; text that is not valid hex stays as it is.
  if (t == "binary") {
    Result<std::string> bytes = codec::HexDecode(text);
    return bytes ? json(codec::Base64Encode(*bytes)) : json(text);
  }
  return text;
}

// Shared by every Client call. config_, secrets_, key_ and options_ are fixed at construction;
// token_ and token_expiry_ change only inside Token, under mu_.
class Client::Impl {
 public:
  // With a key, the token starts empty and is signed on first use; without one, the password
  // itself is the bearer token.
  Impl(Config config, Secrets secrets, std::optional<RSAKey> key, ClientOptions options)
      : config_(std::move(config)),
        secrets_(secrets.AllSecrets()),
        token_(key ? std::string() : secrets.password),
        key_(std::move(key)),
        options_(std::move(options)),
        http_(HTTPOptions(options_)) {
    // Without an override, the host is built from the trimmed, lower-cased account; trailing
    // slashes are cut so that paths can be appended.
    base_url_ = options_.base_url.empty()
                    ? "https://" + strx::Lower(strx::TrimSpace(config_.account)) +
                          ".snowflakecomputing.com"
                    : options_.base_url;
    while (base_url_.ends_with('/')) base_url_.pop_back();
  }

  // Overwrites the token's bytes before the string is freed.
  ~Impl() {
    for (char& c : token_) c = '\0';
  }

  const std::vector<std::string>& secrets() const { return secrets_; }

  // Runs one statement in the session context; database and schema, when
  // given, replace the connection's.
  Result<Answer> Execute(const ctx::Context& c, std::string_view sql,
                         const std::vector<Bind>& binds = {}, std::string_view database = {},
                         std::string_view schema = {}) {
    // The statement timeout travels in the body; HTTPOptions sets the header timeout 30 s longer.
    json body = {{"statement", std::string(sql)}, {"timeout", kStatementTimeoutSeconds}};
    // Blank context values are not sent.
    auto context = [&](const char* key, std::string_view value) {
      std::string v = strx::Trim(value);
      if (!v.empty()) body[key] = v;
    };
    context("warehouse", config_.warehouse);
    context("database", database.empty() ? std::string_view(config_.database) : database);
    context("schema", schema.empty() ? std::string_view(config_.schema) : schema);
    context("role", config_.role);
    // Bindings are keyed by 1-based position as text: the first "?" is "1".
    if (!binds.empty()) {
      json b = json::object();
      for (size_t i = 0; i < binds.size(); ++i) {
        b[std::to_string(i + 1)] = {{"type", binds[i].type},
                                    {"value", binds[i].value ? json(*binds[i].value) : json()}};
      }
      body["bindings"] = std::move(b);
    }
    // A random hex string, shaped by UUIDForm into 8-4-4-4-12 groups, names the request.
    MIRELO_ASSIGN_OR_RETURN(std::string request_id, codec::RandomHex(16));
    std::string url = base_url_ + kStatementsPath + "?requestId=" + UUIDForm(request_id);
    MIRELO_ASSIGN_OR_RETURN(json answer, Send(c, "POST", url, body.dump()));
    return ReadAnswer(answer);
  }

  // The rows of partition i (0 is the first answer's own).
  Result<json> Partition(const ctx::Context& c, const Answer& a, size_t i) {
    // Partition 0 is already in the answer. Later ones are fetched by handle: partition 2 comes
    // from GET .../statements/<handle>?partition=2.
    if (i == 0) return a.data;
    std::string url = base_url_ + kStatementsPath + "/" + a.handle + "?partition=" +
                      std::to_string(i);
    MIRELO_ASSIGN_OR_RETURN(json answer, Send(c, "GET", url, ""));
    auto it = answer.find("data");
    if (it == answer.end() || !it->is_array()) {
      return Fail(Truncated("snowflake: a result partition came without rows"));
    }
    return std::move(*it);
  }

  // Calls fn with every row of every partition, the columns decoded.
  Status EachRow(const ctx::Context& c, const Answer& a,
                 const std::function<Status(const std::vector<json>&)>& fn) {
    // Partitions are fetched only as the loop reaches them, so the rows of one partition at a time
    // are held.
    for (size_t p = 0; p < a.partitions; ++p) {
      MIRELO_ASSIGN_OR_RETURN(json rows, Partition(c, a, p));
      for (const json& row : rows) {
        // Cancellation is checked before every row, so a long read stops between rows.
        if (std::optional<Error> done = c.Err()) return Fail(*done);
        if (!row.is_array()) return Fail(Truncated("snowflake: a result row is not a list"));
        std::vector<json> values;
        values.reserve(a.columns.size());
        for (size_t i = 0; i < a.columns.size(); ++i) {
          // A row shorter than the column list is padded with nulls; extra cells are ignored.
          json raw = i < row.size() ? row[i] : json();
          values.push_back(DecodeValue(a.columns[i].type, a.columns[i].scale, raw));
        }
        // An error from fn stops the walk and is returned unchanged.
        MIRELO_RETURN_IF_ERROR(fn(values));
      }
    }
    return Ok();
  }

  // The "name" column of a SHOW answer (else the second, or the only one),
  // blanks dropped.
  Result<std::vector<std::string>> ShowNames(const ctx::Context& c, const std::string& sql) {
    MIRELO_ASSIGN_OR_RETURN(Answer a, Execute(c, sql));
    int idx = -1;
    for (size_t i = 0; i < a.columns.size() && idx < 0; ++i) {
      if (strx::EqualFold(strx::TrimSpace(a.columns[i].name), "name")) idx = static_cast<int>(i);
    }
    if (idx < 0) idx = a.columns.size() > 1 ? 1 : 0;
    std::vector<std::string> out;
    MIRELO_RETURN_IF_ERROR(EachRow(c, a, [&](const std::vector<json>& row) -> Status {
      if (static_cast<size_t>(idx) < row.size()) {
        const json& v = row[idx];
        // Cells that are not strings count as blank and are skipped.
        std::string text = v.is_string() ? strx::Trim(v.get<std::string>()) : "";
        if (!text.empty()) out.push_back(std::move(text));
      }
      return Ok();
    }));
    return out;
  }

  const ClientOptions& options() const { return options_; }

 private:
  // Redirects are not followed and answers are capped at 512 MiB; with no guard given, the strict
  // guard is used.
  static httpc::Options HTTPOptions(const ClientOptions& o) {
    httpc::Options h;
    h.guard = o.guard ? o.guard : httpc::StrictGuard();
    h.ca_pem = o.ca_pem;
    h.connect_timeout = std::chrono::seconds(30);
    h.header_timeout = std::chrono::seconds(kStatementTimeoutSeconds + 30);
    h.idle_timeout = std::chrono::seconds(60);
    h.redirects.follow = false;
    h.user_agent = "Quarvel/1.0";
    h.max_response_bytes = int64_t{512} << 20;
    return h;
  }

  // Splits a 32-character hex string into 8-4-4-4-12 groups joined by hyphens.
  static std::string UUIDForm(const std::string& hex) {
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20, 12);
  }

  // The bearer token and its type; a key-pair token is renewed ahead of
  // its expiry.
  Result<std::pair<std::string, const char*>> Token() {
    // Password sign-in returns the fixed token without taking the lock.
    if (!key_) return std::pair<std::string, const char*>{token_, "PROGRAMMATIC_ACCESS_TOKEN"};
    std::lock_guard l(mu_);
    const Clock::time_point now = options_.now ? options_.now() : Clock::now();
    // A new JWT is signed when there is none yet or fewer than 300 s remain: a token expiring at
    // 10:00 is replaced from 09:55 on. options_.now, when set, replaces the clock.
    if (token_.empty() || now + kJWTRenewMargin >= token_expiry_) {
      MIRELO_ASSIGN_OR_RETURN(token_, KeyPairJWT(config_.account, config_.username, *key_, now));
      token_expiry_ = now + kJWTLifetime;
    }
    // A copy is returned, so Send can wipe its copy after use without touching token_.
    return std::pair<std::string, const char*>{token_, "KEYPAIR_JWT"};
  }

  // One request, then the polls of an answer still running. Returns the
  // final answer's JSON.
  Result<json> Send(const ctx::Context& c, const std::string& method, const std::string& url,
                    const std::string& body) {
    // After a 202 these change: later rounds GET the status path with no body.
    std::string target = url;
    std::string verb = method;
    std::string payload = body;
    int busy = 0;
    while (true) {
      // The token is fetched on every round, so a long poll picks up a renewed JWT.
      MIRELO_ASSIGN_OR_RETURN(auto token, Token());
      httpc::Request req;
      req.method = verb;
      req.url = target;
      req.headers.Set("Authorization", "Bearer " + token.first);
      req.headers.Set("X-Snowflake-Authorization-Token-Type", token.second);
      req.headers.Set("Accept", "application/json");
      if (!payload.empty()) {
        req.headers.Set("Content-Type", "application/json");
        req.body = httpc::BytesBody(payload);
      }
      // A semaphore slot is held only for the request itself, not during waits between rounds.
      Result<httpc::Response> res = [&] {
        slots_.acquire();
        Result<httpc::Response> r = http_.Do(c, req);
        slots_.release();
        return r;
      }();
      // The local copy of the token is wiped once the request is done.
      for (char& ch : token.first) ch = '\0';
      if (!res) {
        // A failure after cancellation reports the context's error rather than a network error.
        if (std::optional<Error> done = c.Err()) return Fail(*done);
        return Fail(Network("snowflake: " + res.error().Text()));
      }
      // 429 and 503 are retried with waits of 1, 2 and 3 s; the fourth busy answer in the whole
      // exchange is returned as an API error.
      if (res->status == 429 || res->status == 503) {
        if (++busy > kBusyRetries) return Fail(APIError(res->status, res->body));
        // A true result from WaitFor is taken as the context ending.
        if (c.WaitFor(std::chrono::seconds(busy))) return Fail(*c.Err());
        continue;
      }
      if (res->status != 200 && res->status != 202) return Fail(APIError(res->status, res->body));
      json answer = json::parse(res->body, nullptr, false);
      if (!answer.is_object()) {
        return Fail(Truncated("snowflake: the answer is not a JSON object"));
      }
      // 200 is the final answer; 202 means the statement is still running.
      if (res->status == 200) return answer;
      // Still running: poll the statement's status.
      std::string status_url;
      if (auto it = answer.find("statementStatusUrl"); it != answer.end() && it->is_string()) {
        status_url = it->get<std::string>();
      } else if (auto h = answer.find("statementHandle"); h != answer.end() && h->is_string()) {
        status_url = std::string(kStatementsPath) + "/" + h->get<std::string>();
      } else {
        return Fail(Truncated("snowflake: a running statement came without a handle"));
      }
      // Only a path is accepted, so polling always stays on base_url_ and never goes to a host
      // named by the answer.
      if (!status_url.starts_with("/")) {
        return Fail(Truncated("snowflake: the status address is not a path"));
      }
      target = base_url_ + status_url;
      verb = "GET";
      payload.clear();
      // Waits poll_interval between polls; the loop has no count limit and ends through the
      // context or a final status.
      if (c.WaitFor(options_.poll_interval)) return Fail(*c.Err());
    }
  }

  // Missing or mistyped fields are skipped and the defaults stay: no columns, an empty first
  // partition and one partition.
  static Result<Answer> ReadAnswer(const json& answer) {
    Answer a;
    if (auto h = answer.find("statementHandle"); h != answer.end() && h->is_string()) {
      a.handle = h->get<std::string>();
    }
    auto meta = answer.find("resultSetMetaData");
    if (meta != answer.end() && meta->is_object()) {
      if (auto rt = meta->find("rowType"); rt != meta->end() && rt->is_array()) {
        for (const json& col : *rt) {
          Column out;
          if (auto n = col.find("name"); n != col.end() && n->is_string()) out.name = *n;
          if (auto t = col.find("type"); t != col.end() && t->is_string()) out.type = *t;
          if (auto s = col.find("scale"); s != col.end() && s->is_number_integer()) out.scale = *s;
          a.columns.push_back(std::move(out));
        }
      }
      // partitions is the length of partitionInfo; a missing or empty list keeps 1.
      if (auto pi = meta->find("partitionInfo"); pi != meta->end() && pi->is_array() &&
                                                  !pi->empty()) {
        a.partitions = pi->size();
      }
    }
    if (auto d = answer.find("data"); d != answer.end() && d->is_array()) a.data = *d;
    // More than one partition needs a handle to fetch the others.
    if (a.partitions > 1 && a.handle.empty()) {
      return Fail(Truncated("snowflake: a partitioned result came without a handle"));
    }
    return a;
  }

  const Config config_;
  const std::vector<std::string> secrets_;
  std::mutex mu_;
  std::string token_;                  // guarded by mu_ for key-pair sign-in
  Clock::time_point token_expiry_{};   // guarded by mu_
  const std::optional<RSAKey> key_;
  const ClientOptions options_;
  const httpc::Client http_;
  std::string base_url_;
  // Caps the HTTP requests in flight at kMaxRequests across all threads that share this Impl.
  std::counting_semaphore<kMaxRequests> slots_{kMaxRequests};
};

namespace {

// Index of the column whose name matches, ignoring case and surrounding blanks, or -1 when none
// does.
int ColumnIndex(const std::vector<Column>& columns, std::string_view name) {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (strx::EqualFold(strx::TrimSpace(columns[i].name), name)) return static_cast<int>(i);
  }
  return -1;
}

// Strings are trimmed, null becomes empty, and other values become JSON text, so 3 gives "3".
std::string TextOf(const json& v) {
  if (v.is_string()) return strx::Trim(v.get<std::string>());
  if (v.is_null()) return "";
  return v.dump();
}

}  // namespace

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

const std::vector<std::string>& Client::secrets() const { return impl_->secrets(); }

Result<std::unique_ptr<Client>> Client::Open(const ctx::Context& c, const Config& config,
                                             const Secrets& secrets, ClientOptions options) {
  MIRELO_RETURN_IF_ERROR(ValidateAccount(config.account));
  MIRELO_RETURN_IF_ERROR(ValidateUsername(config.username));
  // Everything is trimmed once here, so later SQL and URLs all use the same values.
  Config trimmed{.account = strx::Trim(config.account),
                 .username = strx::Trim(config.username),
                 .warehouse = strx::Trim(config.warehouse),
                 .database = strx::Trim(config.database),
                 .schema = strx::Trim(config.schema),
                 .role = strx::Trim(config.role),
                 .auth_method = NormalizeAuth(config.auth_method)};
  std::optional<RSAKey> key;
  // Key-pair sign-in needs the key to parse now; any other method needs a non-blank password.
  if (trimmed.auth_method == "private_key") {
    MIRELO_ASSIGN_OR_RETURN(RSAKey parsed, ParsePrivateKey(secrets.private_key, secrets.passphrase));
    key = std::move(parsed);
  } else if (strx::IsBlank(secrets.password)) {
    return Fail(Error::New("invalid_parameter", "A Snowflake password is required."));
  }
  std::unique_ptr<Client> client(new Client(
      std::make_unique<Impl>(std::move(trimmed), secrets, std::move(key), std::move(options))));
  // A failed ping is wrapped by WrapProbe together with the secrets, and the new client is
  // discarded.
  if (Status ping = client->Ping(c); !ping) {
    return Fail(WrapProbe(ping.error(), client->secrets()));
  }
  return client;
}

Result<std::unique_ptr<Client>> DefaultOpen(const ctx::Context& c, const Config& config,
                                            const Secrets& secrets) {
  return Client::Open(c, config, secrets);
}

Status Client::Ping(const ctx::Context& c) {
  MIRELO_ASSIGN_OR_RETURN(Answer a, impl_->Execute(c, "SELECT CURRENT_VERSION()"));
  // A statement that succeeds with no row still counts as a failure.
  if (a.data.empty()) return Fail(Truncated("snowflake: the version query returned no row"));
  return Ok();
}


Result<std::vector<std::string>> Client::Databases(const ctx::Context& c) {
  MIRELO_ASSIGN_OR_RETURN(auto names, impl_->ShowNames(c, "SHOW DATABASES"));
  std::vector<std::string> out;
  for (std::string& n : names) {
    // Names that fail ValidateDatabase are dropped from the list rather than failing it.
    if (ValidateDatabase(n)) out.push_back(std::move(n));
  }
  return out;
}

Result<std::vector<std::string>> Client::Schemas(const ctx::Context& c,
                                                 std::string_view database) {
  MIRELO_RETURN_IF_ERROR(ValidateDatabase(database));
  MIRELO_ASSIGN_OR_RETURN(auto names,
                          impl_->ShowNames(c, "SHOW SCHEMAS IN DATABASE " + QuoteIdent(database)));
  std::vector<std::string> out;
  for (std::string& n : names) {
    // INFORMATION_SCHEMA is always left out.
    if (ValidateSchema(n) && !strx::EqualFold(n, "INFORMATION_SCHEMA")) out.push_back(std::move(n));
  }
  return out;
}

Result<std::vector<TableInfo>> Client::Tables(const ctx::Context& c, std::string_view database,
                                              std::string_view schema) {
  MIRELO_RETURN_IF_ERROR(ValidateDatabase(database));
  MIRELO_RETURN_IF_ERROR(ValidateSchema(schema));
  const std::string_view qualified[] = {database, schema};
  MIRELO_ASSIGN_OR_RETURN(Answer a,
                          impl_->Execute(c, "SHOW OBJECTS IN SCHEMA " + Qualify(qualified)));
  // kind is optional: without that column, every object counts as a table.
  const int name_idx = ColumnIndex(a.columns, "name");
  const int kind_idx = ColumnIndex(a.columns, "kind");
  if (name_idx < 0) {
    return Fail(Error::New("snowflake_failed", "Snowflake object listing did not return names."));
  }
  std::vector<TableInfo> tables;
  MIRELO_RETURN_IF_ERROR(impl_->EachRow(c, a, [&](const std::vector<json>& row) -> Status {
    TableInfo t;
    // EachRow pads each row to the column count, so these indexes are always in range.
    t.name = TextOf(row[name_idx]);
    t.type = kind_idx < 0 ? "TABLE" : strx::Upper(TextOf(row[kind_idx]));
    // Only tables and views with a valid name are kept.
    if (ValidateTable(t.name) && (t.type == "TABLE" || t.type == "VIEW")) {
      tables.push_back(std::move(t));
    }
    return Ok();
  }));
  // One query for the spatial columns of the whole schema; when it fails
  // the tables are listed without them.
  Result<Answer> spatial = impl_->Execute(
      c,
      "SELECT TABLE_NAME, COLUMN_NAME, DATA_TYPE FROM " + QuoteIdent(database) +
          ".INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = ? AND DATA_TYPE IN "
          "('GEOGRAPHY','GEOMETRY')",
      {Bind{.value = strx::Trim(schema)}});
  if (!spatial) return tables;
  std::map<std::string, std::vector<Field>> columns;
  Status read = impl_->EachRow(c, *spatial, [&](const std::vector<json>& row) -> Status {
    if (row.size() < 3) return Ok();
    Field f{.name = TextOf(row[1]), .type = TextOf(row[2])};
    std::string table = TextOf(row[0]);
    columns[table].push_back(f);
    // A name is stored as written and, if it differs, also upper-cased: "roads" is filed under
    // both "roads" and "ROADS".
    if (strx::Upper(table) != table) columns[strx::Upper(table)].push_back(f);
    return Ok();
  });
  if (!read) return tables;
  for (TableInfo& t : tables) {
    // The lookup tries the upper-cased listed name first, then the name as listed.
    auto it = columns.find(strx::Upper(t.name));
    if (it == columns.end()) it = columns.find(t.name);
    if (it == columns.end()) continue;
    for (const Field& f : it->second) {
      const std::string type = NormalizeSFType(f.type);
      if (type == "GEOMETRY") {
        t.has_geometry = true;
        t.geometry_fields.push_back(f.name);
        // Whichever spatial column comes first in the query's answer decides geometry_type; a
        // GEOGRAPHY column that comes first also sets EPSG:4326.
        if (t.geometry_type.empty()) t.geometry_type = "GEOMETRY";
      } else if (type == "GEOGRAPHY") {
        t.has_geometry = true;
        t.geography_fields.push_back(f.name);
        if (t.geometry_type.empty()) {
          t.geometry_type = "GEOGRAPHY";
          t.crs = "EPSG:4326";
        }
      }
    }
  }
  return tables;
}

Result<TableSchema> Client::Schema(const ctx::Context& c, std::string_view database,
                                   std::string_view schema, std::string_view table) {
  MIRELO_RETURN_IF_ERROR(ValidateDatabase(database));
  MIRELO_RETURN_IF_ERROR(ValidateSchema(schema));
  MIRELO_RETURN_IF_ERROR(ValidateTable(table));
  // Columns come in table order with numeric precision and scale; schema and table are bound as
  // values, so they need no quoting.
  MIRELO_ASSIGN_OR_RETURN(
      Answer a, impl_->Execute(c,
                               "SELECT COLUMN_NAME, DATA_TYPE, NUMERIC_PRECISION, NUMERIC_SCALE "
                               "FROM " + QuoteIdent(database) +
                                   ".INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = ? AND "
                                   "TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
                               {Bind{.value = strx::Trim(schema)}, Bind{.value = strx::Trim(table)}}));
  std::vector<Field> fields;
  MIRELO_RETURN_IF_ERROR(impl_->EachRow(c, a, [&](const std::vector<json>& row) -> Status {
    if (row.size() < 4) return Ok();
    Field f{.name = TextOf(row[0]), .type = TextOf(row[1])};
    if (row[2].is_number_integer()) f.precision = row[2].get<int>();
    if (row[3].is_number_integer()) f.scale = row[3].get<int>();
    fields.push_back(std::move(f));
    return Ok();
  }));
  // No columns means the database, schema or table does not exist.
  if (fields.empty()) {
    return Fail(Error::New("snowflake_not_found",
                           "The Snowflake database, schema, or table was not found.",
                           {{"table", std::string(table)}}));
  }
  auto [described, status] = InspectSchema(fields);
  if (!status) return Fail(status.error());
  // For a GEOMETRY primary column, the SRID is read from one non-null value; if that probe fails,
  // srid keeps what InspectSchema gave.
  if (described.primary_kind == "GEOMETRY" && ValidIdent(described.primary_geom)) {
    const std::string col = QuoteIdent(described.primary_geom);
    const std::string_view names[] = {database, schema, table};
    Result<Answer> probe = impl_->Execute(c, "SELECT ST_SRID(" + col + ") FROM " +
                                                 Qualify(names) + " WHERE " + col +
                                                 " IS NOT NULL LIMIT 1");
    if (probe && !probe->data.empty() && probe->data[0].is_array() && !probe->data[0].empty()) {
      // The SRID comes as FIXED text and is parsed as an integer.
      json v = DecodeValue("fixed", 0, probe->data[0][0]);
      if (v.is_number_integer()) described.srid = v.get<int>();
    }
  }
  return described;
}

Status Client::Read(const ctx::Context& c, std::string_view database, std::string_view schema,
                    std::string_view table, const TableSchema& described, const RowFunc& fn) {
  // A missing row callback fails before any query runs.
  if (!fn) return Fail(Internal());
  MIRELO_RETURN_IF_ERROR(ValidateDatabase(database));
  MIRELO_RETURN_IF_ERROR(ValidateSchema(schema));
  MIRELO_RETURN_IF_ERROR(ValidateTable(table));
  std::string select;
  std::vector<std::string> names;
  for (const Field& f : described.fields) {
    const std::string q = QuoteIdent(f.name);
    const std::string type = NormalizeSFType(f.type);
    if (!select.empty()) select += ", ";
    // The primary geometry is selected as GeoJSON, other spatial columns as WKT, semi-structured
    // ones as JSON text and the rest as they are; each expression keeps its column's name.
    if (IsSpatial(type) && f.name == described.primary_geom) {
      // The feature geometry comes as GeoJSON, converted by Snowflake.
      select += "ST_ASGEOJSON(" + q + ") AS " + q;
    } else if (IsSpatial(type)) {
      select += "ST_ASWKT(" + q + ") AS " + q;
    } else if (type == "ARRAY" || type == "OBJECT" || type == "VARIANT") {
      select += "TO_JSON(" + q + ") AS " + q;
    } else {
      select += q;
    }
    names.push_back(f.name);
  }
  const std::string_view qualified[] = {database, schema, table};
  MIRELO_ASSIGN_OR_RETURN(Answer a, impl_->Execute(c, "SELECT " + select + " FROM " +
                                                          Qualify(qualified)));
  return impl_->EachRow(c, a, [&](const std::vector<json>& values) -> Status {
    json row = json::object();
    for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
      // GeoJSON text is parsed into an object; if it does not parse, the text is kept.
      if (names[i] == described.primary_geom && values[i].is_string()) {
        json geometry = json::parse(values[i].get<std::string>(), nullptr, false);
        row[names[i]] = geometry.is_discarded() ? values[i] : geometry;
      } else {
        row[names[i]] = values[i];
      }
    }
    return fn(row);
  });
}

Result<bool> Client::TableExists(const ctx::Context& c, std::string_view database,
                                 std::string_view schema, std::string_view table) {
  MIRELO_RETURN_IF_ERROR(ValidateDatabase(database));
  MIRELO_RETURN_IF_ERROR(ValidateSchema(schema));
  MIRELO_RETURN_IF_ERROR(ValidateTable(table));
  Result<Answer> a = impl_->Execute(
      c,
      "SELECT 1 FROM " + QuoteIdent(database) +
          ".INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? LIMIT 1",
      {Bind{.value = strx::Trim(schema)}, Bind{.value = strx::Trim(table)}});
  // An error whose text says "does not exist" or "not found", in any case, is read as the table
  // not existing; other errors are passed up.
  if (!a) {
    const std::string lower = strx::Lower(a.error().Text());
    if (lower.find("does not exist") != std::string::npos ||
        lower.find("not found") != std::string::npos) {
      return false;
    }
    return Fail(a.error());
  }
  // Any returned row means the table exists.
  return !a->data.empty();
}

namespace {

// A row value as the staging table's text: strings as they are, other
// values (GeoJSON objects, numbers, booleans) as JSON text.
std::optional<std::string> StagedText(const json& v) {
  // Null is bound as SQL NULL.
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// The value of a field in a row: the key as written, else ignoring case.
const json* RowValue(const json& row, const std::string& name) {
  // The exact key is tried first, then the first key that matches ignoring case.
  if (auto it = row.find(name); it != row.end()) return &*it;
  for (auto it = row.begin(); it != row.end(); ++it) {
    if (strx::EqualFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

// The expression that turns a staged text into the target column's type.
std::string MoveExpression(const std::string& staged, const std::string& target_type, int srid) {
  // GEOMETRY with srid 3857 gives TO_GEOMETRY(col, 3857); an srid of 0 or below leaves it out.
  // Other types not named here move the text unchanged.
  const std::string t = NormalizeSFType(target_type);
  if (t == "GEOGRAPHY") return "TO_GEOGRAPHY(" + staged + ")";
  if (t == "GEOMETRY") {
    return srid > 0 ? "TO_GEOMETRY(" + staged + ", " + std::to_string(srid) + ")"
                    : "TO_GEOMETRY(" + staged + ")";
  }
  if (t == "VARIANT" || t == "OBJECT" || t == "ARRAY") return "PARSE_JSON(" + staged + ")";
  if (t == "BINARY") return "TO_BINARY(" + staged + ", 'BASE64')";
  return staged;
}

}  // namespace

Status Client::Load(const ctx::Context& c, const LoadRequest& req) {
  MIRELO_RETURN_IF_ERROR(ValidateDatabase(req.database));
  MIRELO_RETURN_IF_ERROR(ValidateSchema(req.schema));
  MIRELO_RETURN_IF_ERROR(ValidateTable(req.table));
  if (strx::IsBlank(req.body_path)) {
    return Fail(Error::New("invalid_parameter", "Load data is required."));
  }
  // Existence decides which modes are allowed: create needs no table, append needs one, replace
  // takes either.
  MIRELO_ASSIGN_OR_RETURN(bool exists, TableExists(c, req.database, req.schema, req.table));
  const std::string mode = strx::Lower(strx::TrimSpace(req.write_mode));
  const std::string table = strx::Trim(req.table);
  if (mode == "create" && exists) {
    return Fail(Error::New("snowflake_failed",
                           "The Snowflake table already exists. Use Replace or Append.",
                           {{"table", table}}));
  }
  std::vector<Field> fields;
  // Fields with blank names are dropped before any DDL.
  for (const Field& f : req.fields) {
    if (!strx::IsBlank(f.name)) fields.push_back(f);
  }
  // The target column (name and type) each load field moves into.
  std::vector<Field> targets = fields;
  if (mode == "append") {
    if (!exists) {
      return Fail(Error::New("snowflake_failed", "The table does not exist. Use Create or Replace.",
                             {{"table", table}}));
    }
    MIRELO_ASSIGN_OR_RETURN(TableSchema existing, Schema(c, req.database, req.schema, req.table));
    MIRELO_RETURN_IF_ERROR(CheckAppendSchema(existing.fields, fields));
    // In append mode, each field takes the name and type of the existing column that matches it,
    // ignoring case and blanks, so the final move converts into the table's own types.
    for (Field& t : targets) {
      for (const Field& e : existing.fields) {
        if (strx::EqualFold(strx::TrimSpace(e.name), strx::TrimSpace(t.name))) {
          t = e;
          break;
        }
      }
    }
  }
  const std::string_view target_names[] = {req.database, req.schema, req.table};
  const std::string target = Qualify(target_names);
  // replace runs CREATE OR REPLACE; any mode other than replace or append runs CREATE TABLE with
  // the fields' types.
  if (mode != "append") {
    std::string ddl;
    for (const Field& f : fields) {
      if (!ddl.empty()) ddl += ", ";
      ddl += QuoteIdent(f.name) + " " + CreateTypeSQL(f);
    }
    MIRELO_RETURN_IF_ERROR(impl_->Execute(
        c, std::string(mode == "replace" ? "CREATE OR REPLACE TABLE " : "CREATE TABLE ") +
               target + " (" + ddl + ")"));
  }
  // With no fields there is nothing to stage, and no rows are loaded.
  if (fields.empty()) return Ok();

  // Rows go up into a staging table of text columns of our own; nothing of
  // another load can be reached through it.
  MIRELO_ASSIGN_OR_RETURN(std::string suffix, codec::RandomHex(8));
  // A random suffix gives each load its own staging table in the target schema.
  const std::string staging_name = "QUARVEL_STAGE_" + strx::Upper(suffix);
  const std::string_view staging_names[] = {req.database, req.schema, staging_name};
  const std::string staging = Qualify(staging_names);
  std::string columns;
  std::string staging_ddl;
  for (const Field& f : fields) {
    if (!columns.empty()) {
      columns += ", ";
      staging_ddl += ", ";
    }
    columns += QuoteIdent(f.name);
    staging_ddl += QuoteIdent(f.name) + " VARCHAR";
  }
  // Every staging column is VARCHAR; conversion to the target types happens in the final INSERT
  // ... SELECT.
  MIRELO_RETURN_IF_ERROR(
      impl_->Execute(c, "CREATE TRANSIENT TABLE " + staging + " (" + staging_ddl + ")"));
  // Its destructor drops the staging table on every return from here on, whether the load succeeds
  // or fails.
  struct DropStaging {
    Impl* impl;
    std::string staging;
    ~DropStaging() {
      // A fresh context: the caller's may have ended, and the table must go.
      ctx::Context fresh = ctx::Context::Background().WithTimeout(std::chrono::seconds(60));
      (void)impl->Execute(fresh, "DROP TABLE IF EXISTS " + staging);
    }
  } drop{impl_.get(), staging};

  std::ifstream in(req.body_path, std::ios::binary);
  if (!in) return Fail(Internal());
  // One group per row with a mark per field: three fields give "(?, ?, ?)".
  const std::string row_marks = "(" + [&] {
    std::string marks;
    for (size_t i = 0; i < fields.size(); ++i) marks += i == 0 ? "?" : ", ?";
    return marks;
  }() + ")";
  const std::string insert = "INSERT INTO " + staging + " (" + columns + ") VALUES ";
  std::vector<Bind> binds;
  std::string values;
  size_t batch_bytes = 0;
  // Sends the collected rows as one multi-row INSERT and resets the batch; with no binds it does
  // nothing.
  auto flush = [&]() -> Status {
    if (binds.empty()) return Ok();
    MIRELO_RETURN_IF_ERROR(impl_->Execute(c, insert + values, binds));
    binds.clear();
    values.clear();
    batch_bytes = 0;
    return Ok();
  };
  // Bind values per statement stay well under what the API accepts.
  const size_t max_binds = 16384 - fields.size();
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines are skipped; any line that is not a JSON object fails the whole load.
    if (strx::IsBlank(line)) continue;
    json row = json::parse(line, nullptr, false);
    if (!row.is_object()) {
      return Fail(Error::New("snowflake_failed", "The converted features could not be read."));
    }
    if (!values.empty()) values += ", ";
    values += row_marks;
    for (const Field& f : fields) {
      const json* v = RowValue(row, f.name);
      Bind b;
      // A field absent from the row is bound as null.
      if (v != nullptr) b.value = StagedText(*v);
      // Each value adds its text length plus 16 to the batch estimate, so many small or null
      // values still add up toward load_batch_bytes.
      batch_bytes += b.value ? b.value->size() + 16 : 16;
      binds.push_back(std::move(b));
    }
    if (batch_bytes >= impl_->options().load_batch_bytes || binds.size() >= max_binds) {
      MIRELO_RETURN_IF_ERROR(flush());
    }
  }
  // A read error, unlike end of file, fails the load.
  if (in.bad()) return Fail(Internal());
  // The last partial batch is sent once the file ends.
  MIRELO_RETURN_IF_ERROR(flush());

  std::string target_columns;
  std::string moved;
  // fields[i] names the staging column and targets[i] the table column it moves into; the two
  // lists share the same order.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) {
      target_columns += ", ";
      moved += ", ";
    }
    target_columns += QuoteIdent(targets[i].name);
    moved += MoveExpression(QuoteIdent(fields[i].name), targets[i].type, req.spatial_srid);
  }
  // One INSERT ... SELECT moves every staged row into the target, converting column by column.
  MIRELO_RETURN_IF_ERROR(impl_->Execute(c, "INSERT INTO " + target + " (" + target_columns +
                                               ") SELECT " + moved + " FROM " + staging));
  return Ok();
}

}  // namespace mirelo::sf
