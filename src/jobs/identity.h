// The owner identity and run id a request carries into the job service.
#ifndef MIRELO_JOBS_IDENTITY_H_
#define MIRELO_JOBS_IDENTITY_H_

#include <string>
#include <string_view>

#include "ctx/context.h"

namespace mirelo::jobs {

// Who a request acts for. At most one field is set; both empty is the
// anonymous caller without a session.
struct Identity {
  std::string user_id;
  std::string anon_hash;
  bool Empty() const { return user_id.empty() && anon_hash.empty(); }
  bool SignedIn() const { return !user_id.empty(); }
};

// What every service call is given: cancellation, the caller's identity and
// the id of a saved-Job run. A plain Context converts to a call without
// identity or run id.
class Call {
 public:
  Call() : ctx_(ctx::Context::Background()) {}
  Call(ctx::Context ctx) : ctx_(std::move(ctx)) {}  // NOLINT: implicit

  const ctx::Context& ctx() const { return ctx_; }
  const Identity& identity() const { return identity_; }
  const std::string& run_id() const { return run_id_; }

 private:
  friend Call WithOwnerUserID(Call call, std::string_view user_id);
  friend Call WithAnonHash(Call call, std::string_view anon_hash);
  friend Call WithRunID(Call call, std::string_view run_id);

  ctx::Context ctx_;
  Identity identity_;
  std::string run_id_;
};

// A call acting for the trimmed user id; a blank id leaves the call as it
// is (an identity already there stays in force).
Call WithOwnerUserID(Call call, std::string_view user_id);
// The same for an anonymous visitor's cookie hash.
Call WithAnonHash(Call call, std::string_view anon_hash);
// The trimmed run id; blank leaves the call unchanged.
Call WithRunID(Call call, std::string_view run_id);
inline const Identity& IdentityFrom(const Call& call) { return call.identity(); }
inline const std::string& RunID(const Call& call) { return call.run_id(); }

}  // namespace mirelo::jobs

#endif  // MIRELO_JOBS_IDENTITY_H_
