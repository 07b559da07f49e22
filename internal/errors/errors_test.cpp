#include "internal/errors/errors.h"

#include <gtest/gtest.h>

namespace ostrel::errors {
namespace {

const Error ErrSentinel = New("bff: unauthorized");

struct Advice {
  std::string remedy;
};

TEST(Errors, SentinelsCompareByIdentityNotText) {
  Error lookalike = New("bff: unauthorized");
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
  Error outer = Errorf("outer: %w", both);
  EXPECT_EQ(outer.Text(), "outer: a and b");
  EXPECT_TRUE(Is(outer, a));
  EXPECT_TRUE(Is(outer, b));
}

TEST(Errors, TypedPayloadFoundThroughTheChain) {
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

}  // namespace
}  // namespace ostrel::errors
