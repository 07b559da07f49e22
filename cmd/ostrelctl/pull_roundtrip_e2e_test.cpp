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

// A variable nested deeper than a read allows passes the client's checks;
// the pull finds it out only while it writes, after boundaries/ and taints/
// were made. It takes back what it made, so the directory reads as before.
class RefusedWhileWriting : public DevServiceTest {
 protected:
  RefusedWhileWriting() : DevServiceTest(ostrel::testing::SampleAccount()) {}

  void AddDeepVariable() {
    std::string deep = "1";
    for (int i = 0; i < 250; ++i) deep = "[" + deep + "]";
    svc_.Account().AddExportItem("variables", R"({"name":"zz_deep","kind":"param","data":{"type":"any","value":)" +
                                                  deep + "}}");
  }

  void ExpectRefused(const RunResult& r) const {
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_EQ(r.out, "");
    const std::string want =
        "ostrelctl: pull: save local files: variables \"zz_deep\" cannot be written as a resource file: yaml: ";
    EXPECT_EQ(r.err.substr(0, want.size()), want) << r.err;
    EXPECT_NE(r.err.find("exceeded max depth of 200"), std::string::npos) << r.err;
  }
};

TEST_F(RefusedWhileWriting, AnEmptyDirectoryStaysEmptyAndUninitialized) {
  AddDeepVariable();
  ExpectRefused(Run({"boundaries", "pull", "--force"}));
  EXPECT_TRUE(Tree(dir_.path()).empty());
  RunResult r = Run({"boundaries", "diff"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err,
            "ostrelctl: working directory is not initialized: boundaries/, taints/, variables/ missing under . (run "
            "'pull' first, or check --dir)\n");

  // Nor is a working directory left that was not there.
  ExpectRefused(Run({"boundaries", "pull", "--force", "--dir", "new/tree"}));
  EXPECT_TRUE(Tree(dir_.path()).empty());
}

TEST_F(RefusedWhileWriting, AnEarlierTreeStaysAsItWasAndReadable) {
  Pull();
  const auto before = Tree(dir_.path());
  AddDeepVariable();
  ExpectRefused(Run({"boundaries", "pull", "--force"}));
  EXPECT_EQ(Tree(dir_.path()), before);
  RunResult r = Run({"boundaries", "diff"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// A pull into a working directory that does not exist yet creates it; one
// reached through a link writes where the link leads (the working directory
// itself is trusted), and both read back.
TEST_F(PulledValues, IntoANewDirectoryAndThroughALinkedOne) {
  std::filesystem::create_directories(dir_.path() + "/real");
  std::filesystem::create_directory_symlink("real", dir_.path() + "/linked");
  struct C {
    const char* dir;
    const char* lands;  // where the tree is written, below the temporary directory
  };
  const C cases[] = {{"fresh/deep/tree", "fresh/deep/tree"}, {"linked", "real"}, {"linked/new", "real/new"}};
  for (const C& c : cases) {
    RunResult r = Run({"boundaries", "pull", "--force", "--dir", c.dir});
    ASSERT_EQ(r.exitCode, 0) << c.dir << ": " << r.err;
    const std::string at = dir_.path() + "/" + c.lands;
    for (const char* d : {"", "/boundaries", "/taints", "/variables", "/.ostrelctl"}) {
      EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(at + d))) << c.dir << d;
    }
    EXPECT_TRUE(std::filesystem::exists(at + "/variables/negative_zero.yaml")) << c.dir;
    EXPECT_FALSE(std::filesystem::exists(at + "/.ostrelctl/pull-incomplete")) << c.dir;
    r = Run({"boundaries", "diff", "--dir", c.dir});
    EXPECT_EQ(r.exitCode, 0) << c.dir << ": " << r.err;
    EXPECT_EQ(r.out, "No changes. Local files match the account.\n") << c.dir;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.path() + "/linked"));
  struct stat st{};
  ASSERT_EQ(::stat((dir_.path() + "/fresh/deep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

}  // namespace
}  // namespace ostrel::main
