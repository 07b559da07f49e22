// Files from a pull request that are far too large for their purpose are
// refused from their size, before they are read, with the outcome the tool
// gives once it has measured them. The files here are sparse: a run that read
// them would take a gigabyte and seconds, and would report something else.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "cmd/ostrelctl/dev_fixture.h"
#include "testing/run.h"

namespace ostrel::main {
namespace {

using ostrel::testing::RunResult;

constexpr std::uintmax_t kGiB = std::uintmax_t{1} << 30;

class BoundedInput : public DevServiceTest {
 protected:
  void sparse(const std::string& rel, std::uintmax_t size, const std::string& head = "") const {
    std::filesystem::resize_file(dir_.Write(rel, head), size);
  }
};

TEST_F(BoundedInput, CasesSharingAFixtureOverTheRequestBudgetAreRefusedUnread) {
  Pull();
  sparse("tests/fixtures/big.json", kGiB, R"({"pad":")");
  std::string suite = "defaults: {step: fixtures/big.json}\ncases:\n";
  for (int i = 0; i < 50; ++i) suite += "- name: c" + std::to_string(i) + "\n  expect: {allow: true}\n";
  dir_.Write("tests/big.yaml", suite);
  RunResult r = Run({"boundaries", "test"});
  EXPECT_EQ(r.exitCode, 6) << r.err;
  // The quoted name, the fixture's size for its scenario and 32 bytes; an
  // empty account leaves the budget less the 128-byte request allowance.
  EXPECT_EQ(r.err, "ostrelctl: suite too large: case \"c0\" is " + std::to_string(4 + kGiB + 32) +
                       " bytes; a single case must fit in 5242752\n"
                       "hint: split the suite into fewer or smaller cases\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(BoundedInput, AResourceFileOverTheTextCapIsRefusedUnread) {
  Pull();
  sparse("boundaries/big.yaml", kGiB, "id: big\nenabled: true\nvorlinRules: []\ndescription: ");
  RunResult r = Run({"boundaries", "diff"});
  EXPECT_EQ(r.exitCode, 5) << r.err;
  EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
            "ostrelctl: invalid resource content: boundaries/big.yaml: yaml: document is too large (more than "
            "67108864 bytes of text)\n");
}

TEST_F(BoundedInput, ASettingsFileOverTheTextCapIsRefusedUnread) {
  sparse("ostrelctl.yaml", kGiB, "env: eu\n");
  RunResult r = Run({"boundaries", "diff"});
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
            "ostrelctl: could not load configuration: parse config file ostrelctl.yaml: yaml: document is too large "
            "(more than 67108864 bytes of text)\n");
}

}  // namespace
}  // namespace ostrel::main
