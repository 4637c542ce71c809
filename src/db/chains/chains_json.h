// JSON forms of the chain records.
//
// As JSON values (command replies, event payloads) every record is an
// object with sorted keys and every member present, absent optionals as
// null:
//   Chain: id, name, description, templateId, templateVersionId,
//     parameterValues, templateMappingStatus, currentNodeId, sortOrder,
//     createdAt, updatedAt
//   ChainNode: id, chainId, blockId, role, status, required, skippable,
//     allowedSupertags (an array, not text), sortOrder, createdAt, updatedAt
//   ChainEdge: id, chainId, fromNodeId, toNodeId, edgeType, label, createdAt
//   ChainDetails: chain, nodes, edges
//   ChainSummary: id, name, description, templateId, currentNodeId,
//     sortOrder, nodeCount, createdAt, updatedAt
//   ChainNodeNeighbors: prev, next
//   ChainBranchDecision: id, fromNodeId, candidateEdgeIds, selectedEdgeIds,
//     reason, status, createdAt, resolvedAt
//   ChainNodeActionRun: id, chainId (single-run form only), nodeId, hook,
//     actionIndex, action, status, result, errorMessage, createdAt,
//     finishedAt
//   ChainTemplateVersion: id, templateId, version, config, changeNote,
//     createdBy, createdAt
// sortOrder keeps its fraction (0.0); nodeCount and actionIndex are integers.
// Each record's shape also reads it from a row of its column list.
#pragma once

#include <string>

#include "common/json.h"
#include "common/record_shape.h"
#include "db/chains/branches.h"
#include "db/chains/chains.h"
#include "db/chains/hooks.h"
#include "db/chains/template_versions.h"

namespace tavrin::chains {

const jsonr::RecordShape<Chain>& record_shape(const Chain*);
const jsonr::RecordShape<ChainNode>& record_shape(const ChainNode*);
const jsonr::RecordShape<ChainEdge>& record_shape(const ChainEdge*);
const jsonr::RecordShape<ChainDetails>& record_shape(const ChainDetails*);
const jsonr::RecordShape<ChainSummary>& record_shape(const ChainSummary*);
const jsonr::RecordShape<ChainNodeNeighbors>& record_shape(const ChainNodeNeighbors*);
const jsonr::RecordShape<ChainBranchDecision>& record_shape(const ChainBranchDecision*);
const jsonr::RecordShape<ChainNodeActionRun>& record_shape(const ChainNodeActionRun*);
const jsonr::RecordShape<ChainTemplateVersion>& record_shape(const ChainTemplateVersion*);

// The details as compact JSON text: with `sorted`, exactly the bytes of
// json(details).dump() (for replies); without, every object's members in
// record order (for the assistant's tools).
std::string chain_details_text(const ChainDetails& details, bool sorted);

}  // namespace tavrin::chains
