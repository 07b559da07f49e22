// Export, diff, apply and validate over HTTP against the account fake: the
// bodies they send and every consistency check on what comes back.
#include <chrono>

#include "internal/bff/test_support.h"

namespace ostrel::bff {
namespace {

using namespace testsupport;
using std::chrono::seconds;

// Builds a boundary with every member a resource file needs, including enabled and one rule, so it
// serialises, hashes and passes the file checks; the name is derived from the id, so "b1" gives
// "Boundary b1".
entities::Boundary boundary(const std::string& id) {
  entities::Boundary b;
  b.ID = id;
  b.Name = "Boundary " + id;
  b.Enabled = true;
  b.Severity = "high";
  b.Enforcement = "block";
  b.Rules = {entities::Rule{"forbid x when y"}};
  return b;
}

// Builds an enabled taint; the tests pass ids such as "SYSTEM.pii" or "system.own" to get taints
// the client treats as reserved.
entities::Taint taint(const std::string& id) {
  entities::Taint t;
  t.ID = id;
  t.Enabled = true;
  t.Name = "Taint " + id;
  return t;
}

// Builds a variable that defaults to kind "list", with string elements; each item is JSON text, so
// the items hold "\"a\"" and "\"b\"" with their quotes rather than bare letters.
entities::Variable variable(const std::string& name, const std::string& kind = "list") {
  entities::Variable v;
  v.Name = name;
  v.Kind = kind;
  v.Data.ElementType = "string";
  v.Data.Items = std::vector<std::string>{"\"a\"", "\"b\""};
  return v;
}

// Serialises through the entity's own MarshalJSON. A failure fails the test through EXPECT_TRUE
// but still returns empty text, so the case goes on and then meets an unreadable body.
template <class T>
std::string js(const T& e) {
  auto j = e.MarshalJSON();
  EXPECT_TRUE(j.has_value());
  return j ? *j : std::string();
}

// Dereferences the hash without checking it, so this is only for entities that are known to hash,
// such as those built by the helpers above.
template <class T>
std::string hashOf(const T& e) {
  return *entities::Hash(e);
}

// Joins the parts as raw text with no escaping, so a category, key or hash must not hold quotes or
// backslashes; entry("boundaries","b1","ab") gives
// {"category":"boundaries","key":"b1","hash":"ab"}.
std::string entry(const std::string& cat, const std::string& key, const std::string& hash) {
  return R"({"category":")" + cat + R"(","key":")" + key + R"(","hash":")" + hash + R"("})";
}

// Wraps already serialised items in a JSON array; an empty vector gives "[]".
std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  // Puts a comma before every item except the first.
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

// Assembles an export answer with its members always in the order hashVersion, boundaries, taints,
// variables, manifest; other member orders are built by hand in ExportReadsTheAnswerAsAWhole.
std::string exportBody(const std::vector<std::string>& boundaries, const std::vector<std::string>& taints,
                       const std::vector<std::string>& variables, const std::vector<std::string>& manifest,
                       int hashVersion = 1) {
  // The hash version is written as a bare number, and callers pass 2 to show that the export
  // answer's version is not checked.
  return R"({"hashVersion":)" + std::to_string(hashVersion) + R"(,"boundaries":)" + list(boundaries) +
         R"(,"taints":)" + list(taints) + R"(,"variables":)" + list(variables) + R"(,"manifest":)" + list(manifest) +
         "}";
}

// Builds one diff entry; raw is pasted in verbatim as serverContent, so it can be "null" or any
// other JSON text.
std::string content(const std::string& cat, const std::string& key, const std::string& hash, const std::string& raw) {
  return R"({"category":")" + cat + R"(","key":")" + key + R"(","serverHash":")" + hash + R"(","serverContent":)" +
         raw + "}";
}

// Uses the fixture's fake server, client and ctx; every test queues a canned answer under an
// endpoint name before making the call.
class Endpoints : public ClientFixture {
 protected:
  // Builds the text the client gives for errors that wrap ErrMalformedResponse, so cases can state
  // only the specific part.
  std::string malformed(const std::string& what) { return "bff: malformed server response: " + what; }
};

// ---- export ----

TEST_F(Endpoints, ExportChecksTheContentAgainstTheAccountsManifest) {
  // The content arrives in another order than the manifest (b2 before b1, the reserved taint
  // before t1), which shows that content is matched to entries by category and key, not by
  // position.
  auto b1 = boundary("b1"), b2 = boundary("b2");
  auto t1 = taint("t1"), sys = taint("SYSTEM.pii");
  auto v1 = variable("v1");
  // The answer's own hash version is not compared.
  fake.Push("export", Answer::JSON(exportBody({js(b2), js(b1)}, {js(sys), js(t1)}, {js(v1)},
                                             {entry("boundaries", "b1", hashOf(b1)), entry("boundaries", "b2", hashOf(b2)),
                                              entry("taints", "SYSTEM.pii", hashOf(sys)), entry("taints", "t1", hashOf(t1)),
                                              entry("variables", "v1", hashOf(v1))},
                                             2)));
  // BatchGet reads the answer queued under "export".
  auto set = client->BatchGet(ctx);
  ASSERT_TRUE(set.has_value()) << set.error().Text();
  // The expected set is keyed by id, so the order of the answer does not show in the result.
  domain::ResourceSet want;
  want.Boundaries = {{"b1", b1}, {"b2", b2}};
  want.Taints = {{"t1", t1}};  // the reserved taint was checked, then left out
  want.Variables = {{"v1", v1}};
  EXPECT_EQ(*set, want);
}

TEST_F(Endpoints, ExportInconsistenciesAreRefused) {
  auto b1 = boundary("b1");
  auto sys = taint("SYSTEM.pii");
  // The boundary's hash is reused as a wrong hash for the reserved taint and, upper-cased, as a
  // hash that differs from it in letter case only.
  const std::string h1 = hashOf(b1);
  std::string upper = h1;
  // The cast to unsigned char keeps std::toupper defined for every byte value.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct C {
    const char* name;
    std::string body;
    std::string text;
    bool isMalformed;
  };
  // Each case breaks exactly one rule. The first shows that a reserved taint's hash is still
  // compared even though the taint is then dropped. The capitalised category is not matched to the
  // boundaries, so it shows up as an entry that has no content.
  const C cases[] = {
      {"reserved taint with a wrong hash", exportBody({}, {js(sys)}, {}, {entry("taints", "SYSTEM.pii", h1)}),
       malformed("server hash mismatch for taints/SYSTEM.pii"), true},
      {"content the manifest does not name", exportBody({js(b1), js(boundary("b2"))}, {}, {}, {entry("boundaries", "b1", h1)}),
       malformed("1 content object(s) missing from the manifest"), true},
      {"a manifest entry without content", exportBody({js(b1)}, {}, {}, {entry("boundaries", "b1", h1), entry("boundaries", "ghost", h1)}),
       malformed("manifest entry boundaries/ghost has no content"), true},
      {"an unknown category in the manifest", exportBody({js(b1)}, {}, {}, {entry("Boundaries", "b1", h1)}),
       malformed("manifest entry Boundaries/b1 has no content"), true},
      {"the same boundary twice", exportBody({js(b1), js(b1)}, {}, {}, {entry("boundaries", "b1", h1)}),
       malformed("duplicate boundaries/b1 in batch-get content"), true},
      {"the same manifest entry twice", exportBody({js(b1)}, {}, {}, {entry("boundaries", "b1", h1), entry("boundaries", "b1", h1)}),
       malformed("duplicate manifest entry boundaries/b1"), true},
      {"hash letter case counts", exportBody({js(b1)}, {}, {}, {entry("boundaries", "b1", upper)}),
       malformed("server hash mismatch for boundaries/b1"), true},
  };
  // Each case queues one answer and makes one call, so every answer is used by exactly one
  // BatchGet.
  for (const auto& c : cases) {
    fake.Push("export", Answer::JSON(c.body));
    auto r = client->BatchGet(ctx);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
    // Checks the error kind as well as the text, so a change of wrapping fails here even when the
    // wording stays the same.
    EXPECT_EQ(errors::Is(r.error(), ErrMalformedResponse), c.isMalformed) << c.name;
  }
}

// What the client decodes and hashes with defaults filled in, as a server
// that answers this way would have hashed it; a hash no decoding gives for
// what cannot be hashed at all.
template <class T>
std::string hashAsDecoded(const std::string& raw) {
  // The 64 'f' characters stand in for the hash only when parsing or hashing fails, which happens
  // for the "set" kind cases below; that forces the client's own check to report the error.
  auto e = entities::ParseJSON<T>(raw, false);
  if (!e) return std::string(64, 'f');
  auto h = entities::Hash(*e);
  return h ? *h : std::string(64, 'f');
}

// Every manifest entry here is built from the content as the client decodes it, so the hashes
// agree and only the resource-file check can refuse the answer; the refusal must carry
// ErrInvalidContent and must not count as a malformed response.
TEST_F(Endpoints, ExportResourcesThatNoFileCouldHoldAreRefusedAsInvalidContent) {
  const std::string b1 = js(boundary("b1"));
  const std::string okTaint = js(taint("t1"));
  const std::string okVar = js(variable("v1"));
  struct C {
    const char* name;
    std::vector<std::string> boundaries, taints, variables;
    std::string text;
  };
  // The middle part shared by every expected text; each text is prefixed with the category and
  // quoted key, or with the item's 1-based position when it has no id.
  const std::string rest = " cannot be written as a resource file: ";
  const C cases[] = {
      {"a boundary without enabled and rules", {b1, R"({"id":"b2","name":"","severity":"","enforcement":""})"}, {}, {},
       "boundaries \"b2\"" + rest + "missing required field(s): enabled, vorlinRules"},
      {"a boundary whose enabled is null",
       {R"({"id":"b2","name":"","enabled":null,"severity":"","enforcement":"","vorlinRules":[]})"}, {}, {},
       "boundaries \"b2\"" + rest + "missing required field(s): enabled"},
      {"a boundary with an empty id, named by its position",
       {b1, R"({"id":"","name":"","enabled":true,"severity":"","enforcement":"","vorlinRules":[]})"}, {}, {},
       "item 2 of boundaries" + rest + "no id/name — every resource needs one"},
      {"a taint without enabled", {}, {okTaint, R"({"id":"t2"})"}, {},
       "taints \"t2\"" + rest + "missing required field(s): enabled"},
      {"a taint without an id", {}, {R"({"enabled":true})"}, {},
       "item 1 of taints" + rest + "no id/name — every resource needs one"},
      {"a variable without a name", {}, {}, {R"({"kind":"param","data":{"type":"number","value":1}})"},
       "item 1 of variables" + rest + "no id/name — every resource needs one"},
      {"a param without a value", {}, {}, {okVar, R"({"name":"p","kind":"param","data":{"type":"number"}})"},
       "variables \"p\"" + rest + "missing required field(s): data.value"},
      {"a param whose value is null", {}, {}, {R"({"name":"p","kind":"param","data":{"type":"number","value":null}})"},
       "variables \"p\"" + rest + "missing required field(s): data.value"},
      {"a list without items", {}, {}, {R"({"name":"l","kind":"list","data":{"elementType":"string"}})"},
       "variables \"l\"" + rest + "missing required field(s): data.items"},
      {"a variable without data", {}, {}, {R"({"name":"l","kind":"list"})"},
       "variables \"l\"" + rest + "missing required field(s): data"},
      // Before its hash is taken: such a kind cannot be hashed either.
      {"a kind that cannot be written", {}, {}, {R"({"name":"v","kind":"set","data":{}})"},
       "variables \"v\"" + rest + "unsupported variable kind \"set\" (want \"list\" or \"param\")"},
      {"a kind in other letter case", {}, {}, {R"({"name":"v","kind":"List","data":{"elementType":"","items":[]}})"},
       "variables \"v\"" + rest + "unsupported variable kind \"List\" (want \"list\" or \"param\")"},
  };
  // Builds the matching manifest for the case's content, in the same order as the content.
  for (const auto& c : cases) {
    std::vector<std::string> manifest;
    // Reads the member as text and gives "" when the JSON does not parse or the member is absent,
    // so content without an id gets a manifest entry with an empty key.
    auto name = [](const std::string& raw, const char* member) {
      auto v = platform::json::Parse(raw);
      const auto* m = v ? v->Find(member) : nullptr;
      return m ? m->text : std::string();
    };
    for (const auto& b : c.boundaries) manifest.push_back(entry("boundaries", name(b, "id"), hashAsDecoded<entities::Boundary>(b)));
    for (const auto& t : c.taints) manifest.push_back(entry("taints", name(t, "id"), hashAsDecoded<entities::Taint>(t)));
    for (const auto& v : c.variables) manifest.push_back(entry("variables", name(v, "name"), hashAsDecoded<entities::Variable>(v)));
    // The default hash version of 1 is used.
    fake.Push("export", Answer::JSON(exportBody(c.boundaries, c.taints, c.variables, manifest)));
    auto r = client->BatchGet(ctx);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
    // The refusal is for content that cannot be written, not for a broken answer, so the two error
    // kinds must stay apart.
    EXPECT_TRUE(errors::Is(r.error(), entities::ErrInvalidContent)) << c.name;
    EXPECT_FALSE(errors::Is(r.error(), ErrMalformedResponse)) << c.name;
  }
}

// Shows that the checks cover only what would reach a file: an unknown member is accepted, a
// reserved taint that lacks enabled (refused for "t2" above) passes because it is dropped, and a
// param whose value is false counts as having a value.
TEST_F(Endpoints, ExportChecksOnlyWhatAFileWouldHold) {
  // Unknown members are dropped, not written; a reserved taint is never written.
  const std::string b = R"({"id":"b","name":"","enabled":false,"severity":"","enforcement":"","vorlinRules":[],"extra":1})";
  const std::string sys = R"({"id":"SYSTEM.pii"})";
  const std::string p = R"({"name":"p","kind":"param","data":{"type":"","value":false}})";
  fake.Push("export", Answer::JSON(exportBody({b}, {sys}, {p},
                                              {entry("boundaries", "b", hashAsDecoded<entities::Boundary>(b)),
                                               entry("taints", "SYSTEM.pii", hashAsDecoded<entities::Taint>(sys)),
                                               entry("variables", "p", hashAsDecoded<entities::Variable>(p))})));
  auto set = client->BatchGet(ctx);
  ASSERT_TRUE(set.has_value()) << set.error().Text();
  EXPECT_EQ(set->Boundaries.size(), 1u);
  EXPECT_TRUE(set->Taints.empty());
  // The param value is kept as JSON text, so false comes back as the string "false".
  EXPECT_EQ(set->Variables.at("p").Data.Value, std::optional<std::string>("false"));
}

// A null boundaries member, with the taints, variables and manifest absent, is read as an account
// with no resources rather than as a malformed answer.
TEST_F(Endpoints, ExportWithAbsentArraysIsAnEmptyAccount) {
  fake.Push("export", Answer::JSON(R"({"hashVersion":1,"boundaries":null})"));
  auto set = client->BatchGet(ctx);
  ASSERT_TRUE(set.has_value()) << set.error().Text();
  EXPECT_EQ(*set, domain::ResourceSet{});
}

// The answer is read as it arrives; what it says is read as a whole answer
// would be: members in their declared order whatever their order in the text,
// the last of a repeated member, items that are not objects decoded in place.
TEST_F(Endpoints, ExportReadsTheAnswerAsAWhole) {
  auto b1 = boundary("b1"), b2 = boundary("b2");
  auto t1 = taint("t1");
  const std::string m1 = entry("boundaries", "b1", hashOf(b1)), mt = entry("taints", "t1", hashOf(t1));
  // Decode errors carry this prefix, which names the method and the export URL, ahead of the
  // decoder's own message.
  const std::string decode = "bff: malformed server response: decode POST " + url("/boundaryConfiguration:export") + ": ";
  struct C {
    const char* name;
    std::string body;
    std::string error;  // empty: the set {b1, t1}
  };
  // The third case's taints fail on an id of 5, but the reported error is the boundaries failure
  // because boundaries is declared first. In the fourth, a text item is refused in place before
  // the later taints failure. In the fifth, the id of 7 is reported before the name of 8. In the
  // last, the syntax error is reported instead of the earlier decode failure.
  const C cases[] = {
      {"the manifest before the resources",
       R"({"manifest":)" + list({m1, mt}) + R"(,"taints":)" + list({js(t1)}) + R"(,"boundaries":)" + list({js(b1)}) + "}",
       ""},
      {"a repeated member: the last counts, whatever the first held",
       R"({"boundaries":[{"id":5}],"taints":)" + list({js(t1)}) + R"(,"boundaries":)" + list({js(b1)}) +
           R"(,"manifest":)" + list({m1, mt}) + "}",
       ""},
      {"a member's failing item is reported before a failing item of a later member, wherever each stands",
       R"({"taints":[{"id":5}],"boundaries":[)" + js(b1) + R"(,{"name":6}]})",
       decode + "json: field \"name\": expected text, got a number"},
      {"an item that is not an object", R"({"boundaries":[)" + js(b1) + R"(,"b2"],"taints":[{"id":5}]})",
       decode + "json: expected an object, got text"},
      {"the first failing item of a member", R"({"boundaries":[)" + js(b2) + R"(,{"id":7},{"name":8}]})",
       decode + "json: field \"id\": expected text, got a number"},
      {"a syntax error after a failing item", R"({"boundaries":[{"id":7},{"id":"b1" "x"}]})",
       decode + "invalid character '\"' after object key:value pair"},
  };
  for (const C& c : cases) {
    fake.Push("export", Answer::JSON(c.body));
    auto r = client->BatchGet(ctx);
    // An empty expected error means the answer must decode to exactly b1 and t1.
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
      domain::ResourceSet want;
      want.Boundaries = {{"b1", b1}};
      want.Taints = {{"t1", t1}};
      EXPECT_EQ(*r, want) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Text(), c.error) << c.name;
      // Every decode and syntax failure here counts as a malformed response.
      EXPECT_TRUE(errors::Is(r.error(), ErrMalformedResponse)) << c.name;
    }
  }
}

