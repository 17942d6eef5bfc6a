/*
 * Turns log calls into single lines, either JSON objects or space-separated key=value text, and
 * hands each finished line to a writer. Attr renders its own value in either form. Logger::Log
 * stamps the time and level, appends the logger's stored attributes and then the call's, and
 * writes the whole line under the sink's mutex. A Sink holds the format, level, clock, writer and
 * lock, and is shared by a logger and every logger derived from it through With. A guarded
 * process-wide default backs the free logging functions; SetDefault swaps it, and Capture swaps it
 * for its own lifetime.
 */
#include "logx/logx.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "encerr/quote.h"
#include "jsonx/marshal.h"
#include "strx/ascii.h"
#include "strx/utf8.h"
#include "timex/duration.h"

namespace mirelo::logx {

// Trims Unicode space and then lower-cases, so " DEBUG " gives kDebug. An empty or unknown setting
// falls through to kInfo rather than failing.
Level ParseLevel(std::string_view setting) {
  const std::string s = strx::Lower(strx::TrimUnicodeSpace(setting));
  if (s == "debug") return Level::kDebug;
  if (s == "warn" || s == "warning") return Level::kWarn;
  if (s == "error") return Level::kError;
  return Level::kInfo;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only for a value outside the four enumerators, such as one cast from an int.
  return "INFO";
}

namespace {

// A text value needs quotes when it is empty or holds a space, "=", a
// double quote, a control character or anything not printable.
bool NeedsQuoting(std::string_view s) {
  // An empty value must show as "" or the key=value pair would look truncated.
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // ASCII bytes are judged one at a time; a byte at 0x80 or above starts a sequence that is
    // decoded as one rune.
    if (c < 0x80) {
      if (c != '\\' && (c == ' ' || c == '=' || c == '"' || c < 0x20 ||
                        c == 0x7f)) {
        return true;
      }
      ++i;
      continue;
    }
    auto [r, n] = strx::DecodeRune(s, i);
    // U+FFFD, U+0085 and U+00A0 force quoting, as does anything IsPrintRune rejects; n skips the
    // whole sequence.
    if (r == 0xFFFD || r == 0x85 || r == 0xA0 || !encerr::IsPrintRune(r)) {
      return true;
    }
    i += n;
  }
  return false;
}

// For example, "/tmp/x" is appended bare, while "a b" and "" go through encerr::Quote.
void AppendTextString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += encerr::Quote(s);
  } else {
    out += s;
  }
}

void AppendFloat(std::string& out, double d, bool json) {
  if (std::isfinite(d)) {
    out += jsonx::FormatFloat(d);
    return;
  }
  // Non-finite doubles have no JSON number form, so JSON output writes them as quoted strings and
  // text output writes them bare.
  const char* text = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
  if (json) {
    jsonx::AppendString(out, text, false);
  } else {
    out += text;
  }
}

struct LocalTime {
  std::tm tm{};
  long nanos = 0;
};

// Splits the instant into whole seconds and a non-negative nanosecond fraction, because
// localtime_r only takes seconds.
LocalTime ToLocal(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Before the epoch the remainder is negative: ns = -1 gives secs 0 and frac -1, which become
  // secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  LocalTime lt;
  localtime_r(&secs, &lt.tm);
  lt.nanos = frac;
  return lt;
}

// RFC 3339 with up to nine fraction digits, trailing zeros dropped, and
// "Z" for a zero offset.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  const LocalTime lt = ToLocal(t);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d",
                lt.tm.tm_year + 1900, lt.tm.tm_mon + 1, lt.tm.tm_mday,
                lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
  std::string out = buf;
  // A zero fraction is left out. Otherwise nine digits are printed and trailing zeros are cut, so
  // 120000000 becomes ".12" and 1 stays ".000000001". The loop cannot empty frac because nanos is
  // non-zero.
  if (lt.nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09ld", lt.nanos);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  // tm_gmtoff counts seconds east of UTC, and only hours and minutes are printed: -12600 gives a =
  // 12600, which is 3 hours and 30 minutes, so "-03:30".
  const long off = lt.tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    const long a = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+',
                  a / 3600, (a / 60) % 60);
    out += buf;
  }
  return out;
}

