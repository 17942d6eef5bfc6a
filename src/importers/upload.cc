#include "importers/upload.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dataset/location.h"
#include "importers/naming.h"
#include "security/filename.h"
#include "storage/fsutil.h"

namespace mirelo::importers {
namespace {

using encerr::Error;

Error SaveFailed() { return Error::New("unreadable_dataset", "The upload could not be saved."); }

Status CopyBody(httpc::BodySource& body, int fd) {
  char buf[64 * 1024];
  while (true) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return Ok();
    std::string_view rest(buf, *n);
    while (!rest.empty()) {
      ssize_t w = ::write(fd, rest.data(), rest.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(Error("write upload"));
      }
      rest.remove_prefix(static_cast<size_t>(w));
    }
  }
}

}  // namespace

dataset::Info PartialInfo(const std::string& saved, std::string_view name) {
  dataset::Info info;
  info.source_path = saved;
  info.filename = BaseName(name);
  info.size = FileSize(saved);
  return info;
}

importers::Descriptor Upload::Descriptor() const {
  return {"upload", "Upload a file", "Drag and drop or browse for a spatial dataset", true};
}

Outcome Upload::Materialize(const ctx::Context&, const Request& req) const {
  if (!req.body) {
    return Outcome::Failure(Error::New("invalid_parameter", "A file is required."));
  }
  if (req.job_dir.empty()) return Outcome::Failure(encerr::WrapInternal());
  std::string stored = security::SanitizeFilename(req.filename);
  std::string input = req.job_dir + "/input";
  if (auto made = storage::MkdirAll(input, 0750); !made) {
    return Outcome::Failure(encerr::WrapInternal(made.error()));
  }
  std::string path = input + "/" + stored;
  // A spooled upload on the same filesystem is moved into place, not
  // copied; anything else (or a failed move) is copied.
  const std::string& spooled = req.body->MovablePath();
  const bool moved = !spooled.empty() && ::rename(spooled.c_str(), path.c_str()) == 0;
  if (moved) {
    ::chmod(path.c_str(), 0640);
  } else {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) {
      return Outcome::Failure(encerr::WrapInternal(storage::PathError("open", path, errno)));
    }
    if (!CopyBody(*req.body, fd)) {
      ::close(fd);
      return Outcome::Failure(SaveFailed());
    }
    if (::close(fd) != 0) {
      return Outcome::Failure(encerr::WrapInternal(storage::PathError("close", path, errno)));
    }
  }

  Result result;
  result.origin.kind = "upload";
  auto info = dataset::LocateAfterUpload(path, req.job_dir + "/extract", req.filename, req.zip,
                                         req.catalog);
  if (!info) {
    result.info = std::make_shared<dataset::Info>(PartialInfo(path, req.filename));
    return Outcome{std::move(result), info.error()};
  }
  result.info = std::make_shared<dataset::Info>(std::move(*info));
  return Outcome::Success(std::move(result));
}

}  // namespace mirelo::importers