TEST_F(Endpoints, ExportOfALargeAccountArrivingInManyPieces) {
  domain::ResourceSet want;
  std::vector<std::string> boundaries, manifest;
  // 3000 boundaries with 200-character descriptions make an answer of several hundred kilobytes,
  // large enough to arrive in many pieces.
  for (int i = 0; i < 3000; ++i) {
    auto b = boundary("b" + std::to_string(i));
    b.Description = std::string(200, 'd');
    boundaries.push_back(js(b));
    manifest.push_back(entry("boundaries", b.ID, hashOf(b)));
    want.Boundaries.emplace(b.ID, b);
  }
  // The same content is sent plain and gzip-encoded, and each must decode to the same set.
  for (auto encoding : {Answer::Encoding::Identity, Answer::Encoding::Gzip}) {
    fake.Push("export", Answer::JSON(exportBody(boundaries, {}, {}, manifest)).Encoded(encoding));
    auto r = client->BatchGet(ctx);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, want);
  }
}

// The error answer's envelope is read whole, as for every other call.
TEST_F(Endpoints, ExportErrorAnswersKeepTheirEnvelope) {
  // A 403 with an error envelope maps to ErrForbidden, and the server's message stays in the error
  // text.
  fake.Push("export", Answer::Error(403, "PERMISSION_DENIED", "the client may not export"));
  auto r = client->BatchGet(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrForbidden)) << r.error().Text();
  EXPECT_NE(r.error().Text().find("the client may not export"), std::string::npos) << r.error().Text();
}

