// Test helper: an in-memory Blob service behind the Backend interface, for
// the tests of the importer, the destination and the job service. Known
// containers only; create-only writes refused as the service refuses them.
// Not part of the library.
#ifndef MIRELO_BLOBSTORE_TEST_MEMORY_BACKEND_H_
#define MIRELO_BLOBSTORE_TEST_MEMORY_BACKEND_H_

#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "blobstore/client.h"

namespace mirelo::blobstore::testing {

// An in-memory Backend keyed by container and blob name. Each Backend call records its Config once
// before doing anything else. The container set is fixed at construction, so afterwards only blobs
// change.
class MemoryBackend : public Backend {
 public:
  struct Blob {
    std::string data;
    std::string content_type;
  };

  explicit MemoryBackend(std::set<std::string> containers) : containers_(std::move(containers)) {}

  // Replaces any blob with the same container and name. It does not consult containers_, so a test
  // can seed blobs in containers that the Backend calls would reject.
  void Put(const std::string& container, const std::string& name, std::string data,
           std::string content_type = "") {
    std::lock_guard<std::mutex> l(mu_);
    blobs_[{container, name}] = {std::move(data), std::move(content_type)};
  }
  // Returns a copy taken under the lock, so the caller keeps it after other threads write.
  std::optional<Blob> Get(const std::string& container, const std::string& name) const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = blobs_.find({container, name});
    if (it == blobs_.end()) return std::nullopt;
    return it->second;
  }
  // The SAS tokens and keys the calls carried, to show none is lost.
  std::vector<Config> Seen() const {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

  // A cap of 0 or less means no limit. When the blob is larger than a positive cap, the first cap
  // bytes are still written to fd and the call fails with CapExceeded either way. Example: a
  // 10-byte blob with cap 4 writes 4 bytes, then fails.
  Result<std::string> Download(const ctx::Context&, const Config& c, int fd,
                               int64_t cap) const override {
    MIRELO_ASSIGN_OR_RETURN(Blob b, Find(c));
    if (cap > 0 && static_cast<int64_t>(b.data.size()) > cap) {
      if (::write(fd, b.data.data(), static_cast<size_t>(cap)) < 0) return Fail(CapExceeded());
      return Fail(CapExceeded());
    }
    if (::write(fd, b.data.data(), b.data.size()) != static_cast<ssize_t>(b.data.size())) {
      return Fail(encerr::Error("write failed"));
    }
    return b.content_type;
  }
  Result<BlobInfo> HeadBlob(const ctx::Context&, const Config& c) const override {
    MIRELO_ASSIGN_OR_RETURN(Blob b, Find(c));
    // Only the name and the size are filled in; the other two members are left empty and false.
    return BlobInfo{c.blob, static_cast<int64_t>(b.data.size()), "", false};
  }
  Status HeadContainer(const ctx::Context&, const Config& c) const override {
    Record(c);
    if (!containers_.contains(c.container)) return Fail(ServiceError(404, "ContainerNotFound"));
    return Ok();
  }
  // Names are grouped at the first '/' after prefix into folder prefixes. The map's sorted order
  // keeps names that share a folder next to each other, so comparing with the last prefix lists
  // each folder once. Example: prefix "dir/" over "dir/a", "dir/sub/b" and "dir/sub/c" gives blob
  // "dir/a" and prefix "dir/sub/".
  Result<ListBlobsResult> ListBlobs(const ctx::Context&, const Config& c, std::string_view prefix,
                                    std::string_view, int32_t) const override {
    // HeadContainer takes mu_ through Record, and std::mutex is not recursive, so this call must
    // come before the lock below.
    MIRELO_RETURN_IF_ERROR(HeadContainer(ctx::Context::Background(), c));
    std::lock_guard<std::mutex> l(mu_);
    ListBlobsResult out;
    for (const auto& [key, blob] : blobs_) {
      if (key.first != c.container || !key.second.starts_with(prefix)) continue;
      size_t slash = key.second.find('/', prefix.size());
      if (slash != std::string::npos) {
        std::string folder = key.second.substr(0, slash + 1);
        if (out.prefixes.empty() || out.prefixes.back() != folder) out.prefixes.push_back(folder);
        continue;
      }
      out.blobs.push_back({key.second, static_cast<int64_t>(blob.data.size()), "", false});
    }
    return out;
  }
  Result<ListContainersResult> ListContainers(const ctx::Context&, const Config& c,
                                              std::string_view, int32_t) const override {
    Record(c);
    ListContainersResult out;
    for (const std::string& name : containers_) out.containers.push_back({name});
    return out;
  }
  // A create-only write (overwrite false) to an existing name fails with 409 before the body is
  // read. Otherwise the body is drained in 4096-byte reads until a read returns 0.
  Status Upload(const ctx::Context&, const Config& c, std::shared_ptr<httpc::BodySource> body,
                int64_t, std::string_view content_type, bool overwrite) const override {
    MIRELO_RETURN_IF_ERROR(HeadContainer(ctx::Context::Background(), c));
    if (!overwrite && Get(c.container, c.blob)) return Fail(ServiceError(409, "BlobAlreadyExists"));
    std::string data;
    char buf[4096];
    for (;;) {
      MIRELO_ASSIGN_OR_RETURN(size_t n, body->Read(buf, sizeof buf));
      if (n == 0) break;
      data.append(buf, n);
    }
    // The Backend methods are const and blobs_ is not mutable, so the cast is what reaches Put,
    // which takes the lock.
    const_cast<MemoryBackend*>(this)->Put(c.container, c.blob, std::move(data),
                                          std::string(content_type));
    return Ok();
  }

 private:
  void Record(const Config& c) const {
    std::lock_guard<std::mutex> l(mu_);
    seen_.push_back(c);
  }
  // The container check comes first, so a missing container answers ContainerNotFound rather than
  // BlobNotFound.
  Result<Blob> Find(const Config& c) const {
    MIRELO_RETURN_IF_ERROR(HeadContainer(ctx::Context::Background(), c));
    std::optional<Blob> b = Get(c.container, c.blob);
    if (!b) return Fail(ServiceError(404, "BlobNotFound"));
    return *b;
  }

  std::set<std::string> containers_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Blob> blobs_;  // guarded by mu_
  // Mutable so that the const Backend calls can append to it.
  mutable std::vector<Config> seen_;                           // guarded by mu_
};

}  // namespace mirelo::blobstore::testing

#endif  // MIRELO_BLOBSTORE_TEST_MEMORY_BACKEND_H_
