/*
 * Turns a service-account JSON key into a BigQuery REST client. It builds an RS256-signed
 * jwt-bearer assertion and trades it at the token endpoint for a bearer token, and GoogleClient
 * then sends that token on every request. GoogleClient pages through datasets, tables and table
 * data, reads views with one query, and runs load jobs as a resumable upload followed by polling
 * until the job is done. ExportValue turns the string cells of the REST answers into typed JSON
 * values. Open calls an opener installed by SetOpenForTest when there is one, and otherwise the
 * default opener built once from the default Endpoints.
 */
#include "bq/client.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "bq/credentials.h"
#include "bq/errors.h"
#include "codec/codec.h"
#include "jsonx/marshal.h"
#include "security/url.h"
#include "strx/ascii.h"
#include "timex/timex.h"

namespace mirelo::bq {
namespace {

using encerr::Error;
using json = nlohmann::json;

// The scope claim of the assertion, which limits the token to BigQuery.
constexpr char kScope[] = "https://www.googleapis.com/auth/bigquery";
// The audience of the assertion is Google's token endpoint whatever the
// transport, as Google checks it.
constexpr char kAudience[] = "https://oauth2.googleapis.com/token";
// In seconds: the claim exp is set to iat plus this value.
constexpr int64_t kAssertionLifetime = 3600;

// Decimal digit strings as unsigned big integers, for the exact fractions
// of NUMERIC and BIGNUMERIC values.
std::string DivSmall(const std::string& n, int d, int* rem) {
  // Long division one digit at a time, with leading zeros of the quotient dropped; n must hold
  // digits only. Example: "125" / 5 carries r = 1 (digit 0, skipped), then r = 12 (digit 2, r =
  // 2), then r = 25 (digit 5, r = 0), giving "25" with remainder 0.
  std::string q;
  int r = 0;
  for (char c : n) {
    r = r * 10 + (c - '0');
    char digit = static_cast<char>('0' + r / d);
    r %= d;
    if (!q.empty() || digit != '0') q.push_back(digit);
  }
  *rem = r;
  return q.empty() ? "0" : q;
}

// Schoolbook multiplication from the last digit, with any leftover carry prepended. Example: "125"
// * 2 gives 0 carry 1, then 5, then 2, so "250"; "5" * 2 gives "0" with carry 1, so "10".
std::string MulSmall(const std::string& n, int m) {
  std::string out(n.size(), '0');
  int carry = 0;
  for (size_t i = n.size(); i-- > 0;) {
    int v = (n[i] - '0') * m + carry;
    out[i] = static_cast<char>('0' + v % 10);
    carry = v / 10;
  }
  while (carry > 0) {
    out.insert(out.begin(), static_cast<char>('0' + carry % 10));
    carry /= 10;
  }
  return out;
}

// "2.50" -> "5/2", "5" -> "5/1", "-0.125" -> "-1/8"; nullopt when the text
// is not a decimal number.
std::optional<std::string> ExactFraction(std::string_view text) {
  // The value is digits / 10^scale. Since 10^scale = 2^scale * 5^scale, cancelling every factor 2
  // and 5 that the numerator allows leaves the fraction in lowest terms. Example: "-0.125" gives
  // digits "0125" and scale 3, so num "125". Dividing by 2 fails at once (twos 3), dividing by 5
  // three times leaves "1" (fives 0), and den = 2^3, so "-1/8".
  std::string_view t = strx::TrimSpace(text);
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  int64_t exponent = 0;
  // The exponent moves the scale. Example: "1.5e2" gives digits "15" and scale 1 - 2 = -1, so one
  // zero is appended: "150/1". The limit of ±1000 bounds that padding and the loops over the
  // denominator.
  if (size_t e = t.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view ex = t.substr(e + 1);
    if (ex.empty()) return std::nullopt;
    exponent = std::strtoll(std::string(ex).c_str(), nullptr, 10);
    if (exponent < -1000 || exponent > 1000) return std::nullopt;
    t = t.substr(0, e);
  }
  std::string digits;
  int64_t scale = 0;
  bool point = false;
  for (char c : t) {
    // A second '.', a sign after the first character or any other character ends at the else
    // branch and fails.
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      digits.push_back(c);
      if (point) ++scale;
    } else {
      return std::nullopt;
    }
  }
  if (digits.empty()) return std::nullopt;
  scale -= exponent;
  if (scale < 0) {
    digits.append(static_cast<size_t>(-scale), '0');
    scale = 0;
  }
  size_t nz = digits.find_first_not_of('0');
  std::string num = nz == std::string::npos ? "0" : digits.substr(nz);
  // Zero is answered before the sign is applied, so "-0.00" also gives "0/1".
  if (num == "0") return std::string("0/1");
  int64_t twos = scale, fives = scale;
  for (int d : {2, 5}) {
    int64_t& left = d == 2 ? twos : fives;
    while (left > 0) {
      int rem = 0;
      std::string q = DivSmall(num, d, &rem);
      if (rem != 0) break;
      num = q;
      --left;
    }
  }
  std::string den = "1";
  for (int64_t i = 0; i < twos; ++i) den = MulSmall(den, 2);
  for (int64_t i = 0; i < fives; ++i) den = MulSmall(den, 5);
  return (negative ? "-" : "") + num + "/" + den;
}

// "12:30:00.5" -> "12:30:00.500000000"; a zero fraction is dropped.
std::string TimeText(std::string_view t) {
  // Fractions shorter than 9 digits are padded with zeros and longer ones are cut at 9 digits. An
  // all-zero fraction such as "12:30:00.000" gives "12:30:00".
  size_t dot = t.find('.');
  if (dot == std::string_view::npos) return std::string(t);
  std::string frac(t.substr(dot + 1));
  if (frac.find_first_not_of('0') == std::string::npos) {
    return std::string(t.substr(0, dot));
  }
  frac.resize(9, '0');
  return std::string(t.substr(0, dot)) + "." + frac;
}

// Rejects empty text, trailing characters and values out of the long long range, which strtoll
// reports through errno.
std::optional<int64_t> ParseInt64(std::string_view text) {
  std::string s(strx::TrimSpace(text));
  if (s.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || end == s.c_str() || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(v);
}

// An integer is taken as microseconds since the epoch (the useInt64Timestamp form), so it is
// multiplied by 1000 into nanoseconds. A float is taken as seconds, rounded to whole microseconds
// and then scaled. Anything else is returned as it stands.
std::string TimestampText(std::string_view text) {
  if (std::optional<int64_t> us = ParseInt64(text)) {
    return timex::Format(timex::FromUnixNanos(*us * 1000));
  }
  // The older form: seconds as a float.
  if (std::optional<double> s = jsonx::ParseFloat(text)) {
    return timex::Format(
        timex::FromUnixNanos(static_cast<int64_t>(std::llround(*s * 1e6)) *
                             1000));
  }
  return std::string(text);
}

// The JWT segments use the URL alphabet of base64, and kRawURL is the codec kind that gives it.
std::string Base64URL(std::string_view bytes) {
  return codec::Base64Encode(bytes, codec::Base64Kind::kRawURL);
}

// The PEM is read from memory, and the BIO is freed as soon as the key is parsed. EVP_DigestSign
// is called twice: first with no buffer, to learn the largest signature length, then to sign, and
// after that sig is shrunk to the length actually written. A key that is not RSA leaves ok false.
// The key is freed on every path once it has been read.
Result<std::string> SignRS256(std::string_view pem, std::string_view data) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return Fail("oauth2: private key could not be read");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return Fail("oauth2: private key could not be read");
  std::string sig;
  bool ok = false;
  if (EVP_PKEY_base_id(key) == EVP_PKEY_RSA) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t len = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    if (md != nullptr &&
        EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestSign(md, nullptr, &len, in, data.size()) == 1) {
      sig.resize(len);
      ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()),
                          &len, in, data.size()) == 1;
      sig.resize(len);
    }
    EVP_MD_CTX_free(md);
  }
  EVP_PKEY_free(key);
  if (!ok) return Fail("oauth2: private key is not an RSA signing key");
  return sig;
}