// ---- diff ----

TEST_F(Endpoints, DiffSendsTheManifestAndKeepsTheAnswersOrderAndContent) {
  auto b1 = boundary("b1");
  auto v1 = variable("v1");
  domain::Manifest m;
  // The manifest entries are given out of category order and must be sent in this order, as the
  // request body check below shows.
  m.Entries = {{"boundaries", "b1", std::string(64, 'a')}, {"taints", "t1", std::string(64, 'b')}};
  // Added entries carry only a reference and no content, even the reserved-looking "SYSTEM.x",
  // while changed and removed entries carry the server's content and hash.
  fake.Push("diff", Answer::JSON(R"({"hashVersion":1,"baseVersion":"rev-7","added":[)"
                                 R"({"category":"taints","key":"t1"},{"category":"boundaries","key":"SYSTEM.x"}],)"
                                 R"("changed":[)" + content("boundaries", "b1", hashOf(b1), js(b1)) +
                                 R"(],"removed":[)" + content("variables", "v1", hashOf(v1), js(v1)) + "]}"));
  auto d = client->DiffManifest(ctx, m);
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_EQ(d->BaseVersion, "rev-7");
  // The added refs keep the answer's order, and "SYSTEM.x" is not filtered out of a diff.
  EXPECT_EQ(d->Added, (std::vector<domain::Ref>{{"taints", "t1"}, {"boundaries", "SYSTEM.x"}}));
  EXPECT_EQ(d->Changed, (std::vector<domain::Ref>{{"boundaries", "b1"}}));
  EXPECT_EQ(d->Removed, (std::vector<domain::Ref>{{"variables", "v1"}}));
  // Remote is filled only from the changed and removed entries, which are the ones that carry
  // content.
  EXPECT_EQ(d->Remote.Boundaries.at("b1"), b1);
  EXPECT_EQ(d->Remote.Variables.at("v1"), v1);
  // The request body lists hashVersion and then the manifest, with each entry's hash sent as
  // given.
  auto req = fake.Requests("diff").at(0);
  EXPECT_EQ(req.body, R"({"hashVersion":1,"manifest":[{"category":"boundaries","key":"b1","hash":")" +
                          std::string(64, 'a') + R"("},{"category":"taints","key":"t1","hash":")" +
                          std::string(64, 'b') + R"("}]})");
  // The request is sent gzip-encoded.
  EXPECT_EQ(req.Header("Content-Encoding"), "gzip");
}

