// The one list of command areas. A new area adds its register_commands()
// call here; nothing registers itself.
#include "dispatch/all_commands.h"

#include "agent/diagnosis/diagnosis.h"
#include "agent/journal/journal_commands.h"
#include "agent/loop/chat_tasks.h"
#include "agent/tasks.h"
#include "commands/registry.h"
#include "config/settings_store.h"
#include "db/annotations/annotations.h"
#include "db/assets/assets.h"
#include "db/blocks/blocks.h"
#include "db/chain_templates/chain_templates.h"
#include "db/chains/chains.h"
#include "db/dashboards/dashboards.h"
#include "db/links/links.h"
#include "db/markdown_projections/markdown_projections.h"
#include "db/mindmap_layouts/mindmap_layouts.h"
#include "db/page_layouts/page_layouts.h"
#include "db/pages/pages.h"
#include "db/pomodoro/pomodoro.h"
#include "db/query/executor.h"
#include "db/search/search.h"
#include "db/semantic_relations/semantic_relations.h"
#include "db/sources/sources.h"
#include "db/supertag_views/supertag_views.h"
#include "db/supertags/field_values.h"
#include "db/supertags/supertags.h"
#include "db/supertags/tagging.h"
#include "db/sync/sync_commands.h"
#include "db/tags/tags.h"
#include "db/traits/traits.h"
#include "db/whiteboards/whiteboards.h"
#include "db/workbenches/workbenches.h"
#include "dispatch/runtime_commands.h"
#include "providers/providers.h"
#include "query/query.h"
#include "services/actions/actions.h"
#include "services/automation/automation.h"
#include "services/ai_query/ai_query.h"
#include "services/ai_text/ai_text.h"
#include "services/conversations/conversations.h"
#include "services/export/export.h"
#include "services/prompts/prompts.h"
#include "services/saved_views/saved_views.h"
#include "services/sync/peer_sync.h"

namespace tavrin::dispatch {

// Creates one registry, lets each area add its commands to it by reference, and hands ownership to
// the caller only if no name clashed. The areas run one after another on the same object, and a
// clash does not stop the run: it is read from the registry once, after the last area. Three of
// the agent calls also receive one shared task state, so commands added by different calls work on
// the same AI tasks. A command that no call here adds is unknown to the dispatcher, which answers
// it with a not-found error.
Result<std::unique_ptr<commands::CommandRegistry>> build_registry(std::shared_ptr<agent::AiTaskState> ai_tasks) {
  auto r = std::make_unique<commands::CommandRegistry>();
  register_runtime_commands(*r);
  config::register_commands(*r);
  providers::register_commands(*r);
  blocks::register_commands(*r);
  pages::register_commands(*r);
  links::register_commands(*r);
  search::register_commands(*r);
  tags::register_commands(*r);
  dashboards::register_commands(*r);
  whiteboards::register_commands(*r);
  markdown_projections::register_commands(*r);
  page_layouts::register_commands(*r);
  mindmap_layouts::register_commands(*r);
  pomodoro::register_commands(*r);
  assets::register_commands(*r);
  exporting::register_commands(*r);
  // This namespace has three registration functions, each adding its own commands; calling the
  // first does not bring in the other two.
  supertags::register_commands(*r);
  supertags::register_field_value_commands(*r);
  supertags::register_tagging_commands(*r);
  traits::register_commands(*r);
  supertag_views::register_commands(*r);
  query::register_commands(*r);
  query_exec::register_commands(*r);
  saved_views::register_commands(*r);
  ai_query::register_commands(*r);
  ai_text::register_commands(*r);
  sources::register_commands(*r);
  annotations::register_commands(*r);
  semantic_relations::register_commands(*r);
  chains::register_commands(*r);
  chain_templates::register_commands(*r);
  workbenches::register_commands(*r);
  // The db:: qualifier matters: from this namespace a bare sync:: names tavrin::sync, the
  // different area registered on the next line.
  db::sync::register_commands(*r);
  sync::register_commands(*r);
  actions::register_commands(*r);
  automation::register_commands(*r);
  prompts::register_commands(*r);
  conversations::register_commands(*r);
  // The AI task state lives as long as the registry that holds its commands.
  if (!ai_tasks) ai_tasks = std::make_shared<agent::AiTaskState>();
  // The null check above must stay ahead of this call. Made later, it would give the calls before
  // it a null pointer and the rest a state of their own.
  agent::register_commands(*r, ai_tasks);
  agent::register_chat_commands(*r, ai_tasks);
  agent::register_diagnosis_commands(*r, ai_tasks);
  agent::register_journal_commands(*r);
  // This has to follow the last registration, since a clash added after it would go unreported. On
  // failure the unique_ptr destroys the whole registry, so the caller never gets a partly valid
  // one.
  if (!r->duplicate().empty()) return Status::internal("duplicate command: " + r->duplicate());
  return r;
}

}  // namespace tavrin::dispatch
