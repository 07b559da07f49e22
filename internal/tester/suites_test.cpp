// Finding suites and reading them: which files run and in what order, which
// paths are refused, and what a malformed suite reports.
#include <unistd.h>

#include <filesystem>

#include "internal/platform/fs/fs.h"
#include "internal/tester/test_support.h"

namespace ostrel::tester {
namespace {

using namespace testsupport;

const char* const kMinimal = "cases:\n- name: a\n  step: f.json\n  expect: {allow: true}\n";

std::vector<std::string> names(const std::vector<Suite>& suites) {
  std::vector<std::string> out;
  for (const auto& s : suites) out.push_back(s.Path);
  return out;
}

std::string errorText(const Result<std::vector<Suite>>& r) { return r ? std::string("<no error>") : r.error().Text(); }

// ---- discovery ----

TEST(Discovery, WalksTestsInByteOrderAndCollectsOnlySuiteFiles) {
  WorkDir w;
  w.write("tests/c.yaml", kMinimal);
  w.write("tests/b/z.yml", kMinimal);
  w.write("tests/b/A.YAML", kMinimal);
  w.write("tests/a.yaml", kMinimal);
  w.write("tests/README.md", "notes");
  w.write("tests/fixtures/execute-tool.json", "{}");
  w.write("boundaries/x.yaml", "id: x\n");  // outside tests: not a suite
  w.write("notes.md", "x");
  w.symlink(w.abs("notes.md"), "tests/link-to-notes.md");  // ignored: not a suite name
  auto r = LoadSuites(w.root(), {});
  ASSERT_TRUE(r.has_value()) << errorText(r);
  EXPECT_EQ(names(*r), (std::vector<std::string>{"tests/a.yaml", "tests/b/A.YAML", "tests/b/z.yml", "tests/c.yaml"}));
}

TEST(Discovery, NothingToRunNamesWhereItLooked) {
  WorkDir w;
  auto missing = LoadSuites(w.root(), {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errors::Is(missing.error(), ErrNoSuites));
  EXPECT_EQ(missing.error().Text(), "tester: no test suites found under " + w.abs("tests"));

  w.write("tests/README.md", "x");
  w.write("tests/fixtures/step.json", "{}");
  auto onlyFixtures = LoadSuites(w.root(), {});
  EXPECT_EQ(errorText(onlyFixtures), "tester: no test suites found under " + w.abs("tests"));

  w.mkdir("tests/empty");
  w.mkdir("other");
  auto given = LoadSuites(w.root(), {"tests/empty", "other"});
  EXPECT_EQ(errorText(given), "tester: no test suites found under tests/empty, other");
  EXPECT_TRUE(errors::Is(given.error(), ErrNoSuites));
}

TEST(Discovery, SymbolicLinksInTheWalkAreRefused) {
  struct C {
    const char* name;
    std::function<void(WorkDir&)> setup;
    std::function<std::string(const WorkDir&)> want;
  };
  const C cases[] = {
      {"tests itself a link to a directory",
       [](WorkDir& w) {
         w.write("real/a.yaml", kMinimal);
         w.symlink(w.abs("real"), "tests");
       },
       [](const WorkDir& w) {
         return "read " + w.abs("tests") + ": tester: unsafe suite path: " + w.abs("tests") + " is a symlinked directory";
       }},
      {"a link to a directory inside tests",
       [](WorkDir& w) {
         w.write("tests/a.yaml", kMinimal);
         w.mkdir("elsewhere");
         w.symlink(w.abs("elsewhere"), "tests/more");
       },
       [](const WorkDir& w) {
         return "read " + w.abs("tests") + ": tester: unsafe suite path: " + w.abs("tests/more") +
                " is a symlinked directory";
       }},
      {"a link with a suite name",
       [](WorkDir& w) {
         w.write("real.yaml", kMinimal);
         w.mkdir("tests");
         w.symlink(w.abs("real.yaml"), "tests/x.yaml");
       },
       [](const WorkDir& w) {
         return "read " + w.abs("tests") + ": tester: unsafe suite path: " + w.abs("tests/x.yaml") + " is a symlink";
       }},
      {"a dangling link with a suite name",
       [](WorkDir& w) {
         w.mkdir("tests");
         w.symlink(w.abs("gone.yaml"), "tests/x.yml");
       },
       [](const WorkDir& w) {
         return "read " + w.abs("tests") + ": tester: unsafe suite path: " + w.abs("tests/x.yml") + " is a symlink";
       }},
  };
  for (const auto& c : cases) {
    WorkDir w;
    c.setup(w);
    auto r = LoadSuites(w.root(), {});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.want(w)) << c.name;
    EXPECT_TRUE(errors::Is(r.error(), ErrUnsafePath)) << c.name;
  }
}

TEST(Discovery, GivenPathsAreRelativeToTheWorkingDirectoryAndRunOnce) {
  WorkDir w;
  w.write("tests/exfiltration.yaml", kMinimal);
  w.write("tests/a.yaml", kMinimal);
  w.write("tests/z/b.yaml", kMinimal);
  // Whatever the process's own directory, paths are taken from the working directory.
  WorkDir elsewhere;
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(elsewhere.root().c_str()), 0);
  auto r = LoadSuites(w.root(), {"tests/exfiltration.yaml", "tests", w.abs("tests/a.yaml")});
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(r.has_value()) << errorText(r);
  EXPECT_EQ(names(*r),
            (std::vector<std::string>{"tests/exfiltration.yaml", "tests/a.yaml", "tests/z/b.yaml"}));
}

TEST(Discovery, GivenPathsThatCannotRunAreRefused) {
  WorkDir outside;
  outside.write("evil.yaml", kMinimal);
  struct C {
    const char* name;
    std::string path;
    const errors::Error* value;
    std::string want;
  };
  WorkDir w;
  w.write("tests/a.yaml", kMinimal);
  w.write("tests/fixtures/execute-tool.json", "{}");
  w.symlink(w.abs("tests/a.yaml"), "tests/alias.yaml");
  w.symlink(outside.root(), "escape");
  w.mkdir("tests/emptydir");
  const C cases[] = {
      {"climbing out", "../" + platform::fs::Base(outside.root()) + "/evil.yaml", &ErrUnsafePath, ""},
      {"an absolute path outside", outside.abs("evil.yaml"), &ErrUnsafePath, ""},
      {"inside lexically, outside through a link", "escape/evil.yaml", &ErrUnsafePath,
       "tester: unsafe suite path: escape/evil.yaml is outside the working directory"},
      {"missing", "tests/missing.yaml", &ErrNoSuites, "tester: no test suites found: tests/missing.yaml"},
      {"a fixture", "tests/fixtures/execute-tool.json", &ErrInvalidSuite,
       "tester: invalid test suite: tests/fixtures/execute-tool.json is not a .yaml or .yml suite file"},
      {"a link", "tests/alias.yaml", &ErrUnsafePath, "tester: unsafe suite path: tests/alias.yaml is a symlink"},
  };
  for (const auto& c : cases) {
    auto r = LoadSuites(w.root(), {c.path});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(errors::Is(r.error(), *c.value)) << c.name << ": " << r.error().Text();
    std::string want = c.want.empty() ? "tester: unsafe suite path: " + c.path + " is outside the working directory"
                                      : c.want;
    EXPECT_EQ(r.error().Text(), want) << c.name;
  }
}

TEST(Discovery, TheWorkingDirectoryItselfReadsResourceFilesAsSuites) {
  WorkDir w;
  w.write("boundaries/no-exfil.yaml", "id: no-exfil\nname: No exfil\n");
  w.write("tests/a.yaml", kMinimal);
  auto r = LoadSuites(w.root(), {"."});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrInvalidSuite));
  EXPECT_EQ(r.error().Text().rfind("tester: invalid test suite: boundaries/no-exfil.yaml: ", 0), 0u)
      << r.error().Text();
}

