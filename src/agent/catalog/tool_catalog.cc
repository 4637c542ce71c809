// The catalogue assembly: the families in their order and the fixed
// positions of the core tools.
#include "agent/catalog/tool_catalog.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "agent/journal/journal.h"
#include "agent/read_tools/read_tools.h"
#include "agent/tools/routing.h"
#include "common/log.h"

namespace tavrin::agent {

namespace {

// The first 22 tools of the catalogue, whichever family defines them.
constexpr std::string_view kCoreToolOrder[] = {
    "route_tool_groups",  "emit_visualization",   "expand_block",          "ask_user",
    "search_blocks",      "propose_edits",        "get_block_overview",    "get_block_ancestors",
    "get_blocks",         "get_block_backlinks",  "get_page_backlinks",    "get_semantic_relations",
    "get_blocks_by_tag",  "get_block_tag_fields", "get_block_annotations", "get_block_workchain",
    "get_page_blocks",    "get_workspace_overview", "get_supertag_fields", "get_chain_details",
    "get_time_entries",   "get_current_datetime",
};

// A name outside the list gets the list's size, one past the last position, so it sorts behind
// every listed tool: "ask_user" gives 3, an unlisted name 22.
size_t core_position(std::string_view name) {
  size_t i = 0;
  for (std::string_view n : kCoreToolOrder) {
    if (n == name) return i;
    ++i;
  }
  return std::size(kCoreToolOrder);
}

}  // namespace

Result<std::vector<ToolEntry>> assemble_tool_entries(const ToolTable& router_names) {
  std::vector<ToolEntry> all;
  auto append = [&all](std::vector<ToolEntry> family) {
    for (ToolEntry& e : family) all.push_back(std::move(e));
  };
  append(routing_tools(router_names));
  append(core_read_tools());
  all.push_back(ask_user_tool());
  append(proposed_edit_tools());
  // Unlisted tools share one key, so the sort must be stable to keep them in family order. The
  // families appended below come after the sort and keep their place at the end.
  std::stable_sort(all.begin(), all.end(), [](const ToolEntry& a, const ToolEntry& b) {
    return core_position(a.definition.name) < core_position(b.definition.name);
  });
  append(action_automation_tools());
  append(workspace_catalog_tools());
  // A throwaway table that only tests the names: each entry goes in as a copy of its definition
  // with a null handler, and `all` stays whole for the caller.
  ToolTable check;
  for (const ToolEntry& e : all) TAVRIN_RETURN_IF_ERROR(check.add(ToolEntry{e.definition, nullptr}));
  return all;
}

ToolTable& agent_tool_table() {
  static ToolTable* table = [] {
    auto* t = new ToolTable();
    // The router's entry is given this table while it is still empty; the names it judges by
    // arrive in the loop below, so the table must stay at this address.
    Result<std::vector<ToolEntry>> all = assemble_tool_entries(*t);
    if (!all.ok()) {
      log::line("agent tool catalogue: " + all.status().message());
      std::abort();  // two families define one name: a build fault, caught by the tests
    }
    // The assembly has already refused duplicate names, so the result is dropped.
    for (ToolEntry& e : *all) (void)t->add(std::move(e));
    return t;
  }();
  return *table;
}

}  // namespace tavrin::agent
