// Test support for renderers and the commands that use them.
#pragma once

#include <string_view>

#include "internal/errors/errors.h"
#include "internal/render/output.h"

namespace ostrel::render {

// A stream whose every write fails as a closed standard output does.
class FailingStream : public Stream {
 public:
  errors::Status Write(std::string_view) override {
    ++attempts;
    return errors::Fail(errors::New("write /dev/stdout: broken pipe"));
  }
  int attempts = 0;
};

}  // namespace ostrel::render