// The signed jwt-bearer assertion for the key's service account.
Result<std::string> Assertion(const Credentials& cred,
                              std::string_view private_key) {
  // Whole seconds since the epoch, used for both iat and exp.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  json claims = {{"iss", cred.client_email},
                 {"scope", kScope},
                 {"aud", kAudience},
                 {"iat", now},
                 {"exp", now + kAssertionLifetime}};
  // The assertion is header.claims, each part the base64url of its compact JSON. The signature
  // over that text becomes the third segment.
  std::string signing_input =
      Base64URL(header.dump()) + "." + Base64URL(claims.dump());
  MIRELO_ASSIGN_OR_RETURN(std::string sig,
                          SignRS256(private_key, signing_input));
  return signing_input + "." + Base64URL(sig);
}

// Returns "" when the text is not JSON or the member is missing or not a string. The empty key is
// then left for SignRS256 to reject.
std::string PrivateKeyOf(std::string_view key_text) {
  json key = json::parse(key_text, nullptr, false);
  const json* pk = jsonx::FindFold(key, "private_key");
  if (pk == nullptr || !pk->is_string()) return "";
  return pk->get<std::string>();
}

// Google's error body {"error": {"code", "message", "errors"}}; the
// message, or the OAuth error words of the token endpoint.
std::string GoogleMessage(const std::string& body) {
  // An object error yields its message. A plain string error, as the token endpoint sends, yields
  // that string. Anything else yields "".
  json v = json::parse(body, nullptr, false);
  if (!v.is_object()) return "";
  auto err = v.find("error");
  if (err == v.end()) return "";
  if (err->is_object()) {
    auto m = err->find("message");
    if (m != err->end() && m->is_string()) return m->get<std::string>();
    return "";
  }
  if (err->is_string()) return err->get<std::string>();
  return "";
}

