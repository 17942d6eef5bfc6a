// Wiping plain-text credentials once they are no longer needed, so that a
// freed buffer does not keep a password or key for the allocator to hand on.
#ifndef MIRELO_APPSECRET_WIPE_H_
#define MIRELO_APPSECRET_WIPE_H_

#include <string.h>

#include <string>
#include <type_traits>

namespace mirelo::appsecret {

// Overwrites the bytes of text (a store the compiler may not drop) and
// empties it.
inline void Wipe(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

// Wipes a text, or clears a credentials record through its Clear(), when
// the scope ends, whatever path leaves it. The target must outlive this.
template <class T>
class ClearOnExit {
 public:
  explicit ClearOnExit(T& target) : target_(target) {}
  ~ClearOnExit() {
    if constexpr (std::is_same_v<T, std::string>) {
      Wipe(target_);
    } else {
      target_.Clear();
    }
  }
  ClearOnExit(const ClearOnExit&) = delete;
  ClearOnExit& operator=(const ClearOnExit&) = delete;

 private:
  T& target_;
};

}  // namespace mirelo::appsecret

#endif  // MIRELO_APPSECRET_WIPE_H_
