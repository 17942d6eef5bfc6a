// Helpers shared by the conversion-job, preview and import handlers: the
// service call of a request, job answers, uploads spooled to a scratch
// directory, and the download's Content-Disposition.
#ifndef MIRELO_API_JOB_SUPPORT_H_
#define MIRELO_API_JOB_SUPPORT_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "api/multipart.h"
#include "api/server.h"
#include "encerr/result.h"

namespace mirelo::httpc {
class BodySource;
}
namespace mirelo::jobs {
class Call;
class Service;
struct JobOutcome;
}  // namespace mirelo::jobs

namespace mirelo::api {

// The service call for the request: its caller as the job owner.
jobs::Call CallOf(const Request& req);

// The conversion-job service, or an internal error when none is wired.
Result<jobs::Service*> JobService(const Server& server);

// Writes a job and the error that came with it (see WriteJob).
void WriteOutcome(Response& res, const jobs::JobOutcome& outcome);

// "upload_too_large" with details {"max_bytes"}.
encerr::Error UploadTooLarge(std::uint64_t max_bytes);

// A scratch directory for one request's multipart files, removed with the
// object.
class ScratchDir {
 public:
  ScratchDir() = default;
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // Creates the directory on first use, under base (the system temporary
  // directory when base is empty).
  Result<std::string> Path(const std::string& base = "");

 private:
  std::string path_;
};

// A parsed upload form with its file part, if any.
struct UploadForm {
  MultipartForm form;
  const UploadedFile* file = nullptr;  // points into form
};

// Parses the multipart body into dir. Failure: "upload_too_large" when the
// body or one file is over the cap, else "invalid_parameter" with
// `not_multipart_message`.
Result<MultipartForm> ParseUploadForm(const Server& server, Request& req, ScratchDir& dir,
                                      std::string_view not_multipart_message);

// The upload of the inspect-style routes: a multipart form with the file
// part "file".
Result<UploadForm> RequireFile(const Server& server, Request& req, ScratchDir& dir);

// A replayable stream of a spooled file.
Result<std::shared_ptr<httpc::BodySource>> OpenUpload(const UploadedFile& file);

// Every value of the form field "layers", split at commas, trimmed, empty
// pieces dropped, duplicates kept.
std::vector<std::string> ParseLayers(const MultipartForm& form);

// The first of the named form values (then query parameters) that is not
// blank, trimmed; "" when all are blank.
std::string FirstFormValue(const MultipartForm& form, const Request& req,
                           const std::vector<std::string_view>& names);
// A form value, else the query parameter of the same name, as sent.
std::string FormValue(const MultipartForm& form, const Request& req, std::string_view name);

// The download's Content-Disposition: attachment; filename="<name>". A
// name that is not printable ASCII, or holds '"' or '\', has those two
// escaped and control characters replaced by "_", and gains an RFC 5987
// filename*=UTF-8''... form.
std::string ContentDisposition(std::string_view name);

}  // namespace mirelo::api

#endif  // MIRELO_API_JOB_SUPPORT_H_
