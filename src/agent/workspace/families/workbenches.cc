// The workspace tools of one family: workbenches, their items and notes,
// and the two readers that let the agent resume a task (a bounded context
// and a complete read in pages). Every write goes through the workbenches
// area in the name of the AI, so each one records its workbench event with
// the actor "ai".
//
// read_workbench pages: every page carries a snapshot, "<workbench
// updated_at>:<change token>". A cursor is "<offset>|<snapshot>"; a cursor
// whose snapshot is no longer the current one is refused, since the items
// it counted may have moved, and the agent starts again without one.
#include "db/workbenches/workbenches.h"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "agent/workspace/tool_args.h"
#include "agent/workspace/workspace_tools.h"
#include "commands/args.h"
#include "commands/reply.h"
#include "db/annotations/annotations.h"
#include "db/annotations/annotations_json.h"
#include "db/blocks/blocks.h"
#include "db/blocks/blocks_json.h"
#include "db/chains/chains.h"
#include "db/chains/chains_json.h"
#include "db/dashboards/dashboards.h"
#include "db/dashboards/dashboards_json.h"
#include "db/sources/sources.h"
#include "db/sources/sources_json.h"
#include "db/whiteboards/whiteboards.h"
#include "db/whiteboards/whiteboards_json.h"
#include "db/workbenches/workbenches_json.h"
#include "db/workbenches/workbenches_ops.h"
#include "services/saved_views/saved_views.h"

