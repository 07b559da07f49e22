// Reading a JSON answer while it arrives: the skeleton of the first value is
// kept, the items of the named array members are parsed one at a time.
#include <algorithm>
#include <utility>

#include "internal/bff/wire.h"
#include "internal/platform/json/json.h"

namespace ostrel::bff::wire {

namespace json = platform::json;

namespace {

// An item sits two containers deep in the answer, so it may nest two fewer.
const json::ParseOptions kItemOptions{json::ParseOptions{}.maxDepth - 2};
// Longer texts are not kept as keys: no named member's key is that long, escaped or not.
constexpr std::size_t kMaxKey = 128;

// Whether only blanks and exactly one comma stand in s.
bool oneComma(std::string_view s) {
  int commas = 0;
  for (char c : s) {
    if (c == ',') {
      ++commas;
    } else if (!json::IsSpace(c)) {
      return false;
    }
  }
  return commas == 1;
}

// The index of the next quote or backslash at or after i, or the end: most
// of an answer is string text, which is skipped over.
std::size_t skipStringText(std::string_view piece, std::size_t i) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(piece.data());
  const std::size_t n = piece.size();
  for (;;) {
    i = json::SkipStringPlain(bytes, i, n);
    if (i == n || piece[i] == '"' || piece[i] == '\\') return i;
    ++i;
  }
}

}  // namespace

std::string_view firstValue(std::string_view s) {
  std::size_t i = s.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return s;
  if (s[i] != '{' && s[i] != '[' && s[i] != '"') {
    // A bare number or literal runs to the next delimiter: "123abc" is one
    // broken word, not 123 followed by something unread.
    return s.substr(0, s.find_first_of(" \t\r\n,]}[{\"", i));
  }
  const std::size_t end = json::ValueEnd(s);
  return end == std::string_view::npos ? s : s.substr(0, end);
}

ItemStream::ItemStream(std::vector<std::string> arrays, OnItem onItem)
    : arrays_(std::move(arrays)), onItem_(std::move(onItem)) {}

void ItemStream::Reset() {
  // A fresh reader in place: every buffer released, every member at its start.
  *this = ItemStream(std::move(arrays_), std::move(onItem_));
}

// The scan reads strings and nesting as a whole parse does as long as the
// text keeps to the grammar; where it does not, the text that breaks it is in
// an item or in the skeleton, whose parse then reports it.
void ItemStream::Feed(std::string_view piece) {
  std::size_t i = 0;
  std::size_t run = 0;  // the first byte not yet appended to the item or the skeleton
  while (i < piece.size()) {
    if (mode_ == Mode::Done || mode_ == Mode::Failed) return;
    if (mode_ == Mode::Verbatim) break;
    if (inString_ && !escaped_ && !inKey_) {
      i = skipStringText(piece, i);
      if (i == piece.size()) break;
    }
    const char c = piece[i];
    if (mode_ == Mode::Start) {
      begin(c);
    } else if (inString_) {
      stringByte(c);
    } else {
      structure(piece, i, run);
    }
    ++i;
  }
  flush(piece, run, piece.size());
}

// Feed's steps are inline: they run for nearly every byte outside string text.
inline void ItemStream::flush(std::string_view piece, std::size_t& run, std::size_t to) {
  (inItem_ ? item_ : skel_).append(piece.data() + run, to - run);
  run = to;
}

// Before the first value: an object is read member by member, anything else
// is kept as it stands.
inline void ItemStream::begin(char c) {
  if (c == '{') {
    mode_ = Mode::Object;
    depth_ = 1;
  } else if (!json::IsSpace(c)) {
    mode_ = Mode::Verbatim;
  }
}

// A byte inside a string: an escape, the closing quote, or text; the text of
// a string that may be a key of the answer is kept.
inline void ItemStream::stringByte(char c) {
  if (escaped_) {
    escaped_ = false;
  } else if (c == '\\') {
    escaped_ = true;
  } else if (c == '"') {
    inString_ = false;
  }
  if (inKey_) {
    if (key_.size() <= kMaxKey) key_ += c;
    if (!inString_) inKey_ = false;
  }
}