TEST_F(Endpoints, DiffWithThreeEmptyArraysIsEmpty) {
  fake.Push("diff", Answer::JSON(R"({"hashVersion":1,"baseVersion":"r","added":[],"changed":[],"removed":[]})"));
  // An empty manifest with three empty arrays gives a diff where Empty() holds and Remote has no
  // resources.
  auto d = client->DiffManifest(ctx, domain::Manifest{});
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  EXPECT_TRUE(d->Empty());
  EXPECT_EQ(d->Remote, domain::ResourceSet{});
}

TEST_F(Endpoints, DiffInconsistenciesAreRefused) {
  auto b1 = boundary("b1");
  const std::string h1 = hashOf(b1);
  // Wraps the members with a valid hash version of 1 and a base version of "r", so each case
  // breaks only the member it names.
  auto diff = [](const std::string& members) { return R"({"hashVersion":1,"baseVersion":"r",)" + members + "}"; };
  const std::string empty = R"("added":[],"changed":[],"removed":[])";
  struct C {
    const char* name;
    std::string body;
    std::string text;
    bool isMalformed;
  };
  // The first case lacks a base version and has a wrong hash version, so it fixes the missing base
  // version as the check that is reported first. An unknown category and content that cannot be
  // decoded or hashed come back as plain errors that are not malformed; null content decodes to an
  // empty key and fails the key check.
  const C cases[] = {
      {"no base version comes before the hash version", R"({"hashVersion":2,"added":[],"changed":[],"removed":[]})",
       malformed("diff response has no base version"), true},
      {"another hash version", R"({"hashVersion":2,"baseVersion":"r",)" + empty + "}",
       malformed("diff hash version 2, want 1"), true},
      {"added is null", diff(R"("added":null,"changed":[],"removed":[])"), malformed("diff response has no \"added\" array"), true},
      {"changed is absent", diff(R"("added":[],"removed":[])"), malformed("diff response has no \"changed\" array"), true},
      {"removed is absent", diff(R"("added":[],"changed":[])"), malformed("diff response has no \"removed\" array"), true},
      {"a category in capitals", diff(R"("added":[{"category":"Boundaries","key":"b1"}],"changed":[],"removed":[])"),
       "bff: unknown category \"Boundaries\"", false},
      {"content keyed differently", diff(R"("added":[],"changed":[)" + content("boundaries", "b1", h1, js(boundary("b2"))) + R"(],"removed":[])"),
       malformed("boundaries content for \"b1\" is keyed \"b2\""), true},
      {"content that does not match its hash", diff(R"("added":[],"changed":[)" + content("boundaries", "b1", std::string(64, '0'), js(b1)) + R"(],"removed":[])"),
       malformed("boundaries/b1 content does not match its serverHash"), true},
      {"no server content", diff(R"("added":[],"changed":[{"category":"boundaries","key":"b1","serverHash":")" + h1 + R"("}],"removed":[])"),
       malformed("boundaries/b1 has no server content"), true},
      {"null server content", diff(R"("added":[],"changed":[],"removed":[)" + content("boundaries", "b1", h1, "null") + "]"),
       malformed("boundaries content for \"b1\" is keyed \"\""), true},
      {"content that cannot be decoded", diff(R"("added":[],"changed":[)" + content("taints", "t1", h1, R"({"id":"t1","enabled":"yes"})") + R"(],"removed":[])"),
       "bff: decode server taint \"t1\": json: field \"enabled\": expected a boolean, got text", false},
      {"content that cannot be hashed", diff(R"("added":[],"changed":[)" + content("variables", "v", h1, R"({"name":"v","kind":"set","data":{}})") + R"(],"removed":[])"),
       "bff: hash server variables \"v\": entities: unsupported variable kind \"set\" (want \"list\" or \"param\")", false},
  };
  // Each call sends an empty manifest; only the answer differs.
  for (const auto& c : cases) {
    fake.Push("diff", Answer::JSON(c.body));
    auto r = client->DiffManifest(ctx, domain::Manifest{});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
    EXPECT_EQ(errors::Is(r.error(), ErrMalformedResponse), c.isMalformed) << c.name;
  }
}

