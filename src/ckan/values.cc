/*
 * Decodes CKAN JSON answers through a SAX handler that stores each number as a binary value tagged
 * with kNumberSubtype and holding the number's text, so no digits are lost to integer or double
 * conversion. The As* readers then turn any field into text, a flag or an integer with lenient
 * rules, whether it holds such a tagged number, a string, a boolean or an ordinary JSON number.
 * IsNumber and NumberText recognise and read the tagged values, and Member gives null for absent
 * keys so lookups can be chained.
 */
#include "ckan/values.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "strx/ascii.h"

namespace mirelo::ckan {
namespace {

// Binary subtype that marks a binary value as a number's text rather than real binary data;
// IsNumber checks for it.
constexpr std::uint64_t kNumberSubtype = 0x6e;

nlohmann::json Number(std::string_view text) {
  return nlohmann::json::binary(std::vector<std::uint8_t>(text.begin(), text.end()),
                                kNumberSubtype);
}

// Builds the document while keeping each number's text as written.
class KeepNumbers final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Put(nullptr); }
  bool boolean(bool v) override { return Put(v); }
  // Integers arrive already converted, so their text is rebuilt from the value; for floats the
  // parser passes the text as written, so "1.50" stays "1.50" rather than becoming 1.5.
  bool number_integer(number_integer_t v) override { return Put(Number(std::to_string(v))); }
  bool number_unsigned(number_unsigned_t v) override { return Put(Number(std::to_string(v))); }
  bool number_float(number_float_t, const string_t& text) override { return Put(Number(text)); }
  bool string(string_t& v) override { return Put(v); }
  bool binary(binary_t& v) override { return Put(nlohmann::json::binary(v)); }
  bool start_object(std::size_t) override { return Open(nlohmann::json::object()); }
  // The key is held until the next value or container event, which stores that element under this
  // name.
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(nlohmann::json::array()); }
  bool end_array() override { return Close(); }
  // Returning false stops the parse, and failed_ makes done() false, so the decode yields nothing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    failed_ = true;
    return false;
  }
  // Done once the first value is complete.
  bool done() const { return done_ && !failed_; }
  nlohmann::json& root() { return root_; }

 private:
  // A scalar with no open container is the whole document: it becomes the root and parsing stops
  // at once, so trailing text is never examined.
  bool Put(nlohmann::json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return false;  // stop: only the first value counts
    }
    nlohmann::json* top = stack_.back();
    if (top->is_object()) {
      (*top)[key_] = std::move(v);
    } else {
      top->push_back(std::move(v));
    }
    return true;
  }
  // Pointers on stack_ stay valid because only the innermost container grows while a child is
  // open; an outer array is appended to only after that child has been closed and popped.
  bool Open(nlohmann::json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      stack_.push_back(&root_);
      return true;
    }
    nlohmann::json* top = stack_.back();
    nlohmann::json* child;
    if (top->is_object()) {
      (*top)[key_] = std::move(v);
      // The pointer is taken after the move, from the element now inside the parent.
      child = &(*top)[key_];
    } else {
      top->push_back(std::move(v));
      child = &top->back();
    }
    stack_.push_back(child);
    return true;
  }
  // Closing the outermost container completes the first value, and returning false ends the parse
  // there.
  bool Close() {
    stack_.pop_back();
    if (stack_.empty()) {
      done_ = true;
      return false;
    }
    return true;
  }

  nlohmann::json root_;
  std::vector<nlohmann::json*> stack_;
  std::string key_;
  bool done_ = false;
  bool failed_ = false;
};

// The whole text must be consumed: "12" gives 12, while "12.0", "1e3" or " 12" give nothing.
std::optional<int64_t> ParseInt(std::string_view t) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseFloat(std::string_view t) {
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::string PlainDecimal(double v) {
  // Whole values below 9.2e18 in magnitude print as integers (3.0 gives "3"), the bound keeping
  // the cast within int64; other values use fixed notation (0.25 gives "0.25"), or an empty string
  // if the buffer is too small.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.2e18) {
    return std::to_string(static_cast<int64_t>(v));
  }
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : "";
}

}  // namespace

std::optional<nlohmann::json> DecodeKeepingNumbers(std::string_view text) {
  KeepNumbers sax;
  // With strict set to false the parse may stop after the first value without failing on what
  // follows.
  nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                            false);
  if (!sax.done()) return std::nullopt;
  return std::move(sax.root());
}

bool IsNumber(const nlohmann::json& v) {
  return v.is_binary() && v.get_binary().has_subtype() &&
         v.get_binary().subtype() == kNumberSubtype;
}

std::string NumberText(const nlohmann::json& v) {
  const auto& b = v.get_binary();
  return std::string(b.begin(), b.end());
}

std::string AsString(const nlohmann::json& v) {
  if (v.is_string()) return strx::Trim(v.get_ref<const std::string&>());
  if (IsNumber(v)) return strx::Trim(NumberText(v));
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Decoded numbers took the IsNumber branch above, so only JSON built some other way reaches this
  // branch with a real float.
  if (v.is_number_float()) return PlainDecimal(v.get<double>());
  if (v.is_number()) return v.dump();
  return "";
}

bool AsBool(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (IsNumber(v)) {
    // Only integer text counts: "2" is true, while "0" and "1.0" are false.
    auto i = ParseInt(NumberText(v));
    return i && *i != 0;
  }
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    // Case and surrounding space are ignored: " Yes " is true, "y" is false.
    std::string t = strx::Lower(strx::TrimSpace(v.get_ref<const std::string&>()));
    return t == "true" || t == "1" || t == "yes";
  }
  return false;
}

int64_t AsInt64(const nlohmann::json& v) {
  std::string text;
  if (IsNumber(v)) {
    text = strx::Trim(NumberText(v));
  } else if (v.is_string()) {
    text = strx::Trim(v.get_ref<const std::string&>());
    if (text.empty()) return 0;
  } else if (v.is_number_integer()) {
    return v.get<int64_t>();
  } else if (v.is_number()) {
    return static_cast<int64_t>(v.get<double>());
  } else {
    return 0;
  }
  // Integer text is tried first, then decimal text truncated toward zero: "42" gives 42, "2.9"
  // gives 2, "-2.9" gives -2, "1e3" gives 1000, "abc" gives 0.
  if (auto i = ParseInt(text)) return *i;
  if (auto f = ParseFloat(text); f && std::isfinite(*f)) return static_cast<int64_t>(*f);
  return 0;
}

const nlohmann::json& Member(const nlohmann::json& obj, std::string_view key) {
  // A static null lets a missing member be returned by reference, so Member(Member(x, "a"), "b")
  // works when "a" is absent.
  static const nlohmann::json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? kNull : *it;
}

std::string ClipDescription(std::string_view text) {
  std::string t = strx::Trim(text);
  // CRLF pairs become LF first, so the first-line cut leaves no trailing carriage return.
  for (size_t p; (p = t.find("\r\n")) != std::string::npos;) t.replace(p, 2, "\n");
  t = strx::Trim(std::string_view(t).substr(0, t.find('\n')));
  // A line of 240 bytes or less stays whole; a 300-byte line keeps its first 240 bytes, trimmed,
  // plus the ellipsis.
  if (t.size() <= 240) return t;
  return strx::Trim(std::string_view(t).substr(0, 240)) + "…";
}

}  // namespace mirelo::ckan
