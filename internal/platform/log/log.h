// Structured logger: text records of key=value pairs, one line per record:
//   time=2026-12-12T14:17:47.123Z level=INFO msg="pull: done" files=3
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"

namespace ostrel::platform::log {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "debug", "info", "warn", "error" in any letter case.
std::optional<Level> ParseLevel(std::string_view s);
std::string_view LevelName(Level l);  // "DEBUG", "INFO", "WARN", "ERROR"

struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  Attr(std::string_view k, int v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, long v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, long long v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, unsigned v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, unsigned long v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, unsigned long long v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, std::chrono::nanoseconds d);
  Attr(std::string_view k, const errors::Error& e) : key(k), value(e ? e.Text() : "<nil>") {}
  std::string key;
  std::string value;
};

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using Now = std::function<std::chrono::system_clock::time_point()>;

  // Writes records at or above min to sink (standard error when empty).
  explicit Logger(Level min, Sink sink = {}, Now now = {});

  // A logger that writes nothing.
  static std::shared_ptr<Logger> Discard();

  bool Enabled(Level l) const { return !discard_ && l >= min_; }
  void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Error, msg, attrs); }

 private:
  Level min_;
  Sink sink_;
  Now now_;
  bool discard_ = false;
};

// Formats one record without the trailing line feed (exposed for tests).
std::string FormatRecord(std::chrono::system_clock::time_point t, Level l, std::string_view msg,
                         std::initializer_list<Attr> attrs);

}  // namespace ostrel::platform::log
