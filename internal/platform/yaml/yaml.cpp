/*
 * Turns YAML text into JSON values and JSON values into YAML text. ReadAll first tries the fast
 * reader and otherwise hands the text to Reader, which builds values from libyaml's events on a
 * stack of frames. The reader resolves plain scalars by YAML 1.1 rules, applies merge keys,
 * rejects duplicate keys, and charges nodes, text and alias copies against the ReadOptions caps.
 * Number literals come out as JSON literals: integers as decimals, and floats in their shortest
 * round-trip form only when that keeps the exact decimal value. Emitter writes block collections
 * with keys ordered by NaturalLess, and quotes any text that a reader would resolve to something
 * other than text.
 */
#include "internal/platform/yaml/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

#include "internal/platform/text/text.h"
#include "internal/platform/yaml/fast.h"
#include "internal/platform/yaml/scalar.h"

namespace ostrel::platform::yaml {

namespace {

using json::Value;
using Kind = json::Value::Kind;

// ---------------------------------------------------------------- numbers

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The exact decimal value of a numeric literal: 0.digits x 10^exp, digits
// without leading or trailing zeros (empty for zero, whose sign is ignored).
struct Decimal {
  bool neg = false;
  std::string digits;
  // For example "12.5" gives digits "125" and exp 2, meaning 0.125 x 10^2.
  long long exp = 0;
};

// Accepts [+-]? digits? (. digits?)? ([eE] [+-]? digits)? with at least one mantissa digit.
bool parseDecimal(std::string_view s, Decimal& d) {
  std::size_t i = 0;
  // Reset first, so a failed parse leaves no sign or digits from a previous use of d.
  d = Decimal{};
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) d.neg = s[i++] == '-';
  std::string mant;
  // How many mantissa digits come before the point, or -1 while no point has been seen.
  long long pointPos = -1;
  bool any = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (isDigit(c)) {
      mant.push_back(c);
      any = true;
    } else if (c == '.' && pointPos < 0) {
      pointPos = static_cast<long long>(mant.size());
    } else {
      break;
    }
  }
  // A sign alone, a point alone, or the empty text is not a number.
  if (!any) return false;
  long long e = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    // An exponent marker with no digits after it, as in "1e" or "1e+", is rejected.
    if (i >= s.size()) return false;
    for (; i < s.size(); ++i) {
      if (!isDigit(s[i])) return false;
      // Saturate: such exponents are far outside any double anyway.
      if (e < 1'000'000'000'000LL) e = e * 10 + (s[i] - '0');
    }
    if (eneg) e = -e;
  }
  if (i != s.size()) return false;
  if (pointPos < 0) pointPos = static_cast<long long>(mant.size());
  // Strip leading zeros (moving the point) and trailing zeros.
  std::size_t lead = 0;
  while (lead < mant.size() && mant[lead] == '0') ++lead;
  // All zeros reads as zero with empty digits. d.neg may stay set, which sameDecimalValue ignores
  // for zero.
  if (lead == mant.size()) {
    d.digits.clear();
    d.exp = 0;
    return true;
  }
  std::size_t end = mant.size();
  while (end > lead && mant[end - 1] == '0') --end;
  d.digits = mant.substr(lead, end - lead);
  // For example "0.0250e1": mant is "00250" and pointPos is 1; lead is 2 and trailing zeros trim
  // digits to "25"; exp = 1 - 2 + 1 = 0, which gives 0.25.
  d.exp = pointPos - static_cast<long long>(lead) + e;
  return true;
}

// True only for two parsable literals of the same exact value, such as "1.50" and "15e-1". Any two
// zeros are equal whatever their signs.
bool sameDecimalValue(std::string_view a, std::string_view b) {
  Decimal x, y;
  if (!parseDecimal(a, x) || !parseDecimal(b, y)) return false;
  if (x.digits.empty() || y.digits.empty()) return x.digits.empty() && y.digits.empty();
  return x.neg == y.neg && x.digits == y.digits && x.exp == y.exp;
}

// Shortest text that reads back as the same double: plain decimals between
// 1e-6 and 1e21, exponent form outside, as JSON writers print numbers.
std::string formatDouble(double d) {
  char buf[64];
  const double a = std::fabs(d);
  std::to_chars_result r;
  // Zero skips the exponent form, so it prints in fixed form as "0" or "-0".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // e-07 -> e-7
    const std::size_t n = s.size();
    // to_chars writes at least two exponent digits, so one zero is dropped from a negative
    // exponent: "1e-07" becomes "1e-7". A positive exponent stays as written, as in "1e+21".
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  // With no precision given, to_chars writes the shortest round-trip digits, for example 0.5 as
  // "0.5".
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// A literal in float syntax ([+-]? (.digits | digits(.digits?)?) exponent?)
// rewritten as a valid JSON literal of the same value.
std::string jsonSyntax(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    if (s[i] == '-') out.push_back('-');
    ++i;
  }
  std::size_t intStart = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  std::string_view intPart = s.substr(intStart, i - intStart);
  while (intPart.size() > 1 && intPart[0] == '0') intPart.remove_prefix(1);
  if (intPart.empty()) intPart = "0";
  out.append(intPart);
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t fracStart = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i > fracStart) {
      out.push_back('.');
      out.append(s.substr(fracStart, i - fracStart));
    }
  }
  out.append(s.substr(i));  // the exponent, valid as it stands
  return out;
}

