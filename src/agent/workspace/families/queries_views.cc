// The workspace tools of one family: the query tools (check and run a
// query text) and the saved-view tools (list, create, replace).
#include <nlohmann/json.hpp>

#include "agent/workspace/tool_args.h"
#include "agent/workspace/workspace_tools.h"
#include "commands/args.h"
#include "commands/reply.h"
#include "db/query/executor.h"
#include "query/parser.h"
#include "query/printer.h"
#include "query/tree_json.h"
#include "services/saved_views/saved_views.h"
#include "services/saved_views/saved_views_json.h"

namespace tavrin::agent {

namespace {

// Turns JSON tool arguments into calls on the query executor and the saved-views service, and
// hands the agent a list of tools that do so. Query text passes through one parse step, so a
// syntax error reads the same whether the text is validated, run or saved. The two writers share
// one reader that builds a whole view from the arguments before the service is called, so a bad
// argument ends the call with nothing written. Nothing is kept between calls; the database handle
// and the run's limits come in with each one.
Result<query::Node> parse_dsl(std::string_view dsl) {
  auto parsed = query::parse_query(dsl);
  if (!parsed.ok()) return Status::invalid_argument(parsed.error().to_string());
  return std::move(parsed).value();
}

// Parses only: supertag names stay unresolved and nothing runs.
Result<json> run_validate_query(db::Database&, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto dsl, required_string_arg(a, "dsl"));
  TAVRIN_ASSIGN_OR_RETURN(auto tree, parse_dsl(dsl));
  // The returned dsl is printed from the tree rather than echoed from the input, so the model sees
  // how its text was understood. The ast comes from the same converter that read_saved_view uses
  // for a dsl.
  return json{{"valid", true}, {"ast", query::query_node_to_json(tree)}, {"dsl", query::stringify_query(tree)}};
}

// An explicit limit is bounded by the run's max_items; without one the
// executor's own default applies.
Result<json> run_run_query(db::Database& db, const json& a, const ToolLimits& limits) {
  TAVRIN_ASSIGN_OR_RETURN(auto dsl, required_string_arg(a, "dsl"));
  TAVRIN_ASSIGN_OR_RETURN(auto tree, parse_dsl(dsl));
  query_exec::QueryRunOptions options;
  options.columns = string_elements_arg(a, "columns");
  // The bound is only an upper one: with max_items 50, a limit of 200 becomes 50 and a limit of 10
  // stays 10. A max_items of 0 counts as 1, so the cap itself cannot be zero.
  if (auto limit = count_arg(a, "limit")) options.limit = std::min(*limit, std::max<uint32_t>(limits.max_items, 1));
  options.offset = count_arg(a, "offset");
  TAVRIN_ASSIGN_OR_RETURN(auto result, query_exec::run_query(db, tree, options));
  // Stays null when the executor returned no row set, which a caller can tell apart from an empty
  // array, a row set without rows.
  json rows = nullptr;
  if (result.rows) {
    rows = json::array();
    for (const auto& row : *result.rows) {
      json columns = json::array();
      for (const auto& c : row.columns) {
        // Each cell is a [column, value] pair, so the executor's column order survives and a name
        // may occur twice. A missing value keeps its place, as in ["status", null].
        columns.push_back(json::array({c.column, c.value ? json(*c.value) : json(nullptr)}));
      }
      rows.push_back(json{{"blockId", row.block_id}, {"columns", std::move(columns)}});
    }
  }
  return json{{"blockIds", std::move(result.ids)}, {"rows", std::move(rows)},      {"total", result.total},
              {"elapsedMs", result.elapsed_ms},    {"sqlCount", result.sql_count}, {"rowCount", result.row_count}};
}

Result<json> run_list_saved_views(db::Database& db, const json& a, const ToolLimits&) {
  // Both filters stay unset when absent, and a scopeId without a scope is passed on rather than
  // refused here.
  std::optional<std::string> scope, scope_id;
  if (auto s = optional_string_arg(a, "scope")) scope = std::string(*s);
  if (auto s = optional_string_arg(a, "scopeId")) scope_id = std::string(*s);
  return commands::reply(saved_views::list_views(db, scope, scope_id));
}

// The query is read first (a given queryAst wins over dsl), then the
// required members; scope and layout are stored as given.
Result<saved_views::SavedView> read_saved_view(const json& a) {
  saved_views::SavedView view;
  // Create and update both read through here, so a missing id is no error at this point; it
  // becomes the empty string.
  view.id = std::string(optional_string_arg(a, "id").value_or(""));
  if (const json* ast = args::find(a, "queryAst")) {
    // A given tree is taken over without passing through the parser, and a dsl beside it is not
    // even parsed.
    view.query_ast = *ast;
  } else if (auto dsl = optional_string_arg(a, "dsl")) {
    TAVRIN_ASSIGN_OR_RETURN(auto tree, parse_dsl(*dsl));
    // A view holds the tree alone; the text it was written in is not kept.
    view.query_ast = query::query_node_to_json(tree);
  } else {
    return Status::invalid_argument("Saved view requires dsl or queryAst");
  }
  // The first failing read ends the call, so arguments lacking both a query and a name are
  // answered with the message about the query.
  TAVRIN_ASSIGN_OR_RETURN(auto name, required_string_arg(a, "name"));
  TAVRIN_ASSIGN_OR_RETURN(auto scope, required_string_arg(a, "scope"));
  view.name = name;
  view.scope = scope;
  // A scopeId that is not a string is skipped without an error and leaves the view's scope id
  // unset.
  if (const json* s = args::find(a, "scopeId"); s != nullptr && s->is_string()) view.scope_id = s->get<std::string>();
  TAVRIN_ASSIGN_OR_RETURN(auto layout, required_string_arg(a, "layout"));
  view.layout = layout;
  view.config = json_arg_or(a, "config", json::object());
  view.pinned = args::optional_i32(a, "pinned").value_or(0);
  return view;
}

Result<json> run_create_saved_view(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto view, read_saved_view(a));
  return commands::reply(saved_views::save_view(db, view));
}

