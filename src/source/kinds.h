// The source kinds and what each one's parse is given.
//
// Every kind key has one row: whether it needs a signed-in caller, whether a
// saved source may hold it, which of the two requirement flags its parse
// honours, and the kind's own parse. A kind's parse reads the configuration
// (ConfigReader), normalises and validates it, splits the inline credentials
// into Secrets and re-encodes its configuration record; it is written with
// the kind and named in the table in kinds.cc. A row without a parse answers
// "unsupported_source" naming the kind.
#ifndef MIRELO_SOURCE_KINDS_H_
#define MIRELO_SOURCE_KINDS_H_

#include <span>
#include <string>
#include <string_view>

#include "encerr/result.h"
#include "source/spec.h"

namespace mirelo::source {

// The requirements a kind's parse is asked to enforce, already reduced to
// the flags the kind honours.
struct KindFlags {
  bool require_secrets = false;
  bool require_resource = false;
  bool operator==(const KindFlags&) const = default;
};

// The flags of a parse that lays a per-use selection over a saved source.
inline constexpr KindFlags kSelectionFlags{.require_secrets = false, .require_resource = true};

// A parsed definition: type and configuration set, no source_id.
struct Parsed {
  Spec spec;
  Secrets secrets;
};

using KindParse = Result<Parsed> (*)(std::string_view configuration, const KindFlags& flags);
// The credentials a saved source of this kind keeps, for the kinds whose
// rule depends on their configuration (authentication type and the like).
using KindStoredSecrets = Result<Secrets> (*)(const Spec& spec, const Secrets& secrets);

struct KindRule {
  std::string_view key;
  std::string_view title;  // names the kind in messages
  bool needs_sign_in = false;
  bool savable = false;
  bool honours_secrets = false;
  bool honours_resource = false;
  KindParse parse = nullptr;
  KindStoredSecrets stored_secrets = nullptr;
};

// Every kind key but "upload", in a fixed order.
std::span<const KindRule> Kinds();
// The row of a lower-case kind key, or nullptr.
const KindRule* FindKind(std::string_view key, std::span<const KindRule> kinds = Kinds());

// A saved source's configuration with a selection merged in, parsed again
// with the selection required; the saved source_id (trimmed) kept.
Result<Spec> ReparseSelection(KindParse parse, const std::string& configuration,
                              const Spec& saved);

// "unsupported_source" "<title> sources are not available." {type}.
encerr::Error KindUnavailable(const KindRule& kind);

}  // namespace mirelo::source

#endif  // MIRELO_SOURCE_KINDS_H_
