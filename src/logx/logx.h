// The server's logger.
//
// Once the configuration is read, the server writes one JSON object per
// line on standard output:
//   {"time":"2026-12-15T20:01:02.5+01:00","level":"INFO","msg":"...",<attrs>}
// "time" is RFC 3339 in the local zone with nanoseconds, trailing zeros
// dropped; "level" is DEBUG, INFO, WARN or ERROR; attributes follow in the
// order given. An error attribute is written as the error's text, numbers as
// JSON numbers, a duration as its count of nanoseconds. Operators parse these
// lines: keep keys, order and formats as they are.
//
// Before that, the process default is a text logger on standard error:
//   2026/12/15 20:01:02 ERROR config error="MIRELO_DEPLOYMENT must be ..."
//
// The process-wide default logger is the one global of the server; a
// component given no logger of its own (nullptr) writes through it. All
// loggers are safe to use from any thread; each line is written whole.
#ifndef MIRELO_LOGX_LOGX_H_
#define MIRELO_LOGX_LOGX_H_

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "encerr/error.h"

namespace mirelo::logx {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// MIRELO_LOG_LEVEL, trimmed and lower-cased: "debug", "warn" or "warning",
// "error"; anything else is info.
Level ParseLevel(std::string_view setting);
// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

// One key/value attribute of a log line.
class Attr {
 public:
  enum class Kind { kString, kInt, kUint, kBool, kDouble, kError, kDuration };

  Attr(std::string_view key, std::string_view value)
      : key_(key), kind_(Kind::kString), text_(value) {}
  Attr(std::string_view key, const char* value)
      : Attr(key, std::string_view(value)) {}
  Attr(std::string_view key, const std::string& value)
      : Attr(key, std::string_view(value)) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  Attr(std::string_view key, T value)
      : key_(key), kind_(Kind::kInt), int_(static_cast<std::int64_t>(value)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Attr(std::string_view key, T value)
      : key_(key), kind_(Kind::kUint), uint_(static_cast<std::uint64_t>(value)) {}
  Attr(std::string_view key, bool value)
      : key_(key), kind_(Kind::kBool), bool_(value) {}
  Attr(std::string_view key, double value)
      : key_(key), kind_(Kind::kDouble), double_(value) {}
  Attr(std::string_view key, const encerr::Error& err)
      : key_(key), kind_(Kind::kError), text_(err.Text()) {}
  template <class Rep, class Period>
  Attr(std::string_view key, std::chrono::duration<Rep, Period> d)
      : key_(key),
        kind_(Kind::kDuration),
        int_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  const std::string& key() const { return key_; }
  Kind kind() const { return kind_; }

  // Appends the value as JSON (JSON lines) or as text (the text logger).
  void AppendJSON(std::string& out) const;
  void AppendText(std::string& out) const;

 private:
  std::string key_;
  Kind kind_;
  std::string text_;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  bool bool_ = false;
  double double_ = 0;
};

enum class Format { kJSON, kText };

// Receives each finished line, line feed included. Called under the
// logger's lock, one line at a time.
using Writer = std::function<void(std::string_view line)>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

struct Options {
  Format format = Format::kJSON;
  Level level = Level::kInfo;
  Writer writer;  // standard output (JSON) or standard error (text) when empty
  Clock now;      // the system clock when empty
};

class Logger {
 public:
  explicit Logger(Options options);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool Enabled(Level level) const;
  void Log(Level level, std::string_view msg, std::span<const Attr> attrs);
  void Log(Level level, std::string_view msg,
           std::initializer_list<Attr> attrs = {}) {
    Log(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kError, msg, attrs);
  }

  // A logger writing to the same place whose lines carry these attributes
  // first, before those of each call.
  std::shared_ptr<Logger> With(std::initializer_list<Attr> attrs) const;

 private:
  struct Sink;
  Logger(std::shared_ptr<Sink> sink, std::vector<Attr> attrs);
  std::shared_ptr<Sink> sink_;
  std::vector<Attr> attrs_;
};

// The server logger: JSON lines on standard output at the level that
// ParseLevel gives for the setting.
std::shared_ptr<Logger> NewLogger(std::string_view level_setting);

// The process-wide default. Until SetDefault it is the text logger on
// standard error at info level.
std::shared_ptr<Logger> Default();
void SetDefault(std::shared_ptr<Logger> logger);
// logger itself, or the default when it is null.
std::shared_ptr<Logger> OrDefault(std::shared_ptr<Logger> logger);

inline void Debug(std::string_view msg, std::initializer_list<Attr> a = {}) {
  Default()->Log(Level::kDebug, msg, a);
}
inline void Info(std::string_view msg, std::initializer_list<Attr> a = {}) {
  Default()->Log(Level::kInfo, msg, a);
}
inline void Warn(std::string_view msg, std::initializer_list<Attr> a = {}) {
  Default()->Log(Level::kWarn, msg, a);
}
inline void Error(std::string_view msg, std::initializer_list<Attr> a = {}) {
  Default()->Log(Level::kError, msg, a);
}

// For tests: a logger that collects its lines in memory. While it lives it
// is the process default (the previous default comes back on destruction),
// so code that logs through the default is captured too.
class Capture {
 public:
  explicit Capture(Format format = Format::kJSON, Level level = Level::kDebug);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Everything written so far.
  std::string Text() const;
  // The lines written so far, without their line feeds.
  std::vector<std::string> Lines() const;
  const std::shared_ptr<Logger>& logger() const { return logger_; }

 private:
  struct Buffer;
  std::shared_ptr<Buffer> buffer_;
  std::shared_ptr<Logger> logger_;
  std::shared_ptr<Logger> previous_;
};

}  // namespace mirelo::logx

#endif  // MIRELO_LOGX_LOGX_H_
