// The workspace tool catalogue and dispatcher, receipts, the journaled
// execution of workspace tool calls, and the two journaled families of the
// agent's tool table (the design note is in journal.h).
#include "agent/journal/journal.h"

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "agent/journal/batch.h"
#include "agent/journal/change_capture.h"
#include "agent/journal/mutation_preview.h"
#include "agent/journal/proposed_edits_apply.h"
#include "agent/workspace/tool_args.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/time.h"
#include "db/database.h"
#include "db/transaction.h"

namespace tavrin::agent {

namespace {

// The placeholders ?1 to ?8 follow the column list, and insert_agent_mutation binds them by number
// in that same order. A column added or moved here needs the same change there, or values land in
// the wrong columns.
constexpr std::string_view kInsertMutation =
    "INSERT INTO agent_mutations (id, tool_name, arguments_json, preview_json, result_json, receipt_json, "
    "changes_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

// Arguments nest at most this deep, as every JSON body the server reads.
constexpr size_t kMaxArgumentDepth = 128;

// Both hooks are plain globals with no lock around them. Set them while no journaled call is
// running on another thread.
PreviewFn g_preview_for_testing = nullptr;
AfterCommitFn g_after_commit_for_testing = nullptr;

// The index borrows from the list: its keys view the names inside `tools` and its values point at
// the entries. Once by_name is filled, `tools` must not grow, shrink or be reordered, or lookups
// read dead memory.
struct Catalog {
  std::vector<WorkspaceTool> tools;
  std::unordered_map<std::string_view, const WorkspaceTool*> by_name;
};

// The static local is initialised once even when several threads arrive together, and later calls
// only read it. The object lives on the heap and is never deleted, so pointers and views taken
// from it stay valid while other statics are destroyed at exit.
const Catalog& catalog() {
  static const Catalog* c = [] {
    auto* out = new Catalog();
    // Moves the entries at positions [from, to) of one family to the end of the list. A `to`
    // beyond the end is harmless because the loop also stops at the family's size, so the defaults
    // take the whole family.
    auto append = [out](std::vector<WorkspaceTool> family, size_t from = 0, size_t to = SIZE_MAX) {
      for (size_t i = from; i < family.size() && i < to; ++i) out->tools.push_back(std::move(family[i]));
    };
    // Saves regrowth while the families are appended. Correctness does not rest on the number,
    // because the pointers in by_name are taken after the last append.
    out->tools.reserve(98);
    append(page_tag_field_tools());
    append(trait_relation_tools());
    append(query_view_tools());
    append(chain_tools());
    append(annotation_source_tools());
    append(asset_board_tools());
    // The workbench reads come first, then the thought list, then the
    // workbench writes and the other thought tools.
    append(workbench_tools(), 0, 3);
    append(workbench_thought_tools(), 0, 1);
    // The cuts are by position. The first call took workbench entries 0, 1 and 2 and this one
    // starts at 3; the thought tools are cut the same way at 1. If the two bounds of a family stop
    // meeting, a tool is dropped or listed twice, and a tool inserted near the front of a family
    // shifts what falls on each side.
    append(workbench_tools(), 3);
    append(workbench_thought_tools(), 1);
    append(batch_journal_tools());
    // This runs after every append because a reallocation would leave earlier pointers dangling.
    // emplace keeps the first entry when two tools share a name, so the second would be listed but
    // never found by name.
    for (const WorkspaceTool& t : out->tools) out->by_name.emplace(t.definition.name, &t);
    return out;
  }();
  return *c;
}

// Has the same keys as build_mutation_receipt, so a reader can treat both alike and tell them
// apart by `status`. The id is null and `undoable` false because no journal row is written.
// `affected` stays empty even if the preview listed actions, since what counts here is that no
// change was captured.
json no_op_receipt(std::string_view tool_name, const json& preview, const json& result) {
  const json* fingerprint = preview.is_object() && preview.contains("fingerprint") ? &preview["fingerprint"] : nullptr;
  return {{"mutationId", nullptr},
          {"tool", tool_name},
          {"status", "no_op"},
          {"previewFingerprint", fingerprint ? *fingerprint : json(nullptr)},
          {"affected", json::array()},
          {"cascadeCount", 0},
          {"undoable", false},
          // Nothing changed, so only the tool's completion was checked.
          {"verification", {{"checks", json::array({"tool completed"})}, {"passed", true}}},
          {"resultSummary", result}};
}

// Only batch_mutate gets the stage prefix and the repair text; for other tools the status passes
// through untouched. The code is kept in both cases. A batch whose preview fails with "x" hands
// "Preview failed: x" to batch_mutate_error_with_repair.
Status wrap_batch(std::string_view tool_name, std::string_view stage, const Status& st) {
  if (tool_name != "batch_mutate") return st;
  return Status(st.code(), batch_mutate_error_with_repair(std::string(stage) + st.message()));
}

// What a committed call answers: the receipt and the result, and the
// answer text, put together from the texts the journal row already holds
// ({"receipt": ..., "result": ...} in the writer's key order) rather than
// written a second time.
struct Outcome {
  // The receipt and the result are null for a read-only call and for a lapsed approval. For a
  // mutating call they are there for the event, which moves them out, so after that only `text` is
  // usable.
  json receipt;
  json result;
  std::string text;
  bool approval_lapsed = false;  // nothing ran; `text` is the refusal
};

// Both texts are spliced in unescaped, so each must already be complete JSON. The fixed parts take
// 11 + 10 + 1 = 22 bytes, so the 24 spare bytes reserved make one allocation enough.
Outcome make_outcome(json receipt, json result, const std::string& receipt_text, const std::string& result_text) {
  std::string text = "{\"receipt\":";
  text.reserve(receipt_text.size() + result_text.size() + 24);
  text += receipt_text;
  text += ",\"result\":";
  text += result_text;
  text += '}';
  return Outcome{std::move(receipt), std::move(result), std::move(text)};
}

// The database part of one mutating call; the caller holds the lock.
Result<Outcome> run_journaled(db::Database& db, std::string_view tool_name, std::string_view arguments_text,
                              const json& arguments, const ToolLimits& limits,
                              const std::optional<std::string>& approved_fingerprint,
                              const AppliedRecorder* record_applied) {
  // An immediate transaction takes the write lock at once, so no other connection can write
  // between the preview and the commit. Each early return below leaves the transaction
  // uncommitted, and that is what rolls the work back.
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "agent_journal");
  if (!txn.ok()) return txn.status();
  auto preview = journal_preview(db, tool_name, arguments_text);
  // The approval is tested before the preview's own error. With a fingerprint approved, a failed
  // preview therefore ends as a lapsed approval; without one, approval_refusal returns nothing and
  // the next check reports the failure as an ordinary error.
  if (auto refusal = approval_refusal(preview, approved_fingerprint)) {
    return Outcome{nullptr, nullptr, std::move(*refusal), true};  // rolled back: nothing was written
  }
  if (!preview.ok()) return wrap_batch(tool_name, "Preview failed: ", preview.status());
  // Capture starts after the preview and before the dispatch, so that the tool's own writes are
  // the ones recorded.
  TAVRIN_RETURN_IF_ERROR(install_change_capture(db));
  auto result = dispatch_workspace_tool(tool_name, db, arguments, limits);
  if (!result.ok()) return wrap_batch(tool_name, "Execution failed: ", result.status());
  // A null result fails the call here, before the changes are counted, so it is rolled back even
  // when the tool changed nothing. The object itself is used only on the committed path below.
  TAVRIN_ASSIGN_OR_RETURN(json verification, build_verification(tool_name, *result));
  // The changes are read before the journal row is inserted and before record_applied runs, so
  // neither of those writes can appear in the recorded changes.
  TAVRIN_ASSIGN_OR_RETURN(CapturedText changes, read_captured_changes_text(db));
  // Written once, while `result` is still whole; the same text goes into the journal row and into
  // the answer.
  const std::string result_text = jsontext::compact(*result);
  // The call's record commits with what it answers, so no kill between
  // the two can leave the one without the other.
  auto finish = [&](Outcome outcome) -> Result<Outcome> {
    if (record_applied != nullptr && *record_applied) (*record_applied)(db, outcome.text);
    // A failed commit returns here, so the hook below runs only when the change is really in the
    // database.
    TAVRIN_RETURN_IF_ERROR(txn->commit());
    after_mutation_commit(db);
    return outcome;
  };
  // No journal row is written, but the call still goes through `finish`, so record_applied is
  // called and what it wrote is committed.
  if (changes.count == 0) {
    json receipt = no_op_receipt(tool_name, *preview, *result);
    const std::string receipt_text = jsontext::compact(receipt);
    return finish(make_outcome(std::move(receipt), std::move(*result), receipt_text, result_text));
  }
  const std::string id = new_uuid_string();
  json receipt = build_mutation_receipt(id, tool_name, *preview, *result, std::move(verification), true);
  const std::string receipt_text = jsontext::compact(receipt);
  // The arguments are stored exactly as the caller sent them, not written again from the parsed
  // value. A failed insert returns before the commit and takes the tool's changes with it.
  TAVRIN_RETURN_IF_ERROR(insert_agent_mutation(db, id, tool_name, arguments_text, jsontext::compact(*preview),
                                               result_text, receipt_text, changes.text, now_rfc3339()));
  return finish(make_outcome(std::move(receipt), std::move(*result), receipt_text, result_text));
}

}  // namespace