// ---- apply ----

domain::BatchApply changeSet() {
  // The upserts are given out of order, with a lower-case reserved taint, and the removes include
  // a reserved taint; the expected body below lists b1 before b2 and leaves out both "system.own"
  // and the "SYSTEM.gone" removal.
  domain::BatchApply b;
  b.Upserts.Boundaries = {{"b2", boundary("b2")}, {"b1", boundary("b1")}};
  b.Upserts.Taints = {{"t1", taint("t1")}, {"system.own", taint("system.own")}};
  b.Upserts.Variables = {{"v1", variable("v1")}};
  b.Removes = {{"taints", "SYSTEM.gone"}, {"boundaries", "b0"}, {"taints", "t9"}};
  b.Manifest.Entries = {{"boundaries", "b1", "h1"}, {"boundaries", "b2", "h2"}};
  return b;
}

// The exact body expected for changeSet(), with members in the order hashVersion, baseVersion,
// manifest, boundaries, taints, variables, removed; it is also used for the validate request.
std::string changeSetBody(const std::string& base) {
  return R"({"hashVersion":1,"baseVersion":")" + base +
         R"(","manifest":[{"category":"boundaries","key":"b1","hash":"h1"},{"category":"boundaries","key":"b2","hash":"h2"}],)"
         R"("boundaries":[)" + js(boundary("b1")) + "," + js(boundary("b2")) + R"(],"taints":[)" + js(taint("t1")) +
         R"(],"variables":[)" + js(variable("v1")) +
         R"(],"removed":[{"category":"boundaries","key":"b0"},{"category":"taints","key":"t9"}]})";
}

