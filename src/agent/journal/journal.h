// The journaled road of the workspace tools: the catalogue of the 98
// workspace tools, their dispatcher, receipts, and the journaled execution
// that runs every mutating call as one recorded, undoable agent mutation.
//
// A mutating call, under the run connection's lock for its whole database
// part: BEGIN IMMEDIATE -> preview (inside the transaction, so what was
// previewed is what is applied) -> with an approval, the approved diff
// checked against that preview (the one place it is checked) -> install
// change capture -> dispatch -> verify -> read captured changes -> journal
// row + receipt -> the caller's record of the call (the run's conversation
// rows) -> COMMIT; the
// `workspace_mutated` event goes out after the lock is released. Any failure
// rolls all of it back (capture included). A call that changed no row
// commits with a "no_op" receipt and no journal row. Read-only tools are
// dispatched directly.
//
// Thread safety: the catalogue is frozen on first use and shared; every
// other function runs on the caller's thread with the caller's connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/tool_executor.h"
#include "agent/tools/tool_definition.h"
#include "agent/workspace/workspace_tools.h"
#include "common/json.h"
#include "common/status.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::agent {

// The two journaled families of the agent's tool catalogue: propose_edits
// (apply_proposed_edits after approval), and the 98 workspace tools in
// catalogue order, run by execute_journaled_workspace_tool.
std::vector<ToolEntry> proposed_edit_tools();
std::vector<ToolEntry> workspace_catalog_tools();

// The 98 workspace tools in catalogue order, built once and never freed.
const std::vector<WorkspaceTool>& workspace_tool_catalog();

// The definitions alone, a fresh copy per call.
std::vector<ToolDefinition> build_workspace_tool_catalog();

// The catalogue entry named exactly `name`, or null.
const WorkspaceTool* find_workspace_tool(std::string_view name);

// True only for a catalogue entry of exactly this name that changes data.
bool is_mutating_workspace_tool(std::string_view name);

// Runs one workspace tool on the locked connection: its body's value or
// error text; "Unknown workspace tool: <name>" for a name outside the
// catalogue (or one whose body is not built).
Result<json> dispatch_workspace_tool(std::string_view name, db::Database& db, const json& arguments,
                                     const ToolLimits& limits);

// {"checks": ["tool completed", "transaction changeset is non-empty"],
// "passed": true}; "<tool> returned a null mutation result" for null.
Result<json> build_verification(std::string_view tool_name, const json& result);

// One {entity, id, operation} per preview action, in order.
json affected_entities(const json& actions);

// The committed receipt (keys sorted when written).
json build_mutation_receipt(std::string_view mutation_id, std::string_view tool_name, const json& preview,
                            const json& result, json verification, bool undoable);

// Writes one journal row; the caller holds the transaction.
Status insert_agent_mutation(db::Database& db, std::string_view id, std::string_view tool_name,
                             std::string_view arguments, std::string_view preview, std::string_view result,
                             std::string_view receipt, std::string_view changes, std::string_view created_at);

// The journaled execution. Nothing when `tool_name` is no workspace tool
// (the executor answers "Unknown tool: <name>"); else the answer (the bare
// result of a read-only tool; {"receipt", "result"} of a mutating one) or
// the failure with its error text. `events` may be null (no event is
// sent). With an `approved_fingerprint`, a mutating call applies only while
// the preview taken inside its own transaction still has that fingerprint:
// otherwise the result is the approval's refusal (approval_refusal).
// `record_applied`, when given, is called inside that transaction just
// before it commits, with the answer text.
std::optional<ToolResult> execute_journaled_workspace_tool(
    std::string_view tool_name, std::string_view arguments_text, TaskConnection& conn, const ToolLimits& limits,
    const EventSender* events, const std::optional<std::string>& approved_fingerprint = std::nullopt,
    const AppliedRecorder* record_applied = nullptr);

// The refusal of an approved call whose target changed after its diff was shown.
inline constexpr std::string_view kApprovedDiffStale =
    "The target changed after the diff was shown. The approval was cancelled; generate and review a fresh diff.";

// Why an approved call may not apply, checked against the preview built
// inside its transaction: "Unable to revalidate the approved diff: <the
// preview's error>", or kApprovedDiffStale when the preview has another
// fingerprint; nothing when it may (or when no fingerprint was approved).
std::optional<std::string> approval_refusal(const Result<json>& preview, const std::optional<std::string>& approved);

// A failed result whose text is the refusal above: the call did not run.
ToolResult lapsed_approval(std::string refusal);

// The preview the journal records: preview_tool_mutation, unless a test
// replaced it.
Result<json> journal_preview(db::Database& db, std::string_view tool_name, std::string_view arguments_json);

// Tests only: replaces the preview the journaled execution records (null
// restores the real one), for tools whose preview is not built.
using PreviewFn = Result<json> (*)(db::Database& db, std::string_view tool_name, std::string_view arguments_json);
void set_journal_preview_for_testing(PreviewFn fn);

// Tests only: called on the connection right after a journaled change (a
// workspace tool's or propose_edits') has committed, before anything else
// runs; null for none. What the database holds at that moment is what a
// process killed there would leave behind.
using AfterCommitFn = void (*)(db::Database& db);
void set_after_mutation_commit_for_testing(AfterCommitFn fn);
// Runs the hook above, if any.
void after_mutation_commit(db::Database& db);

}  // namespace tavrin::agent
