// Building a case from its step fixture: safe resolution, strict decoding,
// `set` patches, the starting taints, and the warnings for overrides that
// may test nothing.
#include "internal/tester/test_support.h"

namespace ostrel::tester {
namespace {

using namespace testsupport;

// The location every expected message carries after its error value's text. buildCase must produce
// the same text from suite() and a case named "a"; decodeScenario, resolve and coupledWarnings
// take it as an argument.
const std::string kWhere = "tests/s.yaml: case \"a\"";

// Each set value is JSON text, parsed here so tests can write literals. An empty map leaves Set
// unset rather than holding an empty map.
Case makeCase(const std::string& step, std::map<std::string, std::string> set = {},
              std::optional<std::vector<std::string>> taints = std::nullopt, const std::string& name = "a") {
  Case c;
  c.Name = name;
  c.Step = step;
  if (!set.empty()) {
    std::map<std::string, json::Value> s;
    for (const auto& [k, v] : set) s[k] = *json::Parse(v);
    c.Set = std::move(s);
  }
  // A nullopt taints means none declared, so the fixture's recorded state is used. An empty vector
  // declares a thread with no taints. The taint tests rely on that difference.
  c.Taints = std::move(taints);
  return c;
}

class Fixtures : public ::testing::Test {
 protected:
  // The suite's directory is tests under the working directory, and steps are joined to it. So the
  // step "f.json" names tests/f.json and "../tests/f.json" reaches the same file.
  Suite suite() const { return Suite{"s", "tests/s.yaml", w.abs("tests"), {}}; }
  // Each call builds with a new loader. No cache, resolution or read count carries over from an
  // earlier call, even though the file at tests/f.json is overwritten.
  Result<fixtures::built> build(const std::string& fixture, const Case& c) {
    w.write("tests/f.json", fixture);
    fixtures f(w.root());
    return f.buildCase(suite(), c);
  }
  // On failure this records a test failure and returns an empty string. Callers can then compare
  // the scenario text alone.
  std::string scenario(const std::string& fixture, const Case& c) {
    auto b = build(fixture, c);
    EXPECT_TRUE(b.has_value()) << b.error().Text();
    return b ? b->wire.Scenario : std::string();
  }
  WorkDir w;
};

TEST_F(Fixtures, TheScenarioIsSentSortedCompactAndWithTheExportedLiterals) {
  // The blank lines after the object are allowed. The long number and 1.50 test whether numbers
  // are copied as their literal text rather than reparsed and reformatted.
  auto b = build(R"({ "z": 1, "a": {"y": 12345678901234567890.123456789e2, "b": 1.50}, "context": {"k": "<&>"} }

)",
                 makeCase("f.json"));
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_EQ(b->wire.Name, "a");
  EXPECT_EQ(b->wire.Scenario,
            R"({"a":{"b":1.50,"y":12345678901234567890.123456789e2},"context":{"k":"\u003c\u0026\u003e"},"z":1})");
  EXPECT_TRUE(b->warnings.empty());
}

// What a parse of the whole fixture and a sorted compact write would give,
// and a measure of the case that agrees with it to the byte.
TEST_F(Fixtures, EveryValueIsSentAsTheFixtureReadsAndMeasuredAsSent) {
  // want is both the exact scenario text and, through its size, the scenarioBytes every build and
  // measure must report.
  struct C {
    const char* name;
    std::string fixture;
    std::map<std::string, std::string> set;
    std::string want;
  };
  const C cases[] = {
      {"a repeated key keeps its last value", R"({"a": 1, "b": {"y": 1, "x": 2, "y": 3}, "a": 2})", {},
       R"({"a":2,"b":{"x":2,"y":3},"context":{}})"},
      {"keys sorted by their decoded bytes", R"({"\u0062": 1, "a\n": 2, "\u00e9": 3, "": 4})", {},
       "{\"\":4,\"a\\n\":2,\"b\":1,\"context\":{},\"\xC3\xA9\":3}"},
      {"strings decoded, then written with the default escaping",
       "{\"s\": \"<\\u0026>\\/\\ud83d\\ude00\", \"t\": \"a\xFF" "b\", \"u\": \"\xC3\xA9\"}", {},
       "{\"context\":{},\"s\":\"\\u003c\\u0026\\u003e/\xF0\x9F\x98\x80\",\"t\":\"a\xEF\xBF\xBD" "b\",\"u\":\"\xC3\xA9\"}"},
      {"lists as they are, their objects sorted",
       R"({"l": [ {"b": 1 , "a": [ ]} , [ ] , "x" , -0.0e+1 , true , null , [[{"d": {}, "c": 1}]] ]})", {},
       R"({"context":{},"l":[{"a":[],"b":1},[],"x",-0.0e+1,true,null,[[{"c":1,"d":{}}]]]})"},
      {"quotes, brackets and backslashes inside strings", R"({"q": "a\"}]\\", "r": {"k": "\\\"", "[": "{"}})", {},
       R"({"context":{},"q":"a\"}]\\","r":{"[":"{","k":"\\\""}})"},
      {"the recorded state of a context with a repeated key",
       R"({"context": {"taintsAll": [], "x": 1, "taintsBeforeAction": [{"__entity": {"id": "p\u0069i"}}], "x": 2}})",
       {}, R"({"context":{"x":2},"startingTaints":["pii"]})"},
      {"a set through the last of a repeated key", R"({"a": {"v": 1}, "a": {"w": 2}, "b": [1, 2]})", {{"a.z", "3"}},
       R"({"a":{"w":2,"z":3},"b":[1,2],"context":{}})"},
      {"a set that replaces a large member, then walks into it",
       R"({"big": {"pad": ")" + std::string(1000, 'x') + R"("}, "k": 1})",
       {{"big", R"({"b": {"c": 1}, "a": []})"}, {"big.b.d", R"("<")"}},
       R"({"big":{"a":[],"b":{"c":1,"d":"\u003c"}},"context":{},"k":1})"},
  };
  for (const auto& c : cases) {
    w.write("tests/f.json", c.fixture);
    fixtures f(w.root());
    // The loader is new for each case, so its counters and cache start empty here. Only the
    // measure lambda below reuses it.
    auto built = f.buildCase(suite(), makeCase("f.json", c.set));
    ASSERT_TRUE(built.has_value()) << c.name << ": " << built.error().Text();
    EXPECT_EQ(built->wire.Scenario, c.want) << c.name;
    // The length must match to the byte. A size estimated from the fixture text would differ
    // wherever sorting, escaping or a repeated key changes the output.
    EXPECT_EQ(built->scenarioBytes, static_cast<std::int64_t>(c.want.size())) << c.name;
    // Measured afresh, and again from what building it kept.
    auto measure = [&](fixtures& loader) {
      // With withScenario false, only the size is computed. The scenario stays empty, but the size
      // and warnings must equal those of the full build.
      auto measured = loader.buildCase(suite(), makeCase("f.json", c.set), false);
      ASSERT_TRUE(measured.has_value()) << c.name;
      EXPECT_EQ(measured->scenarioBytes, static_cast<std::int64_t>(c.want.size())) << c.name;
      EXPECT_EQ(measured->wire.Scenario, "") << c.name;
      EXPECT_EQ(measured->warnings, built->warnings) << c.name;
    };
    fixtures fresh(w.root());
    measure(fresh);
    // f already holds the fixture's decoded parts and measured sizes from building. The result
    // must not depend on whether those shared parts were reused or computed afresh.
    measure(f);
  }
}

