/*
 * Builds one text line per log record, made of key=value pairs. FormatRecord writes time, level
 * and msg first and then each Attr in the order given. Each key and value is quoted only when
 * needsQuoting says so. Logger::Log checks the level, stamps the record with the Now clock, adds a
 * line feed and hands the line to the Sink.
 */
#include "internal/platform/log/log.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "internal/platform/text/text.h"

namespace ostrel::platform::log {

namespace {

// Empty values are quoted so the field stays visible, as in empty="". A backslash alone never
// forces quoting, so C:\x stays bare.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b != '\\' && (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F)) return true;
      ++i;
      continue;
    }
    auto d = text::DecodeRune(s.substr(i));
    // An invalid byte decodes as the replacement char with size 1; a real encoded U+FFFD has size
    // 3 and is judged by IsPrint instead.
    if ((d.rune == text::kReplacementChar && d.size == 1) || !text::IsPrint(d.rune)) return true;
    i += static_cast<std::size_t>(d.size);
  }
  return false;
}

void appendValue(std::string& out, std::string_view v) {
  if (needsQuoting(v)) {
    out += text::Quote(v);
  } else {
    out += v;
  }
}

void appendTime(std::string& out, std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::system_clock::to_time_t(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  // The C++ % operator keeps the sign of the dividend, so a time before the epoch would give a
  // negative remainder without this step.
  if (ms < 0) ms += 1000;
  std::tm tm{};
  // Uses the process time zone, so the TZ setting decides the offset that follows.
  localtime_r(&secs, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  out.append(buf, n);
  std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(ms));
  out += buf;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // An offset of -19800 seconds prints as "-05:30": 19800/3600 gives 5, and (19800/60)%60 gives
    // 30.
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
}

}  // namespace

Attr::Attr(std::string_view k, std::chrono::nanoseconds d) : key(k), value(text::FormatDuration(d)) {}

std::optional<Level> ParseLevel(std::string_view s) {
  const std::string lower = text::ToLowerASCII(s);
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  return std::nullopt;
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only for a value outside the four named levels.
  return "INFO";
}

std::string FormatRecord(std::chrono::system_clock::time_point t, Level l, std::string_view msg,
                         std::initializer_list<Attr> attrs) {
  std::string out;
  out.reserve(96 + msg.size());
  out += "time=";
  appendTime(out, t);
  out += " level=";
  out += LevelName(l);
  out += " msg=";
  appendValue(out, msg);
  for (const auto& a : attrs) {
    out += ' ';
    appendValue(out, a.key);
    out += '=';
    appendValue(out, a.value);
  }
  return out;
}

// An empty sink or clock is replaced here, so Log never has to check for null callables.
Logger::Logger(Level min, Sink sink, Now now) : min_(min), sink_(std::move(sink)), now_(std::move(now)) {
  if (!sink_) {
    sink_ = [](std::string_view line) {
      // One write per record so concurrent records do not interleave.
      std::size_t off = 0;
      while (off < line.size()) {
        ssize_t n = ::write(2, line.data() + off, line.size() - off);
        // Stops on an error or a zero-byte write and drops the rest of the line; a short write
        // continues from off.
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
      }
    };
  }
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

std::shared_ptr<Logger> Logger::Discard() {
  // Enabled already returns false through discard_, and the no-op sink is a second guard.
  auto l = std::make_shared<Logger>(Level::Error, [](std::string_view) {});
  l->discard_ = true;
  return l;
}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  // Checked before formatting, so a disabled level does not read the clock or build the string.
  if (!Enabled(l)) return;
  std::string line = FormatRecord(now_(), l, msg, attrs);
  // FormatRecord leaves the line feed out; it is added here so each sink call gets one whole line.
  line += '\n';
  sink_(line);
}

}  // namespace ostrel::platform::log
