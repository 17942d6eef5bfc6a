// JSON text exactly as clients of the server have always received it:
// object members in ascending byte order of their keys, "<", ">", "&",
// U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD, floats in
// the shortest form that reads back (no exponent between 1e-6 and 1e21),
// and no insignificant white space.
#ifndef MIRELO_JSONX_MARSHAL_H_
#define MIRELO_JSONX_MARSHAL_H_

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mirelo::jsonx {

// Empty when the value holds a NaN or infinite number.
std::optional<std::string> Marshal(const nlohmann::json& value);

// Like Marshal with two-space indentation (members sorted the same way).
std::optional<std::string> MarshalIndent(const nlohmann::json& value,
                                         std::string_view indent = "  ");

// Appends the quoted JSON string form of text.
void AppendString(std::string& out, std::string_view text);
// The same; with escape_html false, "<", ">" and "&" are written as they are
// (log lines do this).
void AppendString(std::string& out, std::string_view text, bool escape_html);

// The shortest text of a finite double in JSON number form.
std::string FormatFloat(double value);

// Go's shortest %g text of a double (strconv 'g', precision -1): the
// fewest digits that read back, in exponent form ("1e+06", "2.5e-07") when
// the decimal exponent is below -4 or at least 6; NaN, +Inf and -Inf.
std::string FormatG(double value);

// Reads the whole text as a floating-point literal the way Go's
// strconv.ParseFloat does: optional sign, decimal digits with an optional
// fraction and exponent, hexadecimal literals with a p exponent, and the
// words inf, infinity and nan in any letter case. Surrounding white space,
// trailing text or a value beyond the double range give nullopt.
std::optional<double> ParseFloat(std::string_view text);

// Member lookup as JSON decoding does for struct fields: an exact match
// first, else the first member whose key matches ignoring ASCII case.
// nullptr when absent or when obj is not an object.
const nlohmann::json* FindFold(const nlohmann::json& obj, std::string_view key);

}  // namespace mirelo::jsonx

#endif  // MIRELO_JSONX_MARSHAL_H_
