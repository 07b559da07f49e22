/*
 * Checks, with small hand-built resource sets and records, how the domain layer builds a sorted
 * hash manifest, which taint IDs count as reserved, when findings block, how validation and health
 * results get their counts from a manifest, and which verification states are terminal or
 * conclusive. It also checks how records go to and from JSON and how skill paths fold to one key.
 * The helpers at the top build enabled boundaries and taints, and turn manifests into qualified
 * names or JSON, so each test compares one plain value. The tests share no state: each one builds
 * its own inputs.
 */
#include "internal/domain/domain.h"

#include <gtest/gtest.h>

namespace ostrel::domain {
namespace {

// Every boundary gets the same enabled, "high" and "block" fields, so boundaries in a test differ
// only by ID.
entities::Boundary boundary(std::string id) {
  entities::Boundary b;
  b.ID = std::move(id);
  b.Enabled = true;
  b.Severity = "high";
  b.Enforcement = "block";
  return b;
}

entities::Taint taint(std::string id) { return entities::Taint{.ID = std::move(id), .Enabled = true}; }

// Turns a manifest into its "category/key" names in entry order, so a test can check the order
// without comparing hashes.
std::vector<std::string> qualified(const Manifest& m) {
  std::vector<std::string> out;
  for (const auto& e : m.Entries) out.push_back(Qualify(e.Category, e.Key));
  return out;
}

// Writes the whole manifest, hashVersion included, through the same writer path that the other
// JSON forms use.
std::string manifestJSON(const Manifest& m) {
  json::Writer w;
  WriteJSON(w, m);
  return *w.Finish();
}

TEST(Manifest, EmptyAndReservedOnlySetsGiveAnEmptyList) {
  ResourceSet empty;
  auto m = empty.Manifest();
  ASSERT_TRUE(m.has_value());
  // An empty set still yields a manifest, with the version and an empty list rather than a missing
  // member.
  EXPECT_EQ(manifestJSON(*m), R"({"hashVersion":1,"manifest":[]})");

  ResourceSet reserved;
  reserved.Taints["SYSTEM.pii"] = taint("SYSTEM.pii");
  // A set that holds only a reserved taint is filtered down to nothing, the same result as an
  // empty set.
  EXPECT_TRUE(reserved.Manifest()->Entries.empty());
}

TEST(Manifest, SortedByCategoryThenKeyWithoutReservedTaints) {
  ResourceSet s;
  s.Taints["SYSTEM.pii"] = taint("SYSTEM.pii");
  s.Taints["system.pii"] = taint("system.pii");
  s.Taints["custom"] = taint("custom");
  s.Taints["aa"] = taint("aa");
  s.Boundaries["zz"] = boundary("zz");
  s.Boundaries["alpha"] = boundary("alpha");
  s.Boundaries["Alpha"] = boundary("Alpha");
  entities::Variable v{.Name = "max", .Kind = "param"};
  v.Data.Value = "5";
  s.Variables["max"] = v;
  auto m = s.Manifest();
  ASSERT_TRUE(m.has_value());
  // Entries sort by category, then by key as raw bytes, so "Alpha" comes before "alpha" because
  // 'A' sorts below 'a'. Both letter cases of SYSTEM.pii are left out as reserved.
  EXPECT_EQ(qualified(*m), (std::vector<std::string>{"boundaries/Alpha", "boundaries/alpha", "boundaries/zz",
                                                    "taints/aa", "taints/custom", "variables/max"}));
  EXPECT_EQ(m->HashVersion, 1);
  // Index 4 is taints/custom: the boundaries take 0 to 2 and "aa" takes 3. Its hash must equal a
  // direct hash of the stored taint.
  EXPECT_EQ(m->Entries[4].Hash, *entities::Hash(s.Taints["custom"]));
}

TEST(Manifest, ReservedIsJudgedByTheMapKey) {
  ResourceSet s;
  // The map key decides reservation, not the entity's own ID. An ID that starts with SYSTEM. under
  // a plain key stays in the manifest.
  s.Taints["custom"] = taint("SYSTEM.looks-reserved");
  EXPECT_EQ(qualified(*s.Manifest()), std::vector<std::string>{"taints/custom"});
}

TEST(Manifest, AHashFailureNamesTheResource) {
  ResourceSet s;
  // Kind "List" differs from the accepted "list" only by letter case. Hashing rejects it, the
  // whole Manifest call fails, and the error is prefixed with the qualified resource name.
  s.Variables["max_attachment_mb"] = entities::Variable{.Name = "max_attachment_mb", .Kind = "List"};
  auto m = s.Manifest();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Text(),
            R"(hash variables/max_attachment_mb: entities: unsupported variable kind "List" (want "list" or "param"))");
}

TEST(ReservedTaints, PrefixIgnoresLetterCase) {
  struct Case {
    std::string id;
    bool reserved;
  };
  // The reserved prefix is "SYSTEM." with its dot, matched without regard to case and only at the
  // start. "SYSTEM." alone is reserved, while "SYSTEM", "SYSTEMX." and "xSYSTEM.a" are not.
  const Case cases[] = {{"SYSTEM.pii", true}, {"system.x", true}, {"System.Foo", true}, {"SYSTEM.", true},
                        {"SYSTEM", false},    {"SYSTEMX.", false},  {"SYS", false},       {"", false},
                        {"xSYSTEM.a", false}};
  for (const auto& c : cases) EXPECT_EQ(IsReservedTaintID(c.id), c.reserved) << c.id;
  EXPECT_TRUE((Ref{"taints", "system.a"}).IsReservedTaint());
  // A key that looks reserved is not a reserved taint outside the taints category.
  EXPECT_FALSE((Ref{"boundaries", "SYSTEM.a"}).IsReservedTaint());
  EXPECT_EQ((Ref{"taints", "sensitive-data"}).String(), "taints/sensitive-data");
}

TEST(Findings, OnlyNoticesAndWarningsDoNotBlock) {
  auto f = [](std::string sev) { return Finding{.Severity = std::move(sev)}; };
  VerifyResult r;
  r.Findings = {f("notice"), f("warning"), f("notice")};
  EXPECT_FALSE(r.Blocking());
  // Counts are keyed by the severity text exactly as written.
  EXPECT_EQ(r.CountBySeverity(), (std::map<std::string, int>{{"notice", 2}, {"warning", 1}}));
  // Any severity other than exactly "notice" or "warning" blocks, including other letter cases and
  // the empty text.
  for (std::string sev : {"NOTICE", "", "Warning", "error", "critical"}) {
    VerifyResult b = r;
    b.Findings.push_back(f(sev));
    EXPECT_TRUE(b.Blocking()) << sev;
  }
  EXPECT_FALSE(VerifyResult{}.Blocking());
  EXPECT_TRUE(VerifyResult{}.CountBySeverity().empty());
}

TEST(Results, CountsComeFromTheManifest) {
  Manifest m;
  // Twelve boundaries, one taint, two variables and one entry of another category. The "other"
  // entry adds to none of the three counts checked, and hashes stay empty because only categories
  // are read.
  for (int i = 0; i < 12; ++i) m.Entries.push_back({"boundaries", "b" + std::to_string(i), ""});
  m.Entries.push_back({"taints", "t", ""});
  m.Entries.push_back({"variables", "a", ""});
  m.Entries.push_back({"variables", "b", ""});
  m.Entries.push_back({"other", "x", ""});
  VerifyResult r{.Mode = "validation", .BaseVersion = "v1", .Findings = {Finding{.Severity = "error"}}};
  auto v = NewValidateResult(r, m);
  EXPECT_EQ(v.Boundaries, 12);
  EXPECT_EQ(v.Taints, 1);
  EXPECT_EQ(v.Variables, 2);
  EXPECT_EQ(v.VerifyResult.BaseVersion, "v1");

  Verification ver{.ID = "run", .State = VerificationState::Succeeded};
  // A health result built from a verification reports Checked and the manifest counts, with
  // Attached false and zero elapsed time.
  auto h = NewHealthResult(ver, m);
  EXPECT_TRUE(h.Checked);
  EXPECT_EQ(h.Boundaries, 12);
  EXPECT_FALSE(h.Attached);
  EXPECT_EQ(h.Elapsed.count(), 0);
}

TEST(Verification, TerminalAndConclusive) {
  struct Case {
    std::string state;
    bool truncated, terminal, conclusive;
  };
  // Only a succeeded run that was not truncated is conclusive. A failed run is terminal but not
  // conclusive, and running, queued and nothingToCheck are neither.
  const Case cases[] = {{"succeeded", false, true, true}, {"succeeded", true, true, false},
                        {"failed", false, true, false},   {"running", false, false, false},
                        {"queued", false, false, false},  {"nothingToCheck", false, false, false}};
  for (const auto& c : cases) {
    HealthResult h;
    auto state = ParseVerificationState(c.state);
    ASSERT_TRUE(state.has_value()) << c.state;
    // Parsing a state and writing it back with StateText must give the same text for each listed
    // state.
    EXPECT_EQ(StateText(*state), c.state);
    h.Verification.State = *state;
    h.Verification.Truncated = c.truncated;
    EXPECT_EQ(h.Verification.Terminal(), c.terminal) << c.state;
    EXPECT_EQ(h.Conclusive(), c.conclusive) << c.state;
  }
}

TEST(Verification, OnlyTheExactStateTextsAreStates) {
  // Parsing is exact, so other letter cases, a trailing space and unknown words are all rejected.
  for (const char* s : {"Succeeded", "SUCCEEDED", "", "done", "succeeded "}) {
    EXPECT_FALSE(ParseVerificationState(s).has_value()) << s;
  }
}

TEST(DiffResult, EmptyWhenNoListHasEntries) {
  DiffResult d;
  d.BaseVersion = "v7";
  d.Remote.Boundaries["x"] = boundary("x");
  // Only the change lists decide emptiness. A base version and remote resources alone leave the
  // diff empty.
  EXPECT_TRUE(d.Empty());
  d.Removed.push_back({"taints", "x"});
  EXPECT_FALSE(d.Empty());
}

TEST(RuleRef, OwnerDependsOnTheExactKind) {
  RuleRef taintRule{.Kind = "taint", .BoundaryID = "b", .TaintID = "sensitive-data", .ID = "mark-crm-read"};
  // A taint rule prints as taintID/ruleID.
  EXPECT_EQ(taintRule.String(), "sensitive-data/mark-crm-read");
  RuleRef capital = taintRule;
  capital.Kind = "Taint";
  // The kind must be exactly "taint"; with "Taint" the owner falls back to the boundary.
  EXPECT_EQ(capital.Owner(), "b");
}

TEST(JSONForms, OptionalMembersAreLeftOut) {
  auto write = [](const auto& v) {
    json::Writer w;
    WriteJSON(w, v);
    return *w.Finish();
  };
  // The scenario text is embedded as parsed JSON with its whitespace dropped, not as a quoted
  // string.
  EXPECT_EQ(write(TestCase{.Scenario = R"({"steps": []})"}), R"({"scenario":{"steps":[]}})");
  // Index and actions are written even when zero or empty.
  EXPECT_EQ(write(TestCaseResult{.Outcome = "invalid"}), R"({"index":0,"outcome":"invalid","actions":[]})");
  Finding f{.Category = "c", .Code = "x", .Message = "m", .Severity = "error", .RuleID = "r",
            .ConflictsWith = {{.BoundaryID = "b2"}, {.BoundaryID = "b3", .WinsAtRuntime = true}}};
  // A false "enabled" is still written, while winsAtRuntime appears only when true.
  EXPECT_EQ(write(f), R"({"category":"c","code":"x","message":"m","severity":"error","ruleId":"r","enabled":false,)"
                      R"("conflictsWith":[{"boundaryId":"b2"},{"boundaryId":"b3","winsAtRuntime":true}]})");
  std::string src = write(f);
  auto v = json::Parse(src);
  Finding back;
  // Decoding the written text gives back an equal Finding, so the written form loses nothing. Here
  // the last argument is true; the Records tests leave it out.
  ASSERT_TRUE(DecodeJSON(src, *v, back, true).has_value());
  EXPECT_EQ(back, f);
}

TEST(Records, AListMemberOfAnotherKindNamesWhatItFound) {
  const std::string findingSrc = R"({"code":"x","conflictsWith":"b2"})";
  Finding f;
  auto st = DecodeJSON(findingSrc, *json::Parse(findingSrc), f);
  ASSERT_FALSE(st.has_value());
  // The error names the JSON field and the kind of value actually found there.
  EXPECT_EQ(st.error().Text(), R"(json: field "conflictsWith": expected a list, got text)");

  const std::string caseSrc = R"({"index":1,"actions":[{"index":0,"determiningRules":{"id":"r"}}]})";
  TestCaseResult c;
  st = DecodeJSON(caseSrc, *json::Parse(caseSrc), c);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), R"(json: field "determiningRules": expected a list, got an object)");
}

