/*
 * Implements the shared-record error value. Each Error holds a shared_ptr to one Rep, which
 * carries the coded flag, code, message or plain text, a sentinel tag, a details object and an
 * optional cause. Wrap and WithCause build chains by storing the cause as a heap Error that still
 * shares its own Rep. As, Is, HasCode and WrapInternal walk that chain from the outer error
 * inward. EnvelopeBytes and ToJSON turn a coded error into the response body.
 */
#include "encerr/error.h"

#include <nlohmann/json.hpp>

#include "jsonx/marshal.h"

namespace mirelo::encerr {

// details starts as an empty object, and set_details keeps it one, so has_details and the envelope
// code can treat it as an object.
struct Error::Rep {
  bool coded = false;
  std::string code;
  std::string message;  // coded message, or the plain text
  std::string tag;
  nlohmann::json details = nlohmann::json::object();
  // The cause is itself an Error sharing its record, so As can hand back the very record that was
  // wrapped; the chain ends at nullptr.
  std::unique_ptr<Error> cause;
};

namespace {
// The string is allocated and never freed, so the returned reference stays valid even during
// static destruction.
const std::string& EmptyString() {
  static const std::string* empty = new std::string();
  return *empty;
}
}  // namespace

Error::Error(std::string text) : rep_(std::make_shared<Rep>()) {
  rep_->message = std::move(text);
}

Error::Error(std::shared_ptr<Rep> rep) : rep_(std::move(rep)) {}

Error Error::Tagged(std::string tag, std::string text) {
  Error e(std::move(text));
  e.rep_->tag = std::move(tag);
  return e;
}

Error Error::Wrap(std::string_view context, Error cause) {
  std::string text(context);
  text += ": ";
  // Wrap("data dir", Error("permission denied")) gives the text "data dir: permission denied".
  text += cause.Text();
  return WithCause(std::move(text), std::move(cause));
}

Error Error::WithCause(std::string text, Error cause) {
  Error e(std::move(text));
  e.rep_->cause = std::make_unique<Error>(std::move(cause));
  return e;
}

Error Error::New(std::string code, std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->coded = true;
  rep->code = std::move(code);
  rep->message = std::move(message);
  return Error(std::move(rep));
}

Error Error::New(std::string code, std::string message,
                 const nlohmann::json& details) {
  Error e = New(std::move(code), std::move(message));
  // Details that are not an object, such as an array or null, are ignored and the empty object is
  // kept.
  if (details.is_object()) e.rep_->details = details;
  return e;
}

bool Error::coded() const { return rep_->coded; }
const std::string& Error::code() const {
  return rep_->coded ? rep_->code : EmptyString();
}
const std::string& Error::message() const { return rep_->message; }
const nlohmann::json& Error::details() const { return rep_->details; }
bool Error::has_details() const {
  return rep_->details.is_object() && !rep_->details.empty();
}
const std::string& Error::tag() const { return rep_->tag; }

void Error::set_message(std::string message) {
  rep_->message = std::move(message);
}
void Error::set_details(const nlohmann::json& details) {
  // A non-object value resets details to an empty object rather than storing it.
  rep_->details = details.is_object() ? details : nlohmann::json::object();
}
void Error::SetDetail(const std::string& key, const nlohmann::json& value) {
  rep_->details[key] = value;
}

std::string Error::Text() const {
  // A coded error with an empty message falls back to its code. New("c", "") gives "c", and
  // New("", "") gives "".
  if (rep_->coded && rep_->message.empty()) return rep_->code;
  return rep_->message;
}

const Error* Error::cause() const {
  return rep_->cause.get();
}

std::optional<Error> As(const Error& err) {
  // Returns a copy of the first coded error, outermost first. The copy shares the record, so later
  // in-place changes show through.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->coded()) return *e;
  }
  return std::nullopt;
}

bool Is(const Error& err, std::string_view tag) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    // An empty tag never matches, so Is(err, "") is false even for untagged errors.
    if (!e->tag().empty() && e->tag() == tag) return true;
  }
  return false;
}

bool HasCode(const Error& err, std::string_view code) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->coded() && e->code() == code) return true;
  }
  return false;
}

Error WrapInternal(const Error& err) {
  // A chain with no coded error becomes the generic record, so plain texts such as paths never
  // reach a response.
  if (auto coded = As(err)) return *coded;
  return WrapInternal();
}

Error WrapInternal() {
  return Error::New("internal_error", "An unexpected error occurred.");
}

Error RuntimeDown() {
  return Error::New("runtime_unavailable",
                    "Mirelo processing runtime is unavailable.");
}

nlohmann::json ToJSON(const Error& err) {
  nlohmann::json obj = nlohmann::json::object();
  obj["code"] = err.code();
  obj["message"] = err.message();
  if (err.has_details()) obj["details"] = err.details();
  return obj;
}

std::string EnvelopeBytes(const Error* err) {
  // Member order of the inner object is code, message, details: written by
  // hand because JSON objects here sort their keys.
  if (err == nullptr) return "{\"error\":null}";
  std::string out = "{\"error\":{\"code\":";
  // If marshalling the string fails, an empty JSON string is written in its place.
  out += jsonx::Marshal(nlohmann::json(err->code())).value_or("\"\"");
  out += ",\"message\":";
  out += jsonx::Marshal(nlohmann::json(err->message())).value_or("\"\"");
  if (err->has_details()) {
    auto details = jsonx::Marshal(err->details());
    // A details value that cannot be marshalled, such as NaN, makes the whole envelope empty
    // rather than partial.
    if (!details) return "";
    out += ",\"details\":";
    out += *details;
  }
  out += "}}";
  return out;
}

}  // namespace mirelo::encerr