namespace tavrin::agent {

namespace {

// Lets the agent pick up a task from a workbench in two ways, a bounded summary and a complete
// read in pages, and lists the tools that change workbenches, items and notes. Both readers load
// the details through one helper that trims the recent events. The summary then ranks and cuts the
// items, while the paged read takes a slice and fetches the content of each target in it. Nothing
// is remembered between pages: every call loads the workbench again, and the snapshot inside the
// cursor ties one page to the next.
constexpr int64_t kEventCap = 100;
// The cap and this default are repeated as plain numbers in kEventsMember, the schema text the
// model sees, so they have to change together.
constexpr int64_t kDefaultEvents = 20;
constexpr uint32_t kSubtreeDepth = 100;

// A count the model may give: a non-negative integer clamped to
// [low, high]; a negative number, a fraction or any other value gives
// `fallback`.
int64_t bounded_count_arg(const json& a, std::string_view key, int64_t low, int64_t high, int64_t fallback) {
  const json* v = args::find(a, key);
  if (v == nullptr) return fallback;
  // The minimum is taken while the value is still unsigned. A count of 2^64-1 with high 100 gives
  // 100; converted to a signed number first, it would turn into -1 and be clamped to low instead.
  if (v->is_number_unsigned()) return std::clamp<int64_t>(std::min<uint64_t>(v->get<uint64_t>(), high), low, high);
  // The JSON parser stores non-negative integers as unsigned, but a value built in code may hold
  // one as signed, and that is accepted here. With low 1 a 0 becomes 1, while -3 falls through to
  // the fallback.
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return std::clamp<int64_t>(v->get<int64_t>(), low, high);
  return fallback;
}

// The number of recent events: a negative integer asks for none, which the
// count reader above would not give.
int64_t event_count_arg(const json& a) {
  // So -5 gives 0 events, 250 gives 100, and an absent or non-numeric value gives 20.
  if (auto n = args::optional_i64(a, "includeRecentEvents"); n && *n < 0) return 0;
  return bounded_count_arg(a, "includeRecentEvents", 0, kEventCap, kDefaultEvents);
}

// The details with at most `events` recent events (the area reads at least
// one).
Result<workbenches::WorkbenchDetails> load_details(db::Database& db, std::string_view id, int64_t events) {
  TAVRIN_ASSIGN_OR_RETURN(auto details, workbenches::get_workbench_details(db, id, std::max<int64_t>(events, 1)));
  // For zero events one is still read and then dropped here. The cut keeps the front of the list
  // as the area returned it.
  if (static_cast<int64_t>(details.recent_events.size()) > events) details.recent_events.resize(events);
  return details;
}

// ---- Readers ----

// When the items do not all fit, the focus item comes first and pinned ones
// next, each group in the store's order.
Result<json> run_get_workbench_context(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, required_string_arg(a, "workbenchId"));
  const int64_t max_items = bounded_count_arg(a, "maxItems", 1, 100, 30);
  const int64_t events = event_count_arg(a);
  TAVRIN_ASSIGN_OR_RETURN(auto details, load_details(db, id, events));
  auto& items = details.items;
  const int64_t total = static_cast<int64_t>(items.size());
  // When everything fits, the items keep the store's order and no ranking takes place.
  if (max_items < total) {
    const auto& active = details.workbench.active_item_id;
    auto rank = [&](const workbenches::WorkbenchItem& item) {
      if (active && item.id == *active) return 0;
      return item.pinned ? 1 : 2;
    };
    // The sort has to be stable to keep the store's order within a rank. For A, a pinned B and a
    // focused C with maxItems 2, the ranks are 2, 1 and 0, and C and B are returned.
    std::stable_sort(items.begin(), items.end(), [&](const auto& x, const auto& y) { return rank(x) < rank(y); });
    items.resize(max_items);
  }
  int64_t open_notes = 0;
  // Notes are not subject to maxItems, so this counts the open ones among all notes loaded.
  for (const auto& note : details.notes) open_notes += note.status == "open" ? 1 : 0;
  int64_t stale = 0;
  int64_t deleted = 0;
  // Runs after the cut, so both counts cover the returned items only, whereas totalItems was taken
  // before it. One item can add to both counts.
  for (const auto& item : items) {
    stale += item.target.changed_since_last_seen ? 1 : 0;
    deleted += item.target.exists ? 0 : 1;
  }
  // With 40 items and maxItems 30 this gives 30 returned and 10 omitted; with 12 items, 12 and 0.
  // It is built before the details are moved into the answer below.
  json summary = {{"totalItems", total},
                  {"returnedItems", std::min(max_items, total)},
                  {"omittedItems", std::max<int64_t>(total - max_items, 0)},
                  {"openNotes", open_notes},
                  {"staleReferences", stale},
                  {"deletedReferences", deleted}};
  return json{{"workbench", std::move(details.workbench)},
              {"items", std::move(items)},
              {"notes", std::move(details.notes)},
              {"recentEvents", std::move(details.recent_events)},
              {"contextSummary", std::move(summary)}};
}

json saved_view_content(const saved_views::SavedView& v) {
  // The stored pinned number becomes a boolean here, any non-zero value giving true, and an unset
  // scope id becomes null.
  return json{{"id", v.id},
              {"name", v.name},
              {"scope", v.scope},
              {"scopeId", v.scope_id ? json(*v.scope_id) : json(nullptr)},
              {"queryAst", v.query_ast},
              {"config", v.config},
              {"layout", v.layout},
              {"pinned", v.pinned != 0},
              {"createdAt", v.created_at},
              {"updatedAt", v.updated_at}};
}

// The full content of one item's target, read through the target's area.
Result<json> item_content(db::Database& db, const workbenches::WorkbenchItem& item) {
  // An error from an area is passed up, and run_read_workbench then returns it in place of the
  // page.
  const std::string& type = item.target_type;
  const std::string& id = item.target_id;
  if (type == "page") {
    TAVRIN_ASSIGN_OR_RETURN(auto blocks, blocks::get_page_blocks(db, id));
    return json{{"blocks", std::move(blocks)}};
  }
  if (type == "block") {
    TAVRIN_ASSIGN_OR_RETURN(auto rows, blocks::get_block_subtree_levels(db, id, kSubtreeDepth));
    json subtree = json::array();
    for (auto& row : rows) {
      // Parentheses matter: with braces, nlohmann may wrap the value in a one-element array, and
      // setting the level member on that would fail.
      json b(std::move(row.block));
      b["level"] = row.level;
      subtree.push_back(std::move(b));
    }
    return json{{"subtree", std::move(subtree)}};
  }
  if (type == "chain") return commands::reply(chains::get_chain(db, id));
  if (type == "source") return commands::reply(sources::get_source_details(db, id));
  if (type == "source_highlight") return commands::reply(sources::get_source_highlight_by_id(db, id));
  if (type == "annotation") return commands::reply(annotations::get_annotation_by_id(db, id));
  if (type == "whiteboard") {
    // A board is found through the page id on the resolved target, not through target_id. Without
    // a page id, or without a board for it, the content is null rather than an error.
    if (!item.target.page_id) return json(nullptr);
    TAVRIN_ASSIGN_OR_RETURN(auto board, whiteboards::get_whiteboard_by_page_id(db, *item.target.page_id));
    return board ? json(std::move(*board)) : json(nullptr);
  }
  if (type == "dashboard") {
    TAVRIN_ASSIGN_OR_RETURN(auto dashboard, dashboards::get_dashboard_by_id(db, id));
    TAVRIN_ASSIGN_OR_RETURN(auto views, dashboards::load_dashboard_views(db, id));
    return json{{"dashboard", std::move(dashboard)}, {"views", std::move(views)}};
  }
  if (type == "saved_view") {
    TAVRIN_ASSIGN_OR_RETURN(auto view, saved_views::get_view(db, id));
    return saved_view_content(view);
  }
  // Any other target type falls back to the preview already on the item, with no further read.
  return json{{"preview", item.target.preview}};
}

// An unsigned decimal offset, an optional leading '+' allowed.
std::optional<uint64_t> parse_offset(std::string_view text) {
  // from_chars does not accept a plus sign, so it is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be consumed: "12" and "+12" give 12, while "12x", "-1", "+", the empty
  // text and a number beyond 64 bits give nothing.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

Result<json> run_read_workbench(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, required_string_arg(a, "workbenchId"));
  const int64_t events = event_count_arg(a);
  TAVRIN_ASSIGN_OR_RETURN(auto details, load_details(db, id, events));
  const std::string snapshot = details.workbench.updated_at + ":" + workbenches::read_change_token(db);
  uint64_t offset = 0;
  if (auto cursor = args::optional_string(a, "cursor")) {
    // The first bar ends the offset, so the snapshot after it may hold any characters; it is
    // compared whole and never split.
    const size_t bar = cursor->find('|');
    if (bar == std::string::npos) return Status::invalid_argument("Invalid read_workbench cursor");
    // A stale cursor is reported as such even when its offset is malformed.
    if (std::string_view(*cursor).substr(bar + 1) != snapshot) {
      return Status::conflict("Workbench changed while reading; restart read_workbench without cursor");
    }
    auto n = parse_offset(std::string_view(*cursor).substr(0, bar));
    if (!n) return Status::invalid_argument("Invalid read_workbench cursor");
    offset = *n;
  }
  const uint64_t page_size = static_cast<uint64_t>(bounded_count_arg(a, "pageSize", 1, 25, 5));
  const uint64_t total = details.items.size();
  // Clamping keeps an offset past the end from indexing outside the items; it yields an empty page
  // marked complete. With 12 items and a page size of 5 the pages are 0 to 5, 5 to 10 and 10 to
  // 12, and the last has a null nextCursor.
  const uint64_t begin = std::min(offset, total);
  const uint64_t end = std::min(begin + page_size, total);
  json items = json::array();
  for (uint64_t i = begin; i < end; ++i) {
    auto& item = details.items[i];
    // The content has to be read before the next line moves the item away.
    TAVRIN_ASSIGN_OR_RETURN(auto content, item_content(db, item));
    items.push_back(json{{"item", std::move(item)}, {"content", std::move(content)}});
  }
  // Decided by the offset, not by whether a cursor was given. Later pages still carry the members
  // below, but as null, so the model does not receive the same notes and thoughts again.
  const bool first = offset == 0;
  json out = {{"snapshot", snapshot},
              {"workbench", std::move(details.workbench)},
              {"items", std::move(items)},
              {"offset", offset},
              {"returnedItems", end - begin},
              {"totalItems", total},
              {"complete", end >= total},
              {"nextCursor", end < total ? json(std::to_string(end) + "|" + snapshot) : json(nullptr)}};
  out["notes"] = first ? json(std::move(details.notes)) : json(nullptr);
  out["thoughts"] = first ? json(std::move(details.thoughts)) : json(nullptr);
  out["thoughtMarkers"] = first ? json(std::move(details.thought_markers)) : json(nullptr);
  out["thoughtRelations"] = first ? json(std::move(details.thought_relations)) : json(nullptr);
  out["recentEvents"] = first ? json(std::move(details.recent_events)) : json(nullptr);
  return out;
}

// ---- Workbenches ----

// ---- Items ----

Result<json> run_remove_workbench_item(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, required_string_arg(a, "itemId"));
  TAVRIN_RETURN_IF_ERROR(workbenches::remove_workbench_item(db, id, kAgentActor));
  // The last member is a fixed answer, telling the model that the referenced object was not
  // deleted with the item.
  return json{{"removed", true}, {"itemId", id}, {"underlyingObjectRetained", true}};
}

