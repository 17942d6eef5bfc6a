// The "http" adapter's import into a job and its connection probe; both
// send the configured request through HTTP::Send.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "dataset/location.h"
#include "dataset/origin.h"
#include "importers/http.h"
#include "importers/naming.h"
#include "importers/temp_file.h"
#include "importers/upload.h"
#include "strx/ascii.h"

namespace mirelo::importers {
namespace {

using encerr::Error;

// Both Materialize and Probe return this before the URL is parsed or any host resolved, so a
// disabled adapter never touches the network.
Error HTTPImportDisabled() {
  return Error::New("unsupported_source", "HTTP/API import is not enabled.");
}

// The details carry the cap actually applied: the configured max_bytes, or kDefaultMaxBytes when
// that is zero or below.
Error HTTPProbeTooLarge(int64_t cap) {
  return Error::New("download_too_large", "The remote file exceeds the maximum allowed size.",
                    {{"max_bytes", cap}});
}

// The URL's host is resolved before any request, so a private address fails here with the
// resolver's own error, which the tests see as "url_not_allowed". A test guard, when set, replaces
// ResolvePublicIPs. allow_private skips the check. The resolved addresses are dropped; only
// success or failure matters.
Status CheckHTTPHost(const ctx::Context& c, const HTTPOptions& o, const security::URL& url) {
  if (o.allow_private) return Ok();
  auto ips = o.guard ? o.guard(c, url.Hostname())
                     : security::ResolvePublicIPs(c, url.Hostname(), o.lookup);
  if (!ips) return Fail(ips.error());
  return Ok();
}

// Counts the body under the cap without keeping it.
class ProbeCountSink final : public httpc::BodySink {
 public:
  explicit ProbeCountSink(int64_t cap) : cap_(cap) {}
  // A Content-Length above the cap stops the body before any byte is read. For example, with cap
  // 100 a declared 101 sets over_ and returns false. A value that strtoll cannot parse leaves
  // declared_ at -1, so Write alone enforces the cap.
  mirelo::Result<bool> Begin(int, const httpc::Headers& headers) override {
    if (auto length = headers.Get("Content-Length")) {
      char* end = nullptr;
      long long declared = std::strtoll(length->c_str(), &end, 10);
      // end still at the start means no digits were parsed. Trailing text after the digits is
      // accepted.
      if (end != length->c_str()) declared_ = declared;
      if (declared_ > cap_) {
        over_ = true;
        return false;
      }
    }
    return true;
  }
  // The check comes before the add, so n_ never passes cap_. With cap 100 and 95 counted, a 6-byte
  // chunk sets over_ and stops the body, while a 5-byte chunk reaches exactly 100 and is kept.
  mirelo::Result<bool> Write(std::string_view chunk) override {
    if (n_ + static_cast<int64_t>(chunk.size()) > cap_) {
      over_ = true;
      return false;
    }
    n_ += static_cast<int64_t>(chunk.size());
    return true;
  }
  int64_t count() const { return n_; }
  int64_t declared() const { return declared_; }
  // Probe checks this before the status, which is why an oversized error answer reports
  // "download_too_large" rather than the status.
  bool over() const { return over_; }

