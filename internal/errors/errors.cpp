/*
 * Formats printf-style error texts and builds the shared, immutable nodes behind Error. format
 * walks the pattern once and hands one Arg per verb to appendArg, which records each error given
 * to %w so that Errorf can wrap them as causes. Sprintf runs the same walk without recording. A
 * null error reads as an empty text with no causes, through static empty values.
 */
#include "internal/errors/errors.h"

#include <cstdio>
#include <string>

#include "internal/platform/text/text.h"

namespace ostrel::errors {

namespace {
// These static empty values let Text and Wrapped return references even for a null error.
const std::string kEmpty;
const std::vector<Error> kNone;

void appendDecimal(std::string& out, long long v) {
  char buf[32];
  // 32 bytes hold any 64-bit integer in decimal, so the output is never cut short.
  int n = std::snprintf(buf, sizeof buf, "%lld", v);
  out.append(buf, static_cast<std::size_t>(n));
}

void appendUnsigned(std::string& out, unsigned long long v) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%llu", v);
  out.append(buf, static_cast<std::size_t>(n));
}

void appendDouble(std::string& out, double v) {
  char buf[64];
  // %g keeps six significant digits, so 0.1234567 prints as 0.123457.
  int n = std::snprintf(buf, sizeof buf, "%g", v);
  out.append(buf, static_cast<std::size_t>(n));
}

// Writes one argument for a verb; records %w causes.
void appendArg(std::string& out, char verb, const Arg& a, std::vector<Error>* wrapped) {
  using K = Arg::Kind;
  std::string plain;
  switch (a.kind()) {
    case K::Str: plain.assign(a.str()); break;
    case K::Int: appendDecimal(plain, a.i()); break;
    case K::Uint: appendUnsigned(plain, a.u()); break;
    case K::Double: appendDouble(plain, a.d()); break;
    case K::Bool: plain = a.i() ? "true" : "false"; break;
    case K::Err:
      plain = a.err() ? a.err().Text() : "<nil>";
      // Only a non-null error under %w becomes a cause. Under %s or %v its text is written, but
      // nothing is wrapped.
      if (verb == 'w' && wrapped && a.err()) wrapped->push_back(a.err());
      break;
  }
  if (verb == 'q') {
    out += platform::text::Quote(plain);
  } else if (verb == 'w' && a.kind() != K::Err) {
    out += "%!w(";
    out += plain;
    out += ")";
  } else {
    out += plain;
  }
}

std::string format(std::string_view f, std::initializer_list<Arg> args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(f.size() + 32 * args.size());
  auto it = args.begin();
  for (std::size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    // A lone % at the very end is copied as it is, so the loop never reads past the pattern.
    if (c != '%' || i + 1 == f.size()) {
      out += c;
      continue;
    }
    char verb = f[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // A verb with no argument left writes %!verb(MISSING) and the rest of the pattern still comes
    // out. Leftover arguments are added afterwards as %!(EXTRA value) and are never wrapped.
    if (it == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    appendArg(out, verb, *it++, wrapped);
  }
  for (; it != args.end(); ++it) {
    out += "%!(EXTRA ";
    appendArg(out, 'v', *it, nullptr);
    out += ")";
  }
  return out;
}
}  // namespace

const std::string& Error::Text() const { return node_ ? node_->text : kEmpty; }

const std::vector<Error>& Error::Wrapped() const { return node_ ? node_->wrapped : kNone; }

Error Error::Make(std::string text, std::vector<Error> wrapped, std::shared_ptr<const void> payload,
                  std::type_index payloadType) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->wrapped = std::move(wrapped);
  n->payload = std::move(payload);
  n->payloadType = payloadType;
  Error e;
  e.node_ = std::move(n);
  return e;
}

Error New(std::string text) {
  return Error::Make(std::move(text), {}, nullptr, std::type_index(typeid(void)));
}

Error Wrap(std::string text, std::vector<Error> causes) {
  // Null causes are dropped, so the wrap tree holds only real errors.
  std::erase_if(causes, [](const Error& e) { return !e; });
  return Error::Make(std::move(text), std::move(causes), nullptr, std::type_index(typeid(void)));
}

bool Is(const Error& err, const Error& target) {
  // A null target matches only a null error.
  if (!target) return !err;
  return Walk(err, [&](const Error& e) { return e.SameAs(target); });
}

Error Errorf(std::string_view f, std::initializer_list<Arg> args) {
  std::vector<Error> wrapped;
  std::string text = format(f, args, &wrapped);
  return Wrap(std::move(text), std::move(wrapped));
}

std::string Sprintf(std::string_view f, std::initializer_list<Arg> args) { return format(f, args, nullptr); }

Error WrapError(std::string_view action, const Error& err) {
  // No error in gives no error out, so callers can wrap without checking first.
  if (!err) return Error();
  return Errorf("failed to %s: %w", action, err);
}

}  // namespace ostrel::errors