TEST_F(Fixtures, AFixtureIsReadOnceAndEachCaseGetsItsOwnCopy) {
  w.write("tests/f.json", R"({"action": {"id": "x"}, "context": {"operation": {"name": "x"}}})");
  fixtures f(w.root());
  std::vector<std::string> sent;
  for (int i = 0; i < 10; ++i) {
    // Case 0 patches two paths. Odd cases spell the step "./f.json" and even ones
    // "../tests/f.json"; both resolve to tests/f.json.
    Case c = i == 0 ? makeCase("f.json", {{"action.id", R"("y")"}, {"context.operation.name", R"("y")"}})
                    : makeCase(i % 2 ? "./f.json" : "../tests/f.json");
    auto b = f.buildCase(suite(), c);
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    // Every scenario is kept so a later check can show that case 0's patches never reached the
    // cases built after it.
    sent.push_back(b->wire.Scenario);
  }
  // One read for three spellings and ten cases shows the cache is keyed by the resolved path, not
  // by how the step was written.
  EXPECT_EQ(f.reads(), 1);
  EXPECT_EQ(sent[0], R"({"action":{"id":"y"},"context":{"operation":{"name":"y"}}})");
  EXPECT_EQ(sent[1], R"({"action":{"id":"x"},"context":{"operation":{"name":"x"}}})");
  EXPECT_EQ(sent[9], sent[1]);
  EXPECT_EQ(f.decodes(), 1);
}