// BigQuery job error reasons as the statuses the API answers them with.
int ReasonStatus(std::string_view reason) {
  // Any reason not in the table maps to 400.
  static constexpr std::pair<std::string_view, int> kReasons[] = {
      {"notFound", 404},      {"accessDenied", 403}, {"duplicate", 409},
      {"backendError", 503},  {"internalError", 500},
      {"responseTooLarge", 400}, {"invalid", 400}, {"invalidQuery", 400},
  };
  for (const auto& [r, s] : kReasons) {
    if (r == reason) return s;
  }
  return 400;
}

std::string Origin(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  size_t slash = url.find('/', scheme + 3);
  return std::string(url.substr(0, slash));
}

// A client for one project with the bearer token fetched when it was opened; Send attaches that
// token to every request.
class GoogleClient final : public Client {
 public:
  GoogleClient(std::string project, std::string token, const Endpoints& ep,
               httpc::Client http)
      : project_(std::move(project)),
        token_(std::move(token)),
        ep_(ep),
        http_(std::move(http)) {}

  // The token text is overwritten with zeros before its storage is released.
  ~GoogleClient() override { std::fill(token_.begin(), token_.end(), '\0'); }

  Status Close() override {
    std::fill(token_.begin(), token_.end(), '\0');
    token_.clear();
    return Ok();
  }

  // Pages are fetched until nextPageToken is empty. Ids that ValidateDataset rejects are left out
  // rather than failing the listing.
  Result<std::vector<DatasetInfo>> Datasets(const ctx::Context& c) override {
    std::vector<DatasetInfo> out;
    std::string page;
    do {
      std::string url = ProjectURL() + "/datasets?all=false";
      if (!page.empty()) url += "&pageToken=" + security::QueryEscape(page);
      MIRELO_ASSIGN_OR_RETURN(json v, Call(c, "GET", url, nullptr));
      for (const json& d : Array(v, "datasets")) {
        std::string id = strx::Trim(Text(Member(d, "datasetReference"), "datasetId"));
        if (ValidateDataset(id)) out.push_back(DatasetInfo{.id = id});
      }
      page = Text(v, "nextPageToken");
    } while (!page.empty());
    return out;
  }

  // A one-result dataset listing is used as the reachability check. Its failure goes through
  // MapGoogle with bigquery_failed as the default code.
  Status Ping(const ctx::Context& c) override {
    Result<json> v = Call(c, "GET", ProjectURL() + "/datasets?maxResults=1",
                          nullptr);
    if (!v) {
      return Fail(*MapGoogle(v.error(), "bigquery_failed",
                             "Google BigQuery could not be reached."));
    }
    return Ok();
  }

