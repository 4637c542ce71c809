// Field value commands: stored values one at a time and in batches,
// relation targets, the rollups of many blocks and a table view's bundle.
// A block's values, workflow moves and the workflow history are declared
// in supertags_ops.h.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/forward.h"
#include "commands/registry.h"
#include "common/json_reader.h"
#include "db/supertags/field_values.h"
#include "db/supertags/field_values_json.h"

namespace tavrin::supertags {

namespace {

// The updates are read whole before the block id; each element needs both
// string members, fieldDefId checked first. A list longer than a batch may
// be is refused before any of it is read. The reference names their type
// as the clients send it.
struct BatchArgs {
  json updates;
  std::string block_id;
};

Result<std::vector<FieldUpdate>> updates_of(const json& list) {
  if (!list.is_array()) return Status::invalid_argument("Missing argument: updates");
  if (list.size() > kMaxFieldUpdates) return Status::invalid_argument(std::string(kTooManyFieldUpdates));
  std::vector<FieldUpdate> updates;
  updates.reserve(list.size());
  for (const json& element : list) {
    TAVRIN_ASSIGN_OR_RETURN(auto field_id, args::require_string_field(element, "fieldDefId"));
    TAVRIN_ASSIGN_OR_RETURN(auto value, args::require_string_field(element, "value"));
    updates.push_back({std::move(field_id), std::move(value)});
  }
  return updates;
}

Status check_updates(const BatchArgs& a) { return updates_of(a.updates).status(); }

// What updates_of takes, for the reference.
jsonr::ArgDoc updates_doc() {
  using jsonr::ArgDoc;
  return ArgDoc{.note = "at most " + std::to_string(kMaxFieldUpdates) + " values, set in one transaction",
                .members = {ArgDoc{.key = "fieldDefId", .type = "string", .required = true},
                            ArgDoc{.key = "value", .type = "string", .required = true}}};
}

const jsonr::RecordShape<BatchArgs>& batch_shape() {
  using jsonr::Presence;
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<BatchArgs>("struct SetFieldValuesBatchArgs");
    s->field<&BatchArgs::updates>("updates", Presence::kRequired)
        .schema(R"({"type":"array"})")
        .described_by(&updates_doc)
        .then_check<&check_updates>()
        .field<&BatchArgs::block_id>("blockId", Presence::kRequired);
    return s;
  }();
  return *s;
}

Status batch_body(db::Database& db, const BatchArgs& a) {
  TAVRIN_ASSIGN_OR_RETURN(auto updates, updates_of(a.updates));
  return set_field_values_batch(db, a.block_id, updates, "user");
}

// The targets are read whole before the block id, refused in the tool's
// words.
struct RelationValueArgs {
  std::vector<std::string> related_block_ids;
  std::string block_id;
  std::string field_def_id;
};

const jsonr::RecordShape<RelationValueArgs>& relation_value_shape() {
  using jsonr::Presence;
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<RelationValueArgs>("struct SetRelationValueArgs");
    s->field<&RelationValueArgs::related_block_ids>("relatedBlockIds", Presence::kRequired)
        .tool_list_words()
        .field<&RelationValueArgs::block_id>("blockId", Presence::kRequired)
        .field<&RelationValueArgs::field_def_id>("fieldDefId", Presence::kRequired);
    return s;
  }();
  return *s;
}

// No argument can fail: the string items of supertagIds are taken (others
// skipped), and descendants are included unless includeDescendants is
// false. The bundle of a table view is large, so it is written as text.
struct BundleArgs {
  std::optional<std::vector<std::string>> supertag_ids;
  std::optional<bool> include_descendants;
};

const jsonr::RecordShape<BundleArgs>& bundle_shape() {
  using jsonr::Presence;
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<BundleArgs>("struct GetAggregationBundleArgs");
    s->field<&BundleArgs::supertag_ids>("supertagIds", Presence::kOptional)
        .texts_taken()
        .field<&BundleArgs::include_descendants>("includeDescendants", Presence::kOptional);
    return s;
  }();
  return *s;
}

Result<std::string> bundle_body(db::Database& db, const BundleArgs& a) {
  TAVRIN_ASSIGN_OR_RETURN(auto bundle, get_aggregation_bundle(db, a.supertag_ids.value_or(std::vector<std::string>()),
                                                              a.include_descendants.value_or(true)));
  return aggregation_bundle_text(bundle);
}

struct FieldValueArgs {
  std::string block_id;
  std::string field_def_id;
  std::string value;
};

const jsonr::RecordShape<FieldValueArgs>& field_value_shape() {
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<FieldValueArgs>("struct SetFieldValueArgs");
    s->field<&FieldValueArgs::block_id>("blockId", jsonr::Presence::kRequired)
        .field<&FieldValueArgs::field_def_id>("fieldDefId", jsonr::Presence::kRequired)
        .field<&FieldValueArgs::value>("value", jsonr::Presence::kRequired);
    return s;
  }();
  return *s;
}

constexpr ops::OperationEntry kFieldValueCalls[] = {
    ops::declare<&batch_shape, &batch_body>({
        .name = "set_field_values_batch",
        .summary = "Store several field values of a block at once, all or none; workflow moves are logged.",
    }),
    ops::declare<&field_value_shape, [](db::Database& db, const FieldValueArgs& a) {
      return set_field_value(db, a.block_id, a.field_def_id, a.value);
    }>({
        .name = "set_field_value",
        .summary = "Store the value of a plain field on a block.",
    }),
    ops::declare<&relation_value_shape, [](db::Database& db, const RelationValueArgs& a) {
      return set_relation_value(db, a.block_id, a.field_def_id, a.related_block_ids);
    }>({
        .name = "set_relation_value",
        .summary = "Replace a relation field's targets, keeping the inverse field in step.",
    }),
    ops::call_with<&list_blocks_referencing_target, "targetBlockId">({
        .name = "list_blocks_referencing_target",
        .summary = "The blocks whose relation fields point at a block.",
        .read_only = true,
    }),
    ops::call_with<&batch_compute_rollups, "blockIds:strings", "supertagId">({
        .name = "batch_compute_rollups",
        .summary = "The rollup values of a supertag's fields for a list of blocks.",
        .read_only = true,
    }),
    ops::declare_text<&bundle_shape, &bundle_body>({
        .name = "get_aggregation_bundle",
        .summary = "The blocks of some supertags with their pages and stored and computed field values.",
        .read_only = true,
    }),
};

}  // namespace

void register_field_value_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, kFieldValueCalls);
}

}  // namespace tavrin::supertags