TEST_F(Fixtures, AFixtureOverTheBudgetIsNeitherReadNorDecoded) {
  w.write("tests/fits.json", R"({"a":1234})");  // exactly the budget of 10 bytes
  // These 13 bytes exceed the budget of 10. They are never read, so a build succeeds even though
  // the text is not JSON. The x.y set is never applied either, so it cannot fail.
  w.write("tests/big.json", "not even JSON");
  fixtures f(w.root(), 10);
  for (int i = 0; i < 3; ++i) {
    auto big = f.buildCase(suite(), makeCase("big.json", {{"x.y", "1"}}));
    ASSERT_TRUE(big.has_value()) << big.error().Text();
    // The unread file's size from its stat, here 13. The case is sent without a scenario and the
    // size stands in for it.
    EXPECT_EQ(big->unreadBytes, 13);
    EXPECT_EQ(big->wire.Name, "a");
    EXPECT_EQ(big->wire.Scenario, "");
  }
  // Three builds of the oversized file read nothing: the refusal comes from the size alone, each
  // time.
  EXPECT_EQ(f.reads(), 0);
  auto fits = f.buildCase(suite(), makeCase("fits.json"));
  ASSERT_TRUE(fits.has_value()) << fits.error().Text();
  EXPECT_EQ(fits->unreadBytes, 0);
  EXPECT_EQ(fits->wire.Scenario, R"({"a":1234,"context":{}})");
  EXPECT_EQ(f.reads(), 1);
}

TEST_F(Fixtures, FixturesUsedInTurnAreReadAndDecodedOnceEach) {
  w.write("tests/a.json", R"({"a": 1})");
  w.write("tests/b.json", R"({"b": 2})");
  fixtures f(w.root());
  // Alternating steps, a, b, a, b. Under the default budget both fit, so neither is let go between
  // uses.
  for (const char* step : {"a.json", "b.json", "a.json", "b.json"}) {
    auto b = f.buildCase(suite(), makeCase(step));
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    EXPECT_EQ(b->wire.Scenario, std::string(step) == "a.json" ? R"({"a":1,"context":{}})" : R"({"b":2,"context":{}})");
  }
  EXPECT_EQ(f.reads(), 2);
  EXPECT_EQ(f.decodes(), 2);
}

// Ten fixtures of 90 bytes under a budget of 100: the text kept in memory
// stays within twice the budget, and a fixture let go is read again, to the
// same case.
TEST_F(Fixtures, TheTextKeptOfFixturesStaysWithinTwiceTheBudget) {
  // The length is 6 bytes of {"p":", 82 letters and 2 bytes of "}, which is 90. The letter differs
  // per file so a case given another file's text would be caught.
  auto fixtureText = [](int i) { return R"({"p":")" + std::string(82, static_cast<char>('a' + i)) + R"("})"; };
  // The sent form adds "context":{}, which sorts before "p".
  auto sent = [](int i) { return R"({"context":{},"p":")" + std::string(82, static_cast<char>('a' + i)) + R"("})"; };
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(fixtureText(i).size(), 90u);
    w.write("tests/f" + std::to_string(i) + ".json", fixtureText(i));
  }
  // With a budget of 100, at most 200 bytes may stay held. Two 90-byte files (180) fit, and a
  // third (270) forces the least recently used out.
  fixtures f(w.root(), 100);
  auto held = [&] {
    std::size_t n = 0;
    // Sums the bytes of every cache entry. An entry let go stays in the map, so the bound holds
    // only if its text is freed.
    for (const auto& [path, file] : f.cache()) n += file.bytes.size();
    return n;
  };
  for (int i = 0; i < 10; ++i) {
    auto b = f.buildCase(suite(), makeCase("f" + std::to_string(i) + ".json"));
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    EXPECT_EQ(b->wire.Scenario, sent(i));
    EXPECT_LE(held(), 200u) << i;
  }
  EXPECT_EQ(f.reads(), 10);
  auto again = f.buildCase(suite(), makeCase("f0.json"));
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->wire.Scenario, sent(0));
  // f0.json was let go long ago, so building it again costs one more read, giving 11.
  EXPECT_EQ(f.reads(), 11);
  EXPECT_LE(held(), 200u);
}

