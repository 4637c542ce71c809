// Every member of a declared operation's record is one the doors read: a
// member of a type they have no kind for (an unsigned 64-bit count, a map,
// an enumeration), or a record member not marked as an argument, would be
// skipped at every door and left out of the schema, while the record
// reader on the same text reads it.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/operation.h"
#include "commands/registry.h"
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
#include "dispatch/all_commands.h"
#include "services/actions/actions_ops.h"
#include "services/automation/automation_ops.h"

namespace tavrin::dispatch {
namespace {

TEST(DeclaredRecordsTest, EveryMemberIsReadByTheDoors) {
  auto registry = build_registry();
  ASSERT_TRUE(registry.ok()) << registry.status().message();
  std::vector<const ops::OperationEntry*> entries;
  for (std::string_view name : (*registry)->names()) {
    if (const ops::OperationEntry* op = (*registry)->find(name)->operation) entries.push_back(op);
  }
  // The areas' tables hold operations without a command door too.
  for (auto table : {
           annotations::operations(),
           assets::operations(),
           blocks::operations(),
           chain_templates::operations(),
           chains::operations(),
           dashboards::operations(),
           markdown_projections::operations(),
           mindmap_layouts::operations(),
           pages::operations(),
           pomodoro::operations(),
           semantic_relations::operations(),
           sources::operations(),
           supertag_views::operations(),
           supertags::operations(),
           tags::operations(),
           traits::operations(),
           whiteboards::operations(),
           workbenches::operations(),
           actions::operations(),
           automation::operations(),
       }) {
    for (const ops::OperationEntry& e : table) entries.push_back(&e);
  }
  std::set<const jsonr::internal::RecordDesc*> seen;
  for (const ops::OperationEntry* e : entries) {
    const jsonr::internal::RecordDesc& record = e->record();
    if (!seen.insert(&record).second) continue;
    for (const jsonr::internal::MemberDesc& m : record.members) {
      EXPECT_NE(m.arg_kind, jsonr::ArgKind::kNone)
          << e->facts.name << ": " << record.expected << " member " << m.key << " is read by no door";
    }
  }
  EXPECT_GE(seen.size(), 150u);  // the declared records today
}

}  // namespace
}  // namespace tavrin::dispatch