TEST(Discovery, SuiteFileNames) {
  const std::pair<const char*, bool> cases[] = {
      {"/a/b.yaml", true}, {"/a/b.YML", true},   {"/a/.yaml", true},      {"/a/b.yaml.bak", false},
      {"/a/b.json", false}, {"/a.yaml/b", false}, {"/a/b.Yaml", true},    {"/a/yaml", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(isSuiteFile(path), want) << path;
}

TEST(Discovery, WithinIsLexicalAndWholeElements) {
  struct C {
    const char* root;
    const char* path;
    bool want;
  };
  const C cases[] = {
      {"/w", "/w", true},          {"/w", "/w/a", true},      {"/w", "/wx", false},   {"/w", "/", false},
      {"/w", "/w/../x", false},    {"/w/", "/w/a/", true},    {"/", "/anything", true}, {"/w", "/w/..a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(within(c.root, c.path), c.want) << c.root << " " << c.path;
}

// ---- parsing ----

TEST(Parsing, ConvertsASuite) {
  WorkDir w;
  w.write("tests/finance/payroll.yaml", R"(defaults:
  step: fixtures/step.json
cases:
- name: 42
  expect:
    allow: false
    firingBoundaries: [no-exfil/block-external-send]
    notFiringTaints: [SYSTEM.X/r]
- name: Own step
  step: other.json
  set:
    context.operation.name: run
    context.taintsAllX: 1.50
    resource: {a: [1, 2]}
  taints: []
  expect: {allow: true, firingBoundaries: []}
- name: own step
  taints: [pii, SYSTEM.CC]
  expect: {allow: yes}
)");
  auto r = LoadSuites(w.root(), {});
  ASSERT_TRUE(r.has_value()) << errorText(r);
  ASSERT_EQ(r->size(), 1u);
  const Suite& s = r->front();
  EXPECT_EQ(s.Name, "payroll");
  EXPECT_EQ(s.Path, "tests/finance/payroll.yaml");
  EXPECT_EQ(s.Dir, w.abs("tests/finance"));
  ASSERT_EQ(s.Cases.size(), 3u);

  const Case& first = s.Cases[0];
  EXPECT_EQ(first.Name, "42");
  EXPECT_EQ(first.Step, "fixtures/step.json");
  EXPECT_FALSE(first.Expect.Allow);
  EXPECT_EQ(first.Expect.Rules.FiringBoundaries, (std::vector<RuleRef>{{"no-exfil", "block-external-send"}}));
  EXPECT_FALSE(first.Expect.Rules.NotFiringBoundaries.has_value());
  EXPECT_FALSE(first.Expect.Rules.FiringTaints.has_value());
  EXPECT_EQ(first.Expect.Rules.NotFiringTaints, (std::vector<RuleRef>{{"SYSTEM.X", "r"}}));
  EXPECT_FALSE(first.Taints.has_value());
  EXPECT_FALSE(first.Set.has_value());

  const Case& second = s.Cases[1];
  EXPECT_EQ(second.Step, "other.json");
  EXPECT_TRUE(second.Expect.Allow);
  ASSERT_TRUE(second.Expect.Rules.FiringBoundaries.has_value());
  EXPECT_TRUE(second.Expect.Rules.FiringBoundaries->empty());
  ASSERT_TRUE(second.Taints.has_value());
  EXPECT_TRUE(second.Taints->empty());
  ASSERT_TRUE(second.Set.has_value());
  EXPECT_EQ(second.Set->size(), 3u);
  EXPECT_EQ(json::Marshal(second.Set->at("resource")), R"({"a":[1,2]})");
  EXPECT_EQ(second.Set->at("context.taintsAllX").kind, json::Value::Kind::Number);

  EXPECT_EQ(s.Cases[2].Taints, (std::vector<std::string>{"pii", "SYSTEM.CC"}));
  EXPECT_TRUE(s.Cases[2].Expect.Allow);
}

TEST(Parsing, TheSuitesOwnNameWins) {
  WorkDir w;
  w.write("tests/x.yml", std::string("name: Payroll rules\n") + kMinimal);
  w.write("tests/y.yaml", std::string("name: ''\n") + kMinimal);
  auto r = LoadSuites(w.root(), {});
  ASSERT_TRUE(r.has_value()) << errorText(r);
  EXPECT_EQ(r->at(0).Name, "Payroll rules");
  EXPECT_EQ(r->at(1).Name, "y");
}

TEST(Parsing, MalformedSuitesAreRefusedWithTheirReason) {
  const std::string where = "tests/s.yaml: case \"a\": ";
  auto one = [](const std::string& body) { return "cases:\n- name: a\n  step: f.json\n" + body; };
  struct C {
    const char* name;
    std::string yaml;
    std::string want;  // the text after "tester: invalid test suite: tests/s.yaml: "
    bool prefixOnly = false;
  };
  const C cases[] = {
      {"an empty file", "", "no cases"},
      {"an empty case list", "cases: []\n", "no cases"},
      {"a null case list", "cases:\n", "no cases"},
      {"a case without a name", "cases:\n- step: f.json\n  expect: {allow: true}\n",
       "cases[0]: every case needs a name"},
      {"the second case without a name", one("  expect: {allow: true}\n") + "- name: ''\n",
       "cases[1]: every case needs a name"},
      {"no step", "cases:\n- name: a\n  expect: {allow: true}\n",
       "case \"a\": no step (set it on the case or in defaults)"},
      {"no expect", one(""), "case \"a\": no expect block"},
      {"a null expect", one("  expect:\n"), "case \"a\": no expect block"},
      {"no allow", one("  expect: {firingBoundaries: []}\n"), "case \"a\": expect.allow is required"},
      {"a null allow", one("  expect: {allow: null}\n"), "case \"a\": expect.allow is required"},
      {"an empty notFiringBoundaries", one("  expect: {allow: true, notFiringBoundaries: []}\n"),
       "case \"a\": notFiringBoundaries: an empty list asserts nothing; write firingBoundaries: [] to require that "
       "nothing fires"},
      {"an empty notFiringTaints", one("  expect: {allow: true, notFiringTaints: []}\n"),
       "case \"a\": notFiringTaints: an empty list asserts nothing; write firingTaints: [] to require that nothing "
       "fires"},
      {"a null firing list", one("  expect: {allow: true, firingBoundaries: null}\n"),
       "case \"a\": firingBoundaries is null; give it a list, or remove the key to leave it unchecked"},
      {"null taints", one("  taints: ~\n  expect: {allow: true}\n"),
       "case \"a\": taints is null; give it a list, or remove the key to leave it unchecked"},
      {"a number in a list", one("  expect: {allow: true, firingTaints: [1]}\n"), "case \"a\": firingTaints: ",
       true},
      {"taints not a list", one("  taints: pii\n  expect: {allow: true}\n"), "case \"a\": taints: ", true},
      {"two slashes", one("  expect: {allow: true, firingBoundaries: [a/b/c]}\n"),
       "case \"a\": firingBoundaries: \"a/b/c\" is not an <ownerId>/<ruleId> reference"},
      {"no owner", one("  expect: {allow: true, firingTaints: [/r]}\n"),
       "case \"a\": firingTaints: \"/r\" is not an <ownerId>/<ruleId> reference"},
      {"no rule", one("  expect: {allow: true, notFiringTaints: [t/]}\n"),
       "case \"a\": notFiringTaints: \"t/\" is not an <ownerId>/<ruleId> reference"},
      {"no slash", one("  expect: {allow: true, notFiringBoundaries: [ab]}\n"),
       "case \"a\": notFiringBoundaries: \"ab\" is not an <ownerId>/<ruleId> reference"},
      {"set context", one("  set: {context: {}}\n  expect: {allow: true}\n"),
       "case \"a\": set \"context\" overlaps \"context.taintsBeforeAction\", which the case's `taints` property "
       "manages"},
      {"set a taint-state path", one("  set: {context.taintsAll: []}\n  expect: {allow: true}\n"),
       "case \"a\": set \"context.taintsAll\" overlaps \"context.taintsAll\", which the case's `taints` property "
       "manages"},
      {"set below startingTaints", one("  set: {startingTaints.0: x}\n  expect: {allow: true}\n"),
       "case \"a\": set \"startingTaints.0\" overlaps \"startingTaints\", which the case's `taints` property manages"},
      {"a repeated case name", one("  expect: {allow: true}\n") + "- name: a\n  step: g.json\n  expect: {allow: false}\n",
       "duplicate case name \"a\""},
      {"the first repeat of several", "defaults: {step: f.json}\ncases:\n- {name: a, expect: {allow: true}}\n"
       "- {name: b, expect: {allow: true}}\n- {name: b, expect: {allow: true}}\n- {name: a, expect: {allow: true}}\n",
       "duplicate case name \"b\""},
      {"an unknown top-level key", std::string("owner: me\n") + kMinimal, "json: unknown field \"owner\""},
      {"an unknown case key", one("  expected: {allow: true}\n"), "json: unknown field \"expected\""},
      {"an unknown expect key", one("  expect: {allow: true, firingRules: []}\n"), "json: unknown field \"firingRules\""},
      {"an unknown defaults key", std::string("defaults: {fixture: x}\n") + kMinimal,
       "json: unknown field \"fixture\""},
      {"allow as text", one("  expect: {allow: 'true'}\n"), "json: ", true},
      {"a repeated key", "cases: []\ncases: []\n", "yaml: ", true},
      {"not a mapping", "- a\n", "json: ", true},
  };
  for (const auto& c : cases) {
    WorkDir w;
    w.write("tests/s.yaml", c.yaml);
    auto r = LoadSuites(w.root(), {});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidSuite)) << c.name;
    const std::string want = "tester: invalid test suite: tests/s.yaml: " + c.want;
    if (c.prefixOnly) {
      EXPECT_EQ(r.error().Text().rfind(want, 0), 0u) << c.name << ": " << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), want) << c.name;
    }
  }
}

