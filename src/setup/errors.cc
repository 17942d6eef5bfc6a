/*
 * Labels errors with a setup component by chaining a record: a text node "component: cause" above
 * a marker node that holds the component name, followed by the original cause. ComponentOf reads
 * the label back from the first marker. Wrapping an already labelled error keeps the inner label,
 * so the first component to fail names the error.
 */
#include "setup/errors.h"

#include "strx/ascii.h"

namespace mirelo::setup {
namespace {

// The record's marker node sits between its text and its cause. The prefix
// cannot occur in a message written by anyone else.
constexpr std::string_view kMarker = "\x1fsetup-component\x1f";

encerr::Error Marker(std::string_view component) {
  return encerr::Error(std::string(kMarker) + std::string(component));
}

// The marker node of the first record in the chain.
const encerr::Error* FindMarker(const encerr::Error& err) {
  for (const encerr::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->message().starts_with(kMarker)) return e;
  }
  return nullptr;
}

// The record (the node just above its marker).
std::optional<encerr::Error> FindRecord(const encerr::Error& err) {
  for (const encerr::Error* e = &err; e != nullptr; e = e->cause()) {
    const encerr::Error* next = e->cause();
    if (next != nullptr && next->message().starts_with(kMarker)) return *e;
  }
  return std::nullopt;
}

// For example, Build("Docker unavailable", cause "daemon not reachable: ...") gives the text
// "Docker unavailable: daemon not reachable: ...", with the cause's text trimmed.
encerr::Error Build(std::string_view component, const encerr::Error& cause) {
  std::string text(component);
  text += ": ";
  text += strx::TrimSpace(cause.Text());
  return encerr::Error::WithCause(
      std::move(text),
      encerr::Error::WithCause(std::string(kMarker) + std::string(component),
                               cause));
}

}  // namespace

encerr::Error ComponentError(std::string_view component) {
  return encerr::Error::WithCause(std::string(component), Marker(component));
}

// When a record is already present it is returned unchanged, so ComponentError("Docker
// unavailable", ComponentError("Required directories", "x")) stays "Required directories: x". The
// one exception is a record whose cause is a cancellation: it is rebuilt under the canceled
// component. A bare cancellation cause is also labelled canceled.
encerr::Error ComponentError(std::string_view component,
                             const encerr::Error& cause) {
  if (std::optional<encerr::Error> held = FindRecord(cause)) {
    const encerr::Error* marker = FindMarker(*held);
    const encerr::Error* own = marker->cause();
    std::string held_component = marker->message().substr(kMarker.size());
    if (own != nullptr && IsCancellation(*own) &&
        held_component != kCanceledComponent) {
      return Build(kCanceledComponent, *own);
    }
    return *held;
  }
  if (IsCancellation(cause)) return Build(kCanceledComponent, cause);
  return Build(component, cause);
}

encerr::Error ComponentError(std::string_view component, std::string cause) {
  return ComponentError(component, encerr::Error(std::move(cause)));
}

std::optional<std::string> ComponentOf(const encerr::Error& err) {
  const encerr::Error* marker = FindMarker(err);
  if (marker == nullptr) return std::nullopt;
  return marker->message().substr(kMarker.size());
}

bool IsCancellation(const encerr::Error& err) {
  return encerr::Is(err, ctx::kCanceled) ||
         encerr::Is(err, ctx::kDeadlineExceeded);
}

// This is true even for an error that is not a cancellation, whenever the context is already done,
// for example a command stopped by the context.
bool IsCanceled(const encerr::Error& err, const ctx::Context& c) {
  return IsCancellation(err) || c.Done();
}

std::optional<encerr::Error> ErrIfCanceled(const ctx::Context* c) {
  if (c == nullptr) return std::nullopt;
  std::optional<encerr::Error> reason = c->Err();
  if (!reason) return std::nullopt;
  return ComponentError(kCanceledComponent, *reason);
}

}  // namespace mirelo::setup
