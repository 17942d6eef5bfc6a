// Sending one notice to a saved or draft webhook: the request the webhook's
// settings describe (its authentication, the named headers with a stored
// value, the signature when signing is on) through the outbound client.
#ifndef MIRELO_NOTIFYHOOKS_POST_H_
#define MIRELO_NOTIFYHOOKS_POST_H_

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "ctx/context.h"
#include "encerr/result.h"
#include "httpout/client.h"
#include "security/guard.h"

namespace mirelo::notifyhooks {

struct Hook;

// The address policy of a send. The lighter guard of notification targets
// lets an operator's own services through; public_only applies the strict
// guard of data URLs instead, for deployments whose users are strangers
// (the answer's status and snippet would otherwise let them read internal
// services).
struct SendPolicy {
  bool public_only = false;
  security::LookupIP lookup;  // empty: the system resolver
};

// POSTs body as application/json with the extra headers (after the named
// ones; reserved names are skipped) and, when the webhook signs and holds a
// signing secret, X-Quarvel-Signature over the exact body. One attempt
// within timeout. A received answer is a Result whatever its status; a
// transport failure is a coded error with the webhook's secrets masked.
Result<httpout::Result> Send(const ctx::Context& c, const Hook& hook, std::string_view body,
                             const std::map<std::string, std::string>& extra_headers,
                             std::chrono::milliseconds timeout, const SendPolicy& policy);

// True when a send of this webhook carries a signature.
bool Signs(const Hook& hook);

}  // namespace mirelo::notifyhooks

#endif  // MIRELO_NOTIFYHOOKS_POST_H_
