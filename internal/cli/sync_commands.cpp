// The actions of pull, diff, push, validate and health: each checks its own
// flags, gets the application, calls one operation of the engine and hands
// the outcome to a renderer.
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "internal/cli/cli.h"
#include "internal/cli/holder.h"
#include "internal/cli/prompt.h"
#include "internal/cli/sync_commands.h"
#include "internal/config/output_mode.h"
#include "internal/platform/fs/fs.h"
#include "internal/platform/text/text.h"
#include "internal/render/findings.h"
#include "internal/render/outcomes.h"
#include "internal/render/plan.h"

namespace ostrel::cli {

using errors::Errorf;
using errors::Fail;
using errors::Status;
using platform::context::Context;

// Returns one line including its '\n'; bytes read past it stay buffered for the next call. At end
// of input it returns whatever is left with ended set, and every later call returns empty text
// with ended set.
errors::Result<lineReader::Line> lineReader::ReadLine() {
  Line line;
  while (true) {
    std::size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      line.text = buf_.substr(pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      return line;
    }
    // End of input is considered only after no complete line remains, so buffered lines are all
    // returned first.
    if (eof_) {
      line.text = buf_.substr(pos_);
      pos_ = buf_.size();
      line.ended = true;
      return line;
    }
    // Consumed bytes are dropped before reading more, so the buffer never holds more than one
    // unfinished line plus one chunk.
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      // Interrupted reads are retried. Any other failure is reported against /dev/stdin, whatever
      // descriptor was given.
      if (errno == EINTR) continue;
      return Fail(platform::fs::PathError("read", "/dev/stdin", errno));
    }
    if (n == 0) {
      eof_ = true;
      // Looping back lets the end-of-input branch return the leftover bytes.
      continue;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

errors::Result<bool> promptYesNo(render::Stream& w, lineReader& in, std::string_view question, std::string_view flag) {
  OSTREL_TRY(w.Write(question));
  OSTREL_TRY_ASSIGN(const auto line, in.ReadLine());
  // " Yes\n" becomes "yes" and approves; "yep" or "n" refuses.
  const std::string answer = platform::text::ToLowerASCII(platform::text::TrimASCIISpace(line.text));
  if (answer.empty()) {
    // An empty answer with a newline is a bare Enter and means No. Input that closes without any
    // answer means nobody can answer, so it becomes a usage error.
    if (line.ended) {
      (void)w.Write("\n");
      return Fail(Errorf("%w: cannot ask for confirmation here; pass %s to proceed without prompting", ErrUsage,
                         flag));
    }
    return false;
  }
  return answer == "y" || answer == "yes";
}

namespace {

// "7s", "1m5s", "1h2m3s": whole seconds, halves rounded away from zero.
std::string wholeSeconds(std::chrono::nanoseconds d) {
  // 1.5 s rounds to 2 s and 2.499 s to 2 s. 65.4 s becomes 65 s and is formatted as "1m5s".
  auto secs = static_cast<std::int64_t>(std::llround(static_cast<double>(d.count()) / 1e9));
  return platform::text::FormatDuration(std::chrono::seconds(secs));
}

void stillRunning(render::Stream& err, const std::string& id) {
  std::string plain = render::Plain(id);
  (void)err.Write("verification " + plain + " is still running; read it with:\n  ostrelctl boundaries health " +
                  "--verification-id " + plain + "\n");
}

}  // namespace

Status pullAction(appHolder& h, Command& cmd, bool force) {
  OSTREL_TRY_ASSIGN(const auto a, h.ensure(cmd.Context()));
  const config::OutputMode mode = a->Cfg.Output;
  // This is refused before Pull, so no local file is touched when JSON output is asked for without
  // --force.
  if (mode == config::OutputMode::JSON && !force) {
    return Fail(Errorf("%w: --output json cannot prompt; pass --force", ErrUsage));
  }
  // The reader on descriptor 0 lives for the whole action, so every prompt of this run shares its
  // buffer.
  lineReader in(0);
  render::Stream& out = cmd.Out();
  // Pull receives force together with this callback; the notice is written just before the
  // question on standard output.
  auto confirm = [&](const Context&) -> errors::Result<bool> {
    std::string notice = "This overwrites local boundary, taint, and variable files under " +
                         platform::text::Quote(a->Cfg.Root) + " with the account's current state.\n";
    OSTREL_TRY(out.Write(notice));
    return promptYesNo(out, in, "Continue? [y/N]: ", "--force");
  };
  auto res = a->Sync->Pull(cmd.Context(), force, confirm);
  if (!res) {
    // A refusal is rendered as an ordinary outcome, and that render's status is returned instead
    // of the cancellation error.
    if (errors::Is(res.error(), sync::ErrCanceled)) return render::PullCanceled(out, mode);
    return res;
  }
  return render::Pulled(out, mode);
}

Status diffAction(appHolder& h, Command& cmd) {
  OSTREL_TRY_ASSIGN(const auto a, h.ensure(cmd.Context()));
  OSTREL_TRY_ASSIGN(const auto plan, a->Sync->Diff(cmd.Context()));
  return render::Plan(cmd.Out(), a->Cfg.Output, plan);
}

Status pushAction(appHolder& h, Command& cmd, bool yes) {
  OSTREL_TRY_ASSIGN(const auto a, h.ensure(cmd.Context()));
  const config::OutputMode mode = a->Cfg.Output;
  // In text mode the plan and the question go to standard output along with the result.
  render::Stream* prompt = &cmd.Out();
  if (mode == config::OutputMode::JSON) {
    if (!yes) return Fail(Errorf("%w: --output json cannot prompt; pass --yes", ErrUsage));
    prompt = &cmd.Err();  // standard output receives only the final document
  }
  lineReader in(0);
  // Both the plan and the question use the same stream, so in JSON mode neither reaches standard
  // output.
  auto show = [&](const Context&, const sync::Plan& p) { return render::Plan(*prompt, mode, p); };
  auto confirm = [&](const Context&, const sync::Plan& p) {
    return promptYesNo(*prompt, in, render::PushPrompt(p), "--yes");
  };
  auto out = a->Sync->Push(cmd.Context(), yes, show, confirm);
  if (out.err) {
    // The refusal outcome always goes to standard output, even when the plan went to standard
    // error.
    if (errors::Is(out.err, sync::ErrCanceled)) return render::Canceled(cmd.Out(), mode);
    return Fail(out.err);
  }
  return render::Applied(cmd.Out(), mode, out.plan);
}

Status validateAction(appHolder& h, Command& cmd) {
  OSTREL_TRY_ASSIGN(const auto a, h.ensure(cmd.Context()));
  OSTREL_TRY_ASSIGN(const auto res, a->Sync->Validate(cmd.Context()));
  OSTREL_TRY(render::Validate(cmd.Out(), a->Cfg.Output, res));
  // The findings are rendered first, so they are printed even when blocking findings end the
  // command with ErrValidateFindings.
  if (res.VerifyResult.Blocking()) return Fail(ErrValidateFindings);
  return {};
}

Status healthAction(appHolder& h, Command& cmd, std::chrono::nanoseconds wait, bool noWait,
                    const std::string& verificationId) {
  OSTREL_TRY_ASSIGN(const auto a, h.ensure(cmd.Context()));
  render::Stream& err = cmd.Err();
  // Progress goes only to standard error. Elapsed time under one second is omitted, and 65.4 s
  // shows as " (1m5s)".
  auto progress = [&err](const std::string& id, const std::string& state, std::chrono::nanoseconds elapsed) {
    std::string line = "verification " + render::Plain(id) + " " + render::Plain(state);
    if (elapsed >= std::chrono::seconds(1)) line += " (" + wholeSeconds(elapsed) + ")";
    (void)err.Write(line + "\n");
  };
  // --no-wait is passed to Health as a zero wait budget, whatever --wait says.
  auto out = a->Sync->Health(cmd.Context(), verificationId, noWait ? std::chrono::nanoseconds(0) : wait, progress);
  const domain::HealthResult& r = out.result;
  const std::string& id = r.Verification.ID;
  // Whatever was learned, whether a verification id or a checked result, is rendered before any
  // error is handled, so partial results still reach standard output.
  if (!id.empty() || r.Checked) {
    OSTREL_TRY(render::Health(cmd.Out(), a->Cfg.Output, r));
  }
  if (out.err) {
    if (errors::Is(out.err, sync::ErrWaitBudget)) {
      if (r.Verification.Terminal()) {
        // The run finished, but not every finding could be read in time: it
        // is not running, and reading it again fetches the rest.
        std::string plain = render::Plain(id);
        (void)err.Write("verification " + plain + " did not return every finding, so the result is incomplete; " +
                        "read it again with:\n  ostrelctl boundaries health --verification-id " + plain + "\n");
      } else {
        stillRunning(err, id);
      }
      // With --no-wait, running out of the budget is the expected case and ends successfully after
      // the notice.
      if (noWait) return {};
      return Fail(ErrHealthTimeout);
    }
    // For any other error, the still-running notice is printed if a verification was started but
    // not finished.
    if (!id.empty() && !r.Verification.Terminal()) stillRunning(err, id);
    return Fail(out.err);
  }
  // A result that is incomplete without any error gets the same timeout outcome as an exhausted
  // budget.
  if (!id.empty() && !r.Conclusive()) {
    (void)err.Write("verification " + render::Plain(id) +
                    " did not return every finding, so the result is incomplete\n");
    return Fail(ErrHealthTimeout);
  }
  if (r.Blocking()) return Fail(ErrHealthFindings);
  return {};
}

}  // namespace ostrel::cli