std::string FormatTextTime(std::chrono::system_clock::time_point t) {
  const LocalTime lt = ToLocal(t);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d",
                lt.tm.tm_year + 1900, lt.tm.tm_mon + 1, lt.tm.tm_mday,
                lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
  return buf;
}

// Loops because write may take only part of the line, and retries when a signal interrupts it; any
// other error drops the rest of the line.
void WriteAll(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log stream
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// A duration is written as its nanosecond count, so 1500 ms gives 1500000000.
void Attr::AppendJSON(std::string& out) const {
  switch (kind_) {
    case Kind::kString:
    case Kind::kError:
      jsonx::AppendString(out, text_, false);
      return;
    case Kind::kInt:
    case Kind::kDuration:
      out += std::to_string(int_);
      return;
    case Kind::kUint:
      out += std::to_string(uint_);
      return;
    case Kind::kBool:
      out += bool_ ? "true" : "false";
      return;
    case Kind::kDouble:
      AppendFloat(out, double_, true);
      return;
  }
}

void Attr::AppendText(std::string& out) const {
  switch (kind_) {
    case Kind::kString:
    case Kind::kError:
      AppendTextString(out, text_);
      return;
    case Kind::kInt:
      out += std::to_string(int_);
      return;
    // Unlike JSON, text output renders the nanoseconds as a duration string, so 90 s prints as
    // "1m30s".
    case Kind::kDuration:
      out += timex::FormatDuration(std::chrono::nanoseconds(int_));
      return;
    case Kind::kUint:
      out += std::to_string(uint_);
      return;
    case Kind::kBool:
      out += bool_ ? "true" : "false";
      return;
    case Kind::kDouble:
      AppendFloat(out, double_, false);
      return;
  }
}

// There is one Sink per logger built from Options, shared with every logger made by With, so they
// all filter at the same level and serialize on the same mutex.
struct Logger::Sink {
  Format format;
  Level level;
  Clock now;
  std::mutex mu;
  Writer writer;  // guarded by mu
};

Logger::Logger(Options options) {
  auto sink = std::make_shared<Sink>();
  sink->format = options.format;
  sink->level = options.level;
  // An empty clock falls back to the system clock. An empty writer falls back to a direct write on
  // standard output for JSON or standard error for text.
  sink->now = options.now ? std::move(options.now)
                          : Clock([] { return std::chrono::system_clock::now(); });
  if (options.writer) {
    sink->writer = std::move(options.writer);
  } else {
    const int fd = options.format == Format::kJSON ? STDOUT_FILENO : STDERR_FILENO;
    sink->writer = [fd](std::string_view line) { WriteAll(fd, line); };
  }
  sink_ = std::move(sink);
}

Logger::Logger(std::shared_ptr<Sink> sink, std::vector<Attr> attrs)
    : sink_(std::move(sink)), attrs_(std::move(attrs)) {}

bool Logger::Enabled(Level level) const {
  // Compares the enum's underlying values (-4, 0, 4, 8), so a logger at kWarn passes only kWarn
  // and kError.
  return static_cast<int>(level) >= static_cast<int>(sink_->level);
}

void Logger::Log(Level level, std::string_view msg,
                 std::span<const Attr> attrs) {
  // A disabled call returns before the clock is read or anything is formatted.
  if (!Enabled(level)) return;
  const auto now = sink_->now();
  std::string line;
  line.reserve(128);
  if (sink_->format == Format::kJSON) {
    line += "{\"time\":\"";
    line += FormatRFC3339Nano(now);
    line += "\",\"level\":\"";
    line += LevelName(level);
    line += "\",\"msg\":";
    jsonx::AppendString(line, msg, false);
    auto add = [&](const Attr& a) {
      line += ',';
      jsonx::AppendString(line, a.key(), false);
      line += ':';
      a.AppendJSON(line);
    };
    // Attributes stored by With come before the call's own, and duplicate keys are not merged.
    for (const Attr& a : attrs_) add(a);
    for (const Attr& a : attrs) add(a);
    line += "}\n";
  } else {
    line += FormatTextTime(now);
    line += ' ';
    line += LevelName(level);
    line += ' ';
    // In text output the message goes in unquoted; only keys and values are quoted when needed.
    line += msg;
    auto add = [&](const Attr& a) {
      line += ' ';
      AppendTextString(line, a.key());
      line += '=';
      a.AppendText(line);
    };
    for (const Attr& a : attrs_) add(a);
    for (const Attr& a : attrs) add(a);
    line += '\n';
  }
  // The line is built without the lock and only the writer call is serialized, so concurrent lines
  // reach the writer one whole line at a time.
  std::lock_guard<std::mutex> lock(sink_->mu);
  sink_->writer(line);
}

std::shared_ptr<Logger> Logger::With(std::initializer_list<Attr> attrs) const {
  // Copies the parent's attributes and appends the new ones, so chained With calls keep the outer
  // attributes first; the sink is shared, not copied.
  std::vector<Attr> all = attrs_;
  all.insert(all.end(), attrs.begin(), attrs.end());
  // Uses plain new because the constructor that takes a sink is private, which make_shared cannot
  // call.
  return std::shared_ptr<Logger>(new Logger(sink_, std::move(all)));
}

std::shared_ptr<Logger> NewLogger(std::string_view level_setting) {
  Options o;
  o.format = Format::kJSON;
  o.level = ParseLevel(level_setting);
  return std::make_shared<Logger>(std::move(o));
}

namespace {

std::shared_ptr<Logger> TextDefault() {
  Options o;
  o.format = Format::kText;
  o.level = Level::kInfo;
  return std::make_shared<Logger>(std::move(o));
}

std::mutex default_mu;
// Created on the first call and never deleted, so no destructor runs for the default at exit.
// default_mu guards every read and write of it.
std::shared_ptr<Logger>& DefaultSlot() {
  static std::shared_ptr<Logger>* slot =
      new std::shared_ptr<Logger>(TextDefault());
  return *slot;
}

}  // namespace

std::shared_ptr<Logger> Default() {
  std::lock_guard<std::mutex> lock(default_mu);
  return DefaultSlot();
}

void SetDefault(std::shared_ptr<Logger> logger) {
  // A null logger resets the default to a fresh text logger, which is built before the lock is
  // taken.
  if (!logger) logger = TextDefault();
  std::lock_guard<std::mutex> lock(default_mu);
  DefaultSlot() = std::move(logger);
}

std::shared_ptr<Logger> OrDefault(std::shared_ptr<Logger> logger) {
  return logger ? logger : Default();
}

struct Capture::Buffer {
  mutable std::mutex mu;
  std::string text;  // guarded by mu
};

Capture::Capture(Format format, Level level)
    : buffer_(std::make_shared<Buffer>()) {
  Options o;
  o.format = format;
  o.level = level;
  // The writer holds only a weak reference, so a logger that outlives this Capture, such as one
  // made by With, writes nothing once the buffer is gone.
  std::weak_ptr<Buffer> weak = buffer_;
  o.writer = [weak](std::string_view line) {
    if (auto b = weak.lock()) {
      std::lock_guard<std::mutex> lock(b->mu);
      b->text += line;
    }
  };
  logger_ = std::make_shared<Logger>(std::move(o));
  // The previous default is read before the swap so the destructor can put it back; nested
  // captures restore in reverse order.
  previous_ = Default();
  SetDefault(logger_);
}

Capture::~Capture() { SetDefault(previous_); }

std::string Capture::Text() const {
  std::lock_guard<std::mutex> lock(buffer_->mu);
  return buffer_->text;
}

std::vector<std::string> Capture::Lines() const {
  const std::string text = Text();
  std::vector<std::string> lines;
  size_t start = 0;
  // Splits on line feeds. A final line feed yields no empty last entry, but an empty line in the
  // middle yields an empty string.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace mirelo::logx