  // Each table costs one more metadata request, which fills in its type and its GEOGRAPHY columns.
  // When that request fails, the table is still listed with type "TABLE" and no geography.
  Result<std::vector<TableInfo>> Tables(const ctx::Context& c,
                                        std::string_view dataset) override {
    MIRELO_RETURN_IF_ERROR(ValidateDataset(dataset));
    const std::string ds = strx::Trim(dataset);
    std::vector<TableInfo> out;
    std::string page;
    do {
      std::string url = DatasetURL(ds) + "/tables";
      if (!page.empty()) url += "?pageToken=" + security::QueryEscape(page);
      MIRELO_ASSIGN_OR_RETURN(json v, Call(c, "GET", url, nullptr));
      for (const json& t : Array(v, "tables")) {
        std::string id =
            strx::Trim(Text(Member(t, "tableReference"), "tableId"));
        if (!ValidateTable(id)) continue;
        TableInfo info;
        info.id = id;
        info.type = "TABLE";
        if (Result<json> meta = Metadata(c, ds, id)) {
          if (std::string type = Text(*meta, "type"); !type.empty()) {
            info.type = type;
          }
          for (const json& f : Array(Member(*meta, "schema"), "fields")) {
            if (strx::EqualFold(Text(f, "type"), "GEOGRAPHY")) {
              info.geography = true;
              info.geography_fields.push_back(Text(f, "name"));
            }
          }
        }
        out.push_back(std::move(info));
      }
      page = Text(v, "nextPageToken");
    } while (!page.empty());
    return out;
  }

  Result<TableSchema> Schema(const ctx::Context& c, std::string_view dataset,
                             std::string_view table) override {
    MIRELO_ASSIGN_OR_RETURN(json meta, Metadata(c, dataset, table));
    std::optional<Error> err;
    TableSchema schema = InspectSchema(FieldsOf(meta), &err);
    if (err) return Fail(*err);
    return schema;
  }

  // A missing table counts as false when the lowered error text contains "not found", or when
  // MapGoogle codes it bigquery_not_found. Any other failure is returned as the original error,
  // not the mapped one.
  Result<bool> TableExists(const ctx::Context& c, std::string_view dataset,
                           std::string_view table) override {
    MIRELO_RETURN_IF_ERROR(ValidateDataset(dataset));
    MIRELO_RETURN_IF_ERROR(ValidateTable(table));
    Result<json> meta = Metadata(c, dataset, table);
    if (meta) return true;
    if (strx::Lower(meta.error().Text()).find("not found") !=
        std::string::npos) {
      return false;
    }
    std::optional<Error> mapped =
        MapGoogle(meta.error(), "bigquery_failed",
                  "The BigQuery table could not be checked.");
    if (mapped && mapped->code() == "bigquery_not_found") return false;
    return Fail(meta.error());
  }

  // Views and materialized views are read through a query. Tables are read page by page through
  // the data endpoint, whose continuation key is "pageToken" rather than "nextPageToken". Column
  // names and order come from the table metadata.
  Status Read(const ctx::Context& c, std::string_view dataset,
              std::string_view table, const RowCallback& row) override {
    if (!row) return Fail(encerr::WrapInternal(Error("row callback is required")));
    MIRELO_RETURN_IF_ERROR(ValidateDataset(dataset));
    MIRELO_RETURN_IF_ERROR(ValidateTable(table));
    const std::string ds = strx::Trim(dataset), tb = strx::Trim(table);
    MIRELO_ASSIGN_OR_RETURN(json meta, Metadata(c, ds, tb));
    const std::string type = strx::Upper(Text(meta, "type"));
    if (type == "VIEW" || type == "MATERIALIZED_VIEW") {
      return ReadQuery(c, ds, tb, row);
    }
    std::vector<Field> fields = FieldsOf(meta);
    std::string page;
    do {
      std::string url = TableURL(ds, tb) +
                        "/data?formatOptions.useInt64Timestamp=true";
      if (!page.empty()) url += "&pageToken=" + security::QueryEscape(page);
      MIRELO_ASSIGN_OR_RETURN(json v, Call(c, "GET", url, nullptr));
      MIRELO_RETURN_IF_ERROR(Deliver(fields, v, row));
      page = Text(v, "pageToken");
    } while (!page.empty());
    return Ok();
  }