 private:
  int64_t cap_;
  int64_t n_ = 0;
  // -1 means no usable Content-Length. Probe uses the declared value only when it is 1 or more, so
  // a declared 0 also falls back to the counted bytes.
  int64_t declared_ = -1;
  bool over_ = false;
};

// An empty name or the generic "download" from ChooseFilename becomes "response.bin", which
// HTTPProbeMessage then leaves out. path is the downloaded temp file for an import and empty for a
// probe, which keeps no bytes.
std::string ChooseHTTPFilename(const security::URL* url, std::string_view disposition,
                            std::string_view content_type, const std::string& path) {
  std::string name = ChooseFilename(disposition, url, content_type, path);
  if (name.empty() || name == "download") return "response.bin";
  return name;
}

}  // namespace

// The last field marks the adapter available unless options disable it.
importers::Descriptor HTTP::Descriptor() const {
  return {"http", "Import from HTTP/API",
          "Download a spatial dataset from an authenticated or configurable HTTP API",
          !options_.disable};
}

// Every refusal (disabled, no job dir, bad URL, private host) comes before DownloadIntoInput, so
// nothing is written for them. The download lambda fills the temp file first, then the naming
// lambda picks the stored name from what the response reported.
Outcome HTTP::Materialize(const ctx::Context& c, const Request& req) const {
  if (options_.disable) return Outcome::Failure(HTTPImportDisabled());
  // An empty job_dir is reported as an internal failure, not as a fault in the user's request.
  if (req.job_dir.empty()) return Outcome::Failure(encerr::WrapInternal());
  auto url = PrepareHTTPURL(req.http);
  if (!url) return Outcome::Failure(url.error());
  if (Status st = CheckHTTPHost(c, options_, *url); !st) return Outcome::Failure(st.error());

  std::optional<HTTPFetched> fetched;
  auto landed = DownloadIntoInput(
      req.job_dir, "http-",
      [&](int fd) -> Status {
        // fetched is set only when Download succeeds; the naming lambda below dereferences it.
        MIRELO_ASSIGN_OR_RETURN(fetched, Download(c, req.http, fd));
        return Ok();
      },
      [&](const std::string& tmp) {
        std::optional<security::URL> final_url;
        if (!fetched->final_url.empty()) {
          if (auto parsed = security::ParseURL(fetched->final_url)) final_url = *parsed;
        }
        // The final URL after redirects is used for naming when it parses; otherwise the prepared
        // request URL is used.
        const security::URL* naming_url = final_url ? &*final_url : &*url;
        return ChooseHTTPFilename(naming_url, fetched->disposition, fetched->content_type, tmp);
      });
  if (!landed) return Outcome::Failure(landed.error());
  const std::string& name = landed->name;
  const std::string& final_path = landed->path;

  Result result;
  result.origin.kind = "http";
  // The prepared request URL is recorded, not the final one after redirects.
  result.origin.url = dataset::RedactURL(url->String());
  result.origin.content_type = strx::Trim(fetched->content_type);
  // When identification fails, the downloaded file stays. The outcome carries both a partial Info
  // for it and the error.
  auto info = dataset::LocateAfterUpload(final_path, req.job_dir + "/extract", name, req.zip,
                                         req.catalog);
  if (!info) {
    result.info = std::make_shared<dataset::Info>(PartialInfo(final_path, name));
    return Outcome{std::move(result), info.error()};
  }
  result.info = std::make_shared<dataset::Info>(std::move(*info));
  return Outcome::Success(std::move(result));
}

mirelo::Result<HTTPProbe> HTTP::Probe(const ctx::Context& parent, const HTTPRequest& req) const {
  if (options_.disable) return Fail(HTTPImportDisabled());
  MIRELO_ASSIGN_OR_RETURN(security::URL url, PrepareHTTPURL(req));
  MIRELO_RETURN_IF_ERROR(CheckHTTPHost(parent, options_, url));
  // The deadline covers the whole probe, connection through the last body byte.
  auto timeout = options_.download_timeout.count() > 0 ? options_.download_timeout
                                                       : std::chrono::milliseconds(120000);
  ctx::Context c = parent.WithTimeout(timeout);
  int64_t cap = options_.max_bytes > 0 ? options_.max_bytes : kDefaultMaxBytes;
  ProbeCountSink sink(cap);
  // The body is consumed only by the counting sink, so nothing is stored.
  MIRELO_ASSIGN_OR_RETURN(httpc::Response resp, Send(c, req, &sink));
  if (sink.over()) return Fail(HTTPProbeTooLarge(cap));
  // Only a 2xx status counts as success, and it is judged only after the size check.
  if (resp.status < 200 || resp.status > 299) return Fail(HTTPStatusError(resp.status));

  std::optional<security::URL> final_url;
  if (!resp.url.empty()) {
    if (auto parsed = security::ParseURL(resp.url)) final_url = *parsed;
  }
  HTTPProbe probe;
  probe.status_code = resp.status;
  probe.content_type = strx::Trim(resp.headers.Get("Content-Type").value_or(""));
  // In the tests, a Content-Length of 40 reports 40, while a 30-byte body sent without a length
  // reports the 30 bytes counted.
  probe.size = sink.declared() >= 1 ? sink.declared() : sink.count();
  // With an empty path no file is consulted, so the name rests on the disposition, the URL and the
  // content type. In the tests, /bytes with application/zip gives "bytes.zip" and an unknown type
  // gives "response.bin".
  probe.filename = ChooseHTTPFilename(final_url ? &*final_url : &url,
                                   resp.headers.Get("Content-Disposition").value_or(""),
                                   probe.content_type, "");
  return probe;
}

// Both the whole value and the part before the first ';' are trimmed, and case is kept. " text/csv
// ; charset=x" gives "text/csv" and ";x" gives "".
std::string MimeMedia(std::string_view content_type) {
  std::string_view v = strx::TrimSpace(content_type);
  size_t semi = v.find(';');
  if (semi == std::string_view::npos) return std::string(v);
  return std::string(strx::TrimSpace(v.substr(0, semi)));
}

// MB begins at exactly 1048576, so 1048575 bytes is 1023.999 KB and prints as "1024 KB".
std::string FormatHTTPSize(int64_t bytes) {
  if (bytes < 0) return "";
  if (bytes < 1024) return std::to_string(bytes) + " B";
  char buf[64];
  double value;
  const char* unit;
  if (bytes >= 1048576) {
    value = static_cast<double>(bytes) / 1048576.0;
    unit = "MB";
  } else {
    value = static_cast<double>(bytes) / 1024.0;
    unit = "KB";
  }
  // The choice between one decimal and none is made before rounding, so 9.96 KB prints "10.0 KB".
  // In the tests, 10752 bytes (10.5 KB) prints "10 KB".
  std::snprintf(buf, sizeof buf, value < 10 ? "%.1f %s" : "%.0f %s", value, unit);
  return buf;
}

// Each line is added only when known. Status 0 omits the status line, and a status with no reason
// phrase (299) shows the number alone. A Content-Type whose media part is empty (";x=1") is shown
// as given. Size shows only above 0. The "response.bin" fallback is never shown as a filename.
std::string HTTPProbeMessage(const HTTPProbe* probe) {
  std::string out = "Connected";
  if (probe == nullptr) return out;
  if (probe->status_code > 0) {
    out += "\n\nHTTP " + std::to_string(probe->status_code);
    const char* reason = HTTPReasonPhrase(probe->status_code);
    if (*reason != '\0') out += std::string(" ") + reason;
  }
  std::string type = strx::Trim(probe->content_type);
  if (!type.empty()) {
    std::string media = MimeMedia(type);
    out += "\nContent-Type: " + (media.empty() ? type : media);
  }
  if (probe->size > 0) out += "\nSize: " + FormatHTTPSize(probe->size);
  std::string name = strx::Trim(probe->filename);
  if (!name.empty() && name != "response.bin") out += "\nFilename: " + name;
  return out;
}

}  // namespace mirelo::importers
