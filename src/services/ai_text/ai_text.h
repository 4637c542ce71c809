// Two one-shot model calls the client waits for: ai_rewrite_text (rewrite a
// text by an instruction) and verify_citation (does a source support a
// statement?). Neither stores anything; both run without the connection
// lock and reach the model through the active profile's provider.
#pragma once

#include <string>
#include <string_view>

#include "common/status.h"

namespace tavrin::commands {
class CommandRegistry;
}
namespace tavrin::db {
class DatabaseHandle;
}

namespace tavrin::ai_text {

// The effective rewrite instruction: the stored override of
// "rewrite.instruction" when there is one, otherwise the built-in text.
// Takes the connection lock for the lookup only.
std::string rewrite_instruction(db::DatabaseHandle& handle);

// Fills each {name} (ASCII letters, digits, underscores) whose name is
// `instruction` or `text`; other placeholders stay as written and inserted
// values are never scanned again.
std::string render_rewrite_prompt(std::string_view tmpl, std::string_view instruction, std::string_view text);

// The fixed fact-checking prompt with the statement and source inserted.
std::string citation_prompt(std::string_view statement, std::string_view source);

// The model's verdict: fences removed ("```json", then "```"), trimmed,
// read as JSON whose `status` is a string. "Failed to parse LLM response:
// <reason>" or "No status field found in LLM response" otherwise.
Result<std::string> parse_citation_status(std::string_view completion);

void register_commands(commands::CommandRegistry& r);

}  // namespace tavrin::ai_text