// The literal a float reads as: the shortest round-trip form when it denotes
// the same decimal value, otherwise the literal itself, so that no value is
// ever changed by a read.
std::string floatLiteral(std::string_view s) {
  // For example "1.50" reads as 1.5 and prints as "1.5", which has the same value, so "1.5" is
  // returned. "0.1000000000000000000001" reads as the double nearest 0.1, whose shortest form
  // "0.1" has another value, so the literal is kept.
  std::string lit = jsonSyntax(s);
  double d = 0;
  const char* b = lit.data();
  const char* e = b + lit.size();
#if defined(__cpp_lib_to_chars)
  const auto r = std::from_chars(b, e, d);
  // A literal that does not read fully, or reads as infinite as "1e400" does, is kept as its
  // JSON-syntax text.
  if (r.ec != std::errc() || r.ptr != e || !std::isfinite(d)) return lit;
#else
  // libc++ 16 has no floating-point from_chars. strtod (C locale: nothing
  // here sets another) reads the same JSON-syntax literal; the comparison
  // below keeps any difference in rounding from changing a value.
  char* stop = nullptr;
  d = std::strtod(b, &stop);
  if (stop != e || !std::isfinite(d)) return lit;
#endif
  std::string shortest = formatDouble(d);
  if (sameDecimalValue(shortest, lit)) return shortest;
  return lit;
}

// An integer in any base, as a signed 64-bit value or else an unsigned one:
// an optional sign, a 0x/0o/0b prefix or a leading 0 for octal, digits of
// that base. The value as decimal text.
bool parseBase0Int(std::string_view s, std::string& out) {
  std::size_t i = 0;
  bool neg = false;
  bool sign = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    sign = true;
    ++i;
  }
  unsigned base = 10;
  if (i < s.size() && s[i] == '0' && i + 1 < s.size()) {
    const char p = s[i + 1];
    if (p == 'x' || p == 'X') {
      base = 16;
      i += 2;
    } else if (p == 'o' || p == 'O') {
      base = 8;
      i += 2;
    } else if (p == 'b' || p == 'B') {
      base = 2;
      i += 2;
    } else {
      base = 8;
      i += 1;
    }
  }
  // A prefix with no digits, as in "0x" or "-", is not an integer.
  if (i >= s.size()) return false;
  std::uint64_t v = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (; i < s.size(); ++i) {
    const char c = s[i];
    // Letters count as hex digit values, and the base check below then rejects any digit too large
    // for the base, such as 9 in "09".
    const int digit = text::HexDigitValue(c);
    if (digit < 0) return false;
    const auto dv = static_cast<unsigned>(digit);
    if (dv >= base) return false;
    // Rejects any value that would overflow 64 bits before it is computed.
    if (v > (kMax - dv) / base) return false;  // beyond 64 bits
    v = v * base + dv;
  }
  constexpr std::uint64_t kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (neg) {
    // Negative values go down to -2^63, one past the positive int64 limit.
    if (v > kInt64Max + 1) return false;
    out = v == 0 ? "0" : "-" + std::to_string(v);
    return true;
  }
  // A plus-signed value above the int64 limit is rejected; without a sign, values up to the uint64
  // limit are accepted.
  if (v > kInt64Max && sign) return false;  // ParseUint takes no sign
  out = std::to_string(v);
  return true;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool yamlStyleFloat(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t d = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == d) return false;
  } else {
    const std::size_t d = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == d) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && isDigit(s[i])) ++i;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t d = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == d) return false;
  }
  return i == s.size();
}

// Four digits and a dash open every YAML timestamp (2024-01-01, 2024-1-2T10:00:00Z).
bool looksLikeTimestamp(std::string_view s) {
  // "2024-1-2" is the shortest date allowed, at 8 bytes.
  if (s.size() < 8) return false;
  for (int k = 0; k < 4; ++k)
    if (!isDigit(s[static_cast<std::size_t>(k)])) return false;
  if (s[4] != '-') return false;
  std::size_t i = 5;
  auto digits12 = [&] {
    const std::size_t d = i;
    while (i < s.size() && isDigit(s[i]) && i - d < 2) ++i;
    return i > d;
  };
  if (!digits12() || i >= s.size() || s[i] != '-') return false;
  ++i;
  if (!digits12()) return false;
  // Only the date part is checked; after a T, a blank or a tab, nothing more is looked at.
  return i == s.size() || s[i] == 'T' || s[i] == 't' || s[i] == ' ' || s[i] == '\t';
}

