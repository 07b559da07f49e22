// The outputs of the schema and skill commands: the policy schema with its
// note, and the outcome of a skill install with its .gitignore warning.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/domain.h"
#include "internal/errors/errors.h"
#include "internal/render/output.h"
#include "internal/skill/skill.h"

namespace ostrel::render {

// The schema as text (Cedar, or the JSON schema laid out with two blanks) or
// as {"cedarSchema", "format", "jsonSchema"}; the write's error is returned.
errors::Status Schema(Stream& w, OutputMode mode, const domain::Schema& s);

// The fixed line on what the schema does not carry.
errors::Status SchemaNote(Stream& w);

// The install outcome as lines or one document.
errors::Status SkillInstalled(Stream& w, OutputMode mode, const skill::InstallResult& r);

// Two warning lines for a .gitignore that could not be updated; write failures are ignored.
void SkillIgnoreWarning(Stream& w, const errors::Error& err);

// The raw JSON laid out with two blanks per level, or the bytes unchanged
// when they are not valid JSON.
std::string indentJSON(std::string_view raw);

}  // namespace ostrel::render
