// Result<T>: a value or an encerr::Error. Status is Result<void>.
#ifndef MIRELO_ENCERR_RESULT_H_
#define MIRELO_ENCERR_RESULT_H_

#include <expected>
#include <utility>

#include "encerr/error.h"

namespace mirelo {

template <class T>
using Result = std::expected<T, encerr::Error>;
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
