// File-system access written once: OS error texts as a person reads them
// ("open x: no such file or directory"), path joining and cleaning, reads,
// and the staged writes that replace a file only when it is complete.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"

namespace ostrel::platform::fs {

using errors::Result;
using errors::Status;

// Sentinels for the common errno classes; a PathError wraps the matching one.
extern const errors::Error ErrNotExist;    // "file does not exist"
extern const errors::Error ErrExist;       // "file already exists"
extern const errors::Error ErrPermission;  // "permission denied"

// The C library's text for errno in lower case, e.g. "no such file or directory".
std::string ErrnoText(int err);

// "<op> <path>: <errno text>", wrapping ErrNotExist/ErrExist/ErrPermission when it applies.
errors::Error PathError(std::string_view op, std::string_view path, int err);

// Lexical path cleaning as a person expects: "a//b/../c/" -> "a/c", "" -> ".".
std::string Clean(std::string_view path);
// Joins non-empty elements with "/" and cleans the result ("." + "x" -> "x").
std::string Join(std::initializer_list<std::string_view> parts);

Result<std::string> ReadFile(const std::string& path);

enum class Type { NotExist, Regular, Directory, Symlink, Other };
// lstat: the entry itself, links not followed. NotExist is not an error.
Result<Type> Lstat(const std::string& path);

}  // namespace ostrel::platform::fs
