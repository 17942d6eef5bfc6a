// Overwriting credential text before its memory is given back; the
// connectors' name for the one wipe of appsecret.
#ifndef MIRELO_SOURCE_WIPE_H_
#define MIRELO_SOURCE_WIPE_H_

#include <string>

#include "appsecret/wipe.h"

namespace mirelo::source {

inline void WipeText(std::string& s) { appsecret::Wipe(s); }

}  // namespace mirelo::source

#endif  // MIRELO_SOURCE_WIPE_H_
