// Steps every file-shaped delivery (object stores, SFTP, Drive) shares: the
// delivered file's name, the create/overwrite write mode and the converted
// file opened as a request body.
#ifndef MIRELO_DESTINATION_FILE_DELIVERY_H_
#define MIRELO_DESTINATION_FILE_DELIVERY_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "destination/spec.h"
#include "encerr/error.h"
#include "encerr/result.h"
#include "httpc/body.h"

namespace mirelo::destination {

// The name the delivered file goes by: the job's file name, else the last
// element of the converted file's path.
std::string DeliveredName(const Input& input);

// Settles an already trimmed and lower-cased write mode: empty is "create",
// "replace" is "overwrite"; anything else is refused as "<service> write
// mode must be create or overwrite.".
Status SettleFileWriteMode(std::string* mode, std::string_view service);

struct OutputBody {
  std::shared_ptr<httpc::BodySource> body;
  int64_t size = 0;
};

// The converted file as a streamed body and its size; a missing file is
// not_ready, a failing stat an internal error.
mirelo::Result<OutputBody> OpenOutputBody(const std::string& path,
                                          const encerr::Error& not_ready);

}  // namespace mirelo::destination

#endif  // MIRELO_DESTINATION_FILE_DELIVERY_H_
