// The confirmation prompt shared by pull and push: one line of standard
// input through one buffered reader per command run.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/render/output.h"

namespace ostrel::cli {

// A buffered reader of lines over a file descriptor (4096 bytes at a time),
// so that input read ahead for one answer is seen by the next prompt.
class lineReader {
 public:
  explicit lineReader(int fd) : fd_(fd) {}
  struct Line {
    std::string text;   // without nothing removed: the line feed is kept when there was one
    bool ended = false; // the input ended before a line feed
  };
  errors::Result<Line> ReadLine();

 private:
  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

// Writes the question, reads one answer: "y" or "yes" in any letter case
// approve, anything else refuses; the end of the input before any answer is
// a usage error naming the flag that skips the prompt.
errors::Result<bool> promptYesNo(render::Stream& w, lineReader& in, std::string_view question,
                                 std::string_view flag);

}  // namespace ostrel::cli
