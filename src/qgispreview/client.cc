/*
 * Renders raster previews by asking the operator's QGIS Server for a WMS GetMap image. The
 * constructor reads the configuration once. When the server URL is usable, it builds a base URL,
 * the project settings, a counting gate sized by the configured concurrency, and an HTTP client
 * that uses the trusted guard, does not follow redirects and caps the answer at kMaxImageBytes.
 * GetMap validates the query, writes the job's project under a per-job mutex, converts its path to
 * the one QGIS sees, and holds a gate slot for the exchange. Only a non-error image answer is
 * returned; every other failure is logged and reported as preview unavailable.
 */
#include "qgispreview/client.h"

#include <algorithm>

#include "config/config.h"
#include "encerr/error.h"
#include "httpc/client.h"
#include "logx/logx.h"
#include "qgispreview/wms.h"
#include "strx/ascii.h"

namespace mirelo::qgispreview {
namespace {

constexpr std::string_view kPNGSignature = "\x89PNG\r\n\x1a\n";
// How often a request waiting for an exchange slot looks at its context.
constexpr auto kGatePoll = std::chrono::milliseconds(20);

// The declared type is lower-cased and trimmed by GetMap. A body that begins with the PNG
// signature counts as an image even under a wrong type such as text/plain.
bool IsImage(std::string_view content_type, std::string_view body) {
  return content_type.find("image/png") != std::string_view::npos ||
         content_type.find("image/jpeg") != std::string_view::npos ||
         body.starts_with(kPNGSignature);
}

// The content type as logged: before its parameters, at most 64 bytes.
std::string LoggedType(std::string_view content_type) {
  // The length cut happens after the parameters are dropped, so "text/xml; charset=utf-8" is
  // logged as "text/xml". A type of 100 bytes with no ';' keeps its first 64.
  std::string_view t = content_type.substr(0, content_type.find(';'));
  return std::string(t.substr(0, 64));
}

}  // namespace

// A counting semaphore whose waiters give up when their request ends.
struct Client::Gate {
  explicit Gate(int64_t slots) : free(slots) {}
  std::mutex mu;
  std::condition_variable cv;
  int64_t free;  // guarded by mu
};

// Holds at most one unit of the gate for its lifetime. GetMap keeps it on the stack, so the slot
// is returned when GetMap returns, on every path after Enter.
class Client::GateSlot {
 public:
  explicit GateSlot(Gate& gate) : gate_(gate) {}
  // Nothing is returned unless Enter took a slot, which keeps the free count from rising above the
  // configured size. notify_one wakes a single waiter, since only one slot came free.
  ~GateSlot() {
    if (!held_) return;
    {
      std::lock_guard lock(gate_.mu);
      ++gate_.free;
    }
    gate_.cv.notify_one();
  }
  GateSlot(const GateSlot&) = delete;
  GateSlot& operator=(const GateSlot&) = delete;

  // False when c ended before a slot was free.
  bool Enter(const ctx::Context& c) {
    std::unique_lock lock(gate_.mu);
    // Waiting uses a timeout because ending a context does not signal this condition variable. A
    // waiter therefore notices its context within about 20 ms, and it also wakes on any
    // notify_one.
    while (gate_.free == 0) {
      if (c.Done()) return false;
      gate_.cv.wait_for(lock, kGatePoll);
    }
    // A context that has already ended is refused even when a slot is free, so nothing is sent for
    // a request that has gone away.
    if (c.Done()) return false;
    --gate_.free;
    held_ = true;
    return true;
  }