TEST_F(Endpoints, ApplySendsTheChangeSetSortedAndWithoutReservedTaints) {
  // An answer with an empty applied list still counts as a success.
  fake.Push("apply", Answer::JSON(R"({"hashVersion":1,"baseVersion":"rev-2","stateChanged":true,"applied":[]})"));
  ASSERT_TRUE(client->BatchApply(ctx, changeSet(), "rev-1").has_value());
  auto req = fake.Requests("apply").at(0);
  EXPECT_EQ(req.body, changeSetBody("rev-1"));
  EXPECT_EQ(req.Header("Content-Encoding"), "gzip");
}

TEST_F(Endpoints, AnEmptyChangeSetSendsFourEmptyLists) {
  // An answer with only a base version is accepted for apply.
  fake.Push("apply", Answer::JSON(R"({"baseVersion":"rev-2"})"));
  ASSERT_TRUE(client->BatchApply(ctx, domain::BatchApply{}, "rev-1").has_value());
  EXPECT_EQ(fake.Requests("apply").at(0).body,
            R"({"hashVersion":1,"baseVersion":"rev-1","manifest":[],"boundaries":[],"taints":[],"variables":[],"removed":[]})");
}

// When an apply answer cannot be read, it is unknown whether the change took effect, so each error
// must carry both ErrOutcomeIndeterminate and ErrMalformedResponse.
TEST_F(Endpoints, AnUnreadableApplyAnswerLeavesTheOutcomeUnknown) {
  struct C {
    const char* name;
    Answer answer;
  };
  const C cases[] = {
      {"empty body", Answer::JSON("")},
      {"invalid JSON", Answer::JSON("{\"baseVersion\":")},
      {"no base version", Answer::JSON(R"({"hashVersion":1,"stateChanged":true})")},
      {"cut short", Answer::Truncate(R"({"hashVersion":1,)", 400)},
  };
  for (const auto& c : cases) {
    fake.Push("apply", c.answer);
    auto r = client->BatchApply(ctx, domain::BatchApply{}, "rev-1");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(errors::Is(r.error(), ErrOutcomeIndeterminate)) << c.name;
    EXPECT_TRUE(errors::Is(r.error(), ErrMalformedResponse)) << c.name;
  }
  // The text shows the nesting: the outcome-indeterminate prefix wraps the malformed-response
  // message.
  fake.Push("apply", Answer::JSON(R"({"hashVersion":1})"));
  EXPECT_EQ(client->BatchApply(ctx, domain::BatchApply{}, "rev-1").error().Text(),
            "bff: outcome indeterminate: bff: malformed server response: apply response has no base version");
  // Five answers led to exactly five requests, so no unreadable apply answer made the client send
  // the change again.
  EXPECT_EQ(fake.Requests("apply").size(), 5u);  // none repeated
}

