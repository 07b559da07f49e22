// A pull writes only a tree that the tool reads back, and every value it
// writes reads back as the value the account holds: the built binary against
// the development service, whose export can also carry resources as another
// server might send them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "cmd/ostrelctl/dev_fixture.h"
#include "testing/dev_service.h"
#include "testing/run.h"
#include "testing/support.h"

namespace ostrel::main {
namespace {

using ostrel::testing::RunResult;

// Every entry below the working directory: its kind, permission bits and,
// for a file, its bytes.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st{};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    std::string desc = (S_ISDIR(st.st_mode) ? "dir " : "file ") + std::to_string(st.st_mode & 07777);
    if (S_ISREG(st.st_mode)) {
      std::FILE* f = std::fopen(e.path().c_str(), "rb");
      char buf[4096];
      std::size_t n;
      desc += ":";
      while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) desc.append(buf, n);
      if (f) std::fclose(f);
    }
    out[std::filesystem::relative(e.path(), root).string()] = desc;
  }
  return out;
}

struct Unwritable {
  const char* name;
  const char* category;
  const char* raw;      // the resource as the export carries it
  const char* subject;  // how the refusal names it
  const char* cause;
};

void PrintTo(const Unwritable& u, std::ostream* os) { *os << u.name; }

const std::string kRest = " cannot be written as a resource file: ";
const char* const kNoID = "no id/name — every resource needs one";

const Unwritable kUnwritable[] = {
    {"BoundaryWithoutEnabledOrRules", "boundaries", R"({"id":"raw","name":"Raw","severity":"high","enforcement":"block"})",
     "boundaries \"raw\"", "missing required field(s): enabled, vorlinRules"},
    {"BoundaryWithAnEmptyID", "boundaries",
     R"({"id":"","name":"","enabled":true,"severity":"","enforcement":"","vorlinRules":[]})",
     "item 3 of boundaries", kNoID},
    {"TaintWithoutEnabled", "taints", R"({"id":"raw","name":"Raw"})", "taints \"raw\"",
     "missing required field(s): enabled"},
    {"VariableWithAnEmptyName", "variables", R"({"name":"","kind":"param","data":{"type":"number","value":1}})",
     "item 3 of variables", kNoID},
    {"ParamWithoutValue", "variables", R"({"name":"raw","kind":"param","data":{"type":"number"}})",
     "variables \"raw\"", "missing required field(s): data.value"},
    {"ParamWithANullValue", "variables", R"({"name":"raw","kind":"param","data":{"type":"number","value":null}})",
     "variables \"raw\"", "missing required field(s): data.value"},
    {"UnsupportedKind", "variables", R"({"name":"raw","kind":"List","data":{"elementType":"string","items":[]}})",
     "variables \"raw\"", "unsupported variable kind \"List\" (want \"list\" or \"param\")"},
};

class UnwritablePull : public DevServiceTest, public ::testing::WithParamInterface<Unwritable> {
 protected:
  UnwritablePull() : DevServiceTest(ostrel::testing::SampleAccount()) {}

  std::string Refusal() const {
    return std::string("ostrelctl: pull: fetch remote snapshot: ") + GetParam().subject + kRest + GetParam().cause +
           "\n";
  }
};

TEST_P(UnwritablePull, LeavesTheLastPulledTreeAsItWasAndReadable) {
  Pull();
  const auto before = Tree(dir_.path());
  svc_.Account().AddExportItem(GetParam().category, GetParam().raw);

  RunResult r = Run({"boundaries", "pull", "--force"});
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, Refusal());
  EXPECT_EQ(Tree(dir_.path()), before);

  // The tree still reads: a later command gets past the files.
  r = Run({"boundaries", "diff"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "No changes. Local files match the account.\n");
}

TEST_P(UnwritablePull, CreatesNothingInAnEmptyDirectory) {
  svc_.Account().AddExportItem(GetParam().category, GetParam().raw);
  RunResult r = Run({"boundaries", "pull", "--force"});
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_EQ(r.err, Refusal());
  EXPECT_TRUE(Tree(dir_.path()).empty());

  r = Run({"boundaries", "pull", "--force", "--output", "json"});
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Tree(dir_.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Export, UnwritablePull, ::testing::ValuesIn(kUnwritable),
                         [](const ::testing::TestParamInfo<Unwritable>& i) { return std::string(i.param.name); });

// Values that an export can carry, in the spellings the writer keeps, so
// that the account's hashes apply to what a read gives back unchanged.
domain::ResourceSet AwkwardValues() {
  domain::ResourceSet s;
  entities::Variable zero{.Name = "negative_zero", .Kind = "param"};
  zero.Data.Type = "number";
  zero.Data.Value = "-0";
  s.Variables[zero.Name] = zero;
  entities::Variable items{.Name = "awkward_items", .Kind = "list"};
  items.Data.ElementType = "any";
  items.Data.Items = std::vector<std::string>{
      "-0", "0", "1.5", "-1.5e-7", "1e+21", "18446744073709551615", "-9223372036854775809",
      "12345678901234567890123", "0.1000000000000000000001", "1e400", R"("-0")", R"("-0.0")", R"("yes")",
      R"("0x1F")", R"("1_000")", R"("1:20")", R"("2024-01-01")", R"("~")", R"("")", R"(" lead")",
      R"("tab\there")", R"("line\nbreak ")", R"("\u2028\u0085\ufeff")", R"("grüße 日本語 😀")",
      R"({"-0":-0,"<<":{"y":null},"":[[],{}]})", "[-0,[-0]]", "true", "null"};
  s.Variables[items.Name] = items;
  return s;
}

class PulledValues : public DevServiceTest {
 protected:
  PulledValues() : DevServiceTest(AwkwardValues()) {}
};

TEST_F(PulledValues, ReadBackAsTheAccountHoldsThem) {
  Pull();
  EXPECT_EQ(dir_.Read("variables/negative_zero.yaml"),
            "data:\n"
            "  type: number\n"
            "  value: -0.0\n"
            "kind: param\n"
            "name: negative_zero\n");
  RunResult r = Run({"boundaries", "diff"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "No changes. Local files match the account.\n");
}

}  // namespace
}  // namespace ostrel::main
