// The setup tool's error record: the step that failed (its component, a
// short phrase such as "Runtime pins") and the cause.
//
// A record is an encerr::Error whose text is the component, ": " and the
// cause's trimmed text (the component alone without a cause), and whose cause
// chain still reaches the original cause, so encerr::Is sees a cancellation
// or a missing file through it.
#ifndef MIRELO_SETUP_ERRORS_H_
#define MIRELO_SETUP_ERRORS_H_

#include <optional>
#include <string>
#include <string_view>

#include "ctx/context.h"
#include "encerr/error.h"

namespace mirelo::setup {

// The component of every refusal of the administrator and mail answers.
inline constexpr char kAdminComponent[] = "Administrator fields invalid";

inline constexpr std::string_view kCanceledComponent = "Setup canceled";

// A record without a cause.
encerr::Error ComponentError(std::string_view component);
// A record wrapping cause. When the cause already holds a record anywhere in
// its chain, that record is returned unchanged (the innermost step names the
// failure), unless its own cause is a cancellation: then the record becomes
// "Setup canceled". A cancellation cause also gets that component.
encerr::Error ComponentError(std::string_view component,
                             const encerr::Error& cause);
// Same with a plain cause text.
encerr::Error ComponentError(std::string_view component, std::string cause);

// The component of the first record in the chain.
std::optional<std::string> ComponentOf(const encerr::Error& err);

// The error or one of its causes is a context's end.
bool IsCancellation(const encerr::Error& err);
// IsCancellation, or the context has ended.
bool IsCanceled(const encerr::Error& err, const ctx::Context& c);
// "Setup canceled" with the context's reason when it has ended.
std::optional<encerr::Error> ErrIfCanceled(const ctx::Context* c);

}  // namespace mirelo::setup

#endif  // MIRELO_SETUP_ERRORS_H_