// ^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$
bool isBase60Float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size() || !isDigit(s[i])) return false;
  while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) ++i;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    ++i;
    const std::size_t d = i;
    while (i < s.size() && isDigit(s[i]) && i - d < 2) ++i;
    const std::size_t n = i - d;
    if (n == 0) return false;
    // A two-digit group must start with 0 to 5, so "1:20" matches and "1:60" does not. Only
    // ReadsAsNonText uses this, so the writer quotes "1:20" while the reader keeps it as text.
    if (n == 2 && s[d] > '5') return false;
    ++groups;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) ++i;
  }
  return i == s.size();
}

using detail::Resolution;
using detail::Resolved;

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (std::string_view w : set)
    if (s == w) return true;
  return false;
}

// YAML 1.1 resolution of a plain scalar.
Resolution resolvePlain(std::string_view s) {
  Resolution r;
  // An empty plain scalar, such as the value of "d:" with nothing after it, is null.
  if (s.empty()) {
    r.kind = Resolved::Null;
    return r;
  }
  const char c = s[0];
  // Only these first characters can begin a null or boolean word, so every other scalar skips the
  // word lists. A word that starts with one of them but is in no list, such as "word", stays text.
  switch (c) {
    case '~':
    case 'n': case 'N':
    case 'y': case 'Y':
    case 't': case 'T':
    case 'f': case 'F':
    case 'o': case 'O':
      if (oneOf(s, {"~", "null", "Null", "NULL"})) {
        r.kind = Resolved::Null;
      } else if (oneOf(s, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) {
        r.kind = Resolved::Bool;
        r.boolean = true;
      } else if (oneOf(s, {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) {
        r.kind = Resolved::Bool;
        r.boolean = false;
      }
      return r;
    case '<':
      if (s == "<<") r.kind = Resolved::Merge;
      return r;
    case '.':
      // A leading point is either one of the infinities or NaN spellings, which JSON cannot hold,
      // or a float such as ".5", which reads as 0.5.
      if (oneOf(s, {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"})) {
        r.kind = Resolved::NotJSON;
      } else if (yamlStyleFloat(s)) {
        r.kind = Resolved::Number;
        r.literal = floatLiteral(s);
      }
      return r;
    default:
      break;
  }
  // Text that does not start with a digit or a sign stays text.
  if (!(isDigit(c) || c == '+' || c == '-')) return r;
  if (oneOf(s, {"+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF"})) {
    r.kind = Resolved::NotJSON;
    return r;
  }
  // Checked before underscores are removed or numbers parsed, so "2024-01-01" stays text.
  if (looksLikeTimestamp(s)) return r;  // kept as text
  std::string plain;
  plain.reserve(s.size());
  // Underscores are dropped anywhere in the text, so "1_000" parses as 1000.
  for (char ch : s)
    if (ch != '_') plain.push_back(ch);
  // Integers are tried before floats, so "017" is the octal 15 and not the float 17.
  if (parseBase0Int(plain, r.literal)) {
    r.kind = Resolved::Number;
    return r;
  }
  // What is left, such as "1.50", "1e3" or "09", is read as a float if it has float syntax;
  // anything else stays text.
  if (yamlStyleFloat(plain)) {
    r.kind = Resolved::Number;
    r.literal = floatLiteral(plain);
  }
  return r;
}

// ---------------------------------------------------------------- reader

std::string lineError(int line, std::string_view msg) {
  std::string s = "yaml: line " + std::to_string(line) + ": ";
  s.append(msg);
  return s;
}

// The size message, shared by the reader's own check and TooLarge, so that both spell it alike.
std::string tooMuchText(const ReadOptions& opts) {
  return "document is too large (more than " + std::to_string(opts.maxTextBytes) + " bytes of text)";
}

// What an anchor stores: a copy of its value and the nodes and text it cost, so that each alias
// charges them again. height is 0 for a scalar. keyText lets an aliased scalar serve as a mapping
// key with the text it was written with.
struct Anchored {
  Value value;
  std::size_t nodes = 0;
  std::size_t text = 0;
  int height = 0;
  bool scalar = false;
  std::string keyText;  // for a scalar: its text as written
};

// One collection under construction. A mapping takes its events in turns, key then value, and a
// merge value waits in merges until the mapping ends.
struct Frame {
  Value node;
  bool isMap = false;
  int line = 0;
  // Mapping state.
  bool haveKey = false;
  bool keyIsMerge = false;
  std::string key;
  int keyLine = 0;
  // The line of each member's key, in member order, used to name the first definition in a
  // duplicate-key error.
  std::vector<int> keyLines;                            // parallel to node.members
  std::unordered_map<std::string, std::size_t> index;  // built once the mapping grows
  std::vector<Value> merges;
  // Accounting.
  std::string anchor;
  // The node count before this collection's own node, so that endCollection counts the collection
  // itself.
  std::size_t nodesAtStart = 0;
  std::size_t textAtStart = 0;
  // 1 for a collection that holds only scalars; deliver raises it to one more than the tallest
  // child.
  int height = 1;
};

// Below 16 members keys are found by a linear scan. At 16 the hash index is built once, and
// addMember then keeps it in step.
constexpr std::size_t kIndexThreshold = 16;

std::size_t findKey(Frame& f, const std::string& key) {
  if (f.node.members.size() >= kIndexThreshold) {
    // The index is built the first time a lookup finds the mapping at the threshold, then reused.
    if (f.index.empty()) {
      f.index.reserve(f.node.members.size() * 2);
      for (std::size_t i = 0; i < f.node.members.size(); ++i) f.index.emplace(f.node.members[i].key, i);
    }
    auto it = f.index.find(key);
    return it == f.index.end() ? std::string::npos : it->second;
  }
  for (std::size_t i = 0; i < f.node.members.size(); ++i)
    if (f.node.members[i].key == key) return i;
  return std::string::npos;
}

void addMember(Frame& f, std::string key, Value v, int line) {
  // Updated only once the index exists, since an empty index means lookups still scan.
  if (!f.index.empty()) f.index.emplace(key, f.node.members.size());
  f.node.members.push_back(json::Member{std::move(key), std::move(v)});
  f.keyLines.push_back(line);
}

// Frees the event at the end of each loop pass, on every return path.
class EventGuard {
 public:
  explicit EventGuard(yaml_event_t& e) : e_(e) {}
  ~EventGuard() { yaml_event_delete(&e_); }
  EventGuard(const EventGuard&) = delete;
  EventGuard& operator=(const EventGuard&) = delete;

 private:
  yaml_event_t& e_;
};

class Reader {
 public:
  // opts_ is kept by reference, so the options must outlive the Reader; ReadWithLibyaml keeps both
  // within one call.
  explicit Reader(const ReadOptions& opts) : opts_(opts) { yaml_parser_initialize(&parser_); }
  ~Reader() { yaml_parser_delete(&parser_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Result<std::vector<Value>> Run(std::string_view src) {
    // libyaml reads from src in place, so src must stay alive until Run returns.
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(src.data()), src.size());
    std::vector<Value> docs;
    for (;;) {
      yaml_event_t ev;
      if (!yaml_parser_parse(&parser_, &ev)) return errors::Fail(parserError());
      EventGuard guard(ev);
      // libyaml's marks count lines from 0; every message counts from 1.
      const int line = static_cast<int>(ev.start_mark.line) + 1;
      switch (ev.type) {
        case YAML_STREAM_END_EVENT:
          return docs;
        case YAML_DOCUMENT_START_EVENT:
          // Anchors belong to one document, so a later document cannot refer to an earlier one's
          // anchors.
          anchors_.clear();
          haveRoot_ = false;
          root_ = Value();
          break;
        case YAML_DOCUMENT_END_EVENT:
          // A document with no node gives a default-constructed Value.
          docs.push_back(haveRoot_ ? std::move(root_) : Value());
          haveRoot_ = false;
          break;
        case YAML_SCALAR_EVENT:
          if (!scalar(ev, line)) return errors::Fail(err_);
          break;
        case YAML_ALIAS_EVENT:
          if (!alias(ev, line)) return errors::Fail(err_);
          break;
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          const bool isMap = ev.type == YAML_MAPPING_START_EVENT;
          // The new collection's depth is the stack size plus one, so with maxDepth 2 the third
          // nested mapping fails.
          if (static_cast<long long>(stack_.size()) + 1 > opts_.maxDepth) {
            return errors::Fail(errors::New(lineError(line, "exceeded max depth of " + std::to_string(opts_.maxDepth))));
          }
          // The collection counts as one node before any of its children.
          if (!charge(1, 0, line, false)) return errors::Fail(err_);
          Frame f;
          f.isMap = isMap;
          f.line = line;
          f.node.kind = isMap ? Kind::Object : Kind::Array;
          const yaml_char_t* anchor = isMap ? ev.data.mapping_start.anchor : ev.data.sequence_start.anchor;
          if (anchor) f.anchor = reinterpret_cast<const char*>(anchor);
          // nodes_ already includes this collection, so subtracting 1 keeps its own node inside
          // the count that endCollection takes.
          f.nodesAtStart = nodes_ - 1;
          f.textAtStart = text_;
          stack_.push_back(std::move(f));
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          if (!endCollection()) return errors::Fail(err_);
          break;
        // Stream start and any other events add nothing to the tree.
        default:
          break;
      }
    }
  }

 private:
  errors::Error parserError() const {
    const char* problem = parser_.problem ? parser_.problem : "unknown problem parsing YAML content";
    const int line = static_cast<int>(parser_.problem_mark.line) + 1;
    return errors::New(lineError(line, problem));
  }

  // Keeps the message in err_ and returns false, so callers can return it directly and Run raises
  // err_.
  bool fail(int line, std::string_view msg) {
    err_ = errors::New(lineError(line, msg));
    return false;
  }

  // Counts produced nodes and text against the caps.
  bool charge(std::size_t nodes, std::size_t text, int line, bool alias) {
    nodes_ += nodes;
    text_ += text;
    if (alias) {
      // An alias costs its nodes plus one for every 64 bytes of text, so copying 3 nodes with 200
      // bytes of text costs 3 + 3 = 6.
      aliasCost_ += nodes + text / 64;
      if (aliasCost_ > opts_.maxAliasNodes) return fail(line, "document contains excessive aliasing");
    }
    if (nodes_ > opts_.maxNodes || text_ > opts_.maxTextBytes) {
      // When an alias or anchor copy is what crosses a cap, the message blames aliasing rather
      // than size.
      if (alias) return fail(line, "document contains excessive aliasing");
      if (nodes_ > opts_.maxNodes) return fail(line, "document is too large (more than " + std::to_string(opts_.maxNodes) + " nodes)");
      return fail(line, tooMuchText(opts_));
    }
    return true;
  }

  bool scalarValue(const yaml_event_t& ev, int line, Value& out, bool& plainMerge) {
    const auto& sc = ev.data.scalar;
    std::string_view textv(reinterpret_cast<const char*>(sc.value), sc.length);
    const char* tag = reinterpret_cast<const char*>(sc.tag);
    plainMerge = false;
    auto asString = [&] {
      out.kind = Kind::String;
      out.text.assign(textv);
      return true;
    };
    // The non-specific tag "!" is treated like no tag, so the scalar falls through to text below.
    if (tag && std::strcmp(tag, "!") != 0) {
      std::string_view t(tag);
      constexpr std::string_view kPrefix = "tag:yaml.org,2002:";
      // Only the yaml.org core tags are accepted; any other prefix is an error.
      if (t.substr(0, kPrefix.size()) != kPrefix) return fail(line, "unsupported tag " + std::string(t));
      t.remove_prefix(kPrefix.size());
      // Binary and timestamp values are kept as their text, undecoded.
      if (t == "str" || t == "binary" || t == "timestamp") return asString();
      // Any other core tag resolves the text by the plain rules, whatever its quoting, so a quoted
      // !!int "0x1F" reads as 31.
      Resolution r = resolvePlain(textv);
      auto mismatch = [&] {
        return fail(line, "cannot decode " + text::Quote(textv) + " as a !!" + std::string(t));
      };
      if (t == "null") {
        if (r.kind != Resolved::Null) return mismatch();
        out.kind = Kind::Null;
        return true;
      }
      if (t == "bool") {
        if (r.kind != Resolved::Bool) return mismatch();
        out.kind = Kind::Bool;
        out.boolean = r.boolean;
        return true;
      }
      if (t == "int" || t == "float") {
        if (r.kind == Resolved::NotJSON) return fail(line, "cannot represent " + std::string(textv) + " as a JSON number");
        if (r.kind != Resolved::Number) return mismatch();
        out.kind = Kind::Number;
        out.text = std::move(r.literal);
        return true;
      }
      return fail(line, "unsupported tag !!" + std::string(t));
    }
    // A quoted or block scalar, or one with the "!" tag, is always text; only untagged plain
    // scalars go through PlainValue, the same resolution the fast reader uses.
    if (tag || sc.style != YAML_PLAIN_SCALAR_STYLE) return asString();
    const detail::PlainRead read = detail::PlainValue(textv, out);
    if (read == detail::PlainRead::NotJSON) {
      return fail(line, "cannot represent " + std::string(textv) + " as a JSON number");
    }
    // Only an untagged plain "<<" is a merge key, so a quoted '<<' is an ordinary key.
    plainMerge = read == detail::PlainRead::MergeKey;
    return true;
  }

  bool scalar(const yaml_event_t& ev, int line) {
    const auto& sc = ev.data.scalar;
    // Charged before the value is built, so a scalar over a cap fails before anything is copied.
    if (!charge(1, sc.length, line, false)) return false;
    Value v;
    bool plainMerge = false;
    if (!scalarValue(ev, line, v, plainMerge)) return false;
    // Keys keep their text as written, so "true: 1" gives the key "true" and "~: 5" gives "~".
    const std::string_view keyText(reinterpret_cast<const char*>(sc.value), sc.length);
    if (sc.anchor) {
      Anchored a;
      a.value = v;
      a.nodes = 1;
      a.text = sc.length;
      a.height = 0;
      a.scalar = true;
      a.keyText = keyText;
      // A later anchor with the same name replaces the earlier one for all aliases after it.
      anchors_[reinterpret_cast<const char*>(sc.anchor)] = std::move(a);
    }
    return deliver(std::move(v), line, 0, true, keyText, plainMerge);
  }

  bool alias(const yaml_event_t& ev, int line) {
    const char* name = reinterpret_cast<const char*>(ev.data.alias.anchor);
    auto it = anchors_.find(name);
    if (it == anchors_.end()) return fail(line, "unknown anchor '" + std::string(name) + "' referenced");
    const Anchored& a = it->second;
    // Checked before anything is copied, so an alias bomb fails at once.
    if (a.height > 0 && static_cast<long long>(stack_.size()) + a.height > opts_.maxDepth) {
      return fail(line, "exceeded max depth of " + std::to_string(opts_.maxDepth));
    }
    if (!charge(a.nodes, a.text, line, true)) return false;
    // The stored value is copied for each alias. plainMerge is false, so an alias never acts as a
    // merge key.
    return deliver(Value(a.value), line, a.height, a.scalar, a.keyText, false);
  }

  bool endCollection() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    // Merges run after the mapping's own keys are in and skip keys already present. Explicit keys
    // therefore win, and an earlier merge source wins over a later one.
    if (f.isMap && !f.merges.empty()) {
      for (Value& src : f.merges) {
        if (src.IsObject()) {
          mergeFrom(f, src);
        } else {
          // A sequence value was checked in deliver to hold only mappings, so each item merges in
          // order.
          for (Value& item : src.items) mergeFrom(f, item);
        }
      }
    }
    // Everything charged since the collection opened, including the collection itself.
    const std::size_t nodes = nodes_ - f.nodesAtStart;
    const std::size_t text = text_ - f.textAtStart;
    if (!f.anchor.empty()) {
      // The stored copy counts against the caps too.
      if (!charge(nodes, text, f.line, true)) return false;
      Anchored a;
      a.value = f.node;
      a.nodes = nodes;
      a.text = text;
      a.height = f.height;
      anchors_[f.anchor] = std::move(a);
    }
    return deliver(std::move(f.node), f.line, f.height, false, std::string_view(), false);
  }

  void mergeFrom(Frame& f, Value& src) {
    for (json::Member& m : src.members) {
      // Merged members are moved out of the merge value, and take the mapping's own line as their
      // key line.
      if (findKey(f, m.key) == std::string::npos) addMember(f, std::move(m.key), std::move(m.value), f.line);
    }
  }

  // keyText: a scalar's text as written, copied only when it is a mapping key.
  bool deliver(Value v, int line, int height, bool isScalar, std::string_view keyText, bool plainMerge) {
    // With no open collection the value is the document's root.
    if (stack_.empty()) {
      root_ = std::move(v);
      haveRoot_ = true;
      return true;
    }
    Frame& top = stack_.back();
    top.height = std::max(top.height, height + 1);
    if (!top.isMap) {
      top.node.items.push_back(std::move(v));
      return true;
    }
    if (!top.haveKey) {
      // A collection used as a key, as in a complex key "? [a]", is rejected.
      if (!isScalar) return fail(line, "mapping key is not a scalar");
      top.haveKey = true;
      top.keyIsMerge = plainMerge;
      top.key.assign(keyText);
      top.keyLine = line;
      return true;
    }
    top.haveKey = false;
    // The value of a merge key is checked and set aside until the mapping ends, never stored as a
    // member.
    if (top.keyIsMerge) {
      bool ok = v.IsObject();
      if (v.IsArray()) {
        ok = true;
        for (const Value& item : v.items) ok = ok && item.IsObject();
      }
      if (!ok) return fail(top.keyLine, "map merge requires map or sequence of maps as the value");
      top.merges.push_back(std::move(v));
      return true;
    }
    // Duplicates are found by key text as written, so "a" and 'a' collide, while "1" and "01" do
    // not.
    const std::size_t at = findKey(top, top.key);
    if (at != std::string::npos) {
      // The message names the first definition's line from keyLines.
      return fail(top.keyLine, "mapping key " + text::Quote(top.key) + " already defined at line " +
                                   std::to_string(top.keyLines[at]));
    }
    addMember(top, std::move(top.key), std::move(v), top.keyLine);
    return true;
  }

  const ReadOptions& opts_;
  yaml_parser_t parser_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchored> anchors_;
  std::size_t nodes_ = 0;
  std::size_t text_ = 0;
  std::size_t aliasCost_ = 0;
  Value root_;
  bool haveRoot_ = false;
  errors::Error err_;
};

// ---------------------------------------------------------------- writer

bool isLetterRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  // Outside ASCII every printable character counts as a letter.
  return text::IsPrint(r);
}

bool isDigitRune(char32_t r) { return r >= '0' && r <= '9'; }

std::u32string runesOf(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto d = text::DecodeRune(s);
    out.push_back(d.rune);
    s.remove_prefix(static_cast<std::size_t>(d.size));
  }
  return out;
}

class Emitter {
 public:
  Emitter() {
    yaml_emitter_initialize(&e_);
    yaml_emitter_set_output(&e_, &Emitter::write, &out_);
    // Unicode output lets non-ASCII text through unescaped. The width of 80 makes the emitter fold
    // long plain and quoted lines, which readers join again with one blank.
    yaml_emitter_set_unicode(&e_, 1);
    yaml_emitter_set_indent(&e_, 2);
    yaml_emitter_set_width(&e_, 80);
    yaml_emitter_set_break(&e_, YAML_LN_BREAK);
  }
  ~Emitter() { yaml_emitter_delete(&e_); }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  Result<std::string> Document(const Value& v) {
    out_.reserve(1024);
    yaml_event_t ev;
    yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
    if (!emit(ev)) return errors::Fail(error());
    // The last argument, 1, makes the document start implicit, so no "---" line is written.
    yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
    if (!emit(ev)) return errors::Fail(error());
    if (!node(v)) return errors::Fail(error());
    // An implicit end, so no "..." line is written.
    yaml_document_end_event_initialize(&ev, 1);
    if (!emit(ev)) return errors::Fail(error());
    // Without this the emitter closes a stream that ends in a kept-newline
    // literal block with a "..." line.
    e_.open_ended = 0;
    yaml_stream_end_event_initialize(&ev);
    if (!emit(ev)) return errors::Fail(error());
    if (!yaml_emitter_flush(&e_)) return errors::Fail(error());
    // out_ is moved out, so each Emitter writes one document.
    return std::move(out_);
  }

 private:
  // Returning 1 tells libyaml that the write succeeded.
  static int write(void* data, unsigned char* buffer, std::size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }

  bool emit(yaml_event_t& ev) { return yaml_emitter_emit(&e_, &ev) != 0; }

  errors::Error error() const {
    // A problem found here comes first; otherwise libyaml's own problem text is used.
    if (!problem_.empty()) return errors::New("yaml: " + problem_);
    return errors::New(std::string("yaml: ") + (e_.problem ? e_.problem : "cannot emit document"));
  }

  bool scalar(std::string_view s, yaml_scalar_style_t style) {
    yaml_event_t ev;
    // Both implicit flags are set, so no tag is ever written and readers resolve the scalar from
    // its text and style.
    if (!yaml_scalar_event_initialize(&ev, nullptr, nullptr,
                                      reinterpret_cast<yaml_char_t*>(const_cast<char*>(s.data())),
                                      static_cast<int>(s.size()), 1, 1, style)) {
      problem_ = "cannot build a scalar event";
      return false;
    }
    return emit(ev);
  }

  bool text(std::string_view s) {
    std::string valid;
    // Invalid UTF-8 is repaired before writing, so every emitted scalar is valid UTF-8.
    if (!text::ValidUTF8(s)) {
      valid = text::ToValidUTF8(s);
      s = valid;
    }
    yaml_scalar_style_t style = YAML_PLAIN_SCALAR_STYLE;
    // Text that would read back as something else is double-quoted: "yes", "1.50", "1:20",
    // "2024-01-01", and the empty text, which resolves to null.
    if (ReadsAsNonText(s)) {
      style = YAML_DOUBLE_QUOTED_SCALAR_STYLE;
    } else if (s.find('\n') != std::string_view::npos) {
      // The emitter falls back to double quotes where a block cannot hold the text.
      style = YAML_LITERAL_SCALAR_STYLE;
    }
    return scalar(s, style);
  }

  bool node(const Value& v) {
    switch (v.kind) {
      case Kind::Null:
        return scalar("null", YAML_PLAIN_SCALAR_STYLE);
      case Kind::Bool:
        return scalar(v.boolean ? "true" : "false", YAML_PLAIN_SCALAR_STYLE);
      case Kind::Number: {
        // FormatNumber normalises the literal, so "1e3" is written as 1000.
        std::string lit = FormatNumber(v.text);
        // YAML 1.1 reads -0 as the integer 0; the float spelling keeps the sign.
        if (lit == "-0") lit = "-0.0";
        return scalar(lit, YAML_PLAIN_SCALAR_STYLE);
      }
      case Kind::String:
        return text(v.text);
      case Kind::Array: {
        yaml_event_t ev;
        yaml_sequence_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
        if (!emit(ev)) return false;
        for (const Value& item : v.items)
          if (!node(item)) return false;
        yaml_sequence_end_event_initialize(&ev);
        return emit(ev);
      }
      case Kind::Object: {
        yaml_event_t ev;
        yaml_mapping_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
        if (!emit(ev)) return false;
        // Sorts pointers so the members stay where they are. stable_sort keeps keys that compare
        // equal in their input order.
        std::vector<const json::Member*> order;
        order.reserve(v.members.size());
        for (const auto& m : v.members) order.push_back(&m);
        std::stable_sort(order.begin(), order.end(),
                         [](const json::Member* a, const json::Member* b) { return NaturalLess(a->key, b->key); });
        for (const json::Member* m : order) {
          // Keys go through text() like any other string, so a key such as "true" is quoted too.
          if (!text(m->key)) return false;
          if (!node(m->value)) return false;
        }
        yaml_mapping_end_event_initialize(&ev);
        return emit(ev);
      }
    }
    return false;
  }

  yaml_emitter_t e_;
  std::string out_;
  std::string problem_;
};

}  // namespace

std::string FormatNumber(std::string_view literal) {
  // A literal with no point or exponent is returned unchanged if it fits int64 or uint64;
  // from_chars accepts a leading minus but no plus. Anything else, such as "1e3", goes to
  // floatLiteral, which gives "1000".
  if (literal.find_first_of(".eE") == std::string_view::npos) {
    const char* b = literal.data();
    const char* e = b + literal.size();
    std::int64_t i = 0;
    std::uint64_t u = 0;
    if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) return std::string(literal);
    if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) return std::string(literal);
  }
  return floatLiteral(literal);
}

