// JSON forms of the chain template records.
//
// The document records (TemplateConfig, TemplateNode, TemplateEdge,
// TemplateParameter) are read strictly from a JSON value or from text: an
// object by member key (case-sensitive; unknown keys skipped), an array by
// position; each member's JSON type is checked and nothing else. Written as
// a JSON value every member is present (absent texts as null) with sorted
// keys; written as text, members come in record order.
//   TemplateConfig: version, parameters, nodes, edges
//   TemplateNode: id, key, name, description, role, defaultStatus, required,
//     allowMultiple, allowedSupertags, skippable, isCheckpoint, isOutput,
//     defaultContent, defaultContentType, onEnterActions, onCompleteActions
//   TemplateEdge: id, from, to, edgeType, label, condition, priority,
//     isDefault
//   TemplateParameter: id, key, name, type, required, defaultValue,
//     options, description
// The stored records are output only:
//   ChainTemplate: id, name, description, config, createdAt, updatedAt
//   ChainTemplateSummary: id, name, description, nodeCount, createdAt,
//     updatedAt
//   ChainTemplateVersion: with the chain records, in db/chains/chains_json.h
//   TemplateUpgradePreview: addedNodes, chainId, fromVersionId,
//     manualNodesPreserved, preservedNodeCount, removedContentPolicy,
//     removedNodes (hasContent, nodeId, status, templateNodeId), templateId,
//     toVersion, toVersionId
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/record_shape.h"
#include "common/status.h"
#include "db/chain_templates/chain_templates.h"
#include "db/chains/chains_json.h"

namespace tavrin::chain_templates {

const jsonr::RecordShape<TemplateParameter>& record_shape(const TemplateParameter*);
const jsonr::RecordShape<TemplateNode>& record_shape(const TemplateNode*);
const jsonr::RecordShape<TemplateEdge>& record_shape(const TemplateEdge*);
const jsonr::RecordShape<TemplateConfig>& record_shape(const TemplateConfig*);
const jsonr::RecordShape<ChainTemplate>& record_shape(const ChainTemplate*);
const jsonr::RecordShape<ChainTemplateSummary>& record_shape(const ChainTemplateSummary*);
const jsonr::RecordShape<RemovedTemplateNode>& record_shape(const RemovedTemplateNode*);
const jsonr::RecordShape<TemplateUpgradePreview>& record_shape(const TemplateUpgradePreview*);

// The document held by a JSON value; messages carry no position.
Result<TemplateConfig> parse_template_config(const json& value);
// The document held by JSON text; messages end with " at line L column C".
Result<TemplateConfig> parse_template_config_text(std::string_view text);
// The document as a JSON value (all members, keys sorted).
json template_config_value(const TemplateConfig& config);
// The document as compact JSON text, members in record order.
std::string template_config_text(const TemplateConfig& config);

}  // namespace tavrin::chain_templates
