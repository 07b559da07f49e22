// An in-memory account that answers the account service's export, diff,
// apply and validate endpoints by the same content-hash rules as the tool.
// Transport-free: Handle() takes a request and gives the answer, so that it
// can sit behind any HTTP server (the development service, the loopback
// fakes of the end-to-end tests).
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/domain.h"

namespace ostrel::testing {

struct DevAnswer {
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
};

class DevAccount {
 public:
  explicit DevAccount(domain::ResourceSet initial = {});

  // path is relative to the API prefix, e.g. "/boundaryConfiguration:diff";
  // body is already decompressed.
  DevAnswer Handle(const std::string& method, const std::string& path, const std::string& body);
  // The same, with the two request details that verification reads.
  DevAnswer Handle(const std::string& method, const std::string& path, const std::string& body,
                   const std::string& idempotencyKey, const std::string& pageToken);

  // Verification runs: a run is queued when submitted and moves one state
  // further with each read (running, then its verdict after `reads` reads).
  void SetRunReads(int reads);
  // Findings per page of a finished run.
  void SetFindingsPageSize(int n);
  // Submissions are refused as unavailable for the account.
  void SetVerificationUnavailable(bool on);

  // The skill endpoint answers with this JSON body instead of its own bundle.
  void SetSkillAnswer(std::string body);

  // Rule texts containing this marker are refused by validate (findings) and apply (rejection).
  void SetRejectMarker(std::string marker);
  // Every text the account writes in its own words (error and rejection
  // messages, rejection details, finding messages, evaluation errors) ends
  // with " " and this text; empty: nothing is added.
  void SetEcho(std::string text);
  // The next n requests to a route answer with this status (and Retry-After
  // when > 0) and error code (empty: RATE_LIMITED for 429, else UNAVAILABLE).
  // Status 200 answers with a body that is not JSON at all.
  void FailNext(const std::string& path, int times, int status, int retryAfterSeconds = 0, std::string code = "");
  // The same for the next n reads of a later findings page of a run (reads
  // with a page token) only; the run's first read is answered as usual.
  void FailNextPages(const std::string& path, int times, int status, std::string code = "");
  // After the next diff answer, another writer moves the account once.
  void MoveAfterNextDiff();
  // The next request to a route waits, unanswered, until Release().
  void HoldNext(const std::string& path);
  // Waits until that request is being held; false when none came within a
  // minute (the program never sent it).
  bool WaitUntilHeld();
  void Release();

  // The export answer also lists this resource exactly as given (the raw
  // JSON of a boundary, taint or variable of that category), as another
  // server might send it, with a manifest entry hashed as the tool hashes
  // what it decodes. Only the export sees it.
  void AddExportItem(const std::string& category, std::string rawJSON);

  domain::ResourceSet Snapshot() const;
  std::string BaseVersion() const;
  int Requests(const std::string& path) const;

 private:
  DevAnswer exportAll();
  DevAnswer diff(const std::string& body);
  DevAnswer apply(const std::string& body, bool dryRun, domain::ResourceSet* candidate = nullptr);
  DevAnswer envelope(int status, const std::string& code, const std::string& message,
                     const std::string& detailsJSON = "[]");
  std::vector<std::string> rejected(const domain::ResourceSet& set) const;
  DevAnswer verify(const std::string& body, const std::string& key);
  DevAnswer evaluate(const std::string& body);
  DevAnswer readRun(const std::string& id, const std::string& pageToken);
  struct Run {
    std::string id, baseVersion;
    int reads = 0;
    std::vector<domain::Finding> findings;
  };
  std::string runJSON(const Run& r, const std::string& state, int page);
  std::string stateOf(const Run& r) const;
  std::map<std::string, Run> runs_;
  std::map<std::string, std::string> runByKey_;
  int runReads_ = 2;
  int pageSize_ = 50;
  bool verificationUnavailable_ = false;
  std::string skillAnswer_;

  // The account's content hashes, computed again only after a change.
  const std::map<std::pair<std::string, std::string>, std::string>& accountHashes();
  std::map<std::pair<std::string, std::string>, std::string> hashes_;
  long hashedRevision_ = -1;
  mutable std::mutex mu_;
  std::condition_variable released_;
  std::condition_variable held_;
  std::string holdPath_;
  bool holding_ = false;
  domain::ResourceSet set_;
  long revision_ = 1;
  std::string rejectMarker_ = "REJECT";
  std::string echo_;
  std::string said(std::string text) const { return echo_.empty() ? text : text + " " + echo_; }
  struct Failure {
    int times, status, retryAfter;
    std::string code;
  };
  std::optional<DevAnswer> scripted(std::map<std::string, Failure>& failures, const std::string& path);
  std::map<std::string, Failure> failures_;
  std::map<std::string, Failure> pageFailures_;
  bool moveAfterDiff_ = false;
  std::vector<std::pair<std::string, std::string>> exportItems_;  // category, raw JSON
  std::map<std::string, int> requests_;
};

}  // namespace ostrel::testing
