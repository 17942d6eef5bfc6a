// The "upload" adapter: puts the file a user sent into the job's input
// directory and identifies it.
#ifndef MIRELO_IMPORTERS_UPLOAD_H_
#define MIRELO_IMPORTERS_UPLOAD_H_

#include <string>

#include "importers/adapter.h"

namespace mirelo::importers {

class Upload final : public Adapter {
 public:
  importers::Descriptor Descriptor() const override;
  std::string Kind() const override { return "upload"; }
  // Saves the body under the sanitised name (mode 0640; a file of that
  // name is replaced) and identifies it by the name the user gave. The
  // copy has no cap of its own: the caller bounds the request body.
  Outcome Materialize(const ctx::Context& c, const Request& req) const override;
};

// The partial Info of a file that was saved but not identified.
dataset::Info PartialInfo(const std::string& saved, std::string_view name);

}  // namespace mirelo::importers

#endif  // MIRELO_IMPORTERS_UPLOAD_H_
