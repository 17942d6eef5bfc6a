/*
 * These helpers read a failed database tool run. Substring tests over lower-cased text drive the
 * rule match: a rule holds when any of its alternatives has every group contain at least one
 * fragment, and FirstMatch returns the first such rule in table order. The other helpers assemble
 * the output. CombinedText joins the streams, MaskPassword hides the password, and Excerpt keeps
 * the telling lines. PassThrough and WrapCode pick or re-code coded errors from an error chain.
 */
#include "dbtool/rules.h"

#include <nlohmann/json.hpp>

#include "strx/ascii.h"

namespace mirelo::dbtool {

using strx::Lower;
using strx::TrimSpace;

bool Contains(std::string_view text, std::string_view fragment) {
  return text.find(fragment) != std::string_view::npos;
}

bool ContainsAny(std::string_view text, const AnyOf& fragments) {
  for (auto f : fragments) {
    if (Contains(text, f)) return true;
  }
  return false;
}

bool Matches(const Rule& rule, std::string_view lower_text) {
  // Example: when {{{"access denied"}}, {{"unknown"}, {"database"}}} matches "unknown database x"
  // through its second alternative. A rule with no alternatives never matches, and an alternative
  // with no groups always does.
  for (const AllOf& alt : rule.when) {
    bool all = true;
    for (const AnyOf& group : alt) {
      if (!ContainsAny(lower_text, group)) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

const Rule* FirstMatch(const std::vector<Rule>& rules,
                       std::string_view lower_text) {
  for (const Rule& r : rules) {
    if (Matches(r, lower_text)) return &r;
  }
  return nullptr;
}

const AnyOf& NetworkFragments() {
  // The set is allocated and never freed, so the returned reference stays valid even while other
  // statics are being destroyed.
  static const AnyOf* f = new AnyOf{
      "could not translate host name", "could not connect",
      "connection refused",           "connection timed out",
      "timeout expired",              "no route to host",
      "network is unreachable",       "name or service not known",
      "temporary failure in name resolution",
      "server closed the connection", "connection reset",
      "no address associated"};
  return *f;
}

bool HasPrefix(std::string_view text, std::string_view prefix) {
  // substr clamps a length that runs past the end, so a text shorter than the prefix compares
  // unequal instead of throwing.
  return text.substr(0, prefix.size()) == prefix;
}

std::string ReplaceAll(std::string text, std::string_view from,
                       std::string_view to) {
  // An empty pattern would be found at the same position forever without advancing, so the text is
  // returned as is.
  if (from.empty()) return text;
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos);
  return out;
}

std::string CombinedText(std::string_view out, std::string_view err,
                         const encerr::Error* run_error) {
  std::string text(out);
  text += '\n';
  text += err;
  text += '\n';
  if (run_error != nullptr) text += run_error->Text();
  // Trimming removes the separators when the later parts are empty, e.g. out "x" with empty err
  // and no error gives "x".
  return std::string(TrimSpace(text));
}

std::optional<encerr::Error> PassThrough(
    const encerr::Error* run_error,
    std::initializer_list<std::string_view> codes) {
  if (run_error == nullptr) return std::nullopt;
  auto coded = encerr::As(*run_error);
  if (!coded) return std::nullopt;
  for (auto c : codes) {
    if (coded->code() == c) return coded;
  }
  return std::nullopt;
}

std::string_view StripErrorPrefixes(std::string_view line) {
  // 9 is the length of each prefix. Both are tried in turn, so "ERROR 1: ERROR 4: x" becomes "x".
  if (HasPrefix(line, "ERROR 1: ")) line.remove_prefix(9);
  if (HasPrefix(line, "ERROR 4: ")) line.remove_prefix(9);
  return line;
}

std::string JoinExcerpt(const std::vector<std::string>& important,
                        const std::vector<std::string>& other) {
  const auto& lines = important.empty() ? other : important;
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += ' ';
    out += l;
  }
  if (out.size() > 400) {
    out.resize(400);
    out += "...";
  }
  return out;
}

std::string Excerpt(std::string_view masked, const ExcerptStyle& style) {
  std::vector<std::string> important, other;
  size_t pos = 0;
  while (pos <= masked.size()) {
    size_t nl = masked.find('\n', pos);
    if (nl == std::string_view::npos) nl = masked.size();
    std::string_view line = TrimSpace(masked.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty()) continue;
    const std::string lower = Lower(line);
    bool skip = false;
    // The skip and important tests run on the full lowered line, before the ERROR prefixes are
    // stripped from the kept copy, so style prefixes see the "error 1: " form where it occurs.
    for (auto p : style.skip_prefixes) skip = skip || HasPrefix(lower, p);
    if (skip || ContainsAny(lower, style.skip_contains)) continue;
    std::string kept(StripErrorPrefixes(line));
    bool is_important = ContainsAny(lower, {"error", "fatal", "failed"}) ||
                        ContainsAny(lower, style.important_contains);
    for (auto p : style.important_prefixes) {
      is_important = is_important || HasPrefix(lower, p);
    }
    (is_important ? important : other).push_back(std::move(kept));
  }
  return JoinExcerpt(important, other);
}

std::string MaskPassword(std::string text, std::string_view password) {
  // Passwords shorter than 4 bytes, including the empty one, are left unmasked; this also keeps
  // ReplaceAll from receiving an empty pattern.
  if (password.size() < 4) return text;
  return ReplaceAll(std::move(text), password, "***");
}

encerr::Error WrapCode(const encerr::Error& err, const std::string& code) {
  auto coded = encerr::As(err);
  // On a match, a fresh error is built from the coded link's message and details, so the outer
  // chain around that link is not kept.
  if (!coded || coded->code() != "invalid_parameter") return err;
  return encerr::Error::New(code, coded->message(), coded->details());
}

}  // namespace mirelo::dbtool
