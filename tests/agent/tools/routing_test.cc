// Tool-group routing: the groups' orders against the declared tools' rows,
// checking a request against the active groups and the catalogue, the
// offered tool list and the routing texts.
#include "agent/tools/routing.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/operation_tables.h"

namespace tavrin::agent {
namespace {

// Every tool any group names, as the full catalogue holds them.
ToolNameSet full_catalogue() {
  // The router's own name is added by hand, then each group's tools; a tool listed by several
  // groups is held once.
  ToolNameSet names{std::string(kRouteToolGroups)};
  for (const ToolGroup& g : tool_groups()) names.insert(g.tools.begin(), g.tools.end());
  return names;
}

std::string args(const json& groups, const json& extra = json::object()) {
  json a = {{"groupIds", groups}, {"reason", "need data"}};
  // update overwrites keys that are already there, so a caller can replace the default reason as
  // well as add a mode.
  a.update(extra);
  return a.dump();
}

TEST(RoutingTest, GroupTableAndDefinition) {
  // An empty table would let the loop below pass without checking anything.
  ASSERT_FALSE(tool_groups().empty());
  for (const ToolGroup& g : tool_groups()) {
    const std::set<std::string> once(g.tools.begin(), g.tools.end());
    EXPECT_EQ(once.size(), g.tools.size()) << g.id << " names a tool twice";
  }
  ToolDefinition d = route_tool_groups_definition();
  EXPECT_EQ(d.name, "route_tool_groups");
  EXPECT_FALSE(d.mutates);
  // Compares sizes only: the schema must offer as many ids as there are groups.
  EXPECT_EQ(d.parameters["properties"]["groupIds"]["items"]["enum"].size(), tool_groups().size());
  EXPECT_NE(d.description.find("\n\nAvailable capability groups:\n- context_search (上下文定位与检索): "),
            std::string::npos);
  EXPECT_NE(d.description.back(), '\n');  // no line feed after the last group line
  // Asking again must give the same text, with nothing appended from the first call.
  EXPECT_EQ(d.description, route_tool_groups_definition().description);
}

// A declared tool's row names the groups that load it, and each group's
// order names exactly the declared tools whose rows name the group: a row
// or an order that forgets the other fails here.
TEST(RoutingTest, DeclaredToolsAndGroupOrdersAgree) {
  std::set<std::string> ids;
  for (const ToolGroup& g : tool_groups()) ids.insert(g.id);
  // Guards the loop below against passing on an empty list.
  ASSERT_FALSE(declared_tools().empty());
  for (const ops::OperationEntry* e : declared_tools()) {
    const std::string tool(e->tool());
    std::set<std::string> on_row;
    std::string_view rest = e->facts.tool_groups;
    while (!rest.empty()) {
      // The row is a list of ids parted by single spaces. For the last id find returns npos, and
      // substr then takes all that is left.
      const std::string_view id = rest.substr(0, rest.find(' '));
      EXPECT_TRUE(ids.count(std::string(id))) << tool << " names an unknown group " << id;
      on_row.emplace(id);
      // Drops the id and the space after it. The last id has no such space, and removing more than
      // the view holds is undefined, hence the min: with "b" left, min(1, 2) removes 1 and ends
      // the loop.
      rest.remove_prefix(std::min(rest.size(), id.size() + 1));
    }
    std::set<std::string> listing;
    for (const ToolGroup& g : tool_groups()) {
      if (std::find(g.tools.begin(), g.tools.end(), tool) != g.tools.end()) listing.insert(g.id);
    }
    // Comparing whole sets catches a group missing on either side. A tool with an empty row passes
    // only if no group lists it.
    EXPECT_EQ(on_row, listing) << tool;
  }
}

TEST(RoutingTest, RequestsAreCheckedInOrderAndLeaveTheListOnError) {
  // One request: the groups active before it, the raw arguments, and either an error or the
  // expected state afterwards.
  struct Case {
    std::string name;
    std::vector<std::string> active;
    std::string arguments;
    // Holds the start of the message, so parser details after "Invalid route_tool_groups
    // arguments: " are not pinned.
    std::string error;  // empty: success
    std::vector<std::string> want_active = {};
    // Groups this request newly switched on; stays empty when the requested ones were active
    // already.
    std::vector<std::string> want_activated = {};
    // Groups as asked for, with repeats dropped but those already active kept.
    std::vector<std::string> want_requested = {};
    // Counts distinct tools over the active groups. time_workflow has 8 and clarification_dialogue
    // 4, yet together they give 11, since they share one.
    size_t want_tools = 0;
  };
  const std::string reason300(300, 'r');
  // The limit of 24 tools is inclusive: 24 passes and 28 fails. The 1 to 3 rule counts entries
  // before repeats are dropped, so four copies of one id fail while two copies pass as one group.
  // The blank reason uses a JSON escape for the ideographic space, which the raw string leaves for
  // the parser to decode. Arguments may also come as an array in the order groupIds, mode, reason.
  std::vector<Case> cases = {
      {"two groups expose too many", {}, args({"context_search", "tags_fields_templates"}),
       "The selected groups expose 28 tools, above the reliability limit of 24. Use mode=replace or select a "
       "smaller set."},
      {"exactly 24 with replace", {"time_workflow"},
       args({"context_search", "block_outline_editing", "queries_saved_views"}, {{"mode", "replace"}}), "",
       {"context_search", "block_outline_editing", "queries_saved_views"},
       {"context_search", "block_outline_editing", "queries_saved_views"},
       {"context_search", "block_outline_editing", "queries_saved_views"}, 24},
      {"four entries of one group", {}, args({"time_workflow", "time_workflow", "time_workflow", "time_workflow"}),
       "groupIds must contain 1 to 3 capability groups"},
      {"no entries", {}, args(json::array()), "groupIds must contain 1 to 3 capability groups"},
      {"a repeat is requested once", {}, args({"time_workflow", "time_workflow"}), "", {"time_workflow"},
       {"time_workflow"}, {"time_workflow"}, 8},
      {"blank reason", {}, R"({"groupIds":["time_workflow"],"reason":" \u3000 "})",
       "reason must be a short non-empty observable explanation"},
      {"mode in another case", {}, args({"time_workflow"}, {{"mode", "Replace"}}),
       "Invalid route_tool_groups arguments: "},
      {"mode null", {}, args({"time_workflow"}, {{"mode", nullptr}}), "Invalid route_tool_groups arguments: "},
      {"not JSON", {}, "{\"groupIds\":", "Invalid route_tool_groups arguments: "},
      {"trailing text", {}, args({"time_workflow"}) + " x", "Invalid route_tool_groups arguments: "},
      {"no reason", {}, R"({"groupIds":["time_workflow"]})", "Invalid route_tool_groups arguments: "},
      {"positional form", {}, R"([["time_workflow"],"add","why"])", "", {"time_workflow"}, {"time_workflow"},
       {"time_workflow"}, 8},
      {"unknown after a valid one", {"time_workflow"}, args({"clarification_dialogue", "Context_search"}),
       "Unknown tool group: Context_search"},
      {"add a group already active", {"time_workflow"}, args({"time_workflow"}), "", {"time_workflow"}, {},
       {"time_workflow"}, 8},
      {"add keeps earlier groups", {"time_workflow"}, args({"clarification_dialogue"}), "",
       {"time_workflow", "clarification_dialogue"}, {"clarification_dialogue"}, {"clarification_dialogue"}, 11},
      {"replace with a subset shrinks", {"time_workflow", "clarification_dialogue"},
       args({"clarification_dialogue"}, {{"mode", "replace"}}), "", {"clarification_dialogue"}, {},
       {"clarification_dialogue"}, 4},
  };
  const ToolNameSet catalogue = full_catalogue();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call updates the list it is given, so it works on a copy and c.active stays available
    // for comparison.
    std::vector<std::string> active = c.active;
    Result<RoutingState> r = apply_tool_routing(active, c.arguments, catalogue);
    if (!c.error.empty()) {
      // Stops before the status is read if the request unexpectedly succeeded.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message().substr(0, c.error.size()), c.error);
      // A refused request must change nothing, even when a valid id came before the unknown one.
      EXPECT_EQ(active, c.active);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(active, c.want_active);
    // The caller's list and the returned state must agree.
    EXPECT_EQ(r->active_groups, c.want_active);
    EXPECT_EQ(r->activated_groups, c.want_activated);
    EXPECT_EQ(r->requested_groups, c.want_requested);
    EXPECT_EQ(r->active_tools.size(), c.want_tools);
    // Holds because the catalogue was built from the groups themselves.
    EXPECT_TRUE(r->unavailable_tools.empty());
  }

  std::vector<std::string> active;
  // Blanks are trimmed before the cut to 240. Cutting first would leave the two leading spaces and
  // only 238 letters.
  auto cut = apply_tool_routing(active, args({"time_workflow"}, {{"reason", "  " + reason300 + "  "}}), catalogue);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->reason, std::string(240, 'r'));
  // No mode was given, so this pins the default.
  EXPECT_EQ(cut->mode, "add");
}

TEST(RoutingTest, ToolsTheCatalogueLacksAreUnavailableAndNotOffered) {
  // Just two of the groups' tools exist here; routing must still succeed and report the others.
  ToolNameSet catalogue = {"get_blocks", "ask_user"};
  std::vector<std::string> active;
  auto r = apply_tool_routing(active, args({"clarification_dialogue", "annotations_review"}), catalogue);
  ASSERT_TRUE(r.ok()) << r.status().message();
  // The order follows the requested groups: ask_user comes from clarification_dialogue, the first
  // one, although get_blocks precedes it in the catalogue above.
  EXPECT_EQ(r->active_tools, (std::vector<std::string>{"ask_user", "get_blocks"}));
  EXPECT_EQ(r->unavailable_tools,
            (std::vector<std::string>{"get_current_datetime", "get_block_overview", "get_page_details",
                                      "get_block_annotations", "create_annotation", "update_annotation_status",
                                      "accept_suggestion", "delete_annotation", "propose_edits"}));
  // rfind with position 0 can match only at the start, so this tests a prefix and fixes the order
  // of the first two keys.
  EXPECT_EQ(write_routing_state_json(*r).rfind(R"({"mode":"add","requestedGroups":["clarification_dialogue",)", 0), 0u);

  // The router is placed second and write_note belongs to neither active group, so both the
  // reordering and the filtering show in the result.
  std::vector<chat::ToolDefinition> pool = {{"get_blocks", "", json::object(), false},
                                            {"route_tool_groups", "old", json::object(), false},
                                            {"write_note", "", json::object(), true},
                                            {"ask_user", "", json::object(), false}};
  std::vector<std::string> offered;
  for (const auto& t : routed_tool_definitions(active, pool)) offered.push_back(t.name);
  // The router moves to the front; the others keep the pool's order, not that of active_tools.
  EXPECT_EQ(offered, (std::vector<std::string>{"route_tool_groups", "get_blocks", "ask_user"}));
  // With no active groups the router alone is offered, so a model can still ask for more.
  EXPECT_EQ(routed_tool_definitions({}, pool).size(), 1u);

  // Takes no list of active groups, so the two activated above do not show: the result holds
  // ask_user alone.
  auto executed = execute_route_tool_groups(args({"clarification_dialogue"}), catalogue);
  ASSERT_TRUE(executed.ok());
  json v = json::parse(*executed);
  EXPECT_EQ(v["ok"], true);
  EXPECT_EQ(v["routing"]["activeTools"], json({"ask_user"}));
  // A bad request comes back as an error status, not as a JSON body.
  EXPECT_EQ(execute_route_tool_groups(args({"x"}), catalogue).status().message(), "Unknown tool group: x");
}

TEST(RoutingTest, SystemPromptAdaptation) {
  // The blank line after the section is part of the prefix expected in each case.
  const std::string section = routing_section_text() + "\n\n";
  // The catalogue is replaced from its heading up to the rules heading, which stays. If the rules
  // come first, no such span exists and the text is kept whole, with just the section put in
  // front.
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"catalogue replaced", "intro\n# Tool Catalog\n- a\n# Mutation Rules\n- b\n",
       section +
           "intro\n# Routed Tool Access\nDetailed workspace tool schemas are loaded only after `route_tool_groups` "
           "selects one or more overlapping capability groups. The router schema is the authoritative capability "
           "catalog for this turn.\n\n# Mutation Rules\n- b\n"},
      {"rules before catalogue kept", "# Mutation Rules\nx\n# Tool Catalog\ny", section +
                                                                                    "# Mutation Rules\nx\n# Tool "
                                                                                    "Catalog\ny"},
      {"no sections", "plain", section + "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string once = add_routing_prompt(c.in);
    EXPECT_EQ(once, c.want);
    // Adapting an adapted prompt must change nothing, or repeated calls would stack up copies of
    // the section.
    EXPECT_EQ(add_routing_prompt(once), once);
  }
  // Two of the nine line feeds were appended above, so the section text itself holds seven.
  EXPECT_EQ(std::count(section.begin(), section.end(), '\n'), 9);
}

}  // namespace
}  // namespace tavrin::agent
