// The chain template operations declared once for their commands, tools
// and actions: argument records, the facts of each door, the bodies. Every
// member is a top-level argument at every door.
//
// Creating and changing a template stay written out in the commands and
// the arms: each parses its configuration as soon as it is read, before
// the members after it, which a declared record reads all first.
#include "db/chain_templates/chain_templates_ops.h"

#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "common/json_reader.h"
#include "db/chain_templates/chain_templates.h"
#include "db/chain_templates/chain_templates_json.h"
#include "db/chain_templates/save.h"
#include "db/chain_templates/upgrade.h"
#include "db/chains/chains_json.h"
#include "db/chains/chains_ops.h"

namespace tavrin::chain_templates {

namespace {

using jsonr::Presence;
using jsonr::RecordShape;
using ops::ActionEffect;
using ops::declare;

// Entity names that the action entries below report. They are shared constants so that deleting a
// template and saving a chain as one name the same entity.
constexpr std::string_view kChainsTable = "chains";
constexpr std::string_view kTemplatesTable = "chain_templates";

// Shared by preview and apply, so the arguments that were previewed can be passed unchanged to the
// upgrade.
struct UpgradeArgs {
  std::string chain_id;
  std::string to_version_id;
};

// Built once on first use and never freed, so the reference can be kept. The inner `s` is the
// shape being filled and hides the static of the same name, which is set only when the lambda
// returns.
const RecordShape<UpgradeArgs>& upgrade_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<UpgradeArgs>("struct ChainTemplateUpgradeArgs");
    // The keys given here are the argument names that callers see. The apply entry repeats
    // `chainId` as its entity_key, so the two must change together.
    s->field<&UpgradeArgs::chain_id>("chainId", Presence::kRequired)
        .field<&UpgradeArgs::to_version_id>("toVersionId", Presence::kRequired);
    return s;
  }();
  return *s;
}

// Passes the target version through as an id and returns the record that record_shape(const
// TemplateUpgradePreview*) describes. The body writes no text itself, which is why its entry uses
// declare and the one for apply uses declare_text.
Result<TemplateUpgradePreview> preview_body(db::Database& db, const UpgradeArgs& a) {
  return preview_chain_template_upgrade(db, a.chain_id, a.to_version_id);
}

// The upgraded chain is written as text row by row; the action names it
// by its id argument.
Result<std::string> apply_body(db::Database& db, const UpgradeArgs& a) {
  // The upgrade runs before any text is made, and a failure returns its status from this line. The
  // text is therefore built only from the details of a chain whose upgrade succeeded.
  TAVRIN_ASSIGN_OR_RETURN(chains::ChainDetails details, apply_chain_template_upgrade(db, a.chain_id, a.to_version_id));
  return chains::chain_details_text(details, /*sorted=*/true);
}

// The configuration is any value: publishing reads and checks it. The
// version is created by the door's actor.
struct PublishArgs {
  std::string template_id;
  json config;
  std::string change_note;
  std::string actor;
};

// Declares three of the four members of PublishArgs. `actor` is left out, so it is not an argument
// that a caller can name; adding it here would let the caller choose who the version is attributed
// to.
const RecordShape<PublishArgs>& publish_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<PublishArgs>("struct PublishChainTemplateVersionArgs");
    // `config` is held as plain JSON, so reading the arguments does not check its structure. Its
    // documentation is taken from the TemplateConfig shape instead, which keeps the described
    // members in step with the ones the parser accepts. The change note may be left out.
    s->field<&PublishArgs::template_id>("templateId", Presence::kRequired)
        .field<&PublishArgs::config>("config", Presence::kRequired)
        .described_by(&jsonr::shape_doc<TemplateConfig>)
        .note("the new version's document")
        .field<&PublishArgs::change_note>("changeNote", Presence::kDefault);
    return s;
  }();
  return *s;
}

// Hands on the configuration unparsed, together with the actor, which is the one value here that
// does not come from the declared arguments.
Result<ChainTemplateVersion> publish_body(db::Database& db, const PublishArgs& a) {
  return publish_chain_template_version(db, a.template_id, a.config, a.change_note, a.actor);
}

// ---- the template store ----

using chains::IdArgs;
using chains::new_id_shape;

// IdArgs has a single `id` member, and the shape decides under which name callers give it. This
// one reads it from `id`, for delete_template.
const RecordShape<IdArgs>& id_shape() {
  static const auto* s = new_id_shape("id");
  return *s;
}

// The same record read from `templateId`. Swapping the two shapes would still compile, since both
// fill IdArgs, but would rename the argument for callers.
const RecordShape<IdArgs>& template_id_shape() {
  static const auto* s = new_id_shape("templateId");
  return *s;
}

// The unnamed argument is there because a body takes the record of its shape, even when that
// record is empty.
Result<std::vector<ChainTemplateSummary>> list_templates_body(db::Database& db, const ops::NoArgs&) {
  return list_chain_templates(db);
}

// The template is archived, not removed; the action reports it deleted.
Status delete_template_body(db::Database& db, const IdArgs& a) {
  return delete_template(db, a.id);
}

// `a.id` holds the `templateId` argument here, because the entry pairs this body with
// template_id_shape.
Result<std::vector<ChainTemplateVersion>> list_versions_body(db::Database& db, const IdArgs& a) {
  return list_chain_template_versions(db, a.id);
}