namespace detail {

Resolution ResolvePlain(std::string_view s) { return resolvePlain(s); }

PlainRead PlainValue(std::string_view s, json::Value& out) {
  Resolution r = resolvePlain(s);
  switch (r.kind) {
    case Resolved::Null:
      out.kind = Kind::Null;
      return PlainRead::Value;
    case Resolved::Bool:
      out.kind = Kind::Bool;
      out.boolean = r.boolean;
      return PlainRead::Value;
    case Resolved::Number:
      out.kind = Kind::Number;
      out.text = std::move(r.literal);
      return PlainRead::Value;
    // out is left as it was; the caller turns this result into its own error.
    case Resolved::NotJSON:
      return PlainRead::NotJSON;
    case Resolved::Merge:
    case Resolved::String:
      break;
  }
  out.kind = Kind::String;
  out.text.assign(s);
  // "<<" reads as the text "<<", and is also reported, so the libyaml reader can apply the merge.
  return r.kind == Resolved::Merge ? PlainRead::MergeKey : PlainRead::Value;
}

}  // namespace detail

bool ReadsAsNonText(std::string_view s) {
  // Also quoted: timestamp-shaped and base-60 text, which resolvePlain itself keeps as String.
  if (resolvePlain(s).kind != Resolved::String) return true;
  return looksLikeTimestamp(s) || isBase60Float(s);
}