TEST_F(Fixtures, AFixtureThatChangedSinceItWasFirstReadIsRefused) {
  // Each file is 88 bytes. Three of them exceed the 200-byte limit under a budget of 100, so
  // a.json is let go by the time c.json is built.
  const std::string pad(80, 'x');
  for (const char* name : {"a", "b", "c"}) w.write(std::string("tests/") + name + ".json", R"({"p":")" + pad + R"("})");
  fixtures f(w.root(), 100);
  for (const char* step : {"a.json", "b.json", "c.json"}) ASSERT_TRUE(f.buildCase(suite(), makeCase(step)).has_value());
  // a.json is no longer held: it is read again, and must read as it did.
  w.write("tests/a.json", R"({"p":")" + pad + R"(", "q": 1})");
  auto changed = f.buildCase(suite(), makeCase("a.json"));
  ASSERT_FALSE(changed.has_value());
  EXPECT_TRUE(errors::Is(changed.error(), ErrInvalidFixture));
  EXPECT_EQ(changed.error().Text(),
            "tester: invalid step fixture: " + kWhere + ": read step a.json: the file changed during the run");
}

TEST_F(Fixtures, OnlyOneJSONObjectIsAFixture) {
  struct C {
    const char* name;
    std::string data;
    std::string want;  // after "tester: invalid step fixture: " + where + ": "
    // Parse errors come from the JSON decoder. Only the prefix is pinned, with some detail
    // required after it.
    bool prefixOnly = false;
  };
  // Empty and whitespace-only data are both "empty". An array gets its own advice, and a
  // byte-order mark is not skipped. Any object with a "scenarios" member counts as an export
  // envelope, whatever that member holds.
  const C cases[] = {
      {"empty", "", "step fixture is empty"},
      {"blank", " \n\t\n", "step fixture is empty"},
      {"a list of steps", "[{}]", "step fixture is an array; a fixture holds one step, so save each step in its own file"},
      {"a string", "\"step\"", "step fixture must be a JSON object"},
      {"a byte-order mark", "\xEF\xBB\xBF{}", "step fixture must be a JSON object"},
      {"two objects", "{} {}", "trailing JSON after the fixture"},
      {"text after the object", "{\"a\": 1}\nx", "trailing JSON after the fixture"},
      {"an export envelope", R"({"scenarios": [{}], "version": 2})",
       "step fixture is a steps:export envelope; a fixture holds one step, so save each entry of its `scenarios` list "
       "in its own file"},
      {"an envelope whatever its value", R"({"scenarios": null})",
       "step fixture is a steps:export envelope; a fixture holds one step, so save each entry of its `scenarios` list "
       "in its own file"},
      {"unterminated", "{\"a\": ", "", true},
      {"malformed", "{\"a\" 1}", "", true},
  };
  for (const auto& c : cases) {
    auto r = decodeScenario(c.data, kWhere);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidFixture)) << c.name;
    const std::string want = "tester: invalid step fixture: " + kWhere + ": " + c.want;
    if (c.prefixOnly) {
      // rfind(want, 0) == 0 is a starts-with test.
      EXPECT_EQ(r.error().Text().rfind(want, 0), 0u) << c.name << ": " << r.error().Text();
      EXPECT_GT(r.error().Text().size(), want.size()) << c.name;
    } else {
      EXPECT_EQ(r.error().Text(), want) << c.name;
    }
  }
  // Trailing whitespace is accepted. Braces, brackets and escaped quotes inside strings are not
  // taken for structure, so none of these is seen as trailing JSON.
  for (const char* ok : {"{}\n\n\n", " {\"a\": \"} {\"} ", "{\"a\": [\"]\", {\"b\": \"\\\"}\"}]}"}) {
    EXPECT_TRUE(decodeScenario(ok, kWhere).has_value()) << ok;
  }
}

