/*
 * Checks the failure report one function at a time and through in-process runs of the whole
 * program. Errors are built with Errorf, Wrap and WithPayload to place sentinels and payloads at
 * chosen depths, then exitCode, silent, userFacing, errorHint and the writers are compared with
 * exact expected strings. RunTest calls run with fresh string streams and a cleared environment
 * whose OSTREL_DIR is a temporary directory. The later tables pair each service and self-update
 * failure with its code, message and hint.
 */
#include "cmd/ostrelctl/report.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/ostrelctl/entry.h"
#include "internal/bff/errors/errors.h"
#include "internal/config/config.h"
#include "internal/platform/http/http.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/store/store.h"
#include "internal/platform/context/context.h"
#include "testing/support.h"

namespace ostrel::main {
namespace {

using errors::Errorf;
using platform::context::ErrCanceled;

TEST(ExitCode, ChosenByTheValuesAnErrorWraps) {
  struct Case {
    const char* name;
    errors::Error err;
    int want;
  };
  // errors::Wrap with two values puts both in the chain; the last three cases show that table
  // order decides, not the order given to Wrap: ErrTestFailures (8) with ErrUsage (2) exits 2, and
  // ErrHealthTimeout (9) with ErrHealthFindings (5) exits 5.
  const Case cases[] = {
      {"no error", errors::Error(), 0},
      {"settings", Errorf("%w: unknown environment %q", config::ErrConfig, "mars"), 2},
      {"usage", Errorf("%w: %w", cli::ErrUsage, errors::New("unknown flag: --x")), 2},
      {"validate findings", cli::ErrValidateFindings, 5},
      {"health findings", Errorf("wrapped: %w", cli::ErrHealthFindings), 5},
      {"test failures", cli::ErrTestFailures, 8},
      {"no verdict", cli::ErrHealthTimeout, 9},
      {"interrupted", Errorf("pull: fetch remote snapshot: %w", ErrCanceled), 1},
      {"plain", errors::New("store: something odd"), 1},
      {"construction", errors::WrapError("build logger", errors::New("x")), 1},
      {"two codes: the lower wins", errors::Wrap("both", {cli::ErrTestFailures, cli::ErrUsage}), 2},
      {"two of one code", errors::Wrap("both", {cli::ErrHealthTimeout, cli::ErrHealthFindings}), 5},
      {"interrupted usage", errors::Wrap("both", {ErrCanceled, cli::ErrUsage}), 2},
  };
  for (const auto& c : cases) EXPECT_EQ(exitCode(c.err), c.want) << c.name;
}

// Each rendered outcome is checked bare and wrapped once; selfupdate::ErrUpdateAvailable, also
// silent, is checked with the self-update cases.
TEST(Silent, RenderedOutcomesOnly) {
  for (const errors::Error* v : {&cli::ErrValidateFindings, &cli::ErrTestFailures, &cli::ErrHealthFindings,
                                 &cli::ErrHealthTimeout}) {
    EXPECT_TRUE(silent(*v)) << v->Text();
    EXPECT_TRUE(silent(Errorf("outer: %w", *v))) << v->Text();
  }
  EXPECT_FALSE(silent(cli::ErrUsage));
  EXPECT_FALSE(silent(errors::New("validate: findings present")));  // identity, not text
}

// config::ErrConfig and cli::ErrUsage have no message row, so the expected strings are their
// formatted text with any leading component prefix removed; cancellation under any wrapper,
// including a multi-value Wrap, reads "interrupted".
TEST(UserFacing, Messages) {
  EXPECT_EQ(userFacing(Errorf("%w: no environment selected", config::ErrConfig)),
            "could not load configuration: no environment selected");
  EXPECT_EQ(userFacing(Errorf("%w: %w", cli::ErrUsage, errors::New("unknown flag: --x"))),
            "usage error: unknown flag: --x");
  EXPECT_EQ(userFacing(Errorf("bff: export: %w", ErrCanceled)), "interrupted");
  EXPECT_EQ(userFacing(errors::Wrap("store: x", {ErrCanceled})), "interrupted");
  EXPECT_EQ(userFacing(errors::New("failed to build logger: boom")), "failed to build logger: boom");
}

// The cases pin that one prefix is removed once, that the colon must be followed by a space, that
// only the start of the text counts, and that an empty text passes through.
TEST(StripPackagePrefixes, FirstMatchingPrefixOnce) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"store: previous pull was interrupted", "previous pull was interrupted"},
      {"bff: bff: twice", "bff: twice"},
      {"tester: x", "x"},
      {"config: x", "x"},
      {"sync: x", "x"},
      {"selfupdate: x", "x"},
      {"skill: x", "x"},
      {"store:x", "store:x"},
      {"xstore: x", "xstore: x"},
      {"read tests: tester: x", "read tests: tester: x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stripPackagePrefixes(c.in), c.want) << c.in;
}

// The leaf wraps nothing and carries no sentinel, so it is its own foreign cause at any depth; in
// a two-branch Wrap the first branch yielding a cause wins. transportCause drops the leaf's
// "store: " prefix.
TEST(DeepestForeign, FollowsTheWrapTree) {
  errors::Error leaf = errors::New("store: dial tcp 127.0.0.1:1: connection refused");
  EXPECT_TRUE(deepestForeign(leaf).SameAs(leaf));
  EXPECT_TRUE(deepestForeign(Errorf("a: %w", Errorf("b: %w", leaf))).SameAs(leaf));
  errors::Error other = errors::New("second");
  EXPECT_TRUE(deepestForeign(errors::Wrap("two", {Errorf("c: %w", leaf), other})).SameAs(leaf));
  EXPECT_FALSE(deepestForeign(errors::Error()));
  EXPECT_EQ(transportCause(Errorf("x: %w", leaf)), "dial tcp 127.0.0.1:1: connection refused");
  EXPECT_EQ(transportCause(errors::Error()), "");
}

// The detail line keeps the raw text, including the "config: " prefix the message drops, and
// writes() being 1 shows both lines leave in one write. An error whose text equals its message
// gets no detail even with diagnostics.
TEST(WriteError, TextLines) {
  errors::Error err = Errorf("%w: unknown environment %q (want one of eu, us)", config::ErrConfig, "mars");
  render::StringStream plain;
  writeError(plain, config::OutputMode::Text, err, 2, false);
  EXPECT_EQ(plain.str(), "ostrelctl: could not load configuration: unknown environment \"mars\" (want one of eu, us)\n");

  render::StringStream detailed;
  writeError(detailed, config::OutputMode::Text, err, 2, true);
  EXPECT_EQ(detailed.str(),
            "ostrelctl: could not load configuration: unknown environment \"mars\" (want one of eu, us)\n"
            "detail: config: could not load configuration: unknown environment \"mars\" (want one of eu, us)\n");
  EXPECT_EQ(detailed.writes(), 1);

  render::StringStream same;
  writeError(same, config::OutputMode::Text, errors::New("boom"), 1, true);
  EXPECT_EQ(same.str(), "ostrelctl: boom\n") << "no detail when the text is the message";
}

// Both the message and the detail pass through render::Plain; only the message loses the "store: "
// prefix.
TEST(WriteError, ControlCharactersStayOnOneLine) {
  render::StringStream s;
  writeError(s, config::OutputMode::Text, errors::New("store: line1\nline2\x07\tend\r"), 1, true);
  EXPECT_EQ(s.str(),
            "ostrelctl: line1 line2 end \n"
            "detail: store: line1 line2 end \n");
}

TEST(WriteError, JsonDocument) {
  errors::Error err = Errorf("%w: bad <a&b>\nnext", config::ErrConfig);
  render::StringStream s;
  writeError(s, config::OutputMode::JSON, err, 2, true);
  EXPECT_EQ(s.str(),
            "{\n"
            "  \"detail\": \"config: could not load configuration: bad \\u003ca\\u0026b\\u003e\\nnext\",\n"
            "  \"error\": \"could not load configuration: bad \\u003ca\\u0026b\\u003e\\nnext\",\n"
            "  \"exitCode\": 2\n"
            "}\n");
  // With text equal to the message and no hint, only error and exitCode remain.
  render::StringStream bare;
  writeError(bare, config::OutputMode::JSON, errors::New("boom"), 1, true);
  EXPECT_EQ(bare.str(), "{\n  \"error\": \"boom\",\n  \"exitCode\": 1\n}\n");
}

// The whole run in-process: the report's mode and detail come from the raw
// flags as far as the parser got.
class RunTest : public ::testing::Test {
 protected:
  // Clearing the program's variables keeps the host environment out of each run, and OSTREL_DIR
  // points commands at the temporary directory.
  void SetUp() override {
    env_.ClearProgramVariables();
    Set("OSTREL_DIR", dir_.path());
  }
  void Set(const char* name, std::optional<std::string> value) { env_.Set(name, std::move(value)); }
  // Fresh streams per call, so each expectation sees only that run's output.
  int Run(const std::vector<std::string>& args) {
    out_ = render::StringStream();
    err_ = render::StringStream();
    return run(platform::context::Context(), args, out_, err_);
  }
  ostrel::testing::TempDir dir_;
  ostrel::testing::ScopedEnvs env_;
  render::StringStream out_, err_;
};

// Parsing stops at the first unknown flag, so --output json shapes the report only when it comes
// before --bogus; the value is case-sensitive, OSTREL_OUTPUT selects JSON too, and an invalid mode
// fails configuration with code 2 while the report stays text.
TEST_F(RunTest, ReportModeFollowsTheFlagsParsedBeforeTheError) {
  EXPECT_EQ(Run({"--output", "json", "--bogus"}), 2);
  EXPECT_EQ(err_.str(), "{\n  \"error\": \"usage error: unknown flag: --bogus\",\n  \"exitCode\": 2\n}\n");
  EXPECT_EQ(out_.str(), "");

  EXPECT_EQ(Run({"--bogus", "--output", "json"}), 2);
  EXPECT_EQ(err_.str(), "ostrelctl: usage error: unknown flag: --bogus\n");

  EXPECT_EQ(Run({"--output", "JSON", "--bogus"}), 2);
  EXPECT_EQ(err_.str(), "ostrelctl: usage error: unknown flag: --bogus\n") << "only json selects the document";

  Set("OSTREL_OUTPUT", "json");
  EXPECT_EQ(Run({"bogus"}), 2);
  EXPECT_EQ(err_.str(),
            "{\n  \"error\": \"usage error: unknown command \\\"bogus\\\" for \\\"ostrelctl\\\"\",\n  \"exitCode\": 2\n}\n");

  EXPECT_EQ(Run({"--output", "yaml", "version"}), 2);
  EXPECT_EQ(err_.str(), "ostrelctl: could not load configuration: invalid output \"yaml\" (want text or json)\n")
      << "an invalid mode falls back to text for the report";
}

// A zero exit writes nothing to standard error and something to standard output.
TEST_F(RunTest, SuccessPrintsNothingOnStandardError) {
  EXPECT_EQ(Run({"version"}), 0);
  EXPECT_EQ(err_.str(), "");
  EXPECT_FALSE(out_.str().empty());
}

// A command that throws instead of returning an error.
std::unique_ptr<cli::Command> throwingRoot(std::function<void()> thrower) {
  // cli::Root gives the full root command, so global flags such as --output still parse for
  // "boom".
  auto root = cli::Root();
  auto boom = std::make_unique<cli::Command>("boom", "throws");
  // The return after thrower is reached only if thrower returns; every case below throws.
  boom->run = [thrower](cli::Command&, const cli::Args&) -> errors::Status {
    thrower();
    return {};
  };
  root->AddCommand(std::move(boom));
  return root;
}

// run catches what escapes a command: a std::exception reports its what() text and anything else
// "unknown exception", both as exit 1 with nothing on standard output, in text and JSON alike.
TEST_F(RunTest, AnEscapingExceptionIsReportedAsAnInternalError) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    std::string message;
  };
  const Case cases[] = {
      {"out of memory", [] { throw std::bad_alloc(); }, "internal error: std::bad_alloc"},
      {"length", [] { throw std::length_error("vector too long"); }, "internal error: vector too long"},
      {"not a std::exception", [] { throw 42; }, "internal error: unknown exception"},
  };
  for (const auto& c : cases) {
    // These calls bypass Run, so the streams are reset by hand.
    out_ = render::StringStream();
    err_ = render::StringStream();
    EXPECT_EQ(run(platform::context::Context(), throwingRoot(c.thrower), {"boom"}, out_, err_), 1) << c.name;
    EXPECT_EQ(err_.str(), "ostrelctl: " + c.message + "\n") << c.name;
    EXPECT_EQ(out_.str(), "") << c.name;

    err_ = render::StringStream();
    EXPECT_EQ(run(platform::context::Context(), throwingRoot(c.thrower), {"boom", "--output", "json"}, out_, err_), 1)
        << c.name;
    EXPECT_EQ(err_.str(), "{\n  \"error\": \"" + c.message + "\",\n  \"exitCode\": 1\n}\n") << c.name;
  }
}