const std::vector<WorkspaceTool>& workspace_tool_catalog() { return catalog().tools; }

std::vector<ToolDefinition> build_workspace_tool_catalog() {
  std::vector<ToolDefinition> out;
  out.reserve(catalog().tools.size());
  for (const WorkspaceTool& t : catalog().tools) out.push_back(t.definition);
  return out;
}

// The returned pointer stays valid for the life of the process, since the catalogue is never freed
// or changed after it is built.
const WorkspaceTool* find_workspace_tool(std::string_view name) {
  const auto& by_name = catalog().by_name;
  auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : it->second;
}

// An unknown name gives false as well, so false alone does not prove that the tool is a read-only
// one.
bool is_mutating_workspace_tool(std::string_view name) {
  const WorkspaceTool* t = find_workspace_tool(name);
  return t != nullptr && t->definition.mutates;
}

Result<json> dispatch_workspace_tool(std::string_view name, db::Database& db, const json& arguments,
                                     const ToolLimits& limits) {
  const WorkspaceTool* t = find_workspace_tool(name);
  if (t == nullptr || t->run == nullptr) return Status::not_found("Unknown workspace tool: " + std::string(name));
  return t->run(db, arguments, limits);
}

// Only the null test is made here. The second check named in the answer holds because
// run_journaled uses this object solely when it has counted at least one captured change; another
// caller must make sure of that itself.
Result<json> build_verification(std::string_view tool_name, const json& result) {
  if (result.is_null()) return Status::invalid_argument(std::string(tool_name) + " returned a null mutation result");
  return json{{"checks", {"tool completed", "transaction changeset is non-empty"}}, {"passed", true}};
}

