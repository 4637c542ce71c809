// The tool kit: the table of tools, the context a call receives, and the
// executor that runs one tool call of an agent run by name from a table,
// after the write gate. The catalogue (agent/catalog) fills the process's
// table from the tool families (ask_user here, routing beside it, the read
// and journaled workspace tools above); a name the table lacks is the
// executor's own "Unknown tool: ".
//
// Thread safety: a table is frozen once built and read by every run; a call
// runs on its run's thread. Bodies lock the run's connection themselves and
// release it before anything that waits (the user's answer).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events.h"
#include "agent/records.h"
#include "agent/tasks.h"
#include "agent/tools/tool_definition.h"
#include "common/chat.h"
#include "common/status.h"

namespace tavrin::db {
class Database;
class QueryResultCache;
}

namespace tavrin::agent {

// Delivers one event of the run; false when nobody receives events any more
// (the task was cancelled), so the run can stop quietly.
using EventSender = std::function<bool(const AgentEvent&)>;

// Where the user's replies to a run arrive: the process's pending replies,
// keyed by this task, and the token that stops a wait.
struct ReplyChannel {
  std::shared_ptr<PendingReplies> replies;
  std::string task_id;
  CancelToken cancel;
};

// The server's query-result cache behind its own mutex; both null when the
// run has none.
struct QueryCacheRef {
  std::mutex* mu = nullptr;
  db::QueryResultCache* cache = nullptr;
};

// Called by a journaled mutation inside the transaction that applies it,
// just before the commit, with the call's answer text: what it writes
// commits together with the change, or not at all. It must not take the
// run connection's lock (the caller holds it) and must not fail the
// change: a failure of its own is its own to report.
using AppliedRecorder = std::function<void(db::Database& db, std::string_view answer)>;

// Built afresh by the loop for every call.
struct ToolContext {
  std::optional<std::string> context_block_id;
  std::optional<std::string> active_workbench_id;
  std::string tool_call_id;
  uint32_t expand_max_depth = 10;  // as in force now (pruning may lower it to 1)
  uint32_t expand_default_depth = 3;
  uint32_t node_cap = 200;
  uint32_t related_item_limit = 20;
  uint32_t search_top_n = 10;
  bool writes_allowed = true;
  bool workspace_search_allowed = true;
  const EventSender* events = nullptr;       // null: none
  const ReplyChannel* approval_state = nullptr;  // null: none
  // The diff the user approved; a journaled call checks it inside the
  // transaction that applies (its only check), so nothing changes between
  // check and use.
  std::optional<std::string> approved_fingerprint;
  const AppliedRecorder* record_applied = nullptr;  // null: none
  QueryCacheRef query_cache;                     // cleared after a successful mutating call
};

struct ToolCallEnv {
  std::string_view arguments;  // as the model wrote them
  TaskConnection& db;
  const ToolContext& context;
};

// What one tool call gives back; the loop writes the model's tool message
// from it once. An answer is read as it is (a JSON answer with the
// citations of the blocks it shows); a failure's text follows "Tool
// execution failed: "; a lapsed approval's text is the whole message.
struct ToolResult {
  std::string text;                     // the answer, or the error text when failed
  std::vector<SimplifiedBlock> loaded;  // blocks the call put into the run's context, cited in order
  bool failed = false;
  // With failed: the approval the call ran under no longer holds (the diff
  // changed or cannot be built again), so nothing ran.
  bool approval_lapsed = false;
};

// The result of a body that answers text: the text, or the error Status's
// message as a failure.
ToolResult tool_result(Result<std::string> answer);

using ToolBody = std::function<ToolResult(const ToolCallEnv&)>;
// A body that answers text alone; its error Status carries the tool's
// error text as its message.
using TextToolBody = std::function<Result<std::string>(const ToolCallEnv&)>;
ToolBody text_body(TextToolBody run);

struct ToolEntry {
  ToolDefinition definition;
  ToolBody run;
  ToolDoc doc = {};
};

class ToolTable {
 public:
  // Fails on a duplicate name (start-up then fails).
  Status add(ToolEntry entry);
  // The definition named exactly `name` (bytes and length), or null.
  const ToolDefinition* find(std::string_view name) const;
  // The body of an entry that find() of this table returned.
  const ToolBody& body(const ToolDefinition& entry) const { return bodies_[&entry - definitions_.data()]; }
  // What the reference adds to an entry's schema, likewise.
  const ToolDoc& doc(const ToolDefinition& entry) const { return docs_[&entry - definitions_.data()]; }
  // The definitions in the order they were added, read in place by runs,
  // the token counter and the providers.
  const std::vector<ToolDefinition>& definitions() const { return definitions_; }
  // The names of every entry, kept as entries are added.
  const ToolNameSet& names() const { return names_; }

 private:
  std::vector<ToolDefinition> definitions_;
  std::vector<ToolBody> bodies_;  // beside definitions_, index for index
  std::vector<ToolDoc> docs_;     // likewise
  ToolNameSet names_;
};

// A copy of the table's definitions, in table order.
std::vector<ToolDefinition> build_tool_catalog(const ToolTable& table);

// Runs `name`: the write gate ("<name> mutates data; rerun with explicit
// write approval" when writes are not allowed and the tool mutates); for a
// read while the run is confined to its active workbench, the scope check;
// then the table's body ("Unknown tool: <name>" for a name the table
// lacks); a refusal is a failed result. A mutating call that did not fail
// clears the query cache.
ToolResult execute_tool(const ToolTable& table, std::string_view name, std::string_view arguments,
                                 TaskConnection& db, const ToolContext& context);

// Whether a read stays inside the active workbench: none when it may run,
// else the refusal text. Workspace-wide tools are refused by name; the
// workbench readers must name the active workbench; other tools are judged
// by the ids their arguments name for the first target word in their name
// (page, block, chain, source, annotation, whiteboard, dashboard), all
// checked under one lock of the run's connection. A database failure is
// the refusal, with its text.
std::optional<std::string> check_workbench_tool_scope(std::string_view name, std::string_view arguments,
                                                      TaskConnection& db, const std::string& workbench_id);

// ask_user: announces a form as `requires_user_input` and waits, without a
// time limit, for answer_agent_user_input; the result is {"answers": ...}.
ToolEntry ask_user_tool();

}  // namespace tavrin::agent
