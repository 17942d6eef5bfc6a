#include "redact/redact.h"
#include "strx/ascii.h"

#include <optional>

#include <nlohmann/json.hpp>

namespace mirelo::redact {
namespace {

using strx::Upper;

bool Has(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t at = text.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append(to);
    pos = at + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

bool ContainsPrivateKeyPEM(std::string_view text) {
  std::string up = Upper(text);
  return Has(up, "PRIVATE KEY-----") || Has(up, "BEGIN OPENSSH PRIVATE KEY");
}

std::string StripPrivateKeyPEM(std::string_view text) {
  if (!ContainsPrivateKeyPEM(text)) return std::string(text);
  std::string out;
  bool in_block = false;
  bool first = true;
  auto keep = [&](std::string_view line) {
    if (!first) out.push_back('\n');
    out.append(line);
    first = false;
  };
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    std::string up = Upper(line);
    if (Has(up, "BEGIN") && Has(up, "PRIVATE KEY")) {
      keep("***");
      in_block = true;
    } else if (in_block) {
      if (Has(up, "END") && Has(up, "PRIVATE KEY")) in_block = false;
    } else {
      keep(line);
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // Splitting "a\n" gives a last empty line, which keep() turns into the
  // final newline; inside an unterminated block that line is dropped with
  // the rest, so such a text no longer ends with one.
  return out;
}

std::string Redact(std::string_view text, std::span<const std::string_view> secrets) {
  std::string out(text);
  for (std::string_view secret : secrets) {
    if (secret.size() <= kShortSecret) continue;
    out = ReplaceAll(out, secret, "***");
  }
  return StripPrivateKeyPEM(out);
}

bool ContainsSecret(std::string_view text, std::span<const std::string_view> secrets) {
  for (std::string_view secret : secrets) {
    if (secret.size() > kShortSecret && Has(text, secret)) return true;
  }
  return ContainsPrivateKeyPEM(text);
}

encerr::Error RedactError(const encerr::Error& err, std::string_view fallback,
                          std::span<const std::string_view> secrets) {
  std::optional<encerr::Error> coded = encerr::As(err);
  if (!coded) return err;
  std::string message = Redact(coded->message(), secrets);
  if (ContainsSecret(message, secrets)) message = std::string(fallback);
  coded->set_message(std::move(message));
  if (coded->has_details()) {
    nlohmann::json details = coded->details();
    if (details.is_object()) {
      for (auto& [key, value] : details.items()) {
        if (value.is_string()) value = Redact(value.get_ref<const std::string&>(), secrets);
      }
      coded->set_details(details);
    }
  }
  return *coded;
}

}  // namespace mirelo::redact
