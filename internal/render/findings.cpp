/*
 * Renders validation results, health results and the service's rejection, each as text or as a
 * JSON document. Text forms share checkedSummary, severitySummary and writeFindings, which print
 * counts and findings with Plain-sanitised labels; JSON forms share writeCounts and
 * writeFindingList, with keys written in alphabetical order. Validate and Health pick the form
 * from OutputMode and return the first write failure. ValidationError writes its text form
 * straight to the stream, ignoring write results. roundedSeconds gives both health forms the
 * elapsed time in whole seconds.
 */
#include "internal/render/findings.h"

#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"

namespace ostrel::render {

namespace json = platform::json;
namespace text = platform::text;

namespace {

// Printed when validation has no findings and zero counts, and when a health result has no
// verification ID.
constexpr std::string_view kNothingToCheck = "Nothing to check — no boundaries, taints or variables found.\n";
// The JSON rejection shows this when the service's message is blank after trimming.
constexpr std::string_view kRejectedFallback = "Ostrel rejected the local files";

std::string line(std::string s) {
  s += '\n';
  return s;
}

void writeCounts(json::Writer& j, int boundaries, int taints, int variables) {
  j.BeginObject();
  j.Key("boundaries").Int(boundaries);
  j.Key("taints").Int(taints);
  j.Key("variables").Int(variables);
  j.EndObject();
}

void writeFindingList(json::Writer& j, const std::vector<domain::Finding>& findings) {
  j.BeginArray();
  // Each finding is serialised by domain::WriteJSON; an empty list yields [].
  for (const auto& f : findings) domain::WriteJSON(j, f);
  j.EndArray();
}

}  // namespace

// Rounds half away from zero: 1.5 s gives 1 with remainder 500000000, which reaches the half, so
// 2; -1.5 s truncates to -1 with remainder -500000000, so -2; 1.4999 s stays 1.
std::int64_t roundedSeconds(std::chrono::nanoseconds d) {
  constexpr std::int64_t kSecond = 1'000'000'000, kHalf = kSecond / 2;
  const std::int64_t ns = d.count();
  // Whole seconds, then the remainder against a half: no overflow near the limits.
  std::int64_t secs = ns / kSecond;
  const std::int64_t rem = ns % kSecond;
  if (rem >= kHalf) ++secs;
  if (rem <= -kHalf) --secs;
  return secs;
}

// ---- shared pieces ----

std::string boundaryLabel(std::string_view id, std::string_view name, std::string_view ruleID) {
  // Prefers the name, falling back to the id; the rule id is appended only when a label exists.
  // Name "", id "b1", rule "r2" gives "b1 / r2"; with id and name both empty the result is ""
  // whatever the rule.
  std::string label = Plain(name);
  if (label.empty()) label = Plain(id);
  if (label.empty() || ruleID.empty()) return label;
  return label + " / " + Plain(ruleID);
}

// Zero counts are skipped and 1 takes the singular: (1, 0, 3) gives "1 boundary, 3 variables"; all
// zero gives "", which callers treat as nothing checked.
std::string checkedSummary(int boundaries, int taints, int variables) {
  struct part {
    int n;
    const char* one;
    const char* many;
  };
  std::string out;
  for (const part& p : {part{boundaries, "boundary", "boundaries"}, part{taints, "taint", "taints"},
                        part{variables, "variable", "variables"}}) {
    if (p.n == 0) continue;
    if (!out.empty()) out += ", ";
    out += errors::Sprintf("%d %s", p.n, p.n == 1 ? p.one : p.many);
  }
  return out;
}

// Only error, warning and notice are read, always in that order, and counts of zero or less are
// skipped: {"warning": 2, "error": 1} gives "1 error, 2 warning".
std::string severitySummary(const std::map<std::string, int>& counts) {
  std::string out;
  for (const char* severity : {"error", "warning", "notice"}) {
    auto it = counts.find(severity);
    if (it == counts.end() || it->second <= 0) continue;
    if (!out.empty()) out += ", ";
    out += errors::Sprintf("%d %s", it->second, severity);
  }
  return out.empty() ? "no severities reported" : out;
}

void writeFindings(errWriter& ew, const std::vector<domain::Finding>& findings) {
  for (const auto& f : findings) {
    // Severity, code and message are each sanitised; the boundary label is added in parentheses
    // only when non-empty.
    std::string l = errors::Sprintf("  - [%s] %s: %s", Plain(f.Severity), Plain(f.Code), Plain(f.Message));
    std::string label = boundaryLabel(f.BoundaryID, f.BoundaryName, f.RuleID);
    if (!label.empty()) l += " (" + label + ")";
    ew.Write(line(std::move(l)));
    for (const auto& c : f.ConflictsWith) {
      // Conflicts are indented six blanks under their finding, and the label is printed even when
      // it is empty.
      ew.Write(errors::Sprintf("      conflicts with %s%s\n", boundaryLabel(c.BoundaryID, c.BoundaryName, c.RuleID),
                               c.WinsAtRuntime ? " [wins at runtime]" : ""));
    }
  }
}

// ---- validation ----

errors::Status writeValidateText(Stream& w, const domain::ValidateResult& r) {
  errWriter ew(w);
  const auto& findings = r.VerifyResult.Findings;
  // With no findings the text is either the checked summary or the fixed nothing-to-check line,
  // never a findings header.
  if (findings.empty()) {
    std::string summary = checkedSummary(r.Boundaries, r.Taints, r.Variables);
    if (summary.empty()) {
      ew.Write(kNothingToCheck);
    } else {
      ew.Write(errors::Sprintf("All valid — checked %s.\n", summary));
    }
    return ew.status();
  }
  // The mode is the service client's own word, printed as it stands.
  ew.Write(errors::Sprintf("%s findings (%d — %s):\n", r.VerifyResult.Mode, static_cast<long>(findings.size()),
                           severitySummary(r.VerifyResult.CountBySeverity())));
  writeFindings(ew, findings);
  return ew.status();
}

errors::Status Validate(Stream& w, OutputMode mode, const domain::ValidateResult& r) {
  if (mode != OutputMode::JSON) return writeValidateText(w, r);
  return writeJSON(w, [&](json::Writer& j) {
    j.BeginObject();
    j.Key("checked");
    writeCounts(j, r.Boundaries, r.Taints, r.Variables);
    j.Key("findings");
    writeFindingList(j, r.VerifyResult.Findings);
    j.Key("mode").String(r.VerifyResult.Mode);
    // "valid" comes from Blocking() rather than from whether the findings list is empty.
    j.Key("valid").Bool(!r.VerifyResult.Blocking());
    j.EndObject();
  });
}

// ---- health ----

errors::Status healthJSON(Stream& w, const domain::HealthResult& r) {
  const auto& v = r.Verification;
  return writeJSON(w, [&](json::Writer& j) {
    j.BeginObject();
    j.Key("attached").Bool(r.Attached);
    j.Key("baseVersion").String(v.BaseVersion);
    // "checked" is present only when counts were gathered, and "error" only when the verification
    // carries one.
    if (r.Checked) {
      j.Key("checked");
      writeCounts(j, r.Boundaries, r.Taints, r.Variables);
    }
    j.Key("elapsedSeconds").Int(roundedSeconds(r.Elapsed));
    if (v.Error) {
      j.Key("error");
      domain::WriteJSON(j, *v.Error);
    }
    j.Key("findings");
    writeFindingList(j, v.Findings);
    j.Key("hashVersion").Int(v.HashVersion);
    // "healthy" has three outcomes: the blocking verdict when conclusive, false for a succeeded
    // run whose findings were not read, and otherwise no key at all.
    if (r.Conclusive()) {
      j.Key("healthy").Bool(!r.Blocking());
    } else if (r.FindingsUnread && v.State == domain::VerificationState::Succeeded) {
      // A script that reads only this key must not take an unread run for a healthy one.
      j.Key("healthy").Bool(false);
    }
    j.Key("state").String(domain::StateText(v.State));
    j.Key("truncated").Bool(v.Truncated);
    j.Key("verificationId").String(v.ID);
    j.EndObject();
  });
}

errors::Status writeHealthText(Stream& w, const domain::HealthResult& r) {
  errWriter ew(w);
  const auto& v = r.Verification;
  // An empty verification ID prints only the nothing-to-check line and no status.
  if (v.ID.empty()) {
    ew.Write(kNothingToCheck);
    return ew.status();
  }
  std::string status = errors::Sprintf("Verification %s %s", Plain(v.ID), domain::StateText(v.State));
  const std::int64_t waited = roundedSeconds(r.Elapsed);
  // The wait is shown only for a run that was not already attached and lasted at least half a
  // second after rounding; an attached run shows "(already analyzed)" instead.
  if (!r.Attached && waited > 0) {
    status += " (waited " + text::FormatDuration(std::chrono::seconds(waited)) + ")";
  }
  if (r.Attached) status += " (already analyzed)";
  if (r.Checked) {
    std::string summary = checkedSummary(r.Boundaries, r.Taints, r.Variables);
    if (!summary.empty()) status += " — checked " + summary;
  }
  // "no findings" is claimed only for a conclusive result, so an empty list from an unfinished run
  // is not called clean.
  if (r.Conclusive() && v.Findings.empty()) status += " — no findings";
  status += ".";
  ew.Write(line(std::move(status)));

  // A non-terminal verification stops after the status line, so neither findings nor the
  // truncation note appear.
  if (!v.Terminal()) return ew.status();
  if (!v.Findings.empty()) {
    ew.Write(errors::Sprintf("verification findings (%d — %s):\n", static_cast<long>(v.Findings.size()),
                             severitySummary(r.CountBySeverity())));
    writeFindings(ew, v.Findings);
  }
  if (v.Truncated) ew.Write("Incomplete: more findings exist than were retrieved, so this is not a verdict.\n");
  return ew.status();
}

errors::Status Health(Stream& w, OutputMode mode, const domain::HealthResult& r) {
  if (mode == OutputMode::JSON) return healthJSON(w, r);
  return writeHealthText(w, r);
}

// ---- the service's rejection ----

std::string detailLocation(const bff::ErrorDetail& d) {
  // Joins category, key, field and path: "policy", "b1", "when", "/x" gives "policy/b1 when (/x)";
  // TrimSpace removes the leading blank when earlier parts are empty, so a field alone gives
  // "when".
  std::string loc = d.Category;
  if (!d.Key.empty()) loc = loc.empty() ? d.Key : loc + "/" + d.Key;
  if (!d.Field.empty()) loc = std::string(platform::text::TrimSpace(loc + " " + d.Field));
  if (!d.Path.empty()) loc = std::string(platform::text::TrimSpace(loc + " (" + d.Path + ")"));
  return loc;
}

errors::Status ValidationError(Stream& w, OutputMode mode, const bff::ValidationError& e, int exitCode) {
  const std::string_view message = platform::text::TrimSpace(e.Message);
  if (mode == OutputMode::JSON) {
    const std::string_view shown = message.empty() ? kRejectedFallback : message;
    return writeJSON(w, [&](json::Writer& j) {
      j.BeginObject();
      j.Key("code").String(e.Code);
      j.Key("details");
      // "details" is null rather than [] when the service sent none.
      if (e.Details.empty()) {
        j.Null();
      } else {
        j.BeginArray();
        for (const auto& d : e.Details) bff::WriteJSON(j, d);
        j.EndArray();
      }
      // The same text is written under both "error" and "message".
      j.Key("error").String(shown);
      j.Key("exitCode").Int(exitCode);
      j.Key("message").String(shown);
      j.EndObject();
    });
  }

  // This display replaces the failure line, so a failed write has nowhere to go.
  if (e.Details.empty()) {
    // Everything after the colon came from the service: sanitise all of it.
    const std::string text = Plain(e.Code + " " + e.Message);
    (void)w.Write(errors::Sprintf("Validation failed: %s\n", platform::text::TrimSpace(text)));
    return {};
  }
  (void)w.Write(errors::Sprintf("Validation failed (%d):\n", static_cast<long>(e.Details.size())));
  if (!message.empty()) (void)w.Write("  " + Plain(message) + "\n");
  for (const auto& d : e.Details) {
    const std::string loc = detailLocation(d);
    // Each detail has one of three shapes: message only when there is no location, location only
    // when the message is blank, otherwise "location: message".
    if (loc.empty()) {
      (void)w.Write("  - " + Plain(d.Message) + "\n");
    } else if (platform::text::TrimSpace(d.Message).empty()) {
      (void)w.Write("  - " + Plain(loc) + "\n");
    } else {
      (void)w.Write("  - " + Plain(loc) + ": " + Plain(d.Message) + "\n");
    }
  }
  return {};
}

}  // namespace ostrel::render