// Reduces each preview action to three fields, leaving null where nothing matches. {"type":
// "update", "blockId": "b1"} becomes entity "block", operation "update", id "b1". An action that
// is not an object still yields an entry of three nulls, so the output has as many entries as the
// input array.
json affected_entities(const json& actions) {
  json out = json::array();
  if (!actions.is_array()) return out;
  for (const json& a : actions) {
    json entity = nullptr, operation = nullptr, id = nullptr;
    if (a.is_object()) {
      if (auto it = a.find("entity"); it != a.end()) {
        entity = *it;
      } else if (a.contains("blockId")) {
        entity = "block";
      }
      if (auto it = a.find("type"); it != a.end()) operation = *it;
      // The first key present wins, even if its value is null: an action with both "id" and
      // "blockId" reports "id".
      for (const char* key : {"id", "blockId", "targetId"}) {
        if (auto it = a.find(key); it != a.end()) {
          id = *it;
          break;
        }
      }
    }
    out.push_back({{"entity", std::move(entity)}, {"operation", std::move(operation)}, {"id", std::move(id)}});
  }
  return out;
}

// Takes what it needs from the preview and tolerates its absence: without an `actions` array the
// receipt lists nothing affected, and without a fingerprint that field is null.
json build_mutation_receipt(std::string_view mutation_id, std::string_view tool_name, const json& preview,
                            const json& result, json verification, bool undoable) {
  json actions = json::array();
  json fingerprint = nullptr;
  if (preview.is_object()) {
    if (auto it = preview.find("actions"); it != preview.end() && it->is_array()) actions = *it;
    if (auto it = preview.find("fingerprint"); it != preview.end()) fingerprint = *it;
  }
  // The count is that of the preview's actions, not of the database rows captured. Three actions
  // give a cascadeCount of 3 however many rows the tool touched.
  const size_t count = actions.size();
  return {{"mutationId", mutation_id},
          {"tool", tool_name},
          {"status", "committed"},
          {"previewFingerprint", std::move(fingerprint)},
          {"affected", affected_entities(actions)},
          {"cascadeCount", count},
          {"undoable", undoable},
          {"verification", std::move(verification)},
          {"resultSummary", result}};
}