// The list keys take a list of texts: the message names the key, and the
// decoder says what it expected and what it found, in the suite's own terms.
TEST(Parsing, AListKeyThatIsNotAListOfTextsSaysWhatItFound) {
  struct C {
    const char* body;
    std::string want;  // after "tester: invalid test suite: tests/s.yaml: case \"a\": "
  };
  const C cases[] = {
      {"  taints: pii\n  expect: {allow: true}\n", "taints: json: expected a list, got text"},
      {"  taints: {pii: 1}\n  expect: {allow: true}\n", "taints: json: expected a list, got an object"},
      {"  expect: {allow: true, firingTaints: [1]}\n", "firingTaints: json: expected text, got a number"},
      {"  expect: {allow: true, notFiringBoundaries: [b/r, [x]]}\n",
       "notFiringBoundaries: json: expected text, got a list"},
      {"  taints: [pii, ~]\n  expect: {allow: true}\n", "taints: json: expected text, got null"},
  };
  for (const auto& c : cases) {
    WorkDir w;
    w.write("tests/s.yaml", std::string("cases:\n- name: a\n  step: f.json\n") + c.body);
    auto r = LoadSuites(w.root(), {});
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidSuite)) << c.body;
    EXPECT_EQ(r.error().Text(), "tester: invalid test suite: tests/s.yaml: case \"a\": " + c.want);
  }
}