  // Every column is sent as NULLABLE, and a type that NormalizeBQType leaves empty becomes STRING.
  // Example: write_mode " Append " becomes WRITE_APPEND with CREATE_NEVER, "replace" becomes
  // WRITE_TRUNCATE, and any other value keeps WRITE_EMPTY. The last two keep CREATE_IF_NEEDED.
  Status Load(const ctx::Context& c, const LoadRequest& req) override {
    MIRELO_RETURN_IF_ERROR(ValidateDataset(req.dataset));
    MIRELO_RETURN_IF_ERROR(ValidateTable(req.table));
    if (!req.body) {
      return Fail(Error::New("invalid_parameter", "Load data is required."));
    }
    json fields = json::array();
    for (const Field& f : req.schema) {
      std::string type = NormalizeBQType(f.type);
      if (type.empty()) type = "STRING";
      fields.push_back({{"name", f.name}, {"type", type}, {"mode", "NULLABLE"}});
    }
    const std::string mode = strx::Lower(strx::TrimSpace(req.write_mode));
    std::string write = "WRITE_EMPTY", create = "CREATE_IF_NEEDED";
    if (mode == "append") {
      write = "WRITE_APPEND";
      create = "CREATE_NEVER";
    } else if (mode == "replace") {
      write = "WRITE_TRUNCATE";
    }
    json job = {
        {"configuration",
         {{"load",
           {{"sourceFormat", "NEWLINE_DELIMITED_JSON"},
            {"schema", {{"fields", fields}}},
            {"destinationTable",
             {{"projectId", project_},
              {"datasetId", strx::Trim(req.dataset)},
              {"tableId", strx::Trim(req.table)}}},
            {"writeDisposition", write},
            {"createDisposition", create}}}}}};
    // A resumable upload: the job is announced, then the rows are streamed
    // to the session address Google hands back.
    httpc::Request start;
    start.method = "POST";
    start.url = ep_.upload_base + "/projects/" + project_ +
                "/jobs?uploadType=resumable";
    start.headers.Set("Content-Type", "application/json; charset=UTF-8");
    start.headers.Set("X-Upload-Content-Type", "application/octet-stream");
    start.body = httpc::BytesBody(job.dump());
    MIRELO_ASSIGN_OR_RETURN(httpc::Response started, Send(c, start));
    std::optional<std::string> session = started.headers.Get("Location");
    // Send attaches the bearer token to the PUT as well. The session address must therefore start
    // with the origin of upload_base followed by "/", which keeps the token on that scheme, host
    // and port.
    const std::string origin = Origin(ep_.upload_base);
    if (!session || origin.empty() || session->rfind(origin + "/", 0) != 0) {
      return Fail("bigquery: the upload session address is missing");
    }
    httpc::Request put;
    put.method = "PUT";
    put.url = *session;
    put.headers.Set("Content-Type", "application/octet-stream");
    put.body = req.body;
    MIRELO_ASSIGN_OR_RETURN(httpc::Response uploaded, Send(c, put));
    // The PUT answers with the job resource. The job is then polled every poll_interval until
    // status.state is "DONE", and a cancelled context stops the polling. The location is passed on
    // each poll when the answer gave one.
    json state = json::parse(uploaded.body, nullptr, false);
    if (!state.is_object()) return Fail("bigquery: invalid load job answer");
    const json ref = state.value("jobReference", json::object());
    const std::string job_id = Text(ref, "jobId");
    const std::string location = Text(ref, "location");
    if (job_id.empty()) return Fail("bigquery: invalid load job answer");
    while (Text(state.value("status", json::object()), "state") != "DONE") {
      if (c.Err()) return Fail(*c.Err());
      std::this_thread::sleep_for(ep_.poll_interval);
      std::string url = ProjectURL() + "/jobs/" + security::PathEscape(job_id);
      if (!location.empty()) {
        url += "?location=" + security::QueryEscape(location);
      }
      MIRELO_ASSIGN_OR_RETURN(state, Call(c, "GET", url, nullptr));
    }
    const json status = state.value("status", json::object());
    // A job that reaches DONE can still have failed; errorResult holds the reason, which
    // ReasonStatus maps to a status.
    if (auto er = status.find("errorResult");
        er != status.end() && er->is_object()) {
      return Fail(GoogleAPIError(ReasonStatus(Text(*er, "reason")),
                                 Text(*er, "message")));
    }
    return Ok();
  }

