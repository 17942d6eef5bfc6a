// The error value every fallible function in the server returns.
//
// An Error is either a coded error (code, user-facing message, optional JSON
// details) or a plain error (a lower-case text for logs). Either kind may wrap
// a cause, so a coded error can sit anywhere in a chain of context-adding
// plain errors and still be found by As.
//
// Copies share one record: a later step may change the message or details of
// a coded error in place (secret masking does) and every holder sees it.
#ifndef MIRELO_ENCERR_ERROR_H_
#define MIRELO_ENCERR_ERROR_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mirelo::encerr {

class Error {
 public:
  // A plain error with the given text (errors.New-style).
  explicit Error(std::string text);
  // Copies share the record; moving copies too, so no Error is ever empty.
  Error(const Error&) = default;
  Error& operator=(const Error&) = default;
  // A plain error tagged with a sentinel name, matched by Is (for example
  // "not_exist" for a missing file).
  static Error Tagged(std::string tag, std::string text);
  // A plain error whose text is "<context>: <cause text>", keeping the cause.
  static Error Wrap(std::string_view context, Error cause);
  // A plain error with an exact text of its own, keeping the cause.
  static Error WithCause(std::string text, Error cause);

  // A coded error. Nothing is validated or trimmed.
  static Error New(std::string code, std::string message);
  static Error New(std::string code, std::string message,
                   const nlohmann::json& details);

  bool coded() const;
  // Empty for a plain error.
  const std::string& code() const;
  // The coded error's message; the text for a plain error.
  const std::string& message() const;
  // The details object; an empty object when there are none.
  const nlohmann::json& details() const;
  bool has_details() const;
  const std::string& tag() const;

  void set_message(std::string message);
  void set_details(const nlohmann::json& details);
  // Adds or replaces one member of the details object.
  void SetDetail(const std::string& key, const nlohmann::json& value);

  // The error's text: for a coded error its message, or its code when the
  // message is empty; for a plain error the full text (causes included).
  std::string Text() const;

  // The wrapped cause, or nullptr.
  const Error* cause() const;

  // True when both refer to the same record.
  bool SameRecord(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep;
  explicit Error(std::shared_ptr<Rep> rep);
  std::shared_ptr<Rep> rep_;
};

// The first coded error found walking the error and its causes.
std::optional<Error> As(const Error& err);
// True when the error or one of its causes carries the sentinel tag.
bool Is(const Error& err, std::string_view tag);
// True when some error of the chain is a coded error with this code.
bool HasCode(const Error& err, std::string_view code);

// The coded error As finds (the same record, not a copy); otherwise the
// generic "internal_error" record. The wrapped text is never carried over.
Error WrapInternal(const Error& err);
Error WrapInternal();

// "runtime_unavailable" "Mirelo processing runtime is unavailable."
Error RuntimeDown();

// The JSON body of an error response: {"error":{...}} or {"error":null}.
// Empty when a detail value cannot be written as JSON.
std::string EnvelopeBytes(const Error* err);

// Coded-error JSON object {"code","message","details"?}.
nlohmann::json ToJSON(const Error& err);

}  // namespace mirelo::encerr

#endif  // MIRELO_ENCERR_ERROR_H_