// A byte outside strings at piece[i]: nesting, the end of a key, and the
// start and end of each item of a named array member. The item ends with its
// closing bracket; the answer's object ends the reading.
inline void ItemStream::structure(std::string_view piece, std::size_t i, std::size_t& run) {
  const char c = piece[i];
  switch (c) {
    case '"':
      inString_ = true;
      if (!inItem_ && depth_ == 1) {
        inKey_ = true;
        key_.assign(1, c);
      }
      break;
    case ':':
      if (!inItem_ && depth_ == 1) endKey();
      break;
    case '{':
    case '[':
      if (!inItem_ && namedArray_ && depth_ == 2 && c == '{') {
        flush(piece, run, i);
        inItem_ = true;
      }
      if (++depth_ == 2) {
        namedArray_ = c == '[' && std::find(arrays_.begin(), arrays_.end(), member_) != arrays_.end();
      }
      break;
    case '}':
    case ']':
      --depth_;
      if (inItem_ && depth_ == 2) {
        flush(piece, run, i + 1);
        endItem();
        break;
      }
      if (depth_ == 1) namedArray_ = false;
      if (depth_ == 0) {
        flush(piece, run, i + 1);
        mode_ = Mode::Done;
      }
      break;
    default:
      break;
  }
}

void ItemStream::endKey() {
  member_.clear();
  if (key_.size() > kMaxKey) return;
  if (auto k = json::Parse(key_); k && k->IsString()) member_ = std::move(k->text);
}

void ItemStream::endItem() {
  inItem_ = false;
  auto v = json::Parse(item_, kItemOptions);
  if (!v) {
    // The item's own error is the answer's first one unless the text before
    // it already broke the grammar: a parse of that text followed by the
    // item's opening brace then fails before its end.
    static const std::string kEnd = json::Parse("{").error().Text();
    auto before = json::Parse(skel_ + "{");
    syntax_ = !before && before.error().Text() != kEnd ? before.error() : v.error();
    mode_ = Mode::Failed;
    std::string().swap(item_);
    return;
  }
  const std::size_t slot = onItem_(member_, item_, *v);
  item_.clear();
  // Two values with only a comma between them read as one value would, so a
  // run that grows keeps the skeleton's grammar.
  const bool follows = run_.count > 0 && slot == run_.first + run_.count && runEnd_ <= skel_.size() &&
                       oneComma(std::string_view(skel_).substr(runEnd_));
  if (follows) {
    skel_.resize(runAt_);
    ++run_.count;
  } else {
    runAt_ = skel_.size();
    run_ = Run{slot, 1};
  }
  skel_ += "{\"\":[";
  skel_ += std::to_string(run_.first);
  skel_ += ',';
  skel_ += std::to_string(run_.count);
  skel_ += "]}";
  runEnd_ = skel_.size();
}

Status ItemStream::Finish() {
  if (mode_ == Mode::Failed) return errors::Fail(syntax_);
  if (inItem_) {
    // An item cut short is parsed where it stands, so its error is reported as the whole text's.
    skel_ += item_;
    std::string().swap(item_);
    inItem_ = false;
  }
  src_ = firstValue(skel_);
  OSTREL_TRY_ASSIGN(root_, json::Parse(src_));
  return {};
}

std::optional<ItemStream::Run> ItemStream::Items(const json::Value& item) {
  if (!item.IsObject() || item.members.size() != 1) return std::nullopt;
  const auto& numbers = item.members.front().value.items;
  if (numbers.size() != 2) return std::nullopt;
  auto number = [](const json::Value& v) {
    std::size_t n = 0;
    for (char c : v.text) n = n * 10 + static_cast<std::size_t>(c - '0');
    return n;
  };
  return Run{number(numbers[0]), number(numbers[1])};
}

}  // namespace ostrel::bff::wire