TEST_F(Endpoints, AnApplyConflictIsAConflictNotAnUnknownOutcome) {
  // A 412 with BASE_VERSION_CONFLICT is a definite refusal by the server, so it maps to
  // ErrBaseVersionConflict and is not reported as an unknown outcome.
  fake.Push("apply", Answer::Error(412, "BASE_VERSION_CONFLICT", "moved"));
  auto r = client->BatchApply(ctx, domain::BatchApply{}, "rev-1");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrBaseVersionConflict));
  EXPECT_FALSE(errors::Is(r.error(), ErrOutcomeIndeterminate));
}

TEST_F(Endpoints, ApplyErrorEnvelopesKeepTheirAdvice) {
  // The 409 envelope's code is kept on an AdvisedError that can be pulled out of the error chain
  // with errors::As.
  fake.Push("apply", Answer::Error(409, "APPLY_PLAN_MISMATCH", "drift"));
  auto r = client->BatchApply(ctx, domain::BatchApply{}, "rev-1");
  ASSERT_FALSE(r.has_value());
  const AdvisedError* a = errors::As<AdvisedError>(r.error());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Code, "APPLY_PLAN_MISMATCH");
  // A 422 with per-entry details gives a ValidationError that records the apply URL as its Path
  // and keeps each detail's message.
  fake.Push("apply", Answer::Error(422, "VALIDATION_FAILED", "bad", R"([{"category":"boundaries","key":"b1","message":"bad rule"}])"));
  auto v = client->BatchApply(ctx, domain::BatchApply{}, "rev-1");
  ASSERT_FALSE(v.has_value());
  const ValidationError* ve = errors::As<ValidationError>(v.error());
  ASSERT_NE(ve, nullptr);
  EXPECT_EQ(ve->Path, url("/boundaryConfiguration:apply"));
  EXPECT_EQ(ve->Details.at(0).Message, "bad rule");
}