Status insert_agent_mutation(db::Database& db, std::string_view id, std::string_view tool_name,
                             std::string_view arguments, std::string_view preview, std::string_view result,
                             std::string_view receipt, std::string_view changes, std::string_view created_at) {
  db::Stmt stmt = db.statement(kInsertMutation);
  stmt.bind(1, id).bind(2, tool_name).bind(3, arguments).bind(4, preview).bind(5, result).bind(6, receipt);
  stmt.bind(7, changes).bind(8, created_at);
  return stmt.run();
}

namespace {

// The journaled execution of a workspace tool, as text or an error Status.
Result<Outcome> run_workspace_tool(const WorkspaceTool& tool, std::string_view arguments_text, TaskConnection& conn,
                                   const ToolLimits& limits, const EventSender* events,
                                   const std::optional<std::string>& approved_fingerprint,
                                   const AppliedRecorder* record_applied) {
  std::string_view tool_name = tool.definition.name;
  // Parsed before the lock is taken, so malformed arguments fail without waiting for the
  // connection. The original text is passed on as well, because the preview and the journal row
  // work from it.
  TAVRIN_ASSIGN_OR_RETURN(json arguments, jsonr::parse_json_text(arguments_text, kMaxArgumentDepth));
  // A read-only call opens no transaction here, sends no event, ignores the approved fingerprint
  // and does not call record_applied. Its text is the bare result, without a receipt around it.
  if (!tool.definition.mutates) {
    std::lock_guard<std::mutex> lock(conn.mu);
    TAVRIN_ASSIGN_OR_RETURN(json result, dispatch_workspace_tool(tool_name, *conn.db, arguments, limits));
    return Outcome{nullptr, nullptr, jsontext::compact(result)};
  }
  Outcome outcome;
  {
    // The inner scope ends the lock before the event is sent. std::mutex is not recursive, so a
    // receiver that used this connection on the same thread would otherwise deadlock.
    std::lock_guard<std::mutex> lock(conn.mu);
    TAVRIN_ASSIGN_OR_RETURN(outcome, run_journaled(*conn.db, tool_name, arguments_text, arguments, limits,
                                                     approved_fingerprint, record_applied));
  }
  if (outcome.approval_lapsed) return outcome;
  // A no_op call reaches this point too and sends its event; receivers can tell it by the
  // receipt's status.
  if (events != nullptr && *events) {
    json entities = {{"tool", tool_name},
                     {"refreshAll", tool_name == "undo_agent_mutation"},
                     {"result", std::move(outcome.result)},
                     {"receipt", std::move(outcome.receipt)}};
    (void)(*events)(AgentEvent{event::WorkspaceMutated{std::move(entities)}});  // a gone receiver is no failure
  }
  return outcome;
}

}  // namespace