// ---- Notes ----

constexpr std::string_view kEventsMember = R"({"type":"integer","minimum":0,"maximum":100,"default":20})";

}  // namespace

// Builds a new list on each call; the entries made by operation_tool take their definition from
// the workbenches table under the name given.
std::vector<WorkspaceTool> workbench_tools() {
  std::vector<WorkspaceTool> t;
  t.reserve(11);
  t.push_back(operation_tool(workbenches::operations(), "list_workbenches"));
  t.push_back(workspace_tool(
      "get_workbench_context",
      "Load the bounded task-memory context for one workbench: goal, completion criteria, next action, current "
      "focus, referenced materials, open notes/decisions, stale or deleted references, and recent events. Use this "
      "to resume a task without loading every referenced object individually.",
      splice_schema(R"({"type":"object","properties":{"workbenchId":{"type":"string"},
          "maxItems":{"type":"integer","minimum":1,"maximum":100,"default":30},"includeRecentEvents":"EVENTS"},
          "required":["workbenchId"]})",
                    "EVENTS", kEventsMember),
      false, run_get_workbench_context));
  // The bounds and defaults in this schema and the one above repeat the numbers in the bodies,
  // which clamp rather than refuse: a pageSize of 80 reads 25 items.
  t.push_back(workspace_tool(
      "read_workbench",
      "Read a complete task Workbench in stable paginated chunks, including thought metadata and the full domain "
      "content of every referenced material. Start without cursor and continue with nextCursor until "
      "complete=true; restart if the Workbench changes.",
      splice_schema(R"({"type":"object","properties":{"workbenchId":{"type":"string"},"cursor":{"type":"string"},
          "pageSize":{"type":"integer","minimum":1,"maximum":25,"default":5},"includeRecentEvents":"EVENTS"},
          "required":["workbenchId"]})",
                    "EVENTS", kEventsMember),
      false, run_read_workbench));
  t.push_back(operation_tool(workbenches::operations(), "create_workbench"));
  t.push_back(operation_tool(workbenches::operations(), "update_workbench"));
  t.push_back(operation_tool(workbenches::operations(), "add_workbench_item"));
  t.push_back(operation_tool(workbenches::operations(), "update_workbench_item"));
  // The local body replaces the declared one, so the tool answers with the removed item's id.
  t.push_back(operation_tool(workbenches::operations(), "remove_workbench_item", run_remove_workbench_item));
  t.push_back(operation_tool(workbenches::operations(), "set_workbench_focus"));
  t.push_back(operation_tool(workbenches::operations(), "create_workbench_note"));
  t.push_back(operation_tool(workbenches::operations(), "update_workbench_note"));
  return t;
}

}  // namespace tavrin::agent
