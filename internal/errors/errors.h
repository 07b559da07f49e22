// The error value of the whole program: a text, the errors it wraps (one or
// several) and an optional typed payload. Sentinels are compared by identity.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace ostrel::errors {

class Error {
 public:
  // A null error: "no error". Only WrapError-style helpers return it.
  Error() = default;

  const std::string& Text() const;
  const std::vector<Error>& Wrapped() const;
  explicit operator bool() const { return node_ != nullptr; }

  // Identity, not text: two errors with the same text are different values.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  template <class T>
  const T* Payload() const {
    if (!node_ || !node_->payload || node_->payloadType != std::type_index(typeid(T))) return nullptr;
    return static_cast<const T*>(node_->payload.get());
  }

  // Building blocks; prefer New, Errorf, Wrap and WithPayload.
  static Error Make(std::string text, std::vector<Error> wrapped, std::shared_ptr<const void> payload,
                    std::type_index payloadType);

 private:
  struct Node {
    std::string text;
    std::vector<Error> wrapped;
    std::shared_ptr<const void> payload;
    std::type_index payloadType = std::type_index(typeid(void));
  };
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Passing a failure up unchanged is the most common step in this program; these
// macros say it in one line. The error is returned as it is (the same value, so
// sentinels still match), and the expression is evaluated once. They work in
// any function that returns a Result or a Status. A site that adds context to
// the error keeps its own if.
//
//   OSTREL_TRY(file.Close());                  // a Status, or a Result whose value is not needed
//   OSTREL_TRY_ASSIGN(auto doc, Parse(text));  // declares doc (or assigns an existing variable)
//
// OSTREL_TRY_ASSIGN expands to several statements in the enclosing scope: give
// it braces when it is the body of an if or a loop.
#define OSTREL_TRY(...)                                                                   \
  do {                                                                                    \
    auto&& ostrel_try_result_ = (__VA_ARGS__);                                            \
    if (!ostrel_try_result_) return ::ostrel::errors::Fail(ostrel_try_result_.error());   \
  } while (false)

#define OSTREL_TRY_ASSIGN(lhs, ...) OSTREL_TRY_ASSIGN_(OSTREL_TRY_CONCAT_(ostrel_try_, __COUNTER__), lhs, __VA_ARGS__)
#define OSTREL_TRY_ASSIGN_(tmp, lhs, ...)                                                 \
  auto tmp = (__VA_ARGS__);                                                               \
  if (!tmp) return ::ostrel::errors::Fail(std::move(tmp).error());                        \
  lhs = std::move(*tmp)
#define OSTREL_TRY_CONCAT_(a, b) OSTREL_TRY_CONCAT2_(a, b)
#define OSTREL_TRY_CONCAT2_(a, b) a##b

// A fresh error value with the given text and nothing wrapped (sentinels are made this way).
Error New(std::string text);

// An error with its own text that wraps the given causes.
Error Wrap(std::string text, std::vector<Error> causes);

// An error carrying a typed payload, found through the chain with As<T>.
template <class T>
Error WithPayload(std::string text, std::vector<Error> causes, T payload) {
  auto p = std::make_shared<const T>(std::move(payload));
  return Error::Make(std::move(text), std::move(causes), std::static_pointer_cast<const void>(p),
                     std::type_index(typeid(T)));
}

// Whether target occurs anywhere in err's wrap tree (depth first, err itself included).
bool Is(const Error& err, const Error& target);

// Calls f on every error of the tree in depth-first pre-order until f returns true.
// Returns whether f returned true.
template <class F>
bool Walk(const Error& err, F&& f) {
  if (!err) return false;
  if (f(err)) return true;
  for (const auto& w : err.Wrapped()) {
    if (Walk(w, f)) return true;
  }
  return false;
}

// The first payload of type T in the wrap tree (depth first), or nullptr.
template <class T>
const T* As(const Error& err) {
  const T* found = nullptr;
  Walk(err, [&](const Error& e) {
    found = e.Payload<T>();
    return found != nullptr;
  });
  return found;
}

// One argument of Errorf. Holds a view or a number; the call's temporaries
// outlive the call, so views are safe.
class Arg {
 public:
  enum class Kind { Str, Int, Uint, Double, Bool, Err };
  Arg(std::string_view s) : kind_(Kind::Str), s_(s) {}
  Arg(const std::string& s) : kind_(Kind::Str), s_(s) {}
  Arg(const char* s) : kind_(Kind::Str), s_(s) {}
  Arg(const Error& e) : kind_(Kind::Err), e_(&e) {}
  Arg(bool b) : kind_(Kind::Bool), i_(b) {}
  Arg(int v) : kind_(Kind::Int), i_(v) {}
  Arg(long v) : kind_(Kind::Int), i_(v) {}
  Arg(long long v) : kind_(Kind::Int), i_(v) {}
  Arg(unsigned v) : kind_(Kind::Uint), u_(v) {}
  Arg(unsigned long v) : kind_(Kind::Uint), u_(v) {}
  Arg(unsigned long long v) : kind_(Kind::Uint), u_(v) {}
  Arg(double v) : kind_(Kind::Double), d_(v) {}

  Kind kind() const { return kind_; }
  std::string_view str() const { return s_; }
  long long i() const { return i_; }
  unsigned long long u() const { return u_; }
  double d() const { return d_; }
  const Error& err() const { return *e_; }

 private:
  Kind kind_;
  std::string_view s_;
  long long i_ = 0;
  unsigned long long u_ = 0;
  double d_ = 0;
  const Error* e_ = nullptr;
};

// Formats with %s %d %v %q %w %%. %w takes an error: its text is written and
// the error is recorded as wrapped (several %w wrap several causes). %q quotes
// a text as the quoting rules of platform/text say. A null error formats as
// "<nil>" and is not wrapped.
Error Errorf(std::string_view format, std::initializer_list<Arg> args);

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return Errorf(format, std::initializer_list<Arg>{Arg(args)...});
}

// The same formatting, as a plain text.
std::string Sprintf(std::string_view format, std::initializer_list<Arg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return Sprintf(format, std::initializer_list<Arg>{Arg(args)...});
}

// Wraps a failure of a construction step as "failed to %s: %w"; no error gives no error.
Error WrapError(std::string_view action, const Error& err);

}  // namespace ostrel::errors
