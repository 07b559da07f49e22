// The error values on their own: the derived values' texts, the retry hint
// found through wrapping, a detail's JSON form and the failed-run advice.
#include "internal/bff/errors/errors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace ostrel::bff {
namespace {

// The texts are exact because %w embeds the base text. errors::Is checks the wrapping itself, not
// the text.
TEST(ErrorValues, DerivedValuesWrapTheirBase) {
  EXPECT_EQ(ErrTransport.Text(), "bff: service unavailable: transport");
  EXPECT_EQ(ErrVerificationBusy.Text(), "bff: rate limited: verification busy");
  EXPECT_EQ(ErrVerificationUnavailable.Text(), "bff: service unavailable: verification unavailable");
  EXPECT_EQ(ErrVerificationNotFound.Text(), "bff: bad request: verification not found");
  EXPECT_TRUE(errors::Is(ErrTransport, ErrServiceUnavailable));
  EXPECT_TRUE(errors::Is(ErrVerificationBusy, ErrRateLimited));
  EXPECT_TRUE(errors::Is(ErrVerificationUnavailable, ErrServiceUnavailable));
  EXPECT_TRUE(errors::Is(ErrVerificationNotFound, ErrBadRequest));
}

// The marker keeps its inner text, and the hint is found through an extra Errorf layer. An
// unmarked error gives zero.
TEST(RetryAfterHint, ReadFromAnywhereInTheChain) {
  errors::Error marked = newRetryableError(errors::New("inner"), std::chrono::seconds(3));
  EXPECT_EQ(marked.Text(), "inner");
  EXPECT_EQ(RetryAfter(errors::Errorf("outer: %w", marked)), std::chrono::seconds(3));
  EXPECT_EQ(RetryAfter(errors::New("plain")), Duration::zero());
}

// The empty Key, Field and Path and the zero LimitBytes are omitted. The members appear in
// WriteJSON's write order.
TEST(ErrorDetailJSON, LeavesOutEmptyMembers) {
  platform::json::Writer w;
  WriteJSON(w, ErrorDetail{"boundaries", "", "", "", "bad", 0, 12});
  EXPECT_EQ(*w.Finish(), R"({"category":"boundaries","message":"bad","observedBytes":12})");
}

// Covers both special codes, an unknown code and a run with no error at all. The last two must
// fall to ErrServiceUnavailable with the support advice. The busy case's empty message checks that
// no ": " suffix appears.
TEST(VerificationFailure, AdvisesByTheRunsErrorCode) {
  struct C {
    std::optional<domain::VerificationError> error;
    const errors::Error* value;
    std::string text;
    std::string advice;
  };
  const C cases[] = {
      {domain::VerificationError{"VERIFICATION_UNAVAILABLE", "off"}, &ErrVerificationUnavailable,
       "bff: service unavailable: verification unavailable: verification run-5 failed: off",
       "boundary verification could not run for this account; try again later"},
      {domain::VerificationError{"VERIFICATION_BUSY", ""}, &ErrVerificationBusy,
       "bff: rate limited: verification busy: verification run-5 failed",
       "the account was too busy for this run to start; re-run when it is quieter"},
      {domain::VerificationError{"INTERNAL", "boom"}, &ErrServiceUnavailable,
       "bff: service unavailable: verification run-5 failed: boom",
       "the analysis failed; contact Ostrel support with verification id run-5"},
      {std::nullopt, &ErrServiceUnavailable, "bff: service unavailable: verification run-5 failed",
       "the analysis failed; contact Ostrel support with verification id run-5"},
  };
  for (const auto& c : cases) {
    domain::Verification v;
    v.ID = "run-5";
    v.State = domain::VerificationState::Failed;
    v.Error = c.error;
    errors::Error err = VerificationFailure(v);
    EXPECT_TRUE(errors::Is(err, *c.value)) << c.text;
    // The full text is the wrapped text, an em dash and the advice, as NewAdvisedError builds it.
    EXPECT_EQ(err.Text(), c.text + " \u2014 " + c.advice);
    ASSERT_NE(errors::As<AdvisedError>(err), nullptr);
    EXPECT_EQ(errors::As<AdvisedError>(err)->Advice, c.advice);
  }
}

}  // namespace
}  // namespace ostrel::bff