TEST_F(Fixtures, StepsThatLeaveTheWorkingDirectoryOrAreLinksAreRefused) {
  // A second working directory, so a link can lead to a real file outside this one.
  WorkDir outside;
  outside.write("f.json", "{}");
  w.write("tests/f.json", "{}");
  w.write("fixtures-real/f.json", "{}");
  w.symlink(w.abs("tests/f.json"), "tests/link.json");
  // One directory link stays inside the working directory and one leads out of it. The last loop
  // checks that only the inside one is accepted.
  w.symlink(w.abs("fixtures-real"), "tests/inside");
  w.symlink(outside.root(), "tests/outside");
  // A directory named like a fixture passes the path checks and fails only when read.
  w.mkdir("tests/dir.json");
  struct C {
    const char* name;
    std::string step;
    const errors::Error* value;
    std::string want;  // after the value's text and the where
  };
  const C cases[] = {
      {"absolute", "/etc/hosts", &ErrUnsafePath, "step \"/etc/hosts\" must be relative to the suite file"},
      {"climbing out", "../../f.json", &ErrUnsafePath, "step \"../../f.json\" escapes the working directory"},
      {"out through a linked directory", "outside/f.json", &ErrUnsafePath,
       "step \"outside/f.json\" escapes the working directory"},
      {"a link", "link.json", &ErrUnsafePath, "step \"link.json\" is a symlink"},
      {"missing", "missing.json", &ErrInvalidFixture,
       "stat step missing.json: lstat " + w.abs("tests/missing.json") + ": no such file or directory"},
      {"a directory", "dir.json", &ErrInvalidFixture, "read step dir.json: "},
  };
  for (const auto& c : cases) {
    // A new loader per case, so no case depends on another's resolution.
    fixtures f(w.root());
    auto r = f.buildCase(suite(), makeCase(c.step));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(errors::Is(r.error(), *c.value)) << c.name << ": " << r.error().Text();
    const std::string want = c.value->Text() + ": " + kWhere + ": " + c.want;
    // Only the prefix is compared. The operating system's detail after "read step dir.json: " is
    // not pinned.
    EXPECT_EQ(r.error().Text().substr(0, want.size()), want) << c.name;
  }
  fixtures f(w.root());
  auto inside = f.buildCase(suite(), makeCase("inside/f.json"));
  EXPECT_TRUE(inside.has_value()) << inside.error().Text();
  // The cache key is the real path under fixtures-real, not the spelling through tests/inside.
  EXPECT_EQ(f.cache().count(w.abs("fixtures-real/f.json")), 1u);
}

// Paths are resolved once per run, by the first case that names them: a
// later spelling of the same file reaches the same entry, and a spelling
// that is refused stays refused however often the file was reached before.
TEST_F(Fixtures, EachStepPathIsResolvedOnceAndEverySpellingAlike) {
  w.write("tests/f.json", R"({"a": 1})");
  w.write("fixtures-real/g.json", R"({"g": 2})");
  w.symlink(w.abs("fixtures-real"), "tests/inside");
  w.symlink(w.abs("tests/f.json"), "tests/link.json");
  struct C {
    const char* step;
    std::string resolved;  // empty: refused
    std::string refusal;   // after the value's text and the where
  };
  // Joined paths are cleaned lexically before links are followed. So "missing/../f.json" works
  // though missing does not exist, and "inside/../../tests/link.json" lands on tests/link.json,
  // where it is refused as a link rather than as escaping.
  const C cases[] = {
      {"f.json", w.abs("tests/f.json"), ""},
      {"./f.json", w.abs("tests/f.json"), ""},
      {"../tests//f.json", w.abs("tests/f.json"), ""},
      {"missing/../f.json", w.abs("tests/f.json"), ""},
      {"link.json", "", "step \"link.json\" is a symlink"},
      {"inside/g.json", w.abs("fixtures-real/g.json"), ""},
      {"../fixtures-real/g.json", w.abs("fixtures-real/g.json"), ""},
      {"inside/../../tests/link.json", "", "step \"inside/../../tests/link.json\" is a symlink"},
      {"../../f.json", "", "step \"../../f.json\" escapes the working directory"},
  };
  // shared keeps its resolutions across both passes. Each case's fresh loader resolves from
  // nothing, and both must answer alike.
  fixtures shared(w.root());
  // Twice over, as a run measures every case and later builds it again.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& c : cases) {
      fixtures fresh(w.root());
      for (fixtures* f : {&shared, &fresh}) {
        auto r = f->resolve(suite(), c.step, kWhere);
        if (c.resolved.empty()) {
          ASSERT_FALSE(r.has_value()) << c.step << " pass " << pass;
          EXPECT_TRUE(errors::Is(r.error(), ErrUnsafePath)) << c.step;
          EXPECT_EQ(r.error().Text(), "tester: unsafe suite path: " + kWhere + ": " + c.refusal);
        } else {
          ASSERT_TRUE(r.has_value()) << c.step << ": " << r.error().Text();
          EXPECT_EQ(*r, c.resolved) << c.step << " pass " << pass;
        }
      }
      // Building through shared must succeed exactly when resolution does. These builds also count
      // toward shared's reads and resolutions.
      auto built = shared.buildCase(suite(), makeCase(c.step));
      EXPECT_EQ(built.has_value(), !c.resolved.empty()) << c.step;
    }
  }
  // Six accepted spellings reach only two distinct files, each read once over both passes.
  EXPECT_EQ(shared.reads(), 2);
  EXPECT_EQ(shared.cache().size(), 2u);
  // The three paths that pass are resolved once each; the three refused
  // spellings are checked each time they are named (twice a pass, over two
  // passes): a refusal is never remembered as a pass.
  EXPECT_EQ(shared.resolutions(), 3 + 3 * 2 * 2);
}

