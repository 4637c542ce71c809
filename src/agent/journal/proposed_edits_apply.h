// Proposed edits after approval: the propose_edits tool's definition, the
// check that runs before the user is asked, and the application of every
// action as one journalled, undoable agent mutation (all or nothing).
//
// Thread safety: each function locks the run's connection itself and never
// holds the lock while an event is sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/tools/tool_executor.h"
#include "agent/tools/tool_definition.h"
#include "common/status.h"

namespace tavrin::agent {

// name "propose_edits", mutates true; the schema of the proposal.
ToolDefinition propose_edits_definition();

// Refuses a proposal that cannot be applied (empty, unknown targets, a
// stale originalContent, an anchor that is no sibling); reads only.
Status validate_propose_edits_args(TaskConnection& conn, std::string_view arguments);

// Applies the proposal in one transaction under change capture and
// journals it (tool_name "propose_edits"); sends proposal_applied and then
// workspace_mutated after the commit. The answer is {"receipt", "result":
// {"applied": true, "message": ...}}; a failure carries its error text.
// With an approved fingerprint the edits apply only while the preview
// taken inside their transaction has it (otherwise the result is the
// approval's refusal, approval_refusal); `record_applied` is called inside
// that transaction before it commits, with the answer text.
ToolResult apply_proposed_edits(std::string_view arguments, TaskConnection& conn, const EventSender* events,
                                const std::optional<std::string>& approved_fingerprint = std::nullopt,
                                const AppliedRecorder* record_applied = nullptr);

// Tests only: replaces the argument check and normalisation (null restores
// the real one).
using ProposalParseFn = Result<std::string> (*)(db::Database& db, std::string_view arguments);
void set_proposal_parse_for_testing(ProposalParseFn fn);

}  // namespace tavrin::agent
