// Overwriting credential text before its memory is given back.
#ifndef MIRELO_SOURCE_WIPE_H_
#define MIRELO_SOURCE_WIPE_H_

#include <string.h>

#include <string>

namespace mirelo::source {

inline void WipeText(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace mirelo::source

#endif  // MIRELO_SOURCE_WIPE_H_
