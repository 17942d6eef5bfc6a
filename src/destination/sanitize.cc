#include "destination/sanitize.h"

#include <vector>

#include "redact/redact.h"

namespace mirelo::destination {
namespace {

std::vector<std::string_view> Views(std::span<const std::string> secrets) {
  return std::vector<std::string_view>(secrets.begin(), secrets.end());
}

}  // namespace

std::string Redact(std::string_view text, std::span<const std::string> secrets) {
  return redact::Redact(text, Views(secrets));
}

bool ContainsSecret(std::string_view text, std::span<const std::string> secrets) {
  return redact::ContainsSecret(text, Views(secrets));
}

encerr::Error SanitizeError(const encerr::Error& err, std::string_view fallback,
                            const Secrets& secrets) {
  const std::vector<std::string> values = secrets.Values();
  return redact::RedactError(err, fallback, Views(values));
}

}  // namespace mirelo::destination
