/*
 * Builds the Azure Shared Key signature for a request. SharedKeyStringToSign assembles the
 * canonical string: the method, a fixed list of standard headers, the sorted x-ms- headers, then
 * the account-rooted path and sorted query parameters. SignSharedKey decodes the base64 account
 * key, takes an HMAC-SHA256 of that string and stores the result as the Authorization header.
 * Every signed header, such as a date from MsDateNow, must already be in the headers when signing
 * runs.
 */
#include "blobstore/sharedkey.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "codec/codec.h"
#include "strx/ascii.h"

namespace mirelo::blobstore {
namespace {

std::string HeaderOrEmpty(const httpc::Headers& headers, std::string_view name) {
  return std::string(strx::TrimSpace(headers.Get(name).value_or("")));
}

}  // namespace

std::string SharedKeyStringToSign(std::string_view method, const httpc::Headers& headers,
                                  std::string_view account, std::string_view escaped_path,
                                  const std::vector<QueryParam>& query) {
  std::string out(method);
  out += '\n';
  // The order is fixed; a missing header still adds an empty line, so the positions stay aligned.
  for (std::string_view name : {"Content-Encoding", "Content-Language", "Content-Length",
                                "Content-MD5", "Content-Type", "Date", "If-Modified-Since",
                                "If-Match", "If-None-Match", "If-Unmodified-Since", "Range"}) {
    std::string value = HeaderOrEmpty(headers, name);
    // Since version 2015-02-21 a zero length is signed as empty.
    if (name == "Content-Length" && value == "0") value.clear();
    out += value;
    out += '\n';
  }
  // Names are lower-cased and sorted by the map, and repeats are joined with commas in the order
  // they appear: two x-ms-meta-a headers "1" and "2" give "x-ms-meta-a:1,2".
  std::map<std::string, std::string> ms;
  for (const httpc::Header& h : headers.list()) {
    std::string name = strx::Lower(strx::TrimSpace(h.name));
    if (!name.starts_with("x-ms-")) continue;
    std::string value(strx::TrimSpace(h.value));
    auto [it, fresh] = ms.emplace(name, value);
    if (!fresh) it->second += "," + value;
  }
  for (const auto& [name, value] : ms) out += name + ":" + value + "\n";
  out += "/";
  out += account;
  // An empty path is signed as "/".
  out += escaped_path.empty() ? std::string_view("/") : escaped_path;
  std::map<std::string, std::vector<std::string>> params;
  // Parameter names are lower-cased and grouped, and their values sorted, each group on its own
  // line; the newline comes before each group, so the string never ends with one.
  for (const auto& [name, value] : query) params[strx::Lower(name)].push_back(value);
  for (auto& [name, values] : params) {
    std::sort(values.begin(), values.end());
    out += "\n" + name + ":";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ",";
      out += values[i];
    }
  }
  return out;
}

Status SignSharedKey(std::string_view method, httpc::Headers& headers, std::string_view account,
                     std::string_view key, std::string_view escaped_path,
                     const std::vector<QueryParam>& query) {
  Result<std::string> secret = codec::Base64Decode(strx::TrimSpace(key));
  // A key that won't decode, or decodes to nothing, fails before anything is signed, leaving the
  // headers untouched.
  if (!secret || secret->empty()) {
    return Fail(encerr::Error::New(
        "azure_blob_access_denied",
        "Azure authentication failed. Check the SAS token or storage account key."));
  }
  const std::string to_sign =
      SharedKeyStringToSign(method, headers, account, escaped_path, query);
  const std::string mac = codec::HMACSHA256(*secret, to_sign);
  // Authorization isn't one of the signed headers, so adding it after the string is built can't
  // change the signature.
  headers.Set("Authorization",
              "SharedKey " + std::string(account) + ":" + codec::Base64Encode(mac));
  return Ok();
}

std::string MsDateNow() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::gmtime_r(&now, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  // Fixed English names keep the format independent of locale; tm_year counts from 1900, and
  // tm_mon and tm_wday index the arrays from 0.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

}  // namespace mirelo::blobstore