 private:
  // Gives "" for a value that is not an object and for a missing or non-string member, so callers
  // treat all three as absent.
  static std::string Text(const json& v, const char* key) {
    if (!v.is_object()) return "";
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return "";
    return it->get<std::string>();
  }
  // The member, or a null value; references into v, never a temporary.
  static const json& Member(const json& v, const char* key) {
    static const json kNull;
    if (!v.is_object()) return kNull;
    auto it = v.find(key);
    return it == v.end() ? kNull : *it;
  }
  // A static empty array lets callers loop over a missing or wrong-typed member without a check
  // and without a dangling reference.
  static const json& Array(const json& v, const char* key) {
    static const json kEmpty = json::array();
    if (!v.is_object()) return kEmpty;
    auto it = v.find(key);
    if (it == v.end() || !it->is_array()) return kEmpty;
    return *it;
  }
  // Only REPEATED is recorded as a mode; every other mode leaves it empty. A field is nested when
  // it has subfields or its type is RECORD.
  static std::vector<Field> FieldsOf(const json& meta) {
    std::vector<Field> out;
    for (const json& f : Array(Member(meta, "schema"), "fields")) {
      Field field;
      field.name = Text(f, "name");
      field.type = Text(f, "type");
      const bool repeated = strx::EqualFold(Text(f, "mode"), "REPEATED");
      field.repeated = repeated;
      field.mode = repeated ? "REPEATED" : "";
      field.nested = !Array(f, "fields").empty() || field.type == "RECORD";
      out.push_back(std::move(field));
    }
    return out;
  }

  // Ids go into the path unescaped, so every caller validates dataset and table ids before
  // building these URLs.
  std::string ProjectURL() const { return ep_.api_base + "/projects/" + project_; }
  std::string DatasetURL(const std::string& ds) const {
    return ProjectURL() + "/datasets/" + ds;
  }
  std::string TableURL(const std::string& ds, const std::string& tb) const {
    return DatasetURL(ds) + "/tables/" + tb;
  }

  Result<json> Metadata(const ctx::Context& c, std::string_view dataset,
                        std::string_view table) {
    MIRELO_RETURN_IF_ERROR(ValidateDataset(dataset));
    MIRELO_RETURN_IF_ERROR(ValidateTable(table));
    return Call(c, "GET",
                TableURL(strx::Trim(dataset), strx::Trim(table)), nullptr);
  }

  // One request with the bearer token. A transport failure is a network
  // error (never the guard's own answer: Google's hosts are not the
  // user's to choose); an error status is a Google API error.
  Result<httpc::Response> Send(const ctx::Context& c, httpc::Request req) {
    req.headers.Set("Authorization", "Bearer " + token_);
    Result<httpc::Response> res = http_.Do(c, req);
    if (!res) {
      return Fail(Error::WithCause("bigquery: the service could not be reached",
                                   NetworkError(res.error().Text())));
    }
    if (res->status >= 300) {
      return Fail(GoogleAPIError(res->status, GoogleMessage(res->body)));
    }
    return res;
  }

  // A null body sends neither a body nor a Content-Type. An answer that does not parse as JSON
  // fails even when its status was a success.
  Result<json> Call(const ctx::Context& c, const char* method,
                    const std::string& url, const json* body) {
    httpc::Request req;
    req.method = method;
    req.url = url;
    if (body != nullptr) {
      req.headers.Set("Content-Type", "application/json");
      req.body = httpc::BytesBody(body->dump());
    }
    MIRELO_ASSIGN_OR_RETURN(httpc::Response res, Send(c, std::move(req)));
    json v = json::parse(res.body, nullptr, false);
    if (v.is_discarded()) return Fail("bigquery: the answer is not JSON");
    return v;
  }

  // Cells are matched to fields by position. A missing or non-object cell gives null, and cells
  // beyond the schema are ignored. Example: fields id INT64 and name STRING with row
  // {"f":[{"v":"7"}]} deliver {"id":7,"name":null}. The first callback error stops delivery.
  static Status Deliver(const std::vector<Field>& fields, const json& page,
                        const RowCallback& row) {
    for (const json& r : Array(page, "rows")) {
      json out = json::object();
      const json& cells = Array(r, "f");
      for (size_t i = 0; i < fields.size(); ++i) {
        json v = i < cells.size() && cells[i].is_object()
                     ? cells[i].value("v", json())
                     : json();
        out[fields[i].name] = ExportValue(fields[i].type, v);
      }
      MIRELO_RETURN_IF_ERROR(row(out));
    }
    return Ok();
  }

