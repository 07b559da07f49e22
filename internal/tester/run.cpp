// The run: every local check first, then the cases packed into requests that
// stay under the byte budget, sent one after another, each with the whole
// local resource set.
#include "internal/bff/errors/errors.h"
#include "internal/tester/internal.h"

namespace ostrel::tester {

using errors::Errorf;
using errors::Fail;

namespace {

// Room a request needs beyond its resources and cases (envelope, hash version).
constexpr std::int64_t kRequestAllowance = 128;
// Per case: the members around its name and scenario.
constexpr std::int64_t kCaseAllowance = 32;

// Only a case that declares its taints is checked. Reserved ids pass without a declaration, and
// any other id must be a key of set.Taints. The first unknown id fails the suite.
Status checkDeclaredTaints(const Case& c, const domain::ResourceSet& set, std::string_view where) {
  if (!c.Taints) return {};
  for (const auto& id : *c.Taints) {
    if (domain::IsReservedTaintID(id) || set.Taints.count(id)) continue;
    return Fail(Errorf("%w: %s: taints names %q, which no file in %s/ declares (a taint's id is the label its "
                       "definition applies)",
                       ErrInvalidSuite, where, id, "taints"));
  }
  return {};
}

// This only checks membership: a disabled boundary still counts, and a reserved id is not accepted
// as a boundary owner.
bool knownBoundary(const domain::ResourceSet& set, const std::string& id) { return set.Boundaries.count(id) > 0; }

bool knownTaint(const domain::ResourceSet& set, const std::string& id) {
  return domain::IsReservedTaintID(id) || set.Taints.count(id) > 0;
}

// Only each reference's owner is looked up, never its rule id, so no-exfil/misspelt passes while
// no-exfil exists. Owners compare exactly, so No-Exfil is not no-exfil. The first unknown owner,
// in table order, fails the suite.
Status checkOwners(const Case& c, const domain::ResourceSet& set, std::string_view where) {
  const RuleExpect& r = c.Expect.Rules;
  struct list {
    const std::optional<std::vector<RuleRef>>* refs;
    bool boundary;
  };
  // The entries point at the optionals, so an absent list is skipped while an empty one is still
  // walked.
  const list lists[] = {
      {&r.FiringBoundaries, true},
      {&r.NotFiringBoundaries, true},
      {&r.FiringTaints, false},
      {&r.NotFiringTaints, false},
  };
  for (const auto& l : lists) {
    if (!*l.refs) continue;
    for (const auto& ref : **l.refs) {
      bool known = l.boundary ? knownBoundary(set, ref.Owner) : knownTaint(set, ref.Owner);
      if (known) continue;
      return Fail(Errorf("%w: %s: %s names %q, which is not in %s/", ErrInvalidSuite, where, ref.String(), ref.Owner,
                         l.boundary ? "boundaries" : "taints"));
    }
  }
  return {};
}

// cases and sizes are parallel: sizes[i] belongs to cases[i].
struct prepared {
  std::vector<preparedCase> cases;
  std::vector<std::int64_t> sizes;  // each case's allowance
  std::vector<std::string> warnings;
};

// Every case is built and measured, in order, so that any fixture or patch
// it cannot take is reported before anything is sent; only its size is kept.
Result<prepared> prepareCases(fixtures& loader, const std::vector<Suite>& suites) {
  prepared out;
  for (std::size_t s = 0; s < suites.size(); ++s) {
    for (std::size_t i = 0; i < suites[s].Cases.size(); ++i) {
      OSTREL_TRY_ASSIGN(auto built, loader.buildCase(suites[s], suites[s].Cases[i], false));
      // Warnings are gathered only in this pass. The build at send time drops its own, so each
      // warning appears once per case.
      for (auto& w : built.warnings) out.warnings.push_back(std::move(w));
      // A fixture over the budget counts its size for the scenario: the
      // packing refuses the case in its turn, once every fixture was dealt with.
      out.sizes.push_back(caseSize(built.wire.Name, built.unreadBytes > 0 ? built.unreadBytes
                                                                          : built.scenarioBytes));
      out.cases.push_back(preparedCase{s, i, std::move(built.wire)});
    }
  }
  return out;
}

// Each entry costs its JSON plus one byte for a separator. A taint {"id":"t1","enabled":true} of
// 26 bytes adds 27. The first entry that fails to marshal ends the sum, and the error names its
// kind and key.
template <class Map>
Status addSizes(std::int64_t& total, const Map& m, const char* kind, bool skipReserved) {
  for (const auto& [key, e] : m) {
    if (skipReserved && domain::IsReservedTaintID(key)) continue;
    auto j = e.MarshalJSON();
    if (!j) return Fail(Errorf("size %s %s: %w", kind, key, j.error()));
    total += static_cast<std::int64_t>(j->size()) + 1;
  }
  return {};
}

}  // namespace

// Suites and cases are walked in order, and the first failing case stops everything. where names
// the suite's path and the case.
Status validateCases(const std::vector<Suite>& suites, const domain::ResourceSet& set) {
  for (const auto& suite : suites) {
    for (const auto& c : suite.Cases) {
      const std::string where = errors::Sprintf("%s: case %q", suite.Path, c.Name);
      OSTREL_TRY(checkDeclaredTaints(c, set, where));
      OSTREL_TRY(checkOwners(c, set, where));
    }
  }
  return {};
}

// The bytes each request spends on the resource set, which every request carries whole. Reserved
// taints count nothing.
Result<std::int64_t> candidateSize(const domain::ResourceSet& set) {
  std::int64_t total = 0;
  OSTREL_TRY(addSizes(total, set.Boundaries, "boundary", false));
  OSTREL_TRY(addSizes(total, set.Taints, "taint", true));
  OSTREL_TRY(addSizes(total, set.Variables, "variable", false));
  return total;
}

// The name counts in its quoted JSON form: a"b quotes to 6 bytes, so with the scenario {} the case
// costs 6 + 2 + 32 = 40.
std::int64_t caseSize(std::string_view name, std::int64_t scenarioBytes) {
  return static_cast<std::int64_t>(json::QuoteString(name).size()) + scenarioBytes + kCaseAllowance;
}

std::int64_t caseSize(const domain::TestCase& c) {
  return caseSize(c.Name, static_cast<std::int64_t>(c.Scenario.size()));
}

// Measures each case from a scenario it already holds.
Result<std::vector<std::vector<std::size_t>>> planChunks(std::int64_t resourceSize,
                                                         const std::vector<domain::TestCase>& cases,
                                                         std::int64_t budget) {
  std::vector<std::int64_t> sizes;
  sizes.reserve(cases.size());
  for (const auto& c : cases) sizes.push_back(caseSize(c));
  return planChunks(resourceSize, cases, sizes, budget);
}

// Greedy and in order: room is what a request leaves after the resources and the allowance, and a
// case that would overflow the open chunk starts the next one. With budget 1328 and resources 200,
// room is 1000, and sizes 600, 300, 200 give {0,1} and {2}. A chunk that is exactly full still
// fits. sizes needs an entry for every case.
Result<std::vector<std::vector<std::size_t>>> planChunks(std::int64_t resourceSize,
                                                         const std::vector<domain::TestCase>& cases,
                                                         const std::vector<std::int64_t>& sizes,
                                                         std::int64_t budget) {
  const std::int64_t room = budget - resourceSize - kRequestAllowance;
  if (room <= 0) {
    return Fail(Errorf("%w: the boundaries alone are %d bytes, over the %d-byte request budget", ErrPackTooLarge,
                       static_cast<long long>(resourceSize), static_cast<long long>(budget)));
  }
  std::vector<std::vector<std::size_t>> chunks;
  std::vector<std::size_t> current;
  std::int64_t used = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::int64_t size = sizes[i];
    // A case larger than room could never be sent, so the whole plan fails before anything is
    // sent.
    if (size > room) {
      return Fail(Errorf("%w: case %q is %d bytes; a single case must fit in %d", ErrSuiteTooLarge, cases[i].Name,
                         static_cast<long long>(size), static_cast<long long>(room)));
    }
    if (used + size > room && !current.empty()) {
      chunks.push_back(std::move(current));
      current.clear();
      used = 0;
    }
    current.push_back(i);
    used += size;
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

// Only an error that carries a tooLargeError yields a value: the limit the service stated, then
// the size it observed.
std::optional<std::pair<std::int64_t, std::int64_t>> sizeLimited(const errors::Error& err) {
  const bff::tooLargeError* t = errors::As<bff::tooLargeError>(err);
  if (!t) return std::nullopt;
  return t->SizeLimit();
}

// Each chunk is built only when it is sent. sent counts a request before its answer arrives, so a
// refused request still counts. Results are appended in chunk order, and chunks list case indices
// in ascending order, so results line up with the cases. On a failure, what was gathered so far
// comes back with err set.
Tester::chunkRun Tester::runChunks(const Context& ctx, const domain::ResourceSet& set,
                                   const std::vector<std::vector<std::size_t>>& chunks, const caseBuilder& build) {
  chunkRun out;
  const long long of = static_cast<long long>(chunks.size());
  int boundaries = 0, taints = 0;
  for (std::size_t n = 0; n < chunks.size(); ++n) {
    const long long number = static_cast<long long>(n) + 1;
    domain::BoundaryTest test;
    test.Resources = set;
    for (std::size_t i : chunks[n]) {
      auto c = build(i);
      if (!c) {
        out.err = c.error();
        return out;
      }
      test.Cases.push_back(std::move(*c));
    }
    ++out.sent;
    auto answer = eval_->TestBoundaries(ctx, test);
    if (!answer) {
      log_->Debug("test chunk failed", {{"chunk", number}, {"of", of}, {"error", answer.error()}});
      out.err = answer.error();
      return out;
    }
    // The first answer's compiled counts are the reference. Every request carries the same set, so
    // any later difference is reported as a malformed answer.
    if (n == 0) {
      boundaries = answer->BoundaryCount;
      taints = answer->TaintCount;
    } else if (answer->BoundaryCount != boundaries || answer->TaintCount != taints) {
      out.err = Errorf("%w: chunk %d of %d compiled %d boundaries and %d taints, earlier chunks compiled %d and %d",
                       bff::ErrMalformedResponse, number, of, answer->BoundaryCount, answer->TaintCount, boundaries,
                       taints);
      return out;
    }
    for (auto& r : answer->Cases) out.results.push_back(std::move(r));
  }
  return out;
}

// There are at most two attempts. Requests add up across attempts, and the results of a failed
// attempt are dropped, so every case is sent again. With three cases packed 2+1 and the second
// request refused, a re-pack of 1+1+1 makes 5 requests.
Result<Tester::evaluation> Tester::evaluate(const Context& ctx, const domain::ResourceSet& set,
                                            const std::vector<domain::TestCase>& cases,
                                            const std::vector<std::int64_t>& sizes, const caseBuilder& build) {
  OSTREL_TRY_ASSIGN(const std::int64_t resources, candidateSize(set));
  std::int64_t budget = budget_;
  evaluation out;
  for (int attempt = 0;; ++attempt) {
    // Under a lowered budget, the re-plan itself can fail with ErrSuiteTooLarge or
    // ErrPackTooLarge.
    OSTREL_TRY_ASSIGN(const auto chunks, planChunks(resources, cases, sizes, budget));
    chunkRun run = runChunks(ctx, set, chunks, build);
    out.requests += run.sent;
    if (!run.err) {
      // Only the count is checked. Results are then taken to match the cases by position.
      if (run.results.size() != cases.size()) {
        return Fail(Errorf("%w: got %d case result(s) for %d submitted case(s)", bff::ErrMalformedResponse,
                           static_cast<long long>(run.results.size()), static_cast<long long>(cases.size())));
      }
      out.results = std::move(run.results);
      return out;
    }
    // The service may accept less than our budget; it says how much, so the
    // cases are packed again under its limit, once.
    auto limit = attempt == 0 ? sizeLimited(run.err) : std::nullopt;
    // A limit of zero or less, or one at or above the budget, is not acted on. On the second
    // attempt limit is always empty, so its error is returned as it is.
    if (!limit || limit->first <= 0 || limit->first >= budget) return Fail(run.err);
    log_->Debug("re-packing the suite", {{"serverLimit", static_cast<long long>(limit->first)},
                                         {"observed", static_cast<long long>(limit->second)},
                                         {"budget", static_cast<long long>(limit->first)}});
    budget = limit->first;
  }
}

// Failures are reported in the order of these steps: a bad suite before the store is read, the
// store's error before references are checked, references before any fixture is read, and every
// fixture before the first request.
Result<Report> Tester::Run(const Context& ctx, const std::vector<std::string>& paths) {
  OSTREL_TRY_ASSIGN(const auto suites, LoadSuites(root_, paths));
  OSTREL_TRY_ASSIGN(const auto set, store_->Load(ctx));
  OSTREL_TRY(validateCases(suites, set));
  fixtures loader(root_, budget_);
  OSTREL_TRY_ASSIGN(auto prep, prepareCases(loader, suites));

  // The cases by name; each scenario is built again when its request is sent,
  // so that a run holds no more of them than one request carries.
  std::vector<domain::TestCase> named;
  named.reserve(prep.cases.size());
  for (auto& p : prep.cases) named.push_back(std::move(p.wire));
  // Captures loader, suites and prep by reference; all of them outlive evaluate. A fixture that
  // changed since it was measured makes this build fail, which stops the run at that chunk.
  auto build = [&](std::size_t i) -> Result<domain::TestCase> {
    const Suite& suite = suites[prep.cases[i].suite];
    OSTREL_TRY_ASSIGN(auto built, loader.buildCase(suite, suite.Cases[prep.cases[i].index]));
    return std::move(built.wire);
  };
  OSTREL_TRY_ASSIGN(const auto evaluated, evaluate(ctx, set, named, prep.sizes, build));
  return buildReport(suites, prep.cases, evaluated.results, evaluated.requests, std::move(prep.warnings));
}

// A null logger is replaced by a discarding one, so log_ is never null. budget_ starts at
// kRequestBudget; evaluate narrows only a local copy of it.
std::unique_ptr<Tester> New(Store* store, Evaluator* eval, std::string root,
                            std::shared_ptr<platform::log::Logger> log) {
  std::unique_ptr<Tester> t(new Tester());
  t->store_ = store;
  t->eval_ = eval;
  t->root_ = std::move(root);
  t->log_ = log ? std::move(log) : platform::log::Logger::Discard();
  t->budget_ = kRequestBudget;
  return t;
}

}  // namespace ostrel::tester
