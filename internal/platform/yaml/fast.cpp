#include "internal/platform/yaml/fast.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>

#include "internal/platform/text/text.h"
#include "internal/platform/yaml/scalar.h"

// The reader accepts a strict subset of YAML and follows libyaml's scanner
// rules for it (how plain scalars continue, how quoted scalars fold, how a
// literal block finds its indentation). Everywhere else it declines rather
// than guess, so that libyaml gives the tree or the error.

namespace ostrel::platform::yaml::detail {

namespace {

using json::Value;
using Kind = json::Value::Kind;
using Col = std::ptrdiff_t;

// libyaml refuses a simple key longer than 1024 characters; stay inside that.
constexpr std::size_t kMaxKeyBytes = 1000;
// The reader recurses once per level; deeper trees go to libyaml.
constexpr int kMaxDepth = 100;
// Mappings up to this size are checked for repeated keys pair by pair.
constexpr std::size_t kSmallMapping = 16;

using Bytes16 = unsigned char __attribute__((vector_size(16)));

Bytes16 load16(const void* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Whether any lane of a comparison's result is set.
bool any16(Bytes16 m) {
  std::uint64_t half[2];
  std::memcpy(half, &m, sizeof half);
  return (half[0] | half[1]) != 0;
}

// Whether 16 bytes are all printable ASCII or line feeds: the common case,
// checked a block at a time.
bool plainASCII16(const unsigned char* p) {
  const Bytes16 v = load16(p);
  return !any16(((v < 0x20) & (v != '\n')) | (v >= 0x7F));
}

// Steps over one character at p[i] that the reader takes as itself:
// printable ASCII, a line feed, or valid UTF-8 from U+00A0 up less the
// characters that libyaml counts as line breaks (U+0085, U+2028, U+2029),
// the byte-order mark and the non-characters U+FFFE and U+FFFF.
bool stepCharacter(const unsigned char* p, std::size_t n, std::size_t& i) {
  auto cont = [&](std::size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
  const unsigned c = p[i];
  if ((c >= 0x20 && c < 0x7F) || c == '\n') {
    ++i;
    return true;
  }
  if (c < 0xC2 || c > 0xF4) return false;
  if (c < 0xE0) {
    if (!cont(i + 1) || (c == 0xC2 && p[i + 1] < 0xA0)) return false;
    i += 2;
    return true;
  }
  if (c < 0xF0) {
    if (!cont(i + 1) || !cont(i + 2)) return false;
    if (c == 0xE0 && p[i + 1] < 0xA0) return false;  // overlong
    if (c == 0xED && p[i + 1] >= 0xA0) return false;  // surrogate
    const unsigned cp = ((c & 0x0F) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
    if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) return false;
    i += 3;
    return true;
  }
  if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return false;
  if (c == 0xF0 && p[i + 1] < 0x90) return false;  // overlong
  if (c == 0xF4 && p[i + 1] >= 0x90) return false;  // beyond U+10FFFF
  i += 4;
  return true;
}

// Whether the text ends in a line feed and holds only characters the reader
// takes as themselves: no tab, carriage return or other control character.
bool readableText(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  if (n == 0 || p[n - 1] != '\n') return false;
  std::size_t i = 0;
  while (i + 16 <= n) {
    if (plainASCII16(p + i)) {
      i += 16;
      continue;
    }
    for (const std::size_t stop = i + 16; i < stop;)
      if (!stepCharacter(p, n, i)) return false;
  }
  while (i < n)
    if (!stepCharacter(p, n, i)) return false;
  return true;
}

// Whether a plain scalar may start at s[0] in block context: not an
// indicator, and "-", "?" or ":" only when a non-blank follows.
bool plainStart(const char* s) {
  switch (s[0]) {
    case '-':
    case '?':
    case ':':
      return s[1] != ' ' && s[1] != '\n';
    case ',': case '[': case ']': case '{': case '}': case '#': case '&': case '*': case '!':
    case '|': case '>': case '\'': case '"': case '%': case '@': case '`': case ' ': case '\n':
      return false;
    default:
      return true;
  }
}

// Whether 16 bytes hold a or b.
bool holds16(const char* p, char a, char b) {
  const Bytes16 v = load16(p);
  return any16((v == static_cast<unsigned char>(a)) | (v == static_cast<unsigned char>(b)));
}

// Whether one line's part of a plain scalar stays a plain scalar: no ": "
// or final ":" (a mapping value) and no " #" (a comment).
bool plainSegment(std::string_view seg) {
  const std::size_t n = seg.size();
  std::size_t i = 0;
  for (;;) {
    while (i + 16 <= n && !holds16(seg.data() + i, ':', '#')) i += 16;
    const std::size_t stop = std::min(n, i + 16);
    for (; i < stop; ++i) {
      const char c = seg[i];
      if (c == ':') {
        if (i + 1 == n || seg[i + 1] == ' ') return false;
      } else if (c == '#') {
        if (i > 0 && seg[i - 1] == ' ') return false;
      }
    }
    if (i == n) return true;
  }
}

bool hasComment(std::string_view s) {
  for (std::size_t i = s.find('#'); i != std::string_view::npos; i = s.find('#', i + 1))
    if (i > 0 && s[i - 1] == ' ') return true;
  return false;
}

bool uniqueKeys(const std::vector<json::Member>& members) {
  const std::size_t n = members.size();
  if (n <= kSmallMapping) {
    for (std::size_t i = 1; i < n; ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (members[i].key == members[j].key) return false;
    return true;
  }
  std::vector<std::string_view> keys;
  keys.reserve(n);
  for (const auto& m : members) keys.emplace_back(m.key);
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

class Parser {
 public:
  Parser(std::string_view s, const ReadOptions& opts)
      : s_(s),
        maxDepth_(std::min(opts.maxDepth, kMaxDepth)),
        maxNodes_(opts.maxNodes),
        maxText_(opts.maxTextBytes) {
    load();
  }

  // One block mapping or block sequence at column 0 filling the whole text,
  // or an empty one in flow style.
  bool Document(Value& root) {
    if (atEnd() || indent_ != 0) return false;
    if (s_ == "[]\n" || s_ == "{}\n") return inlineValue(0, -1, root);
    const bool ok = dash(pos_) ? sequence(0, pos_, false, root) : mapping(0, pos_, root);
    return ok && atEnd() && !refused_;
  }

 private:
  enum class Key { Entry, NotEntry, Decline };
  enum class Quoted { Closed, Open, Bad };

  // ------------------------------------------------------------ lines

  bool atEnd() const { return pos_ >= s_.size(); }
  bool emptyLine() const { return !atEnd() && eol_ == pos_; }

  // Reads the extent of the line at pos_. A line that ends in a blank or
  // opens like a document marker ("---", "...") ends the reading there, as
  // if the text ended, and the document is declined.
  void load() {
    if (atEnd()) return;
    const void* nl = std::memchr(s_.data() + pos_, '\n', s_.size() - pos_);
    eol_ = static_cast<std::size_t>(static_cast<const char*>(nl) - s_.data());
    std::size_t i = pos_;
    while (s_[i] == ' ') ++i;
    indent_ = static_cast<Col>(i - pos_);
    const char c = s_[pos_];
    if ((eol_ > pos_ && s_[eol_ - 1] == ' ') || ((c == '-' || c == '.') && s_[pos_ + 1] == c && s_[pos_ + 2] == c)) {
      refused_ = true;
      pos_ = s_.size();
    }
  }

  void next() {
    pos_ = eol_ + 1;
    load();
  }

  bool dash(std::size_t p) const { return s_[p] == '-' && s_[p + 1] == ' '; }

  // ------------------------------------------------------------ caps

  bool charge(std::size_t textBytes) {
    ++nodes_;
    text_ += textBytes;
    return nodes_ < maxNodes_ && text_ < maxText_;
  }

  bool open() { return ++depth_ < maxDepth_ && charge(0); }
  void close() { --depth_; }

  // ------------------------------------------------------------ collections

  // A block mapping at column col whose first key starts at `at` on the
  // current line (after indentation or a sequence's "- ").
  bool mapping(Col col, std::size_t at, Value& out) {
    if (!open()) return false;
    out.kind = Kind::Object;
    const auto level = static_cast<std::size_t>(depth_);
    if (members_.size() <= level) members_.resize(level + 1);
    members_[level].clear();
    for (;;) {
      std::string key;
      std::size_t after = 0;
      if (keyAt(at, key, after) != Key::Entry || !charge(key.size())) return false;
      Value v;
      if (s_[after] == '\n') {
        next();
        if (!valueBelow(col, v)) return false;
      } else {
        std::size_t p = after + 1;
        while (s_[p] == ' ') ++p;
        if (!inlineValue(p, col, v)) return false;
      }
      members_[level].push_back(json::Member{std::move(key), std::move(v)});
      if (atEnd()) break;
      if (emptyLine() || indent_ > col) return false;
      if (indent_ < col) break;
      at = pos_ + static_cast<std::size_t>(col);
    }
    close();
    out.members.assign(std::make_move_iterator(members_[level].begin()),
                       std::make_move_iterator(members_[level].end()));
    return uniqueKeys(out.members);
  }

  // A block sequence at column col whose first "- " is at `at` on the
  // current line. An indentless one (a mapping value at the mapping's own
  // column) ends at the first line of that column without a dash.
  bool sequence(Col col, std::size_t at, bool indentless, Value& out) {
    if (!open()) return false;
    out.kind = Kind::Array;
    const auto level = static_cast<std::size_t>(depth_);
    if (items_.size() <= level) items_.resize(level + 1);
    items_[level].clear();
    for (;;) {
      const std::size_t q = at + 2;
      if (s_[q] == ' ') return false;
      Value item;
      if (dash(q)) {
        if (!sequence(col + 2, q, false, item)) return false;
      } else {
        std::string key;
        std::size_t after = 0;
        switch (keyAt(q, key, after)) {
          case Key::Entry:
            if (!mapping(col + 2, q, item)) return false;
            break;
          case Key::NotEntry:
            if (!inlineValue(q, col, item)) return false;
            break;
          case Key::Decline:
            return false;
        }
      }
      items_[level].push_back(std::move(item));
      if (atEnd()) break;
      if (emptyLine() || indent_ > col) return false;
      if (indent_ < col) break;
      at = pos_ + static_cast<std::size_t>(col);
      if (!dash(at)) {
        if (indentless) break;
        return false;
      }
    }
    close();
    out.items.assign(std::make_move_iterator(items_[level].begin()), std::make_move_iterator(items_[level].end()));
    return true;
  }

  // The value of a key that ends its line ("key:"), in a mapping at column
  // col: a sequence at the same column, a mapping two columns in, or null.
  bool valueBelow(Col col, Value& out) {
    if (emptyLine()) return false;
    if (atEnd() || indent_ < col || (indent_ == col && !dash(pos_ + static_cast<std::size_t>(col)))) {
      out.kind = Kind::Null;
      return charge(0);
    }
    if (indent_ == col) return sequence(col, pos_ + static_cast<std::size_t>(col), true, out);
    if (indent_ == col + 2) return mapping(col + 2, pos_ + static_cast<std::size_t>(col) + 2, out);
    return false;
  }

  // A key at p that ends in ": " or ":" and the line's end. NotEntry: no key
  // starts here (the text may be a scalar value).
  Key keyAt(std::size_t p, std::string& key, std::size_t& after) {
    const char c = s_[p];
    if (c == '\'' || c == '"') {
      std::size_t end = 0;
      const Quoted q = quotedLine(p + 1, c == '"', key, end);
      if (q == Quoted::Bad) return Key::Decline;
      if (q == Quoted::Open || s_[end] == '\n') return Key::NotEntry;
      if (s_[end] != ':' || (s_[end + 1] != ' ' && s_[end + 1] != '\n') || end - p > kMaxKeyBytes) return Key::Decline;
      after = end + 1;
      return Key::Entry;
    }
    if (!plainStart(s_.data() + p)) return Key::NotEntry;
    for (std::size_t from = p;;) {
      const void* hit = std::memchr(s_.data() + from, ':', eol_ - from);
      if (!hit) return Key::NotEntry;
      const auto colon = static_cast<std::size_t>(static_cast<const char*>(hit) - s_.data());
      const char n = s_[colon + 1];
      if (n != ' ' && n != '\n') {
        from = colon + 1;
        continue;
      }
      const std::string_view k = s_.substr(p, colon - p);
      // A blank before the colon would not be part of the key.
      if (k.back() == ' ' || k.size() > kMaxKeyBytes || hasComment(k)) return Key::Decline;
      const Resolved r = ResolvePlain(k).kind;
      if (r == Resolved::Merge || r == Resolved::NotJSON) return Key::Decline;
      key.assign(k);
      after = colon + 1;
      return Key::Entry;
    }
  }

  // ------------------------------------------------------------ scalars

  // A value that starts at p on the current line; blockIndent is the column
  // of the collection that holds it, below which no continuation line may go.
  bool inlineValue(std::size_t p, Col blockIndent, Value& out) {
    switch (s_[p]) {
      case '\'':
      case '"':
        return quoted(p, blockIndent, out);
      case '|':
        return literal(p, blockIndent, out);
      case '[':
      case '{': {
        const bool seq = s_[p] == '[';
        if (s_[p + 1] != (seq ? ']' : '}') || s_[p + 2] != '\n' || !open()) return false;
        close();
        out.kind = seq ? Kind::Array : Kind::Object;
        next();
        return true;
      }
      default:
        return plainStart(s_.data() + p) && plain(p, blockIndent, out);
    }
  }

  // A plain scalar: its first line from p, then every following line
  // indented past blockIndent, each line break folded into one blank.
  bool plain(std::size_t p, Col blockIndent, Value& out) {
    const std::string_view first = s_.substr(p, eol_ - p);
    if (!plainSegment(first)) return false;
    next();
    bool folded = false;
    while (!atEnd() && (emptyLine() || indent_ > blockIndent)) {
      if (emptyLine()) return false;
      const std::string_view seg =
          s_.substr(pos_ + static_cast<std::size_t>(indent_), eol_ - pos_ - static_cast<std::size_t>(indent_));
      if (seg[0] == '#' || !plainSegment(seg)) return false;
      if (!folded) scratch_.assign(first);
      folded = true;
      scratch_.push_back(' ');
      scratch_.append(seg);
      next();
    }
    const std::string_view text = folded ? std::string_view(scratch_) : first;
    return PlainValue(text, out) != PlainRead::NotJSON && charge(text.size());
  }

  // One line's part of a quoted scalar from i (after the opening quote or
  // the indentation of a continuation line), appended to out. Closed: end is
  // just past the closing quote. Open: the line ended first (end at '\n').
  Quoted quotedLine(std::size_t i, bool dbl, std::string& out, std::size_t& end) {
    const char quote = dbl ? '"' : '\'';
    for (;;) {
      std::size_t j = i;
      while (s_[j] != quote && s_[j] != '\n' && !(dbl && s_[j] == '\\')) ++j;
      out.append(s_.data() + i, j - i);
      i = j;
      if (s_[i] == '\n') {
        end = i;
        return Quoted::Open;
      }
      if (s_[i] == quote) {
        if (!dbl && s_[i + 1] == '\'') {
          out.push_back('\'');
          i += 2;
          continue;
        }
        end = i + 1;
        return Quoted::Closed;
      }
      if (!escape(i, out)) return Quoted::Bad;
    }
  }

  // The escapes the writer uses; any other (an escaped line break
  // included) is left to libyaml.
  bool escape(std::size_t& i, std::string& out) {
    int digits = 0;
    switch (s_[i + 1]) {
      case '0': out.push_back('\0'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'v': out.push_back('\v'); break;
      case 'f': out.push_back('\f'); break;
      case 'r': out.push_back('\r'); break;
      case 'e': out.push_back('\x1B'); break;
      case ' ': out.push_back(' '); break;
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 'N': text::AppendRune(out, 0x85); break;
      case '_': text::AppendRune(out, 0xA0); break;
      case 'L': text::AppendRune(out, 0x2028); break;
      case 'P': text::AppendRune(out, 0x2029); break;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return false;
    }
    i += 2;
    if (digits == 0) return true;
    char32_t v = 0;
    for (int k = 0; k < digits; ++k, ++i) {
      const int h = text::HexDigitValue(s_[i]);
      if (h < 0) return false;
      v = v * 16 + static_cast<char32_t>(h);
    }
    if ((v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return false;
    text::AppendRune(out, v);
    return true;
  }

  // A single- or double-quoted scalar at p; a line break inside folds into
  // one blank and the next line's indentation is dropped.
  bool quoted(std::size_t p, Col blockIndent, Value& out) {
    const bool dbl = s_[p] == '"';
    std::string& text = scratch_;
    text.clear();
    std::size_t i = p + 1;
    std::size_t end = 0;
    for (;;) {
      const Quoted q = quotedLine(i, dbl, text, end);
      if (q == Quoted::Bad) return false;
      if (q == Quoted::Closed) break;
      next();
      if (atEnd() || emptyLine() || indent_ <= blockIndent) return false;
      text.push_back(' ');
      i = pos_ + static_cast<std::size_t>(indent_);
    }
    if (s_[end] != '\n') return false;
    next();
    if (!charge(text.size())) return false;
    out.kind = Kind::String;
    out.text = text;
    return true;
  }

  // A literal block at p ("|", with an optional chomping indicator and
  // indentation digit in either order), read as libyaml reads it: the
  // indentation is the digit past blockIndent or, without one, that of the
  // first non-empty line; empty lines are kept as line breaks, and the
  // chomping indicator decides about the final ones.
  bool literal(std::size_t p, Col blockIndent, Value& out) {
    std::size_t i = p + 1;
    char chomp = 0;
    Col increment = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = s_[i];
      if ((c == '+' || c == '-') && chomp == 0) {
        chomp = c;
        ++i;
      } else if (c >= '1' && c <= '9' && increment == 0) {
        increment = c - '0';
        ++i;
      }
    }
    if (s_[i] != '\n') return false;
    next();
    Col indent = increment == 0 ? 0 : (blockIndent >= 0 ? blockIndent + increment : increment);
    std::size_t breaks = skipEmptyLines();
    if (indent == 0) indent = std::max<Col>({atEnd() ? 0 : indent_, blockIndent + 1, 1});
    std::string& text = scratch_;
    text.clear();
    bool leadingBreak = false;
    while (!atEnd() && indent_ >= indent) {
      if (leadingBreak) text.push_back('\n');
      text.append(breaks, '\n');
      const std::size_t from = pos_ + static_cast<std::size_t>(indent);
      text.append(s_.data() + from, eol_ - from);
      leadingBreak = true;
      next();
      breaks = skipEmptyLines();
    }
    if (chomp != '-' && leadingBreak) text.push_back('\n');
    if (chomp == '+') text.append(breaks, '\n');
    if (!charge(text.size())) return false;
    out.kind = Kind::String;
    out.text = text;
    return true;
  }

  std::size_t skipEmptyLines() {
    std::size_t n = 0;
    for (; emptyLine(); ++n) next();
    return n;
  }

  std::string_view s_;
  // The members and items of the collections being read, a list for each
  // depth, and the text of the scalar being read: reused, so that each
  // collection and text is allocated once at its full size.
  std::vector<std::vector<json::Member>> members_;
  std::vector<std::vector<Value>> items_;
  std::string scratch_;
  std::size_t pos_ = 0;  // start of the current line
  std::size_t eol_ = 0;  // its line feed
  Col indent_ = 0;       // its leading blanks
  bool refused_ = false;
  int depth_ = 0;
  int maxDepth_;
  std::size_t nodes_ = 0;
  std::size_t text_ = 0;
  std::size_t maxNodes_;
  std::size_t maxText_;
};

}  // namespace

std::optional<std::vector<json::Value>> ReadFast(std::string_view src, const ReadOptions& opts) {
  if (!readableText(src)) return std::nullopt;
  Parser parser(src, opts);
  json::Value root;
  if (!parser.Document(root)) return std::nullopt;
  std::vector<json::Value> docs;
  docs.push_back(std::move(root));
  return docs;
}

}  // namespace ostrel::platform::yaml::detail