  // Views cannot be listed with tabledata.list: one query over the view,
  // its identifiers checked above and quoted in backquotes.
  Status ReadQuery(const ctx::Context& c, const std::string& ds,
                   const std::string& tb, const RowCallback& row) {
    // Standard SQL over the view. timeoutMs lets the answer wait up to 10 seconds for the job, and
    // int64 timestamps match what ExportValue expects.
    json q = {{"query", "SELECT * FROM `" + project_ + "." + ds + "." + tb + "`"},
              {"useLegacySql", false},
              {"timeoutMs", 10000},
              {"formatOptions", {{"useInt64Timestamp", true}}}};
    MIRELO_ASSIGN_OR_RETURN(json v, Call(c, "POST", ProjectURL() + "/queries", &q));
    const json ref = v.value("jobReference", json::object());
    const std::string job_id = Text(ref, "jobId");
    const std::string location = Text(ref, "location");
    auto results_url = [&](const std::string& page) {
      std::string url = ProjectURL() + "/queries/" + security::PathEscape(job_id) +
                        "?formatOptions.useInt64Timestamp=true&timeoutMs=10000";
      if (!location.empty()) url += "&location=" + security::QueryEscape(location);
      if (!page.empty()) url += "&pageToken=" + security::QueryEscape(page);
      return url;
    };
    // Polls until jobComplete. An answer that is still incomplete and has no job id cannot be
    // followed, so it fails.
    while (!v.value("jobComplete", false)) {
      if (job_id.empty()) return Fail("bigquery: invalid query answer");
      if (c.Err()) return Fail(*c.Err());
      MIRELO_ASSIGN_OR_RETURN(v, Call(c, "GET", results_url(""), nullptr));
    }
    // The query answer carries its schema at the top level, the same place FieldsOf looks in table
    // metadata.
    std::vector<Field> fields = FieldsOf(v);
    while (true) {
      MIRELO_RETURN_IF_ERROR(Deliver(fields, v, row));
      std::string page = Text(v, "pageToken");
      // Without a job id there is nothing to page through, so only the first answer's rows are
      // delivered.
      if (page.empty() || job_id.empty()) break;
      MIRELO_ASSIGN_OR_RETURN(v, Call(c, "GET", results_url(page), nullptr));
    }
    return Ok();
  }

  const std::string project_;
  std::string token_;
  const Endpoints ep_;
  const httpc::Client http_;
};

// StrictGuard is used unless the endpoints bring their own guard. Redirects are never followed, so
// the bearer token is not carried to another address.
httpc::Options HTTPOptions(const Endpoints& ep) {
  httpc::Options o;
  o.guard = ep.guard ? ep.guard : httpc::StrictGuard();
  o.ca_pem = ep.ca_pem;
  o.connect_timeout = std::chrono::seconds(10);
  o.header_timeout = std::chrono::seconds(120);
  o.redirects.follow = false;
  o.user_agent = "Quarvel";
  return o;
}

// The bearer token for the key: the signed assertion posted to the token
// endpoint.
Result<std::string> FetchToken(const ctx::Context& c, const httpc::Client& http,
                               const Endpoints& ep, const Credentials& cred) {
  // The extracted private key is zeroed right after signing, whether or not signing succeeded.
  std::string private_key = PrivateKeyOf(cred.key_text);
  Result<std::string> assertion = Assertion(cred, private_key);
  std::fill(private_key.begin(), private_key.end(), '\0');
  if (!assertion) return Fail(assertion.error());
  httpc::Request req;
  req.method = "POST";
  req.url = ep.token_url;
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = httpc::BytesBody(
      "grant_type=" +
      security::QueryEscape("urn:ietf:params:oauth:grant-type:jwt-bearer") +
      "&assertion=" + security::QueryEscape(*assertion));
  Result<httpc::Response> res = http.Do(c, req);
  if (!res) {
    return Fail(Error::WithCause("oauth2: the token endpoint could not be reached",
                                 NetworkError(res.error().Text())));
  }
  // 5xx answers become Google API errors. Any other status than 200, or an answer without a string
  // access_token, becomes an oauth2 error made of the status and the sanitized reason. Example: a
  // 400 answer with {"error":"invalid_grant"} gives "oauth2: cannot fetch token: 400" followed by
  // that reason.
  if (res->status >= 500) {
    return Fail(GoogleAPIError(res->status, GoogleMessage(res->body)));
  }
  json v = json::parse(res->body, nullptr, false);
  if (res->status != 200 || !v.is_object() || !v.contains("access_token") ||
      !v["access_token"].is_string()) {
    std::string reason = GoogleMessage(res->body);
    return Fail("oauth2: cannot fetch token: " +
                std::to_string(res->status) +
                (reason.empty() ? "" : " " + SanitizeGoogleMessage(reason)));
  }
  return v["access_token"].get<std::string>();
}

}  // namespace

