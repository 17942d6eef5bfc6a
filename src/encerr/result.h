// Result<T>: a value or an encerr::Error. Status is Result<void>.
//
// Result is std::expected with one addition: it is [[nodiscard]], so a call
// whose Result is dropped does not compile under -Werror. libstdc++ 12 does
// not mark std::expected must-use. A deliberate drop is written
// `(void)Call();` next to a log line or a comment saying why the failure does
// not matter.
//
// Everything std::expected offers works unchanged: construction from a value
// or Fail(...), has_value, value, error, *, ->, value_or, comparisons, and a
// std::expected<T, encerr::Error> converts to and from a Result. libstdc++ 12
// has no and_then, or_else or transform, so they are provided here; they take
// continuations returning a Result and hand back a Result.
#ifndef MIRELO_ENCERR_RESULT_H_
#define MIRELO_ENCERR_RESULT_H_

#include <expected>
#include <functional>
#include <type_traits>
#include <utility>

#include "encerr/error.h"

namespace mirelo {

template <class T>
class [[nodiscard]] Result : public std::expected<T, encerr::Error> {
  using Base = std::expected<T, encerr::Error>;

 public:
  using Base::Base;
  using Base::operator=;

  constexpr Result() = default;
  constexpr Result(const Base& other) : Base(other) {}
  constexpr Result(Base&& other) : Base(std::move(other)) {}

  // f takes the value (nothing for Status) and returns a Result or a
  // std::expected with the same error type; an error passes through.
  template <class F>
  constexpr auto and_then(F&& f) & { return AndThen(*this, std::forward<F>(f)); }
  template <class F>
  constexpr auto and_then(F&& f) const& { return AndThen(*this, std::forward<F>(f)); }
  template <class F>
  constexpr auto and_then(F&& f) && { return AndThen(std::move(*this), std::forward<F>(f)); }

  // f takes the error and returns a Result of the same value type; a value
  // passes through.
  template <class F>
  constexpr auto or_else(F&& f) & { return OrElse(*this, std::forward<F>(f)); }
  template <class F>
  constexpr auto or_else(F&& f) const& { return OrElse(*this, std::forward<F>(f)); }
  template <class F>
  constexpr auto or_else(F&& f) && { return OrElse(std::move(*this), std::forward<F>(f)); }

  // f takes the value and returns a plain value U (or nothing): Result<U>.
  template <class F>
  constexpr auto transform(F&& f) & { return Transform(*this, std::forward<F>(f)); }
  template <class F>
  constexpr auto transform(F&& f) const& { return Transform(*this, std::forward<F>(f)); }
  template <class F>
  constexpr auto transform(F&& f) && { return Transform(std::move(*this), std::forward<F>(f)); }

 private:
  template <class Self, class F>
  static constexpr decltype(auto) InvokeOnValue(Self&& self, F&& f) {
    if constexpr (std::is_void_v<T>) {
      return std::invoke(std::forward<F>(f));
    } else {
      return std::invoke(std::forward<F>(f), *std::forward<Self>(self));
    }
  }

  template <class Self, class F>
  static constexpr auto AndThen(Self&& self, F&& f) {
    using R = std::remove_cvref_t<decltype(InvokeOnValue(std::forward<Self>(self), std::forward<F>(f)))>;
    static_assert(std::is_same_v<typename R::error_type, encerr::Error>,
                  "and_then must return a Result");
    if (!self.has_value()) return R(std::unexpect, std::forward<Self>(self).error());
    return R(InvokeOnValue(std::forward<Self>(self), std::forward<F>(f)));
  }

  template <class Self, class F>
  static constexpr auto OrElse(Self&& self, F&& f) {
    using R = std::remove_cvref_t<std::invoke_result_t<F, decltype(std::forward<Self>(self).error())>>;
    static_assert(std::is_same_v<typename R::value_type, T>,
                  "or_else must return a Result of the same value type");
    if (!self.has_value()) return R(std::invoke(std::forward<F>(f), std::forward<Self>(self).error()));
    if constexpr (std::is_void_v<T>) {
      return R();
    } else {
      return R(std::in_place, *std::forward<Self>(self));
    }
  }

  template <class Self, class F>
  static constexpr auto Transform(Self&& self, F&& f) {
    using U = std::remove_cv_t<decltype(InvokeOnValue(std::forward<Self>(self), std::forward<F>(f)))>;
    using R = Result<U>;
    if (!self.has_value()) return R(std::unexpect, std::forward<Self>(self).error());
    if constexpr (std::is_void_v<U>) {
      InvokeOnValue(std::forward<Self>(self), std::forward<F>(f));
      return R();
    } else {
      return R(std::in_place, InvokeOnValue(std::forward<Self>(self), std::forward<F>(f)));
    }
  }
};

using Status = Result<void>;

inline std::unexpected<encerr::Error> Fail(encerr::Error err) {
  return std::unexpected<encerr::Error>(std::move(err));
}
inline std::unexpected<encerr::Error> Fail(std::string text) {
  return std::unexpected<encerr::Error>(encerr::Error(std::move(text)));
}
inline Status Ok() { return {}; }

}  // namespace mirelo

#define MIRELO_CONCAT_INNER_(a, b) a##b
#define MIRELO_CONCAT_(a, b) MIRELO_CONCAT_INNER_(a, b)

// Returns the error of a failed Status or Result from the enclosing function.
#define MIRELO_RETURN_IF_ERROR(expr)                                  \
  do {                                                                \
    auto&& mirelo_status_ = (expr);                                   \
    if (!mirelo_status_) return ::mirelo::Fail(mirelo_status_.error()); \
  } while (0)

// Declares or assigns lhs from a Result, returning its error on failure.
#define MIRELO_ASSIGN_OR_RETURN(lhs, expr) \
  MIRELO_ASSIGN_OR_RETURN_IMPL_(MIRELO_CONCAT_(mirelo_result_, __LINE__), lhs, expr)
#define MIRELO_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                  \
  if (!tmp) return ::mirelo::Fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)

#endif  // MIRELO_ENCERR_RESULT_H_