// EXPECT_EXIT runs the block in a child process. An exception leaving a thread's function calls
// std::terminate, and the installed handler is expected to write the one-line report and exit with
// 1; the anchored pattern allows nothing else on standard error.
TEST(TerminateHandler, AnExceptionOnAnotherThreadEndsWithTheReport) {
  EXPECT_EXIT(
      {
        installTerminateHandler();
        std::thread([] { throw std::runtime_error("worker gave up"); }).join();
      },
      ::testing::ExitedWithCode(1), "^ostrelctl: internal error: worker gave up\n$");
}

// With no environment selected, configuration fails with 2; OSTREL_LOG_LEVEL=debug adds the detail
// line, and --log-level info removes it again because the flag wins.
TEST_F(RunTest, DetailWithDebugLogLevel) {
  Set("OSTREL_LOG_LEVEL", "debug");
  EXPECT_EQ(Run({"boundaries", "diff"}), 2);
  EXPECT_EQ(err_.str(),
            "ostrelctl: could not load configuration: no environment selected (one of eu, us); set OSTREL_ENV or pass "
            "--env\n"
            "detail: config: could not load configuration: no environment selected (one of eu, us); set OSTREL_ENV or "
            "pass --env\n");
  EXPECT_EQ(Run({"boundaries", "diff", "--log-level", "info"}), 2);
  EXPECT_EQ(err_.str().find("detail:"), std::string::npos) << "the flag wins over the variable";
}

}  // namespace
}  // namespace ostrel::main