// Null stays null and non-string values pass through. Strings are converted by the normalized
// type, and text that does not parse for its type is returned unchanged. Example: NUMERIC "2.50"
// gives "5/2", and BOOLEAN "TRUE" gives true.
json ExportValue(std::string_view type, const json& v) {
  if (v.is_null()) return nullptr;
  if (!v.is_string()) return v;
  const std::string& text = v.get_ref<const std::string&>();
  const std::string t = NormalizeBQType(type);
  if (t == "INT64") {
    if (std::optional<int64_t> n = ParseInt64(text)) return *n;
    return v;
  }
  if (t == "FLOAT64") {
    if (std::optional<double> d = jsonx::ParseFloat(text)) return *d;
    return v;
  }
  if (t == "BOOLEAN") {
    if (strx::EqualFold(text, "true")) return true;
    if (strx::EqualFold(text, "false")) return false;
    return v;
  }
  if (t == "JSON") {
    json parsed = json::parse(text, nullptr, false);
    return parsed.is_discarded() ? v : parsed;
  }
  if (t == "TIMESTAMP") return TimestampText(text);
  if (t == "TIME") return TimeText(text);
  // The date part is kept and the separator, a space or 'T', becomes 'T'. The time part goes
  // through TimeText, so its fraction has 9 digits or none.
  if (t == "DATETIME") {
    size_t sep = text.find_first_of("T ");
    if (sep == std::string::npos) return v;
    return text.substr(0, sep) + "T" + TimeText(std::string_view(text).substr(sep + 1));
  }
  if (t == "NUMERIC" || t == "BIGNUMERIC") {
    if (std::optional<std::string> f = ExactFraction(text)) return *f;
    return v;
  }
  return v;
}

// The token is fetched before any client exists, so a bad key fails at open. The key text is
// zeroed once the fetch returns. Token errors go through MapGoogle with bigquery_auth_failed as
// the default code.
OpenFunc OpenWith(Endpoints endpoints) {
  return [ep = std::move(endpoints)](
             const ctx::Context& c, std::string_view project,
             std::string_view key) -> Result<std::unique_ptr<Client>> {
    MIRELO_RETURN_IF_ERROR(ValidateProject(project));
    if (strx::IsBlank(key)) {
      return Fail(Error::New("invalid_parameter",
                             "A Google service-account JSON key is required."));
    }
    auto classify = [](const Error& e) {
      return *MapGoogle(e, "bigquery_auth_failed",
                        "Google rejected the service-account credentials.");
    };
    Result<Credentials> cred = ParseCredentials(key);
    if (!cred) return Fail(cred.error());
    httpc::Client http(HTTPOptions(ep));
    Result<std::string> token = FetchToken(c, http, ep, *cred);
    std::fill(cred->key_text.begin(), cred->key_text.end(), '\0');
    if (!token) return Fail(classify(token.error()));
    return std::unique_ptr<Client>(std::make_unique<GoogleClient>(
        strx::Trim(project), std::move(*token), ep, std::move(http)));
  };
}

Result<std::unique_ptr<Client>> DefaultOpen(const ctx::Context& c,
                                            std::string_view project,
                                            std::string_view key) {
  // Built once on first use. It is allocated and never deleted, so calls made during static
  // destruction still find it.
  static const OpenFunc* open = new OpenFunc(OpenWith(Endpoints{}));
  return (*open)(c, project, key);
}

namespace {

// The opener installed by SetOpenForTest; when it is null, Open uses DefaultOpen.
struct InstalledOpener {
  std::mutex mu;
  std::shared_ptr<const OpenFunc> open;  // guarded by mu
};

InstalledOpener& Installed() {
  static auto* installed = new InstalledOpener();
  return *installed;
}

}  // namespace

// An empty function clears the installed opener. The shared_ptr lets Open copy it under the lock
// and call it after unlocking, so a concurrent replacement does not destroy a function that is
// still running.
void SetOpenForTest(OpenFunc open) {
  InstalledOpener& i = Installed();
  std::lock_guard l(i.mu);
  i.open = open ? std::make_shared<const OpenFunc>(std::move(open)) : nullptr;
}

Result<std::unique_ptr<Client>> Open(const ctx::Context& c,
                                     std::string_view project,
                                     std::string_view key) {
  std::shared_ptr<const OpenFunc> open;
  {
    InstalledOpener& i = Installed();
    std::lock_guard l(i.mu);
    open = i.open;
  }
  if (open) return (*open)(c, project, key);
  return DefaultOpen(c, project, key);
}

}  // namespace mirelo::bq