// A fixture no longer held is read again when a later case needs it; the
// path is then checked again too. Whatever took its place since the first
// case read it, its next case is refused rather than sent something else.
TEST_F(Fixtures, AFixtureReadAgainForALaterCaseIsCheckedAgain) {
  // Eighty-eight bytes under a budget of 100: after b.json and c.json, d/a.json is no longer held.
  const std::string text = R"({"p":")" + std::string(80, 'x') + R"("})";
  WorkDir outside;
  outside.write("d/a.json", text);
  struct C {
    const char* name;
    std::function<void()> swap;
    const errors::Error* value;
    std::string want;  // after the value's text and the where
  };
  // Each swap leaves d/a.json reachable in a different way. In four of the cases the bytes stay
  // equal, so only the re-run path checks can refuse it. The inside-link case counts as changed
  // because the real path now differs from the one first resolved.
  const C cases[] = {
      {"other bytes", [&] { w.write("tests/d/a.json", R"({"p":")" + std::string(80, 'y') + R"("})"); },
       &ErrInvalidFixture, "read step ./d/a.json: the file changed during the run"},
      {"a link to the same bytes",
       [&] {
         w.write("tests/same.json", text);
         std::filesystem::remove(w.abs("tests/d/a.json"));
         w.symlink(w.abs("tests/same.json"), "tests/d/a.json");
       },
       &ErrUnsafePath, "step \"./d/a.json\" is a symlink"},
      {"its directory now a link outside, to the same bytes",
       [&] {
         std::filesystem::remove_all(w.abs("tests/d"));
         w.symlink(outside.abs("d"), "tests/d");
       },
       &ErrUnsafePath, "step \"./d/a.json\" escapes the working directory"},
      {"its directory now a link inside, to the same bytes",
       [&] {
         w.write("other/a.json", text);
         std::filesystem::remove_all(w.abs("tests/d"));
         w.symlink(w.abs("other"), "tests/d");
       },
       &ErrInvalidFixture, "read step ./d/a.json: the file changed during the run"},
      {"removed", [&] { std::filesystem::remove(w.abs("tests/d/a.json")); }, &ErrInvalidFixture,
       "stat step ./d/a.json: lstat " + w.abs("tests/d/a.json") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    // The tree is rebuilt for each case so one swap cannot carry into the next.
    std::filesystem::remove_all(w.abs("tests"));
    std::filesystem::remove_all(w.abs("other"));
    w.write("tests/d/a.json", text);
    for (const char* name : {"b", "c"}) w.write(std::string("tests/") + name + ".json", text);
    fixtures f(w.root(), 100);
    for (const char* step : {"d/a.json", "b.json", "c.json"}) {
      ASSERT_TRUE(f.buildCase(suite(), makeCase(step)).has_value()) << c.name << ": " << step;
    }
    // A precondition: if the file were still held, the next build would use the held bytes and
    // nothing would be checked again.
    ASSERT_FALSE(f.cache().at(w.abs("tests/d/a.json")).held) << c.name;
    c.swap();
    // The spelling cleans to the same joined path as "d/a.json". The error texts name the step as
    // this case writes it.
    auto r = f.buildCase(suite(), makeCase("./d/a.json"));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(errors::Is(r.error(), *c.value)) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r.error().Text(), c.value->Text() + ": " + kWhere + ": " + c.want) << c.name;
  }
}