// ---- validate ----

TEST_F(Endpoints, ValidateReturnsTheFindingsInTheAnswersOrder) {
  // The 503 is answered first, so this test also shows that validate is retried, unlike apply.
  fake.Push("validate", Answer::Error(503, "", ""));
  fake.Push("validate", Answer::JSON(R"({"hashVersion":1,"baseVersion":"rev-1","findings":[)"
                                     R"({"code":"F2","severity":"warning","message":"w","boundaryId":"b1"},)"
                                     R"({"code":"F1","severity":"error","message":"e"}]})"));
  // Validate sends the same change-set body as apply, with the reserved taints left out.
  auto r = client->Validate(ctx, changeSet(), "rev-1");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Mode, "validation");
  EXPECT_EQ(r->BaseVersion, "rev-1");
  ASSERT_EQ(r->Findings.size(), 2u);
  // The findings keep the answer's order (F2 before F1) rather than being sorted by code.
  EXPECT_EQ(r->Findings[0].Code, "F2");
  EXPECT_EQ(r->Findings[0].BoundaryID, "b1");
  // Blocking holds because one of the findings has severity "error".
  EXPECT_TRUE(r->Blocking());
  auto reqs = fake.Requests("validate");
  ASSERT_EQ(reqs.size(), 2u);  // retried after the 503
  EXPECT_EQ(reqs[1].body, changeSetBody("rev-1"));
}

TEST_F(Endpoints, ValidateInconsistenciesAreRefused) {
  struct C {
    const char* name;
    std::string body;
    std::string text;
  };
  // The echoed base version must equal the one sent, and a missing one is reported as an echo of
  // "". Null findings count as absent, and severity is matched with exact letter case.
  const C cases[] = {
      {"another hash version", R"({"hashVersion":2,"baseVersion":"rev-1","findings":[]})",
       malformed("validation hash version 2, want 1")},
      {"another base version", R"({"hashVersion":1,"baseVersion":"rev-0","findings":[]})",
       malformed("validation echoed base version \"rev-0\", sent \"rev-1\"")},
      {"no base version", R"({"hashVersion":1,"findings":[]})",
       malformed("validation echoed base version \"\", sent \"rev-1\"")},
      {"no findings", R"({"hashVersion":1,"baseVersion":"rev-1"})", malformed("validation response has no findings array")},
      {"null findings", R"({"hashVersion":1,"baseVersion":"rev-1","findings":null})",
       malformed("validation response has no findings array")},
      {"an unknown severity", R"({"hashVersion":1,"baseVersion":"rev-1","findings":[{"code":"F1","severity":"critical"}]})",
       malformed("finding \"F1\" has unknown severity \"critical\"")},
      {"severity in capitals", R"({"hashVersion":1,"baseVersion":"rev-1","findings":[{"code":"F2","severity":"Error"}]})",
       malformed("finding \"F2\" has unknown severity \"Error\"")},
  };
  for (const auto& c : cases) {
    fake.Push("validate", Answer::JSON(c.body));
    auto r = client->Validate(ctx, domain::BatchApply{}, "rev-1");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
    EXPECT_TRUE(errors::Is(r.error(), ErrMalformedResponse)) << c.name;
  }
  // An empty findings array is valid and gives no findings.
  fake.Push("validate", Answer::JSON(R"({"hashVersion":1,"baseVersion":"rev-1","findings":[]})"));
  auto ok = client->Validate(ctx, domain::BatchApply{}, "rev-1");
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->Findings.empty());
}

}  // namespace
}  // namespace ostrel::bff
