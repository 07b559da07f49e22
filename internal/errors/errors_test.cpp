/*
 * Tests the error package: sentinels compared by identity rather than by text, Is and As reaching
 * through several levels and several causes, the formatting verbs and their misuse markers,
 * WrapError, and the OSTREL_TRY macros. The Calls helper counts evaluations, so the macro tests
 * can show that the wrapped expression runs exactly once. They also show that a failure comes back
 * as the same error node, not a copy with the same text.
 */
#include "internal/errors/errors.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace ostrel::errors {
namespace {

// Made once at namespace scope, so every test compares against this one node.
const Error ErrSentinel = New("bff: unauthorized");

struct Advice {
  std::string remedy;
};

TEST(Errors, SentinelsCompareByIdentityNotText) {
  Error lookalike = New("bff: unauthorized");
  // Only the first argument goes under %w, so the sentinel is the sole cause.
  Error wrapped = Errorf("%w: %s %s: %s", ErrSentinel, "POST", "http://x/y", "detail");
  EXPECT_EQ(wrapped.Text(), "bff: unauthorized: POST http://x/y: detail");
  EXPECT_TRUE(Is(wrapped, ErrSentinel));
  EXPECT_FALSE(Is(wrapped, lookalike));
  EXPECT_FALSE(Is(lookalike, ErrSentinel));
}

TEST(Errors, SeveralCausesAreAllReachable) {
  Error a = New("a");
  Error b = New("b");
  Error both = Errorf("%w and %w", a, b);
  // The chain nests: outer wraps both, and both wraps a and b. Is walks depth first into each
  // branch.
  Error outer = Errorf("outer: %w", both);
  EXPECT_EQ(outer.Text(), "outer: a and b");
  EXPECT_TRUE(Is(outer, a));
  EXPECT_TRUE(Is(outer, b));
}

TEST(Errors, TypedPayloadFoundThroughTheChain) {
  // The payload lives on inner. As walks down from outer to find it, and a type that was never
  // stored gives null.
  Error inner = WithPayload("bff: forbidden — ask an admin", {ErrSentinel}, Advice{"ask an admin"});
  Error outer = Errorf("push: apply: %w", inner);
  const Advice* a = As<Advice>(outer);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->remedy, "ask an admin");
  EXPECT_TRUE(Is(outer, ErrSentinel));
  EXPECT_EQ(As<int>(outer), nullptr);
}

TEST(Errorf, VerbsFormatAsDocumented) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {Sprintf("%s/%s", "taints", "pii"), "taints/pii"},
      {Sprintf("%d of %d", 3, 10ULL), "3 of 10"},
      {Sprintf("%v %v", true, -7L), "true -7"},
      {Sprintf("kind %q", "Li\"st\n"), R"(kind "Li\"st\n")"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%s"), "%!s(MISSING)"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%w", "text"), "%!w(text)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(WrapError, WrapsACauseAndPassesNoErrorThrough) {
  EXPECT_FALSE(WrapError("build syncer", Error()));
  Error e = WrapError("build syncer", ErrSentinel);
  EXPECT_EQ(e.Text(), "failed to build syncer: bff: unauthorized");
  EXPECT_TRUE(Is(e, ErrSentinel));
}

TEST(Result, CarriesValuesAndErrors) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(New("nope"));
    return 42;
  };
  EXPECT_EQ(*f(true), 42);
  EXPECT_EQ(f(false).error().Text(), "nope");
}


// Counts how often the macros evaluate their argument: a second evaluation
// would repeat a request or a write.
struct Calls {
  int n = 0;
  Status status(const Error& e) {
    ++n;
    if (e) return Fail(e);
    return {};
  }
  Result<std::unique_ptr<std::string>> value(const Error& e, std::string v) {
    ++n;
    if (e) return Fail(e);
    return std::make_unique<std::string>(std::move(v));
  }
};

TEST(Try, PassesTheErrorOnUnchangedAndStops) {
  const Error cause = Errorf("%w: %s", ErrSentinel, "POST /x");
  // A bare sentinel and an error that wraps it must each come back as the very same node.
  for (const Error& e : {ErrSentinel, cause}) {
    Calls calls;
    bool continued = false;
    auto f = [&]() -> Result<int> {
      OSTREL_TRY(calls.status(e));
      continued = true;
      return 1;
    };
    auto got = f();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().SameAs(e));
    EXPECT_EQ(got.error().Text(), e.Text());
    EXPECT_TRUE(Is(got.error(), ErrSentinel));
    EXPECT_FALSE(continued);
    EXPECT_EQ(calls.n, 1);
  }
}

TEST(Try, GoesOnAfterSuccessEvaluatingOnce) {
  Calls calls;
  auto f = [&]() -> Status {
    OSTREL_TRY(calls.status(Error()));
    // A Result can be passed to OSTREL_TRY; its value is thrown away.
    OSTREL_TRY(calls.value(Error(), "unused"));  // a Result whose value is not needed
    return {};
  };
  EXPECT_TRUE(f());
  EXPECT_EQ(calls.n, 2);
}

TEST(TryAssign, DeclaresOrAssignsTheValue) {
  Calls calls;
  std::string seen;
  auto f = [&]() -> Result<std::string> {
    OSTREL_TRY_ASSIGN(auto first, calls.value(Error(), "a"));  // move-only values are moved out
    std::unique_ptr<std::string> second;
    OSTREL_TRY_ASSIGN(second, calls.value(Error(), "b"));
    // The reference binds to the value still held in the macro's named temporary, which lives
    // until the lambda returns.
    OSTREL_TRY_ASSIGN(const auto& third, calls.value(Error(), "c"));
    return *first + *second + *third;
  };
  auto got = f();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "abc");
  EXPECT_EQ(calls.n, 3);
}

TEST(TryAssign, PassesTheErrorOnUnchangedAndStops) {
  Calls calls;
  bool continued = false;
  auto f = [&]() -> Status {
    OSTREL_TRY_ASSIGN(auto v, calls.value(ErrSentinel, "x"));
    continued = v != nullptr;
    return {};
  };
  auto got = f();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(ErrSentinel));
  EXPECT_EQ(got.error().Text(), "bff: unauthorized");
  EXPECT_FALSE(continued);
  EXPECT_EQ(calls.n, 1);
}

}  // namespace
}  // namespace ostrel::errors
