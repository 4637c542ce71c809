/*
 * Gathers the operation tables of the separate areas and derives from them the list of entries
 * that have a tool, then an index of those by tool name. Each step is built on first use from the
 * one before: operation_tables feeds declared_tools, which feeds find_tool_operation. The
 * containers are allocated once and not freed, so references to them stay valid during program
 * exit. They hold spans and pointers instead of copies, so the area tables must live as long.
 */
#include "agent/operation_tables.h"

#include <unordered_map>

#include "db/annotations/annotations_ops.h"
#include "db/assets/assets_ops.h"
#include "db/blocks/blocks_ops.h"
#include "db/chain_templates/chain_templates_ops.h"
#include "db/chains/chains_ops.h"
#include "db/dashboards/dashboards_ops.h"
#include "db/markdown_projections/markdown_projections_ops.h"
#include "db/mindmap_layouts/mindmap_layouts_ops.h"
#include "db/pages/pages_ops.h"
#include "db/pomodoro/pomodoro_ops.h"
#include "db/semantic_relations/semantic_relations_ops.h"
#include "db/sources/sources_ops.h"
#include "db/supertag_views/supertag_views_ops.h"
#include "db/supertags/supertags_ops.h"
#include "db/tags/tags_ops.h"
#include "db/traits/traits_ops.h"
#include "db/whiteboards/whiteboards_ops.h"
#include "db/workbenches/workbenches_ops.h"
#include "services/actions/actions_ops.h"
#include "services/automation/automation_ops.h"

namespace tavrin::agent {

const std::vector<std::span<const ops::OperationEntry>>& operation_tables() {
  static const auto* tables = new std::vector<std::span<const ops::OperationEntry>>{
      annotations::operations(), assets::operations(), blocks::operations(), chain_templates::operations(),
      chains::operations(), dashboards::operations(), markdown_projections::operations(), mindmap_layouts::operations(),
      pages::operations(), pomodoro::operations(), semantic_relations::operations(), sources::operations(),
      supertag_views::operations(), supertags::operations(), tags::operations(), traits::operations(),
      whiteboards::operations(), workbenches::operations(), actions::operations(), automation::operations(),
  };
  return *tables;
}

const std::vector<const ops::OperationEntry*>& declared_tools() {
  static const auto* tools = [] {
    auto* out = new std::vector<const ops::OperationEntry*>();
    for (std::span<const ops::OperationEntry> table : operation_tables()) {
      for (const ops::OperationEntry& e : table) {
        // The loop copies the span but not its elements, so &e is the address of the entry in its
        // area's table and outlasts the loop.
        if (!e.facts.tool_description.empty()) out->push_back(&e);
      }
    }
    return out;
  }();
  return *tools;
}

const ops::OperationEntry* find_tool_operation(std::string_view tool) {
  static const auto* by_tool = [] {
    auto* m = new std::unordered_map<std::string_view, const ops::OperationEntry*>();
    // The keys are views, so the text behind tool() must live as long as the map. emplace keeps
    // the first entry when two share a tool name, so table order decides which one is found.
    for (const ops::OperationEntry* e : declared_tools()) m->emplace(e->tool(), e);
    return m;
  }();
  auto it = by_tool->find(tool);
  return it == by_tool->end() ? nullptr : it->second;
}

}  // namespace tavrin::agent