 private:
  Gate& gate_;
  bool held_ = false;
};

// users counts the callers that hold or wait for this job's mutex, and it is changed only under
// jobs_mu_. That count lets the last one out erase the map entry while the others keep the object
// through their shared_ptr.
struct Client::JobLock {
  std::mutex mu;
  int users = 0;  // guarded by Client::jobs_mu_
};

Client::Client(std::shared_ptr<logx::Logger> log, const config::Config& cfg)
    : log_(logx::OrDefault(std::move(log))) {
  // Limits below 1 fall back to 2048 pixels. GetMap passes them on to ValidateWMS.
  max_width_ = cfg.qgis_max_width < 1 ? 2048 : cfg.qgis_max_width;
  max_height_ = cfg.qgis_max_height < 1 ? 2048 : cfg.qgis_max_height;
  settings_.log = log_;
  std::string raw = strx::Trim(cfg.qgis_server_url);
  // A blank URL leaves base_ and http_ unset, so the client is unavailable without anything being
  // logged.
  if (raw.empty()) return;
  Result<security::URL> url = security::ParseURL(raw);
  // A relative reference such as "//host-only/ows" parses but has no scheme, so it is logged under
  // the same message as a parse failure.
  if (!url || url->scheme.empty() || url->host.empty()) {
    log_->Error("qgis server url invalid",
                {{"error", url ? encerr::Error("missing scheme or host")
                               : url.error()}});
    return;
  }
  base_ = *url;
  settings_.host_data = cfg.data_dir;
  settings_.qgis_data = cfg.qgis_data_dir;
  settings_.timeout =
      cfg.qgis_timeout.count() > 0
          ? std::chrono::duration_cast<std::chrono::milliseconds>(
                cfg.qgis_timeout)
          : std::chrono::milliseconds(15000);
  settings_.docker_bin = strx::Trim(cfg.docker_bin);
  settings_.qgis_container = strx::Trim(cfg.qgis_container);
  if (settings_.qgis_container.empty())
    settings_.qgis_container = "quarvel-qgis";
  settings_.qgis_python = strx::Trim(cfg.qgis_python);
  // A concurrency of zero or below becomes 1, because a gate with no slots could never be entered.
  gate_ = std::make_unique<Gate>(std::max<int64_t>(cfg.qgis_concurrency, 1));

  httpc::Options opt;
  opt.guard = httpc::TrustedGuard();
  opt.redirects.follow = false;
  opt.total_timeout = settings_.timeout;
  opt.header_timeout = settings_.timeout;
  // The connect timeout is never longer than the exchange timeout. It keeps the httpc default when
  // that default is shorter.
  opt.connect_timeout = std::min(settings_.timeout, opt.connect_timeout);
  opt.max_response_bytes = kMaxImageBytes;
  opt.accept_gzip = false;
  opt.http2 = false;
  http_ = std::make_unique<httpc::Client>(std::move(opt));
}

Client::~Client() = default;

bool Client::Available() const { return base_.has_value() && http_ != nullptr; }

std::shared_ptr<Client::JobLock> Client::LockJob(const std::string& job_dir) {
  std::shared_ptr<JobLock> lock;
  {
    std::lock_guard guard(jobs_mu_);
    // The entry is made on first use. users rises before the job mutex is taken, so the entry
    // stays in the map while this caller waits for it.
    std::shared_ptr<JobLock>& slot = job_locks_[job_dir];
    if (!slot) slot = std::make_shared<JobLock>();
    ++slot->users;
    lock = slot;
  }
  // The job mutex is taken after jobs_mu_ is released, so a long project write for one job never
  // blocks callers working on other jobs.
  lock->mu.lock();
  return lock;
}

void Client::UnlockJob(const std::string& job_dir,
                       std::shared_ptr<JobLock> lock) {
  // The mutex is released before the count drops. Erasing the entry does not destroy the JobLock
  // while another caller still holds a shared_ptr to it.
  lock->mu.unlock();
  std::lock_guard guard(jobs_mu_);
  if (--lock->users == 0) job_locks_.erase(job_dir);
}

Result<std::string> Client::EnsureProject(const std::string& job_dir,
                                          const std::string& raster_path,
                                          const gdal::Inspection* inspect) {
  std::shared_ptr<JobLock> lock = LockJob(job_dir);
  // Only the project write is serialised per job. The render request that follows runs without the
  // job lock.
  Result<std::string> project = WritePreviewProject(
      settings_, generate_project_, ProjectSpec{job_dir, raster_path, inspect});
  UnlockJob(job_dir, std::move(lock));
  return project;
}

Result<Image> Client::GetMap(const ctx::Context& c, const std::string& job_dir,
                             const std::string& raster_path,
                             const gdal::Inspection* inspect,
                             const security::QueryValues& query) {
  if (!Available()) return Fail(PreviewUnavailable());
  // A refused query returns ValidateWMS's own error unchanged. It is not logged and is not turned
  // into unavailable.
  MIRELO_ASSIGN_OR_RETURN(security::QueryValues wms,
                          ValidateWMS(query, max_width_, max_height_));
  Result<std::string> project = EnsureProject(job_dir, raster_path, inspect);
  if (!project) {
    log_->Error("qgis preview project", {{"error", project.error()}});
    return Fail(PreviewUnavailable());
  }
  Result<std::string> map =
      MapPathForQGIS(settings_.host_data, settings_.qgis_data, *project);
  if (!map) {
    log_->Error("qgis preview map path", {{"error", map.error()}});
    return Fail(PreviewUnavailable());
  }

  // The slot is taken only after the project is written and its path converted, so the gate limits
  // the exchanges with QGIS Server and nothing else. It is held until GetMap returns, including
  // while the body is read.
  GateSlot slot(*gate_);
  if (!slot.Enter(c)) return Fail(PreviewUnavailable());
  // MAP is set after validation and replaces whatever the caller sent. The rebuilt query also
  // replaces the base URL's own query.
  wms["MAP"] = {*map};
  security::URL url = *base_;
  url.raw_query = security::EncodeQuery(wms);
  url.force_query = false;
  httpc::Request req;
  req.url = url.String();
  Result<httpc::Response> resp = http_->Do(c, req);
  if (!resp) {
    if (encerr::Is(resp.error(), httpc::kTooLarge)) {
      log_->Error("qgis preview response too large", {{"error", resp.error()}});
    } else if (encerr::Is(resp.error(), httpc::kBadRequest)) {
      // The URL could not be made into a request; nothing was sent.
    } else {
      log_->Error("qgis preview request failed", {{"error", resp.error()}});
    }
    return Fail(PreviewUnavailable());
  }
  std::string type = strx::Lower(
      strx::TrimSpace(resp->headers.Get("Content-Type").value_or("")));
  // A status of 400 or above fails even when the body is an image. A 3xx is not followed and
  // reaches this point as a non-image answer.
  if (resp->status < 400 && IsImage(type, resp->body)) {
    return Image{200, "image/png", std::move(resp->body)};
  }
  log_->Error("qgis preview render failed",
              {{"status", resp->status}, {"content_type", LoggedType(type)}});
  return Fail(PreviewUnavailable());
}

}  // namespace mirelo::qgispreview
