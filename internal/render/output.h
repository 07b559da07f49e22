// What every renderer shares: the output stream, the choice between text and
// the JSON document, the one JSON document form, the sticky writer for
// multi-line text, the phrase builder and the two text sanitisers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/config/output_mode.h"
#include "internal/errors/errors.h"
#include "internal/platform/json/json.h"

namespace ostrel::render {

// A destination of bytes that reports its write errors. Every call hands over
// one piece (a line or a whole document) and writes all of it or fails.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual errors::Status Write(std::string_view data) = 0;
};

// A stream over a file descriptor; name appears in write errors
// ("write /dev/stdout: broken pipe").
class FdStream : public Stream {
 public:
  FdStream(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  errors::Status Write(std::string_view data) override;

 private:
  int fd_;
  std::string name_;
};

// The process's standard output and standard error.
Stream& Stdout();
Stream& Stderr();

// Collects what is written; used wherever the bytes are needed in memory.
class StringStream : public Stream {
 public:
  errors::Status Write(std::string_view data) override {
    data_.append(data);
    ++writes_;
    return {};
  }
  const std::string& str() const { return data_; }
  int writes() const { return writes_; }

 private:
  std::string data_;
  int writes_ = 0;
};

// Chosen by the front end; a renderer only reads it.
using config::OutputMode;

// One-line form of an outside text: tab, line feed and carriage return become
// a blank, other C0 and C1 controls and DEL are dropped, each invalid UTF-8
// byte becomes U+FFFD.
std::string Plain(std::string_view s);

// Multi-line form: as Plain, but line feed and tab are kept (carriage return
// is dropped with the other controls).
std::string PlainBlock(std::string_view s);

// "1 case", "0 cases", "3 cases".
std::string count(std::int64_t n, std::string_view singular, std::string_view plural);

// The sticky error writer: after the first failed write nothing more reaches
// the stream, and err holds that failure.
struct errWriter {
  explicit errWriter(Stream& s) : w(&s) {}
  std::pair<std::size_t, errors::Error> Write(std::string_view data);
  errors::Status status() const {
    if (err) return errors::Fail(err);
    return {};
  }

  Stream* w;
  errors::Error err;
};

// Writes one JSON document (two-blank indent, trailing line feed, the
// writer's escaping) in a single write. build fills the writer; members of an
// object the renderer assembles must be written in sorted key order. When the
// document cannot be encoded nothing is written and the encoding error is
// returned.
template <class Build>
errors::Status writeJSON(Stream& w, Build&& build) {
  platform::json::Writer jw(platform::json::Indent::TwoBlanks);
  build(jw);
  OSTREL_TRY_ASSIGN(const auto doc, jw.Finish());
  return w.Write(doc);
}

}  // namespace ostrel::render