TEST_F(Fixtures, SetWalksExistingObjectsOnly) {
  const std::string fixture = R"({"resource": {"attributes": {"toolName": "a"}}, "list": [{"a": 1}], "n": null})";
  struct C {
    const char* path;
    std::string want;
  };
  // A misspelled key reports the shortest prefix that is missing. Arrays are not walked by index.
  // Null and a string leaf are not objects, so nothing can be set beneath them.
  const C cases[] = {
      {"resource.atributes.toolName",
       "set \"resource.atributes.toolName\": \"resource.atributes\" does not exist in the fixture"},
      {"list.0.a", "set \"list.0.a\": \"list\" is not an object"},
      {"n.x", "set \"n.x\": \"n\" is not an object"},
      {"resource.attributes.toolName.x", "set \"resource.attributes.toolName.x\": \"resource.attributes.toolName\" is "
                                         "not an object"},
  };
  for (const auto& c : cases) {
    auto r = build(fixture, makeCase("f.json", {{c.path, "1"}}));
    ASSERT_FALSE(r.has_value()) << c.path;
    // The fault lies in the suite's set, not the fixture, hence ErrInvalidSuite.
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidSuite)) << c.path;
    EXPECT_EQ(r.error().Text(), "tester: invalid test suite: " + kWhere + ": " + c.want) << c.path;
  }
}

TEST_F(Fixtures, SetAddsNewLeavesWithAWarningAndAppliesShorterPathsFirst) {
  // Shorter paths apply first. resource.attributes is replaced, then kind.deep lands in the new
  // kind object, then extra is added beside them. Map order alone would put extra before the
  // replacement.
  auto b = build(R"({"resource": {"attributes": {"toolName": "a"}}})",
                 makeCase("f.json", {{"resource.attributes.extra", "[1, 2.0]"},
                                     {"resource.attributes", R"({"toolName": "b", "kind": {}})"},
                                     {"resource.attributes.kind.deep", "true"}}));
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_EQ(b->wire.Scenario,
            R"({"context":{},"resource":{"attributes":{"extra":[1,2.0],"kind":{"deep":true},"toolName":"b"}}})");
  // No warning for toolName, which the replacement itself supplies. Additions are warned in path
  // order, and the coupled-pair warning comes after them.
  EXPECT_EQ(b->warnings,
            (std::vector<std::string>{
                kWhere + ": set \"resource.attributes.extra\" adds a field the fixture does not have",
                kWhere + ": set \"resource.attributes.kind.deep\" adds a field the fixture does not have",
                kWhere + ": set \"resource.attributes\" without \"context.output.toolName\" — rules matching on "
                         "\"context.output.toolName\" will not see the change",
            }));
}

TEST_F(Fixtures, OverridingOneOfACoupledPairWarns) {
  auto warning = [](const std::string& path, const std::string& partner) {
    return kWhere + ": set \"" + path + "\" without \"" + partner + "\" — rules matching on \"" + partner +
           "\" will not see the change";
  };
  struct C {
    std::vector<std::string> paths;
    std::vector<std::string> want;
  };
  // Two pairs are coupled: resource.attributes.toolName with context.output.toolName, and
  // action.id with context.operation.name. Setting an ancestor covers its descendants on either
  // side. "actions" is not a path under action, and resource.attributes.size does not cover
  // toolName.
  const C cases[] = {
      {{"resource.attributes.toolName"}, {warning("resource.attributes.toolName", "context.output.toolName")}},
      {{"context.output.toolName"}, {warning("context.output.toolName", "resource.attributes.toolName")}},
      {{"resource.attributes.toolName", "context.output.toolName"}, {}},
      {{"resource.attributes", "context.output"}, {}},
      {{"action"}, {warning("action", "context.operation.name")}},
      {{"action.id", "context.operation"}, {}},
      {{"context.operation.name", "resource.attributes.size"}, {warning("context.operation.name", "action.id")}},
      {{"actions"}, {}},
  };
  for (const auto& c : cases) {
    std::map<std::string, json::Value> set;
    // Only the paths matter to coupledWarnings, so every value is null.
    for (const auto& p : c.paths) set[p] = json::Value::Null();
    // Each case has at least one path, and the first is used as the label.
    EXPECT_EQ(coupledWarnings(set, kWhere), c.want) << c.paths.front();
  }
}

