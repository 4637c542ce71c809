// Moving a chain made from a template onto another version of it.
//
// A chain node stands for a template node when its template_node_id equals
// the node's "id" in the version document, byte for byte. Only nodes and
// edges of origin "template" take part; nodes and edges made by hand are
// never touched.
#pragma once

#include <string_view>

#include "common/status.h"
#include "db/chain_templates/chain_templates.h"
#include "db/chains/chains.h"

namespace tavrin::chain_templates {

// What an upgrade to `to_version_id` would add, archive and keep, from the
// stored (unrendered) version document. Reads only. Refused: a chain
// marked legacy_unmapped ("Legacy instance requires manual node mapping
// before upgrade", checked before the version is read) and a version of
// another template, or a chain without template ("Target version belongs
// to another template"). Unknown chain or version: "Query returned no
// rows".
Result<TemplateUpgradePreview> preview_chain_template_upgrade(db::Database& db, std::string_view chain_id,
                                                              std::string_view to_version_id);

// Applies the upgrade in one transaction: archives the template nodes the
// version lacks, re-applies role, flags and allowed supertags to the kept
// ones, creates the new ones (with a first block from their rendered
// default content), rebuilds the template edges, moves the chain to the
// version, dismisses its pending branch decisions and records the upgrade
// with the preview as its diff. Returns the chain; a failure keeps nothing.
Result<chains::ChainDetails> apply_chain_template_upgrade(db::Database& db, std::string_view chain_id,
                                                          std::string_view to_version_id);

}  // namespace tavrin::chain_templates