namespace ostrel::main {
namespace {

// The service client's failures as the entry point reports them.
TEST(ServiceFailures, ExitCodeMessageAndHint) {
  using errors::Errorf;
  // A leaf with an http::OpError payload and no sentinels; wrapped under bff::ErrTransport it
  // becomes the cause appended to the transport message.
  errors::Error refused = errors::WithPayload(
      "dial tcp 127.0.0.1:9: connect: connection refused", {},
      platform::http::OpError{"dial", "tcp", "127.0.0.1:9", "connect: connection refused"});
  errors::Error transport = Errorf("compare local files with the account: %w",
                                   Errorf("%w: POST http://127.0.0.1:9/x: %w", bff::ErrTransport, refused));
  // The first number is reported as the limit and the second as the size; a limit of 0 makes
  // completeRow omit both.
  errors::Error sized = errors::WithPayload("bff: request too large: POST x: too big", {bff::ErrRequestTooLarge},
                                            bff::tooLargeError{10, 12});
  errors::Error unsized = errors::WithPayload("bff: request too large", {bff::ErrRequestTooLarge},
                                              bff::tooLargeError{0, 12});
  // The advice replaces the bad-request row message, and with no exit row for bff::ErrBadRequest
  // the code is 1.
  errors::Error advised = bff::NewAdvisedError("X", "re-run to submit the current set",
                                               Errorf("%w: POST x: bound", bff::ErrBadRequest));
  struct Case {
    const char* name;
    errors::Error err;
    int code;
    std::string message;
    std::string hint;
  };
  // The conflict case wraps a plain sync error before bff::ErrBaseVersionConflict, and the row
  // still matches through the second value. store::ErrPullInterrupted and store::ErrInvalidContent
  // have no message row, so their own text is shown with any component prefix removed.
  const Case cases[] = {
      {"refused connection", transport, 1,
       "could not connect; check your network, proxy and certificate trust: dial tcp 127.0.0.1:9: connect: "
       "connection refused",
       ""},
      {"transport without a foreign cause", Errorf("%w: POST x", bff::ErrTransport), 1,
       "could not connect; check your network, proxy and certificate trust", ""},
      {"unauthorized", Errorf("%w: POST x: status 401", bff::ErrUnauthorized), 3,
       "could not authenticate; check OSTREL_CLIENT_ID and OSTREL_CLIENT_SECRET, and that the key belongs to the "
       "account you passed",
       ""},
      {"forbidden", Errorf("%w: GET x", bff::ErrForbidden), 3,
       "this account API key is not allowed to run this command; `push` requires the operator role, every other "
       "command requires viewer",
       ""},
      {"conflict", Errorf("%w after %d attempts: %w", errors::New("sync: push did not converge after retries"), 6,
                          bff::ErrBaseVersionConflict),
       4, "the account changed while this command was running; run it again", ""},
      {"too large with sizes", sized, 6, "this change set is too large for one request: 12 bytes, over the 10-byte limit",
       "request too large — reduce the change set or ask to raise the cap"},
      {"too large without a limit", unsized, 6, "this change set is too large for one request",
       "request too large — reduce the change set or ask to raise the cap"},
      {"advice wins over the row", advised, 1, "re-run to submit the current set", ""},
      {"interrupted pull", Errorf("%w: re-run 'pull' before diff/push (dir %s)", store::ErrPullInterrupted, "."), 1,
       "previous pull was interrupted; local data may be incomplete: re-run 'pull' before diff/push (dir .)", ""},
      {"invalid content", Errorf("%w: %s: %s", store::ErrInvalidContent, "boundaries/x.yaml", "bad"), 5,
       "invalid resource content: boundaries/x.yaml: bad", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exitCode(c.err), c.code) << c.name;
    EXPECT_EQ(userFacing(c.err), c.message) << c.name;
    EXPECT_EQ(errorHint(c.err), c.hint) << c.name;
  }
}

// The text contains the detail key "b1" but no hint or detail line, since writeError returns right
// after rendering the rejection.
TEST(ServiceFailures, ARejectionIsRenderedWithItsDetailsAlone) {
  bff::ValidationError v{.Method = "POST", .Path = "http://127.0.0.1/x", .Code = "INVALID_SYNC_REQUEST",
                         .Message = "refused", .Details = {{.Category = "boundaries", .Key = "b1", .Message = "bad"}}};
  errors::Error err = Errorf("push: apply changes: %w", bff::NewValidationError(v));
  EXPECT_EQ(exitCode(err), 5);
  render::StringStream text;
  writeError(text, config::OutputMode::Text, err, 5, true);
  EXPECT_NE(text.str().find("b1"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("hint:"), std::string::npos);
  EXPECT_EQ(text.str().find("detail:"), std::string::npos);
}

// Values without a message row, cannot replace and development build, show their own text;
// checksum unavailable reports the verification message; cancellation under ErrIncompleteDownload
// reads "interrupted"; and only the available update exits with 7.
TEST(SelfUpdateFailures, MessagesHintsAndExitCodes) {
  struct Case {
    const char* name;
    errors::Error err;
    int code;
    std::string message;
    std::string hint;
  };
  const std::string name = "ostrelctl_1.4.0_linux_amd64.tar.gz";
  const Case cases[] = {
      {"resolve", Errorf("%w: %w", selfupdate::ErrResolve, errors::New("fetch x: unexpected status 404 Not Found")),
       1, "could not find a release to update to; check your network and try again", ""},
      {"signature", Errorf("%w: %w", selfupdate::ErrSignature, errors::New("cosign verify-blob: exit status 1: no")),
       1,
       "the update's signature could not be verified, so nothing was installed; this release may not be signed, or "
       "cosign could not check it",
       ""},
      {"checksum", Errorf("%w: checksum mismatch for %s (want a, got b)", selfupdate::ErrChecksum, name), 1,
       "the downloaded update did not match its published checksum and was discarded; nothing was installed", ""},
      {"size", Errorf("%w: %s exceeds %d bytes", selfupdate::ErrSizeLimit, name, 268435456), 1,
       "the downloaded update was larger than expected and was discarded; nothing was installed", ""},
      {"archive", Errorf("%w: the archive does not contain %s", selfupdate::ErrArchive, "ostrelctl"), 1,
       "the downloaded update could not be read and was discarded; nothing was installed", ""},
      {"checksum unavailable",
       Errorf("%w: %s is not listed in checksums.txt", selfupdate::ErrChecksumUnavailable, name), 1,
       "the downloaded update failed verification and was discarded; nothing was installed", ""},
      {"incomplete", Errorf("%w: %s: %w", selfupdate::ErrIncompleteDownload, "http://x/a", errors::New("unexpected EOF")),
       1, "the update download did not finish; nothing was installed", ""},
      {"cannot replace", Errorf("%w: %s: %w", selfupdate::ErrCannotReplace, "/usr/local/bin", errors::New("open x: permission denied")),
       1, "cannot replace the installed binary: /usr/local/bin: open x: permission denied",
       "re-run with sudo, or reinstall into a writable directory with `--dir`"},
      {"development build", Errorf("%w: this is %s", selfupdate::ErrDevelopmentBuild, "0.1.0-dev"), 1,
       "development builds are not distributed here: this is 0.1.0-dev",
       "development builds come from the edge GitHub prerelease, not releases.ostrel.example"},
      {"interrupted download",
       Errorf("%w: %s: %w", selfupdate::ErrIncompleteDownload, "http://x/a", ErrCanceled), 1, "interrupted", ""},
      {"an available update", selfupdate::ErrUpdateAvailable, 7, "a newer version is available", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exitCode(c.err), c.code) << c.name;
    EXPECT_EQ(userFacing(c.err), c.message) << c.name;
    EXPECT_EQ(errorHint(c.err), c.hint) << c.name;
  }
  // An available update is silent, while a resolve failure is reported.
  EXPECT_TRUE(silent(selfupdate::ErrUpdateAvailable));
  EXPECT_FALSE(silent(selfupdate::ErrResolve));
}

}  // namespace
}  // namespace ostrel::main
