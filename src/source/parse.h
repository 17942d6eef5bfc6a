// Parsing source definitions, their display form and the credentials a
// saved source keeps. Pure functions: no network, files or shared state.
#ifndef MIRELO_SOURCE_PARSE_H_
#define MIRELO_SOURCE_PARSE_H_

#include <optional>
#include <span>
#include <string_view>

#include "encerr/result.h"
#include "source/kinds.h"
#include "source/spec.h"

namespace mirelo::source {

// A definition for a run: credentials and the per-use selection required.
// signed_in: the caller acts for a signed-in user (saved references and the
// sign-in-only kinds allowed). On failure no Spec and no Secrets come back.
Result<Parsed> Parse(const Spec& spec, bool signed_in);
// A connection-level definition: the selection is neither required nor
// kept; credentials are required only when asked.
Result<Parsed> ParseConnection(const Spec& spec, bool signed_in, bool require_secrets);

// The shared steps under both, over a kind table (tests pass their own).
Result<Parsed> ParseWith(const Spec& spec, bool signed_in, bool require_secrets,
                         bool require_resource, std::span<const KindRule> kinds);

// True for the kinds a saved source may hold (trimmed, any case).
bool Savable(std::string_view type);
// True for "qfieldcloud" and "merginmaps" (trimmed, any case).
bool ProjectSource(std::string_view type);

// The display form, without credentials: the configuration as the kind
// parses it leniently (selection kept when valid), or only the kind key
// when it does not parse; the trimmed source_id always set. Nothing for a
// definition with blank type and blank source_id.
std::optional<Spec> Public(const Spec& spec, std::span<const KindRule> kinds = Kinds());

// The credentials a saved source of the spec's kind (compared exactly, as
// a parsed definition carries it) keeps, trimmed; "invalid_source" when a
// required one is missing or the kind cannot be saved.
Result<Secrets> NormalizeStoredSecrets(const Spec& spec, const Secrets& secrets,
                                       std::span<const KindRule> kinds = Kinds());

// Stored credentials with the non-empty incoming ones laid over them; a new
// private key always brings its passphrase along, even an empty one.
Secrets MergeSecrets(const Secrets& stored, const Secrets& incoming);

// The error to show for a failure of a source operation: the coded error
// with every credential masked, its message replaced by fallback when one
// would still show (see redact::RedactError).
encerr::Error SanitizeError(const encerr::Error& err, std::string_view fallback,
                            const Secrets& secrets);

}  // namespace mirelo::source

#endif  // MIRELO_SOURCE_PARSE_H_