struct SaveArgs {
  std::string chain_id;
  std::string template_name;
};

// Both members are required, so a call without a template name is refused while its arguments are
// read, before save_body runs. Whether a blank name is acceptable is not decided by this shape.
const RecordShape<SaveArgs>& save_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<SaveArgs>("struct SaveChainAsTemplateArgs");
    s->field<&SaveArgs::chain_id>("chainId", Presence::kRequired)
        .field<&SaveArgs::template_name>("templateName", Presence::kRequired);
    return s;
  }();
  return *s;
}

// Returns the full new template, configuration included, and not the summary that listing gives.
Result<ChainTemplate> save_body(db::Database& db, const SaveArgs& a) {
  return save_chain_as_template(db, a.chain_id, a.template_name);
}

// Each declared entry ties a shape to a body whose argument type must match it. The functions are
// only named here, so the table is a compile-time constant and a shape is built when it is first
// asked for. Designated initialisers must follow the order of the struct's members, so a new one
// goes in its declared place. A tool_name differs from the command's name in two entries:
// `list_templates` is the tool `list_chain_templates`, and renaming one leaves the other as it
// was. The entity_key of an entry must be a key of its shape, such as `id` for delete_template.
constexpr ops::OperationEntry kOperations[] = {
    // The tool reads an absent configuration as the empty object: it keeps
    // a body of its own over this record.
    declare<&publish_shape, &publish_body>({
        .name = "publish_chain_template_version",
        .summary = "Publish a new version of a template.",
        .tool_description = "Publish an immutable executable chain template version. Config may contain typed "
                            "parameters, stable node/edge IDs, conditional branches, default content, and Action "
                            "hooks. Requires user confirmation.",
        .mutates = true,
        .tool_groups = "chains_templates",
        .preview = {.kind = "create",
                    .entity = "chain_template_version",
                    .key = "changeNote",
                    .keys = "templateId,config,changeNote"},
        .action_id = "chains.publishTemplateVersion",
        .action_title = "发布链模板版本",
        .action_description = "Publish an immutable executable template version.",
        .action_affects = "chain_templates, chain_template_versions",
        .action_effect = ActionEffect::kCreated,
        .action_entity = "chain_template_versions",
    }),
    declare<&upgrade_shape, &preview_body>({
        .name = "preview_chain_template_upgrade",
        .summary = "Show what upgrading a chain to a template version changes.",
        .read_only = true,
        .tool_description = "Preview the structural difference between a chain instance and a target immutable "
                            "template version. Does not mutate data.",
        .tool_groups = "chains_templates",
    }),
    ops::declare_text<&upgrade_shape, &apply_body>({
        .name = "apply_chain_template_upgrade",
        .summary = "Move a chain to a template version.",
        .tool_description = "Apply a previously previewed template version to one mapped chain instance. Existing "
                            "content is preserved, removed template nodes are archived, and manual nodes/edges "
                            "remain. Requires user confirmation.",
        .mutates = true,
        .tool_groups = "chains_templates",
        .preview = {.kind = "apply_chain_template_upgrade"},
        .action_id = "chains.applyTemplateUpgrade",
        .action_title = "应用链模板升级",
        .action_description = "Apply a reviewed template version upgrade to one chain instance.",
        .action_affects = "chains, chain_nodes, chain_edges, chain_template_upgrades",
        .action_effect = ActionEffect::kChanged,
        .action_entity = kChainsTable,
        .entity_key = "chainId",
    }),
    declare<&ops::no_args_shape, &list_templates_body>({
        .name = "list_templates",
        .summary = "List live chain templates.",
        .read_only = true,
        .tool_description = "List active chain templates and their node counts.",
        .tool_name = "list_chain_templates",
        .tool_groups = "chains_templates",
    }),
    declare<&id_shape, &delete_template_body>({
        .name = "delete_template",
        .summary = "Archive a chain template.",
        .action_id = "chains.deleteTemplate",
        .action_title = "Delete chain template",
        .action_description = "Delete a chain template.",
        .action_effect = ActionEffect::kDeleted,
        .action_entity = kTemplatesTable,
        .entity_key = "id",
    }),
    declare<&template_id_shape, &list_versions_body>({
        .name = "list_chain_template_versions",
        .summary = "List a template's versions, newest first.",
        .read_only = true,
        .tool_description = "Read all immutable versions of a chain template, including executable parameters, "
                            "conditions, default content, and Action hooks.",
        .tool_name = "get_chain_template_versions",
        .tool_groups = "chains_templates",
    }),
    declare<&save_shape, &save_body>({
        .name = "save_chain_as_template",
        .summary = "Save a chain as a new template.",
        .action_id = "chains.saveAsTemplate",
        .action_title = "Save chain as template",
        .action_description = "Save a chain as a template.",
        .action_effect = ActionEffect::kCreated,
        .action_entity = kTemplatesTable,
    }),
    ops::call_with<&load_chain_template, "id">({
        .name = "get_template",
        .summary = "Read one chain template.",
        .read_only = true,
    }),
};

}  // namespace

// The span covers a constant array with static storage, so it stays valid for the whole run and
// callers need no copy. Its length comes from the array, so a new entry needs no count to be
// updated.
std::span<const ops::OperationEntry> operations() {
  return kOperations;
}

}  // namespace tavrin::chain_templates