TEST(SkillPathKey, EverySpellingOfAFileGetsOneName) {
  struct C {
    std::string path, key;
  };
  // Paths are normalised by text alone, with the forward slash as the only separator. Repeated
  // slashes and "." segments go and a trailing slash is dropped, but ".." stays, so a path refused
  // before normalising is still refused after.
  const C cases[] = {
      {"SKILL.md", "SKILL.md"},
      {"a//b.md", "a/b.md"},
      {"a/./b.md", "a/b.md"},
      {"./SKILL.md", "SKILL.md"},
      {"SKILL.md/", "SKILL.md"},
      {".//a///b//", "a/b"},
      {"..a/.b/c.", "..a/.b/c."},
      {"a\\.\\b", "a\\.\\b"},  // a backslash is no separator
      // What the installer refuses stays refusable.
      {"", ""},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//etc//x", "/etc/x"},
      {"a/../b", "a/../b"},
      {"./../x", "../x"},
      {"a/./..", "a/.."},
      {std::string("a/\0b", 4), std::string("a/\0b", 4)},
  };
  // Paths with an embedded null byte come back unchanged.
  for (const auto& c : cases) EXPECT_EQ(SkillPathKey(c.path), c.key) << c.path;
}

TEST(WrapError, KeepsTheCauseReachable) {
  errors::Error cause = errors::New("sync: logger is required");
  errors::Error e = errors::WrapError("build syncer", cause);
  // WrapError puts "failed to " and the action in front, and the cause stays findable by identity.
  EXPECT_EQ(e.Text(), "failed to build syncer: sync: logger is required");
  EXPECT_TRUE(errors::Is(e, cause));
}

}  // namespace
}  // namespace ostrel::domain
