// Test suites and their step fixtures, as a pull request brings them. The
// input is a small tree (see SplitSections; text before the first header is
// tests/s.yaml, and "== tests/f.json" gives a fixture) written into a scratch
// directory; every case of every suite that loads is built from its fixture
// and checked against a small local resource set.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "entities/entities.h"
#include "fuzz/support.h"
#include "internal/domain/domain.h"
#include "internal/errors/errors.h"
#include "internal/platform/json/json.h"
#include "internal/tester/internal.h"
#include "internal/tester/tester.h"

namespace tester = ostrel::tester;
namespace json = ostrel::platform::json;
using ostrel::errors::Is;
using ostrel::fuzz::Require;

namespace {

// What the suites' references are checked against: one boundary and one
// custom taint; reserved taints count as well.
ostrel::domain::ResourceSet localSet() {
  ostrel::domain::ResourceSet set;
  ostrel::entities::Boundary b;
  b.ID = "b1";
  b.Name = "B1";
  b.Enabled = true;
  set.Boundaries.emplace(b.ID, b);
  ostrel::entities::Taint t;
  t.ID = "pii";
  t.Name = "PII";
  t.Enabled = true;
  set.Taints.emplace(t.ID, t);
  return set;
}

bool suiteError(const ostrel::errors::Error& e) {
  return Is(e, tester::ErrNoSuites) || Is(e, tester::ErrInvalidSuite) || Is(e, tester::ErrUnsafePath) ||
         Is(e, tester::ErrInvalidFixture) || Is(e, tester::ErrSuiteTooLarge);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ostrel::fuzz::ScratchDir tree;
  static const ostrel::domain::ResourceSet set = localSet();
  tree.Clear();
  for (const auto& s : ostrel::fuzz::SplitSections(ostrel::fuzz::Bytes(data, size), "tests/s.yaml")) {
    tree.Write(s.path, s.bytes);
  }

  auto suites = tester::LoadSuites(tree.root(), {});
  if (!suites) {
    Require(suiteError(suites.error()), "a refused suite wraps one of the runner's values", suites.error().Text());
    return 0;
  }
  tester::fixtures fx(tree.root());
  for (const auto& suite : *suites) {
    Require(!suite.Cases.empty(), "a loaded suite has cases", suite.Path);
    for (const auto& c : suite.Cases) {
      auto built = fx.buildCase(suite, c);
      if (!built) {
        Require(suiteError(built.error()), "a refused case wraps one of the runner's values", built.error().Text());
        continue;
      }
      if (built->unreadBytes > 0) continue;
      auto scenario = json::Parse(built->wire.Scenario);
      Require(scenario.has_value() && scenario->IsObject(), "a built scenario is a JSON object",
              built->wire.Scenario);
    }
  }
  (void)tester::validateCases(*suites, set);
  return 0;
}
