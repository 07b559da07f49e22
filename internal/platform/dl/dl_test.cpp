/*
 * Checks Library::Open and Load against libm and a library that does not exist: the error texts,
 * the functions bound, and that binding stops at the first missing symbol.
 */
#include "internal/platform/dl/dl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::platform::dl {
namespace {

using ::testing::StartsWith;

struct MathAPI {
  // Null defaults let a test tell a bound member from one left alone.
  double (*sqrt)(double) = nullptr;
  double (*fabs)(double) = nullptr;
};

TEST(Open, AFailureNamesTheLibraryAndTheSystemsReason) {
  auto lib = Library::Open("libostrel-absent.so.1", "libabsent");
  ASSERT_FALSE(lib);
  // After the prefix comes the system's reason, which here starts with the file name.
  EXPECT_THAT(lib.error().Text(), StartsWith("cannot load libabsent: libostrel-absent.so.1: "));
}

TEST(Load, BindsEveryFunctionOfTheLibrary) {
  auto api = Load<MathAPI>("libm.so.6", "libm", [](Library& lib, MathAPI& a) {
    lib.Bind("sqrt", a.sqrt).Bind("fabs", a.fabs);
  });
  ASSERT_TRUE(api) << api.error().Text();
  EXPECT_EQ(api->sqrt(9.0), 3.0);
  EXPECT_EQ(api->fabs(-2.5), 2.5);
}

TEST(Load, TheFirstMissingFunctionIsTheFailureAndLaterBindsAreSkipped) {
  struct Case {
    const char* first;
    const char* second;
    const char* want;
  };
  for (const Case& c : {Case{"ostrel_absent_a", "sqrt", "libm has no ostrel_absent_a"},
                        Case{"sqrt", "ostrel_absent_b", "libm has no ostrel_absent_b"},
                        Case{"ostrel_absent_a", "ostrel_absent_b", "libm has no ostrel_absent_a"}}) {
    MathAPI seen;
    auto api = Load<MathAPI>("libm.so.6", "libm", [&](Library& lib, MathAPI& a) {
      lib.Bind(c.first, a.sqrt).Bind(c.second, a.fabs);
      // Copied inside the callback, since a failed Load returns no API to inspect.
      seen = a;
    });
    ASSERT_FALSE(api) << c.want;
    EXPECT_EQ(api.error().Text(), c.want);
    // When the first bind failed, the second must not have run, so fabs stays null even where its
    // symbol, sqrt, exists.
    if (seen.sqrt == nullptr) {
      EXPECT_EQ(seen.fabs, nullptr) << "bound after a missing function: " << c.want;
    }
  }
}

TEST(Load, AnAbsentLibraryIsTheFailure) {
  bool bound = false;
  auto api = Load<MathAPI>("libostrel-absent.so.1", "libabsent", [&](Library&, MathAPI&) { bound = true; });
  ASSERT_FALSE(api);
  EXPECT_THAT(api.error().Text(), StartsWith("cannot load libabsent: "));
  // A failed open returns before the callback runs.
  EXPECT_FALSE(bound);
}

}  // namespace
}  // namespace ostrel::platform::dl
