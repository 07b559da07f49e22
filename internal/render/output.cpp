/*
 * Supplies the streams output is written to, the sanitising applied to outside text, and
 * errWriter, which keeps the first write error. FdStream keeps writing until every byte is out.
 * Stdout and Stderr are function-local statics created on first use. sanitise keeps printable text
 * and valid multibyte characters, drops control characters, and turns line characters into spaces
 * unless lines are kept.
 */
#include "internal/render/output.h"

#include <unistd.h>

#include <cerrno>

#include "internal/platform/fs/fs.h"
#include "internal/platform/text/text.h"

namespace ostrel::render {

namespace text = platform::text;

// write may take fewer bytes than offered, so the loop advances past what was written. EINTR is
// retried, and any other error names the stream, as in "write /dev/stdout: broken pipe".
errors::Status FdStream::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(platform::fs::PathError("write", name_, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Stream& Stdout() {
  static FdStream s(STDOUT_FILENO, "/dev/stdout");
  return s;
}

Stream& Stderr() {
  static FdStream s(STDERR_FILENO, "/dev/stderr");
  return s;
}

namespace {

// Whether s needs no change: printable ASCII only (the common case).
bool plainASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f) return false;
  }
  return true;
}

std::string sanitise(std::string_view s, bool keepLines) {
  if (plainASCII(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    text::DecodedRune d = text::DecodeRune(s);
    char32_t r = d.rune;
    auto size = static_cast<std::size_t>(d.size);
    // A one-byte decode that yields the replacement character marks an invalid byte. A real
    // encoded replacement character decodes to more than one byte.
    if (size == 1 && r == text::kReplacementChar) {
      text::AppendRune(out, text::kReplacementChar);  // an invalid byte
    } else if (r == '\t' || r == '\n') {
      out += keepLines ? static_cast<char>(r) : ' ';
    } else if (r == '\r') {
      if (!keepLines) out += ' ';
    } else if (r < 0x20 || (r >= 0x7f && r <= 0x9f)) {
      // dropped
    } else {
      out.append(s.substr(0, size));
    }
    s.remove_prefix(size);
  }
  return out;
}

}  // namespace

std::string Plain(std::string_view s) { return sanitise(s, false); }

std::string PlainBlock(std::string_view s) { return sanitise(s, true); }

std::string count(std::int64_t n, std::string_view singular, std::string_view plural) {
  std::string out = std::to_string(n);
  out += ' ';
  out += n == 1 ? singular : plural;
  return out;
}

// Once an error is stored, later writes return it without touching the stream. This is why
// Validate makes only one attempt on a failing stream.
std::pair<std::size_t, errors::Error> errWriter::Write(std::string_view data) {
  if (err) return {0, err};
  auto st = w->Write(data);
  if (!st) {
    err = st.error();
    return {0, err};
  }
  return {data.size(), errors::Error()};
}

}  // namespace ostrel::render
