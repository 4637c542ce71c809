// The chain template operations declared once for their commands, tools
// and actions: argument records, the facts of each door, the bodies. Every
// member is a top-level argument at every door.
#include "db/chain_templates/chain_templates_ops.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "db/chain_templates/chain_templates.h"
#include "db/chain_templates/chain_templates_json.h"
#include "db/chain_templates/upgrade.h"
#include "db/chains/chains_json.h"

namespace tavrin::chain_templates {

namespace {

using jsonr::Presence;
using jsonr::RecordShape;
using ops::ActionEffect;
using ops::declare;

struct UpgradeArgs {
  std::string chain_id;
  std::string to_version_id;
};

const RecordShape<UpgradeArgs>& upgrade_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<UpgradeArgs>("struct ChainTemplateUpgradeArgs");
    s->field<&UpgradeArgs::chain_id>("chainId", Presence::kRequired)
        .field<&UpgradeArgs::to_version_id>("toVersionId", Presence::kRequired);
    return s;
  }();
  return *s;
}

Result<TemplateUpgradePreview> preview_body(db::Database& db, const UpgradeArgs& a) {
  return preview_chain_template_upgrade(db, a.chain_id, a.to_version_id);
}

// The upgraded chain's details, named by the chain's id: the action reports
// the chain it moved, not the nodes and edges the upgrade touched.
struct UpgradedChain {
  chains::ChainDetails details;
  std::string id;
};

void to_json(json& j, const UpgradedChain& u) {
  j = u.details;
}

Result<UpgradedChain> apply_body(db::Database& db, const UpgradeArgs& a) {
  TAVRIN_ASSIGN_OR_RETURN(chains::ChainDetails details, apply_chain_template_upgrade(db, a.chain_id, a.to_version_id));
  std::string id = details.chain.id;
  return UpgradedChain{std::move(details), std::move(id)};
}

// The configuration is any value: publishing reads and checks it. The
// version is created by the door's actor.
struct PublishArgs {
  std::string template_id;
  json config;
  std::string change_note;
  std::string actor;
};

const RecordShape<PublishArgs>& publish_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<PublishArgs>("struct PublishChainTemplateVersionArgs");
    s->field<&PublishArgs::template_id>("templateId", Presence::kRequired)
        .field<&PublishArgs::config>("config", Presence::kRequired)
        .field<&PublishArgs::change_note>("changeNote", Presence::kDefault);
    return s;
  }();
  return *s;
}

Result<ChainTemplateVersion> publish_body(db::Database& db, const PublishArgs& a) {
  return publish_chain_template_version(db, a.template_id, a.config, a.change_note, a.actor);
}

const ops::OperationEntry kOperations[] = {
    // The tool reads an absent configuration as the empty object: it keeps
    // a body of its own over this record.
    declare<&publish_shape, &publish_body>({
        .name = "publish_chain_template_version",
        .summary = "Publish a new version of a template.",
        .tool_description = "Publish an immutable executable chain template version. Config may contain typed "
                            "parameters, stable node/edge IDs, conditional branches, default content, and Action "
                            "hooks. Requires user confirmation.",
        .mutates = true,
        .action_id = "chains.publishTemplateVersion",
        .action_effect = ActionEffect::kCreated,
        .action_entity = "chain_template_versions",
    }),
    declare<&upgrade_shape, &preview_body>({
        .name = "preview_chain_template_upgrade",
        .summary = "Show what upgrading a chain to a template version changes.",
        .read_only = true,
        .tool_description = "Preview the structural difference between a chain instance and a target immutable "
                            "template version. Does not mutate data.",
    }),
};

const ops::OperationEntry kTextReplyOperations[] = {
    declare<&upgrade_shape, &apply_body>({
        .name = "apply_chain_template_upgrade",
        .tool_description = "Apply a previously previewed template version to one mapped chain instance. Existing "
                            "content is preserved, removed template nodes are archived, and manual nodes/edges "
                            "remain. Requires user confirmation.",
        .mutates = true,
        .action_id = "chains.applyTemplateUpgrade",
        .action_effect = ActionEffect::kChanged,
        .action_entity = "chains",
    }),
};

}  // namespace

std::span<const ops::OperationEntry> operations() {
  return kOperations;
}

std::span<const ops::OperationEntry> text_reply_operations() {
  return kTextReplyOperations;
}

}  // namespace tavrin::chain_templates