std::optional<ToolResult> execute_journaled_workspace_tool(
    std::string_view tool_name, std::string_view arguments_text, TaskConnection& conn, const ToolLimits& limits,
    const EventSender* events, const std::optional<std::string>& approved_fingerprint,
    const AppliedRecorder* record_applied) {
  const WorkspaceTool* tool = find_workspace_tool(tool_name);
  if (tool == nullptr) return std::nullopt;
  Result<Outcome> outcome =
      run_workspace_tool(*tool, arguments_text, conn, limits, events, approved_fingerprint, record_applied);
  // Three endings become three kinds of result: an error Status becomes a failed result with its
  // message, a lapsed approval a failed result marked as such, and anything else the answer text.
  if (!outcome.ok()) return ToolResult{outcome.status().message(), {}, true};
  if (outcome->approval_lapsed) return lapsed_approval(std::move(outcome->text));
  return ToolResult{std::move(outcome->text)};
}

std::vector<ToolEntry> proposed_edit_tools() {
  std::vector<ToolEntry> out;
  // The handler captures nothing; the events, the approval and the recorder come from `env` at
  // each call, so one entry can serve many runs.
  out.push_back({propose_edits_definition(), [](const ToolCallEnv& env) {
                   return apply_proposed_edits(env.arguments, env.db, env.context.events, env.context.approved_fingerprint,
                                               env.context.record_applied);
                 }});
  return out;
}

std::vector<ToolEntry> workspace_catalog_tools() {
  std::vector<ToolEntry> out;
  for (const WorkspaceTool& t : workspace_tool_catalog()) {
    // A copy of its own for the handler: this local ends with the loop step, while the handler is
    // called later and looks the tool up again by this name.
    std::string name = t.definition.name;
    out.push_back({t.definition,
                   [name = std::move(name)](const ToolCallEnv& env) {
                     // The lists a tool returns are bounded by the run's node cap;
                     // a call that names no limit gets the run's item limit.
                     const ToolLimits limits{.max_items = env.context.node_cap,
                                             .default_items = env.context.related_item_limit};
                     std::optional<ToolResult> answer =
                         execute_journaled_workspace_tool(name, env.arguments, env.db, limits, env.context.events,
                                                          env.context.approved_fingerprint, env.context.record_applied);
                     if (!answer) return ToolResult{"Unknown tool: " + name, {}, true};
                     return std::move(*answer);
                   },
                   t.doc});
  }
  return out;
}

// The test hook replaces the outermost preview alone. The previews of a batch's operations call
// preview_tool_mutation directly and do not pass through here.
Result<json> journal_preview(db::Database& db, std::string_view tool_name, std::string_view arguments) {
  if (g_preview_for_testing != nullptr) return g_preview_for_testing(db, tool_name, arguments);
  return preview_tool_mutation(db, tool_name, arguments);
}

void set_journal_preview_for_testing(PreviewFn fn) { g_preview_for_testing = fn; }

std::optional<std::string> approval_refusal(const Result<json>& preview, const std::optional<std::string>& approved) {
  if (!approved) return std::nullopt;
  if (!preview.ok()) return "Unable to revalidate the approved diff: " + preview.status().message();
  auto it = preview->find("fingerprint");
  // A preview without a fingerprint, or with one that is not a string, counts as stale just like a
  // differing one. A preview that is not an object ends here too, because find then returns end().
  if (it == preview->end() || !it->is_string() || it->get<std::string>() != *approved) {
    return std::string(kApprovedDiffStale);
  }
  return std::nullopt;
}

// The last flag sets this apart from the plain failures built above, which leave it at its
// default.
ToolResult lapsed_approval(std::string refusal) { return ToolResult{std::move(refusal), {}, true, true}; }

void set_after_mutation_commit_for_testing(AfterCommitFn fn) { g_after_commit_for_testing = fn; }

// For workspace tools this runs inside run_journaled, with the connection's lock still held, so a
// hook must use the `db` it is given and must not lock the connection again.
void after_mutation_commit(db::Database& db) {
  if (g_after_commit_for_testing != nullptr) g_after_commit_for_testing(db);
}

}  // namespace tavrin::agent
