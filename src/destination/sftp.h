// Delivery to an SFTP server and its connection test. One session per call:
// our own TCP connection handed to the SSH library, the host key checked
// against the configured SHA-256 fingerprint before authentication, only
// the configured credential offered, and the upload written under a
// temporary name and renamed into place. The SSH library reads no
// configuration file, known-hosts file, agent or key of the service account.
//
// Every failure comes back coded and free of the destination's secrets.
#ifndef MIRELO_DESTINATION_SFTP_H_
#define MIRELO_DESTINATION_SFTP_H_

#include <string>
#include <string_view>

#include "ctx/context.h"
#include "destination/spec.h"
#include "encerr/result.h"

namespace mirelo::destination {

// The whole session ends by this time unless the caller's context carries
// a deadline of its own.
inline constexpr int kSFTPSessionSeconds = 120;

mirelo::Result<Result> DeliverSFTP(const ctx::Context& ctx, const Spec& spec,
                                   const Secrets& secrets, const Input& input);
mirelo::Result<ProbeResult> ProbeSFTP(const ctx::Context& ctx, const Spec& spec,
                                      const Secrets& secrets, const Input& input);

// The temporary name of an upload beside the target: "dir/.name.mirelo-upload".
std::string SFTPTempPath(std::string_view path);

// The coded error a failure of a session becomes, before sanitising; a
// coded error of this kind's own keeps its code, message and details.
encerr::Error MapSFTPError(const encerr::Error& err, std::string_view host,
                           std::string_view path);

}  // namespace mirelo::destination

#endif  // MIRELO_DESTINATION_SFTP_H_
