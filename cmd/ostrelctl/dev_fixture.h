// The built binary run in a fresh working directory against the development
// service, with only the standard environment pointing at it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "testing/dev_service.h"
#include "testing/run.h"
#include "testing/support.h"

namespace ostrel::main {

class DevServiceTest : public ::testing::Test {
 protected:
  explicit DevServiceTest(domain::ResourceSet initial = {}) : svc_(std::move(initial)) {}

  ostrel::testing::RunOptions Options(std::string input = "") const {
    ostrel::testing::RunOptions opts;
    opts.dir = dir_.path();
    opts.env = svc_.Env();
    opts.input = std::move(input);
    return opts;
  }
  ostrel::testing::RunResult Run(const std::vector<std::string>& args, std::string input = "") const {
    return ostrel::testing::Run(OSTRELCTL_BINARY, args, Options(std::move(input)));
  }
  void Pull() const {
    auto r = Run({"boundaries", "pull", "--force"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  ostrel::testing::DevService svc_;
  ostrel::testing::TempDir dir_;
};

}  // namespace ostrel::main
