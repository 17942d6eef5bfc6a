// The one way a converted result leaves the server, and the connection
// test of a destination.
#ifndef MIRELO_DESTINATION_DELIVER_H_
#define MIRELO_DESTINATION_DELIVER_H_

#include "ctx/context.h"
#include "destination/spec.h"
#include "encerr/result.h"

namespace mirelo::destination {

// Delivers the result named by input to the destination. Logs the start and
// the outcome through input.log (when set) and returns the kind's result or
// error unchanged. A null spec, a blank type and "download" leave the file
// where it is and report {"type": "download"}; a type that is not a kind key
// in lower case, or a kind whose connector is not built, is
// "destination_unavailable".
mirelo::Result<Result> Deliver(const ctx::Context& ctx, const Spec* spec,
                               const Secrets& secrets, const Input& input);

// The connection test of a destination: whether the server reaches it with
// these credentials; nothing is delivered. A null spec, a blank type and
// "download" are "invalid_destination" "Download cannot be tested."; any
// other type is compared exactly (a parsed spec carries the lower-case key)
// with the testable kinds and handed to that kind's test, whose result or
// already sanitised error comes back unchanged. Any other type, and a kind
// whose test is not part of this build, is "destination_unavailable" with
// the type as received. input names a scratch directory the caller owns.
mirelo::Result<ProbeResult> Probe(const ctx::Context& ctx, const Spec* spec,
                                  const Secrets& secrets, const Input& input);
inline mirelo::Result<ProbeResult> Probe(const ctx::Context& ctx, const Spec& spec,
                                         const Secrets& secrets, const Input& input) {
  return Probe(ctx, &spec, secrets, input);
}

}  // namespace mirelo::destination

#endif  // MIRELO_DESTINATION_DELIVER_H_
