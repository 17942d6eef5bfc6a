// Environment files: the reader the server applies at start, fed whole files.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/envfile.h"
#include "fuzz_support.h"

using mirelo::Status;
using mirelo::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto path = mirelo::fuzz::ScratchDir() / "input.env";
  mirelo::fuzz::WriteFile(path, text);

  std::vector<std::pair<std::string, std::string>> seen;
  Status st = mirelo::config::WalkEnvFile(
      path.string(), [&](const std::string& key, const std::string& value) -> Status {
        seen.emplace_back(key, value);
        return {};
      });
  if (!st) (void)st.error().Text();

  for (const auto& [key, value] : seen) {
    Check(!key.empty(), "assignment without a key");
    // A value read from a file must come back unchanged when written as a
    // literal; it cannot hold a quote or a line end in that form.
    if (value.find('\'') != std::string::npos || value.find('\n') != std::string::npos ||
        value.find('\r') != std::string::npos) {
      continue;
    }
    auto again = mirelo::config::ParseEnvLine(key + "='" + value + "'");
    Check(again.has_value(), "literal form of a read value does not parse", key);
    Check(again->assignment && again->key == key && again->value == value,
          "literal form of a read value reads differently", key);
  }

  // Line by line too, with the value helper on whatever follows "=".
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    (void)mirelo::config::ParseEnvLine(line);
    const std::size_t eq = line.find('=');
    if (eq != std::string_view::npos) (void)mirelo::config::UnquoteEnvValue(line.substr(eq + 1));
  }
  return 0;
}
