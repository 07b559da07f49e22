// Wire records shared by the endpoint calls: the change-set body of apply,
// validate and the verification submission, and the decoding helpers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/bff/client.h"

namespace ostrel::bff {

// Body of apply, validate and the verification submission.
struct applyRequest {
  int hashVersion = entities::kHashVersion;
  std::string baseVersion;
  const std::vector<domain::ManifestEntry>* manifest = nullptr;
  SortedEntities upserts;
  std::vector<const domain::Ref*> removed;

  Result<std::string> Marshal() const;
};

// The request for a change set; it points into batch, which must outlive it.
applyRequest newApplyRequest(const domain::BatchApply& batch, const std::string& baseVersion);

namespace wire {

// The source span of the first JSON value in s (all of s when the value
// itself breaks the grammar, so that parsing reports where), so that whatever
// follows the value is never looked at.
std::string_view firstValue(std::string_view s);

// Reads a JSON answer piece by piece as it arrives, so that the whole body is
// never held. Each object item of the top-level object's array members named
// in `arrays` is parsed on its own as soon as it is complete and handed to the
// item callback, which keeps what it needs and returns a number by which the
// item is found again. In the text that remains (the skeleton) a run of items
// handed over one after another, numbered one after another, stands as one
// placeholder that carries the first number and the count, so that the
// skeleton stays small however many items there are. Finish parses the
// skeleton. Syntax errors are those of a parse of the whole answer's first
// value: the same first error, in the same words.
class ItemStream {
 public:
  using OnItem = std::function<std::size_t(std::string_view member, std::string_view src,
                                           const platform::json::Value& item)>;
  ItemStream(std::vector<std::string> arrays, OnItem onItem);

  // Forgets everything read (a new attempt).
  void Reset();
  void Feed(std::string_view piece);
  // The syntax error of the answer, if any; otherwise Root() and Source() are the skeleton.
  Status Finish();
  const platform::json::Value& Root() const { return root_; }
  std::string_view Source() const { return src_; }
  // The numbers of the items that an item of a named array member of Root()
  // stands for: the first and the count; none for an item that was not
  // handed over (one that is not an object).
  struct Run {
    std::size_t first = 0;
    std::size_t count = 0;
  };
  static std::optional<Run> Items(const platform::json::Value& item);

 private:
  enum class Mode { Start, Object, Verbatim, Done, Failed };
  // The steps of Feed; run is the first byte of the piece not yet appended.
  void flush(std::string_view piece, std::size_t& run, std::size_t to);
  void begin(char c);
  void stringByte(char c);
  void structure(std::string_view piece, std::size_t i, std::size_t& run);
  void endItem();
  void endKey();

  std::vector<std::string> arrays_;
  OnItem onItem_;
  Mode mode_ = Mode::Start;
  std::string skel_;
  std::string item_;
  bool inItem_ = false;
  int depth_ = 0;  // containers open, the top-level object counting 1
  bool inString_ = false;
  bool escaped_ = false;
  bool inKey_ = false;       // a string of the top-level object is kept as a possible key
  std::string key_;          // its text as written, quotes included
  std::string member_;       // the current member's key, decoded
  bool namedArray_ = false;  // inside an array that is the value of a named member
  // The last placeholder: where it begins and ends in the skeleton, and its run.
  std::size_t runAt_ = 0;
  std::size_t runEnd_ = 0;
  Run run_;
  errors::Error syntax_;
  platform::json::Value root_;
  std::string_view src_;
};


Status decodeManifestEntry(std::string_view src, const platform::json::Value& v, domain::ManifestEntry& out);
void writeManifestEntries(platform::json::Writer& w, const std::vector<domain::ManifestEntry>& entries);
// The members "boundaries", "taints" and "variables", each a list ([] when empty).
errors::Status writeEntityLists(platform::json::Writer& w, const SortedEntities& sorted);

// The credentials cut from every text of the findings that is only shown
// (all but the severity), once they have passed the checks.
void cutShown(const Redactor& r, std::vector<domain::Finding>& findings);

// A findings array: absent or null leaves out unset.
Status decodeFindings(std::string_view src, const platform::json::Value& list,
                      std::optional<std::vector<domain::Finding>>& out);

}  // namespace wire

}  // namespace ostrel::bff