TEST_F(Fixtures, TheStartingTaintsReplaceTheRecordedState) {
  // The recorded state repeats pii and also holds taintsFromAction, taintsAll and a stale
  // startingTaints. Only the id list from taintsBeforeAction survives, and the context member keep
  // is untouched.
  const std::string recorded = R"({"context": {"taintsBeforeAction": [{"__entity": {"id": "pii"}},
      {"__entity": {"id": "secret"}}, {"__entity": {"id": "pii"}}], "taintsFromAction": [{"__entity": {"id": "x"}}],
      "taintsAll": [], "keep": 1}, "startingTaints": ["stale"]})";
  struct C {
    const char* name;
    std::string fixture;
    std::optional<std::vector<std::string>> taints;
    std::string want;
  };
  // Observed ids are deduplicated in first-seen order. An empty declaration leaves no
  // startingTaints at all. Declared ids keep their order, unsorted, with repeats dropped. A
  // declaration overrides even a state that would otherwise be refused. A missing or null context
  // becomes {}.
  const C cases[] = {
      {"observed, repeats dropped", recorded, std::nullopt,
       R"({"context":{"keep":1},"startingTaints":["pii","secret"]})"},
      {"declared empty: a clean thread", recorded, std::vector<std::string>{}, R"({"context":{"keep":1}})"},
      {"declared", recorded, std::vector<std::string>{"b", "SYSTEM.A", "b"},
       R"({"context":{"keep":1},"startingTaints":["b","SYSTEM.A"]})"},
      {"declared over an inconsistent state", R"({"context": {"taintsAll": []}})", std::vector<std::string>{"t"},
       R"({"context":{},"startingTaints":["t"]})"},
      {"no state recorded", R"({"context": {"x": 1}})", std::nullopt, R"({"context":{"x":1}})"},
      {"no context", R"({"action": {}})", std::nullopt, R"({"action":{},"context":{}})"},
      {"a null context", R"({"context": null})", std::nullopt, R"({"context":{}})"},
      {"a null taintsBeforeAction", R"({"context": {"taintsBeforeAction": null}})", std::nullopt,
       R"({"context":{}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scenario(c.fixture, makeCase("f.json", {}, c.taints)), c.want) << c.name;
  }
}

TEST_F(Fixtures, AnUnreadableTaintStateIsRefused) {
  struct C {
    std::string fixture;
    std::optional<std::vector<std::string>> taints;
    std::string want;  // after "tester: invalid step fixture: " + where + ": "
  };
  // A recorded state without taintsBeforeAction is refused unless taints are declared. Each entry
  // must be an object holding an __entity object with a non-empty string id, and the message gives
  // the entry's index. A context that is not an object is refused even with taints declared.
  const C cases[] = {
      {R"({"context": {"taintsAll": []}})", std::nullopt,
       "context.taintsAll is present but context.taintsBeforeAction is not; declare `taints` to set the thread state "
       "explicitly"},
      {R"({"context": {"taintsFromAction": null, "taintsAll": []}})", std::nullopt,
       "context.taintsFromAction is present but context.taintsBeforeAction is not; declare `taints` to set the thread "
       "state explicitly"},
      {R"({"startingTaints": []})", std::nullopt,
       "startingTaints is present but context.taintsBeforeAction is not; declare `taints` to set the thread state "
       "explicitly"},
      {R"({"context": {"taintsBeforeAction": {}}})", std::nullopt,
       "context.taintsBeforeAction is not an array; declare `taints` to set the state explicitly"},
      {R"({"context": {"taintsBeforeAction": [{"__entity": {"id": "a"}}, 1]}})", std::nullopt,
       "context.taintsBeforeAction[1]: not an object"},
      {R"({"context": {"taintsBeforeAction": [{"entity": {}}]}})", std::nullopt,
       "context.taintsBeforeAction[0]: no __entity object"},
      {R"({"context": {"taintsBeforeAction": [{"__entity": {"id": ""}}]}})", std::nullopt,
       "context.taintsBeforeAction[0]: no taint id"},
      {R"({"context": {"taintsBeforeAction": [{"__entity": {"id": 7}}]}})", std::nullopt,
       "context.taintsBeforeAction[0]: no taint id"},
      {R"({"context": "thread"})", std::vector<std::string>{}, "context is not an object"},
  };
  for (const auto& c : cases) {
    auto r = build(c.fixture, makeCase("f.json", {}, c.taints));
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidFixture)) << c.want;
    EXPECT_EQ(r.error().Text(), "tester: invalid step fixture: " + kWhere + ": " + c.want);
  }
}

}  // namespace
}  // namespace ostrel::tester
