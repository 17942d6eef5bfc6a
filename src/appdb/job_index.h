// Who owns each conversion job: a signed-in user or an anonymous visitor's
// session hash, never both.
#ifndef MIRELO_APPDB_JOB_INDEX_H_
#define MIRELO_APPDB_JOB_INDEX_H_

#include <string>
#include <string_view>
#include <vector>

#include "encerr/result.h"
#include "timex/timex.h"

namespace mirelo::appdb {

class OwnerIndex {
 public:
  virtual ~OwnerIndex() = default;
  // Removes the job's row; an empty id or a missing row is success.
  virtual Status DeleteJob(std::string_view id) = 0;
  // The ids of the jobs owned by the visitor hash (as given; a hash that is
  // blank after trimming gives an empty list without a query).
  virtual Result<std::vector<std::string>> JobsByAnonHash(
      std::string_view hash) = 0;
  // Records the owner: a non-blank user id wins (the hash is stored NULL);
  // otherwise a non-blank hash with a NULL user; both blank stores nothing.
  // The user id and hash are trimmed. A second call for the same id replaces both
  // owner columns and keeps the first creation time. A user id that is not
  // in users fails with SQLite's foreign-key error.
  virtual Status UpsertJob(std::string_view id, std::string_view owner_user_id,
                           std::string_view anon_hash,
                           timex::TimePoint created) = 0;
};

}  // namespace mirelo::appdb

#endif  // MIRELO_APPDB_JOB_INDEX_H_
