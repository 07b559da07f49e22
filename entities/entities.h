// The three kinds of resource of an account's policy, their one JSON form,
// and the content hash by which the tool and the service compare copies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/platform/json/json.h"

namespace ostrel::entities {

using errors::Result;
using platform::json::Raw;

// "boundaries", "taints" or "variables"; also the directory name.
using Category = std::string;
inline constexpr std::string_view kBoundaries = "boundaries";
inline constexpr std::string_view kTaints = "taints";
inline constexpr std::string_view kVariables = "variables";

struct Rule {
  std::string Code;
  bool operator==(const Rule&) const = default;
};

struct Boundary {
  std::string ID;
  std::string Name;
  bool Enabled = false;
  std::string Description;
  std::string Severity;
  std::string Enforcement;
  std::vector<std::string> Tags;
  std::string Author;
  std::vector<Rule> Rules;

  Result<std::string> MarshalJSON() const;
  bool operator==(const Boundary&) const = default;
};

struct Taint {
  std::string ID;
  bool Enabled = false;
  std::string Name;
  std::string Description;
  std::string Definition;
  std::string Source;
  std::string Severity;
  std::string Enforcement;
  std::vector<std::string> Tags;
  std::string Author;

  Result<std::string> MarshalJSON() const;
  bool operator==(const Taint&) const = default;
};

struct VariableData {
  std::string ElementType;
  std::optional<platform::json::RawList> Items;  // nullopt: absent
  std::string Type;
  std::optional<Raw> Value;               // nullopt: absent

  // As a record of its own each member is left out when empty.
  Result<std::string> MarshalJSON() const;
  bool operator==(const VariableData&) const = default;
};

struct Variable {
  std::string Name;
  std::string Kind;
  std::string Description;
  VariableData Data;

  Result<std::string> MarshalJSON() const;
  bool operator==(const Variable&) const = default;
};

// Writers into a streaming JSON writer (for documents that embed resources).
errors::Status WriteJSON(platform::json::Writer& w, const Boundary& b);
errors::Status WriteJSON(platform::json::Writer& w, const Taint& t);
errors::Status WriteJSON(platform::json::Writer& w, const Variable& v);

// Decoders from a parsed JSON value (src is the text it was parsed from).
// Unknown members are refused when strict; keys match exactly first, then
// ignoring letter case.
errors::Status DecodeJSON(std::string_view src, const platform::json::Value& v, Boundary& out, bool strict);
errors::Status DecodeJSON(std::string_view src, const platform::json::Value& v, Taint& out, bool strict);
errors::Status DecodeJSON(std::string_view src, const platform::json::Value& v, Variable& out, bool strict);
template <class T>
Result<T> ParseJSON(std::string_view text, bool strict) {
  OSTREL_TRY_ASSIGN(const auto v, platform::json::Parse(text));
  T out;
  OSTREL_TRY(DecodeJSON(text, v, out, strict));
  return out;
}

// The content rules of a resource that every resource file must meet: the
// working tree's reader applies them to each file, and a pull to each
// resource before it writes anything, so that a pull never writes a file the
// reader refuses. doc is the resource's JSON form as read (before defaults
// are filled in); a member written as null counts as missing. The errors are
// plain: "missing required field(s): enabled, vorlinRules", or for a variable
// "unsupported variable kind "x" (want "list" or "param")".
errors::Status RequireBoundaryFields(const platform::json::Value& doc);
errors::Status RequireTaintFields(const platform::json::Value& doc);
errors::Status RequireVariableFields(const platform::json::Value& doc);

// The rule on identity: a boundary's or taint's id, a variable's name.
inline constexpr std::string_view kNoIdentity = "no id/name — every resource needs one";

// The value that a breach of the content rules wraps. The store names it
// store::ErrInvalidContent ("store: invalid resource content"); it is
// declared here so that the service client's check of a pulled set can wrap
// it too.
extern const errors::Error ErrInvalidContent;

// The refusal of a resource that breaks the content rules before it is
// written: names it by category and key, or by its position among the
// category's resources (counted from 1) when the key is empty. Wraps
// ErrInvalidContent and the cause.
errors::Error UnwritableResource(std::string_view category, std::string_view key, std::size_t position,
                                 const errors::Error& cause);

// The canonical JSON text of a resource: its JSON form read back and written
// with members sorted byte-wise at every level, no whitespace, literals kept.
Result<std::string> Canonicalize(const Boundary& b);
Result<std::string> Canonicalize(const Taint& t);
Result<std::string> Canonicalize(const Variable& v);

// The content hash (hash version 1): 64 lower-case hexadecimal digits of the
// SHA-256 of the canonical JSON.
Result<std::string> Hash(const Boundary& b);
Result<std::string> Hash(const Taint& t);
Result<std::string> Hash(const Variable& v);

std::string HashBytes(std::string_view data);

inline constexpr int kHashVersion = 1;

}  // namespace ostrel::entities