TEST(Parsing, SetPathsThatOnlyShareLettersWithTheTaintStateAreAccepted) {
  WorkDir w;
  w.write("tests/s.yaml", "cases:\n- name: a\n  step: f.json\n  set:\n    context.taintsAllX: 1\n"
                          "    context.operation.name: x\n    startingTaintsCount: 2\n  expect: {allow: true}\n");
  auto r = LoadSuites(w.root(), {});
  ASSERT_TRUE(r.has_value()) << errorText(r);
  EXPECT_EQ(r->at(0).Cases.at(0).Set->size(), 3u);
}

TEST(Parsing, CaseNamesDifferingInLetterCaseAreDistinct) {
  WorkDir w;
  w.write("tests/s.yaml", "defaults: {step: f.json}\ncases:\n- name: Deny\n  expect: {allow: false}\n"
                          "- name: deny\n  expect: {allow: false}\n");
  auto r = LoadSuites(w.root(), {});
  ASSERT_TRUE(r.has_value()) << errorText(r);
  EXPECT_EQ(r->at(0).Cases.size(), 2u);
}

TEST(Parsing, ASuiteFileOverTheTextCapIsRefusedFromItsSize) {
  WorkDir w;
  // Sparse: the size is there without the bytes, which must not be read.
  std::filesystem::resize_file(w.write("tests/s.yaml", kMinimal), (std::uintmax_t{64} << 20) + 1);
  auto r = LoadSuites(w.root(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrInvalidSuite));
  EXPECT_EQ(r.error().Text(),
            "tester: invalid test suite: tests/s.yaml: yaml: document is too large (more than 67108864 bytes of text)");
}

TEST(Parsing, TheFirstBadSuiteEndsTheLoad) {
  WorkDir w;
  w.write("tests/a.yaml", "cases: []\n");
  w.write("tests/b.yaml", "nonsense: [\n");
  auto r = LoadSuites(w.root(), {});
  EXPECT_EQ(errorText(r), "tester: invalid test suite: tests/a.yaml: no cases");
}

}  // namespace
}  // namespace ostrel::tester