// A full replacement; an absent id is looked up as the empty one.
Result<json> run_update_saved_view(db::Database& db, const json& a, const ToolLimits&) {
  // Optional members left out are overwritten, not preserved: an update without config and pinned
  // hands the service {} and 0, the defaults of read_saved_view.
  TAVRIN_ASSIGN_OR_RETURN(auto view, read_saved_view(a));
  return commands::reply(saved_views::update_view(db, view.id, view));
}

}  // namespace

namespace {

constexpr jsonr::ArgNote kViewNotes[] = {
    {.key = "config", .text = "display settings, any object, stored as given"},
    {.key = "queryAst", .text = "give `dsl` or `queryAst`", .doc = &query::query_tree_doc},
};

}  // namespace

std::vector<WorkspaceTool> query_view_tools() {
  std::vector<WorkspaceTool> t;
  t.reserve(5);
  // The schema gives limit no maximum, because the cap depends on the run and is applied in
  // run_run_query.
  t.push_back(workspace_tool(
      "run_query",
      "Parse and execute the Tavrin query DSL without modifying data. Use validate_query while composing "
      "an unfamiliar query, then run_query. Results include block IDs and optional requested columns; "
      "fetch full block text separately before quoting or editing.",
      R"({"type":"object","properties":{"dsl":{"type":"string"},
                     "columns":{"type":"array","items":{"type":"string"}},
                     "limit":{"type":"integer","minimum":1},"offset":{"type":"integer","minimum":0}},
                     "required":["dsl"]})",
      false, run_run_query));
  t.push_back(workspace_tool(
      "validate_query",
      "Validate Tavrin query DSL without executing it. Returns a normalized AST and canonical DSL on "
      "success, or a position-aware parse error.",
      R"({"type":"object","properties":{"dsl":{"type":"string"}},"required":["dsl"]})", false, run_validate_query));
  t.push_back(
      workspace_tool("list_saved_views",
                     "List saved query views, optionally filtered by scope and scopeId. scopeId is normally required "
                     "for supertag, page, or block scope.",
                     R"({"type":"object","properties":{
                     "scope":{"type":"string","enum":["global","supertag","page","block"]},
                     "scopeId":{"type":"string"}}})",
                     false, run_list_saved_views));
  // Create and update take their schema from one builder, with false here and true for the update,
  // and share the same notes because one reader serves both bodies.
  t.push_back({new_tool_definition("create_saved_view",
                                   "Create a saved query view from dsl or queryAst. Validate DSL first. scope controls "
                                   "ownership; use scopeId for supertag/page/block scopes. layout must be supported by "
                                   "the query UI. Requires user confirmation.",
                                   saved_view_tool_schema(false), true),
               run_create_saved_view, ToolDoc{.notes = kViewNotes}});
  t.push_back({new_tool_definition("update_saved_view",
                                   "Replace the stored definition of an existing saved query view. Supply its current "
                                   "complete name, scope, layout, query (dsl or queryAst), config, and pinned value "
                                   "because this is a full update rather than a sparse patch. Read list_saved_views "
                                   "first. Requires user confirmation.",
                                   saved_view_tool_schema(true), true),
               run_update_saved_view, ToolDoc{.notes = kViewNotes}});
  return t;
}

}  // namespace tavrin::agent
