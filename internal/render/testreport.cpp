/*
 * Renders a test runner's report either as text for a terminal or as one JSON document, with
 * TestReport choosing by output mode. The text path writes the warnings, then each suite's path
 * with a PASS or FAIL line per case and its failure messages, then the line from testSummaryLine
 * and a warning count. Every name, path, message and warning in the text passes through Plain. The
 * JSON path builds the same data through the writer that writeJSON hands out, so strings stay
 * whole and the writer escapes them.
 */
#include "internal/render/testreport.h"

#include "internal/platform/json/json.h"

namespace ostrel::render {

namespace json = platform::json;

namespace {

errors::Status writeTestReportText(Stream& s, const tester::Report& r) {
  // The tests show that once a write fails, no later write reaches the stream, and status()
  // returns that first error.
  errWriter w(s);
  for (const auto& warning : r.Warnings) w.Write("warning: " + Plain(warning) + "\n");
  // The blank line that separates warnings from suites appears only when there are warnings, so an
  // empty report starts with the summary's own blank line.
  if (!r.Warnings.empty()) w.Write("\n");
  for (const auto& suite : r.Suites) {
    w.Write(Plain(suite.Path) + "\n");
    for (const auto& c : suite.Cases) {
      w.Write(std::string("  ") + (c.Passed() ? "PASS" : "FAIL") + "  " + Plain(c.Name) + "\n");
      // Failure messages are indented ten spaces, which puts them under the case name after "
      // PASS  " or "  FAIL  ".
      for (const auto& f : c.Failures) w.Write("          " + Plain(f.Message) + "\n");
    }
  }
  w.Write("\n" + testSummaryLine(r.Summary) + "\n");
  if (!r.Warnings.empty()) {
    // The count line appears only with warnings; the size is cast to long long for the %d format.
    w.Write(errors::Sprintf("%d warning(s) above — these do not fail the run, but a case that warns may not be "
                            "testing what its name says\n",
                            static_cast<long long>(r.Warnings.size())));
  }
  return w.status();
}

void testCaseJSON(json::Writer& j, const tester::CaseReport& c) {
  j.BeginObject();
  // Keys are written in sorted order by hand because the writer keeps the order it is given. An
  // unset allow (std::nullopt) leaves the key out.
  if (c.Allow) j.Key("allow").Bool(*c.Allow);
  // An empty failure list leaves the "failures" key out rather than writing an empty array.
  if (!c.Failures.empty()) {
    j.Key("failures").BeginArray();
    for (const auto& f : c.Failures) j.String(f.Message);
    j.EndArray();
  }
  j.Key("name").String(c.Name);
  j.Key("outcome").String(c.Outcome);
  j.Key("passed").Bool(c.Passed());
  j.EndObject();
}

void testReportJSON(json::Writer& j, const tester::Report& r) {
  j.BeginObject();
  // "suites" is always written, even as an empty array, and "summary" always follows it. Only
  // "warnings" is omitted when empty.
  j.Key("suites").BeginArray();
  for (const auto& suite : r.Suites) {
    j.BeginObject();
    j.Key("cases").BeginArray();
    for (const auto& c : suite.Cases) testCaseJSON(j, c);
    j.EndArray();
    j.Key("name").String(suite.Name);
    j.Key("path").String(suite.Path);
    j.EndObject();
  }
  j.EndArray();
  const tester::Summary& s = r.Summary;
  j.Key("summary").BeginObject();
  j.Key("cases").Int(s.Cases);
  j.Key("failed").Int(s.Failed);
  j.Key("passed").Int(s.Passed);
  j.Key("requests").Int(s.Requests);
  j.Key("suites").Int(s.Suites);
  j.EndObject();
  if (!r.Warnings.empty()) {
    j.Key("warnings").BeginArray();
    for (const auto& w : r.Warnings) j.String(w);
    j.EndArray();
  }
  j.EndObject();
}

}  // namespace

std::string testSummaryLine(const tester::Summary& s) {
  // count picks the singular or plural word, so Summary{2, 4, 3, 1, 1} reads "3 passed, 1 failed,
  // 4 cases in 2 suites (1 request)." and zero takes the plural ("0 requests").
  return errors::Sprintf("%d passed, %d failed, %s in %s (%s).", s.Passed, s.Failed, count(s.Cases, "case", "cases"),
                         count(s.Suites, "suite", "suites"), count(s.Requests, "request", "requests"));
}

errors::Status TestReport(Stream& w, OutputMode mode, const tester::Report& report) {
  // Any mode other than JSON gets the text form.
  if (mode == OutputMode::JSON) return writeJSON(w, [&](json::Writer& j) { testReportJSON(j, report); });
  return writeTestReportText(w, report);
}

}  // namespace ostrel::render