// Compares rune by rune. Letters sort among themselves by code point, runs of digits compare by
// value, and a shorter prefix comes first.
bool NaturalLess(std::string_view a, std::string_view b) {
  const std::u32string ar = runesOf(a);
  const std::u32string br = runesOf(b);
  bool digits = false;
  for (std::size_t i = 0; i < ar.size() && i < br.size(); ++i) {
    if (ar[i] == br[i]) {
      // Records whether the last shared rune was a digit, which decides the
      // letter-against-non-letter case below.
      digits = isDigitRune(ar[i]);
      continue;
    }
    const bool al = isLetterRune(ar[i]);
    const bool bl = isLetterRune(br[i]);
    if (al && bl) return ar[i] < br[i];
    // Right after a shared digit the letter side sorts first; otherwise the non-letter side does.
    // So "1" sorts before "a", but "1a" sorts before "12".
    if (al || bl) return digits ? al : bl;
    // Both non-letters: compare the digit runs that start here by value.
    std::uint64_t an = 0;
    std::uint64_t bn = 0;
    // When a zero follows a run of digits with a non-zero digit in it, both counters start at 1,
    // so the zero adds a power of ten instead of vanishing as a leading zero. For "10" against
    // "1-", a counts 10 and b counts 1.
    if (ar[i] == '0' || br[i] == '0') {
      for (std::size_t j = i; j-- > 0 && isDigitRune(ar[j]);) {
        if (ar[j] != '0') {
          an = 1;
          bn = 1;
          break;
        }
      }
    }
    std::size_t ai = i;
    for (; ai < ar.size() && isDigitRune(ar[ai]); ++ai) an = an * 10 + (ar[ai] - '0');
    std::size_t bi = i;
    for (; bi < br.size() && isDigitRune(br[bi]); ++bi) bn = bn * 10 + (br[bi] - '0');
    if (an != bn) return static_cast<std::int64_t>(an) < static_cast<std::int64_t>(bn);
    // Equal values: the shorter digit run sorts first.
    if (ai != bi) return ai < bi;
    // Same value and same length: the first differing rune decides, by code point.
    return ar[i] < br[i];
  }
  // When one sequence of runes is a prefix of the other, the shorter one comes first.
  return ar.size() < br.size();
}

errors::Error TooLarge(const ReadOptions& opts) { return errors::New("yaml: " + tooMuchText(opts)); }

Result<std::vector<json::Value>> ReadAll(std::string_view src, const ReadOptions& opts) {
  // Files a pull wrote take the fast reader; anything else, and every error,
  // is libyaml's.
  if (auto docs = detail::ReadFast(src, opts)) return std::move(*docs);
  return detail::ReadWithLibyaml(src, opts);
}

Result<std::vector<json::Value>> detail::ReadWithLibyaml(std::string_view src, const ReadOptions& opts) {
  Reader r(opts);
  return r.Run(src);
}

// Only the first document is converted; a text with no documents gives "null".
Result<std::string> ToJSON(std::string_view src, const ReadOptions& opts) {
  OSTREL_TRY_ASSIGN(const auto docs, ReadAll(src, opts));
  if (docs.empty()) return std::string("null");
  return json::Marshal(docs.front());
}

Result<std::string> FromJSON(const json::Value& v) {
  // A new Emitter for each call, since Document moves its output out.
  Emitter e;
  return e.Document(v);
}

}  // namespace ostrel::platform::yaml
