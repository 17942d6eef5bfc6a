// Names that come from users, remote servers or datasets, made safe to use.
#ifndef MIRELO_SECURITY_FILENAME_H_
#define MIRELO_SECURITY_FILENAME_H_

#include <string>
#include <string_view>

namespace mirelo::security {

// A short safe base name for a proposed file name: the last path element
// (backslashes count as separators), every run of characters other than
// A-Z a-z 0-9 . _ - replaced by one "_", leading and trailing ". _ -"
// stripped, at most 180 bytes (the extension kept, cut to 20 bytes).
// Never empty: a name with nothing usable left gives "upload".
std::string SanitizeFilename(std::string_view name);

// True when a layer or table name may be used at all: 1 to 128 bytes of
// valid UTF-8, not starting with "-", made only of Unicode letters, decimal
// digits, spaces, "-", "." and "_".
bool IsSafeLayerName(std::string_view name);

}  // namespace mirelo::security

#endif  // MIRELO_SECURITY_FILENAME_H_
