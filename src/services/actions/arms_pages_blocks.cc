// The action arms for pages, blocks, supertags, fields, relations, relation
// types, workflows, saved views and supertag views. Each reads its keys in
// its own order, calls one operation of the owning area (fields.setValue
// and blocks.move read first, then write once) and reports one entity.
// The actions of operations declared once (db/pages/pages_ops.h,
// db/supertags/supertags_ops.h) are built from their declarations.
#include <iterator>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/blocks/blocks.h"
#include "db/blocks/blocks_json.h"
#include "db/pages/pages.h"
#include "db/pages/pages_json.h"
#include "db/pages/pages_ops.h"
#include "db/semantic_relations/semantic_relations.h"
#include "db/semantic_relations/semantic_relations_json.h"
#include "db/semantic_relations/semantic_relations_ops.h"
#include "db/supertag_views/supertag_views.h"
#include "db/supertag_views/supertag_views_json.h"
#include "db/supertags/field_values.h"
#include "db/supertags/field_values_json.h"
#include "db/supertags/fields.h"
#include "db/supertags/supertags.h"
#include "db/supertags/supertags_json.h"
#include "db/supertags/supertags_ops.h"
#include "db/supertags/tagging.h"
#include "db/supertags/tagging_json.h"
#include "db/supertags/template_fields.h"
#include "services/actions/arms.h"
#include "services/actions/arms_records.h"
#include "services/actions/body_helpers.h"
#include "services/saved_views/saved_views.h"
#include "services/saved_views/saved_views_json.h"

namespace tavrin::actions {

Result<ActionResult> delete_by_input_id(DispatchContext& ctx, std::string_view key, std::string_view entity_type,
                                        Status (*op)(db::Database&, std::string_view)) {
  TAVRIN_ASSIGN_OR_RETURN(std::string id, get_required_action_string(ctx.input(), key));
  TAVRIN_RETURN_IF_ERROR(op(ctx.db, id));
  return deleted_action_result(ctx, nullptr, std::string(entity_type), std::move(id));
}

namespace {

constexpr std::string_view kPages = "pages";
constexpr std::string_view kSupertags = "supertags";
constexpr std::string_view kFieldDefinitions = "field_definitions";
constexpr std::string_view kFieldValues = "field_values";
constexpr std::string_view kRelations = "semantic_relations";
constexpr std::string_view kRelationTypes = "semantic_relation_types";
constexpr std::string_view kSavedViews = "saved_views";
constexpr std::string_view kSupertagViews = "supertag_views";

constexpr std::string_view kDefaultRelationTypeColor = "var(--accent)";

// The changed shape with data null, for an operation that returns nothing
// and is reported by the id the arm read.
Result<ActionResult> changed_without_data(const DispatchContext& ctx, const Status& done, std::string_view entity_type,
                                          std::string id) {
  if (!done.ok()) return done;
  return changed_action_result(ctx, nullptr, std::string(entity_type), std::move(id));
}

// An optional record as data: null when the operation found no row.
template <class T>
Result<ActionResult> changed_optional_record(const DispatchContext& ctx, Result<std::optional<T>>&& record,
                                             std::string_view entity_type, std::string id) {
  if (!record.ok()) return record.status();
  json data = record->has_value() ? json(std::move(**record)) : json(nullptr);
  return changed_action_result(ctx, std::move(data), std::string(entity_type), std::move(id));
}

// ---- pages ----

Result<ActionResult> pages_update(DispatchContext& ctx) {
  TAVRIN_ASSIGN_OR_RETURN(std::string id, get_required_action_string(ctx.input(), "id"));
  TAVRIN_ASSIGN_OR_RETURN(std::string title, get_required_action_string(ctx.input(), "title"));
  return changed_without_data(ctx, pages::rename_page(ctx.db, id, title), kPages, id);
}

Result<ActionResult> pages_move(DispatchContext& ctx) {
  TAVRIN_ASSIGN_OR_RETURN(std::string id, get_required_action_string(ctx.input(), "id"));
  auto parent_id = get_optional_action_string(ctx.input(), "parentId");
  return changed_without_data(ctx, pages::move_page(ctx.db, id, parent_id), kPages, id);
}

// ---- blocks ----

Result<ActionResult> blocks_create(DispatchContext& ctx) {
  const json& in = ctx.input();
  TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> meta, get_optional_action_json_text(in, "meta"));
  TAVRIN_ASSIGN_OR_RETURN(std::string page_id, get_required_action_string(in, "pageId"));
  auto parent_id = get_optional_action_string(in, "parentId");
  std::string content = get_optional_action_string(in, "content").value_or("");
  double left_pos = get_optional_action_f64(in, "leftPos").value_or(1.0);
  return created_record_result(ctx, blocks::create_block(ctx.db, page_id, parent_id, content, left_pos, meta),
                               kBlocksEntity);
}

Result<ActionResult> blocks_update(DispatchContext& ctx) {
  const json& in = ctx.input();
  TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> meta, get_optional_action_json_text(in, "meta"));
  TAVRIN_ASSIGN_OR_RETURN(std::string id, get_required_action_string(in, "id"));
  auto content = get_optional_action_string(in, "content");
  std::optional<int32_t> heading;
  // Only the low 32 bits of a larger integer are kept.
  if (auto h = get_optional_action_i64(in, "heading")) heading = static_cast<int32_t>(static_cast<uint32_t>(*h));
  auto collapsed = get_optional_action_bool(in, "collapsed");
  return changed_without_data(ctx, blocks::update_block(ctx.db, id, content, heading, collapsed, meta), kBlocksEntity,
                              id);
}

Result<ActionResult> blocks_update_content(DispatchContext& ctx) {
  TAVRIN_ASSIGN_OR_RETURN(std::string id, get_required_action_string(ctx.input(), "id"));
  TAVRIN_ASSIGN_OR_RETURN(std::string content, get_required_action_string(ctx.input(), "content"));
  return changed_without_data(ctx, blocks::update_block_content(ctx.db, id, content), kBlocksEntity, id);
}

Result<ActionResult> blocks_delete(DispatchContext& ctx) {
  return delete_by_input_id(ctx, "id", kBlocksEntity, blocks::delete_block);
}

// The target is resolved and checked before `newLeftPos` is read, so a
// bad target is what a caller hears about first.
Result<ActionResult> blocks_move(DispatchContext& ctx) {
  const json& in = ctx.input();
  TAVRIN_ASSIGN_OR_RETURN(std::string id, get_required_action_string(in, "id"));
  TAVRIN_ASSIGN_OR_RETURN(blocks::Block block, blocks::get_block(ctx.db, id));
  auto new_parent_id = get_optional_action_string(in, "newParentId");
  auto new_page_id = get_optional_action_string(in, "newPageId");
  TAVRIN_ASSIGN_OR_RETURN(MoveTarget target, resolve_move_target(ctx.db, block, new_parent_id, new_page_id));
  if (target.parent_id) {
    if (*target.parent_id == id) return Status::invalid_argument("Block " + id + " cannot be moved under itself");
    TAVRIN_ASSIGN_OR_RETURN(bool below, blocks::is_in_block_subtree(ctx.db, *target.parent_id, id));
    if (below) {
      return Status::invalid_argument("Block " + id + " cannot be moved into its own descendant " + *target.parent_id);
    }
  }
  TAVRIN_ASSIGN_OR_RETURN(double left_pos, get_required_action_number(in, "newLeftPos"));
  std::vector<blocks::Block> previous_states;  // the undo journal's; unused here
  return changed_without_data(
      ctx, blocks::move_block_to_page(ctx.db, id, target.parent_id, target.page_id, left_pos, previous_states),
      kBlocksEntity, id);
}

Result<ActionResult> blocks_toggle_collapse(DispatchContext& ctx) {
  TAVRIN_ASSIGN_OR_RETURN(std::string id, get_required_action_string(ctx.input(), "id"));
  return changed_without_data(ctx, blocks::toggle_collapse(ctx.db, id), kBlocksEntity, id);
}

// ---- supertags ----

Result<ActionResult> supertags_update(DispatchContext& ctx) {
  const json& in = ctx.input();
  supertags::SupertagUpdate update;
  if (get_optional_action_bool(in, "clearParentId").value_or(false)) {
    update.parent = supertags::ParentChange::clear();
  } else if (auto parent_id = get_optional_action_string(in, "parentId")) {
    update.parent = supertags::ParentChange::set(std::move(*parent_id));
  }
  TAVRIN_ASSIGN_OR_RETURN(std::string id, get_required_action_string(in, "id"));
  update.name = get_optional_action_string(in, "name");
  update.color = get_optional_action_string(in, "color");
  update.icon = get_optional_action_string(in, "icon");
  update.config = get_optional_action_string(in, "config");  // a JSON object here is no text: absent
  update.pinned = get_optional_action_bool(in, "pinned");
  return changed_record_result(ctx, supertags::update_supertag(ctx.db, id, update), kSupertags);
}

Result<ActionResult> supertags_delete(DispatchContext& ctx) {
  return delete_by_input_id(ctx, "id", kSupertags, supertags::delete_supertag);
}

Result<ActionResult> supertags_apply_to_block(DispatchContext& ctx) {
  const json& in = ctx.input();
  auto expected_content = get_optional_action_string(in, "expectedContent");
  auto new_content = get_optional_action_string(in, "newContent");
  TAVRIN_ASSIGN_OR_RETURN(std::string block_id, get_required_action_string(in, "blockId"));
  TAVRIN_ASSIGN_OR_RETURN(std::string supertag_id, get_required_action_string(in, "supertagId"));
  TAVRIN_ASSIGN_OR_RETURN(std::vector<blocks::Block> created,
                          supertags::attach_supertag(ctx.db, block_id, supertag_id, expected_content, new_content));
  return changed_action_result(ctx, blocks::blocks_to_json(std::move(created)), std::string(kBlocksEntity),
                               std::move(block_id));
}

Result<ActionResult> supertags_remove_from_block(DispatchContext& ctx) {
  const json& in = ctx.input();
  auto expected_content = get_optional_action_string(in, "expectedContent");
  auto new_content = get_optional_action_string(in, "newContent");
  TAVRIN_ASSIGN_OR_RETURN(std::string block_id, get_required_action_string(in, "blockId"));
  TAVRIN_ASSIGN_OR_RETURN(std::string supertag_id, get_required_action_string(in, "supertagId"));
  return changed_without_data(ctx,
                              supertags::remove_supertag(ctx.db, block_id, supertag_id, expected_content, new_content),
                              kBlocksEntity, block_id);
}

// ---- fields ----

Result<ActionResult> fields_create(DispatchContext& ctx) {
  const json& in = ctx.input();
  TAVRIN_ASSIGN_OR_RETURN(std::string supertag_id, get_required_action_string(in, "supertagId"));
  TAVRIN_ASSIGN_OR_RETURN(std::string name, get_required_action_string(in, "name"));
  TAVRIN_ASSIGN_OR_RETURN(std::string field_type, get_required_action_string(in, "fieldType"));
  json config = get_optional_action_value(in, "config").value_or(json::object());
  return created_record_result(ctx, supertags::define_field(ctx.db, supertag_id, name, field_type, config),
                               kFieldDefinitions);
}

Result<ActionResult> fields_update(DispatchContext& ctx) {
  const json& in = ctx.input();
  TAVRIN_ASSIGN_OR_RETURN(std::string id, get_required_action_string(in, "id"));
  TAVRIN_ASSIGN_OR_RETURN(std::string name, get_required_action_string(in, "name"));
  TAVRIN_ASSIGN_OR_RETURN(std::string field_type, get_required_action_string(in, "fieldType"));
  json config = get_optional_action_value(in, "config").value_or(json::object());
  return changed_record_result(ctx, supertags::update_field(ctx.db, id, name, field_type, config), kFieldDefinitions);
}

Result<ActionResult> fields_delete(DispatchContext& ctx) {
  return delete_by_input_id(ctx, "id", kFieldDefinitions, supertags::delete_field);
}

// Reports the value before and after the change, with the field's
// supertag, so automation rules can react to what changed.
Result<ActionResult> fields_set_value(DispatchContext& ctx) {
  const json& in = ctx.input();
  TAVRIN_ASSIGN_OR_RETURN(std::string block_id, get_required_action_string(in, "blockId"));
  TAVRIN_ASSIGN_OR_RETURN(std::string field_id, get_required_action_string(in, "fieldDefId"));
  TAVRIN_ASSIGN_OR_RETURN(std::string value, get_required_action_string(in, "value"));
  TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> old_value,
                          supertags::get_stored_field_value(ctx.db, block_id, field_id));
  std::optional<std::string> supertag_id;
  if (auto field = supertags::get_field_definition(ctx.db, field_id); field.ok()) {
    supertag_id = std::move(field->supertag_id);
  } else if (!field.status().is_not_found()) {
    return field.status();
  }
  TAVRIN_ASSIGN_OR_RETURN(supertags::FieldValue stored, supertags::set_field_value(ctx.db, block_id, field_id, value));
  std::string stored_id = stored.id;
  json data = {{"blockId", block_id},
               {"fieldDefId", field_id},
               {"fieldValue", std::move(stored)},
               {"newValue", value},
               {"oldValue", old_value ? json(*old_value) : json(nullptr)},
               {"supertagId", supertag_id ? json(*supertag_id) : json(nullptr)},
               {"value", value}};
  return changed_action_result(ctx, std::move(data), std::string(kFieldValues), std::move(stored_id));
}

Result<ActionResult> fields_set_template_value(DispatchContext& ctx) {
  const json& in = ctx.input();
  TAVRIN_ASSIGN_OR_RETURN(std::string block_id, get_required_action_string(in, "blockId"));
  TAVRIN_ASSIGN_OR_RETURN(std::string field_id, get_required_action_string(in, "fieldDefId"));
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> selected, get_action_string_list(in, "selectedTemplateBlockIds"));
  TAVRIN_ASSIGN_OR_RETURN(std::optional<std::vector<std::string>> expected,
                          get_optional_action_string_list(in, "expectedTemplateBlockIds"));
  bool confirm = get_optional_action_bool(in, "confirmDeleteGenerated").value_or(false);
  TAVRIN_ASSIGN_OR_RETURN(supertags::TemplateFieldChangeResult change,
                          supertags::set_template_field_value(ctx.db, block_id, field_id, selected, expected, confirm));
  std::string value_id = change.field_value.id;
  return changed_action_result(ctx, json(std::move(change)), std::string(kFieldValues), std::move(value_id));
}

// ---- relations ----

Result<ActionResult> relations_create(DispatchContext& ctx) {
  const json& in = ctx.input();
  TAVRIN_ASSIGN_OR_RETURN(std::string source, get_required_action_string(in, "sourceBlockId"));
  TAVRIN_ASSIGN_OR_RETURN(std::string target, get_required_action_string(in, "targetBlockId"));
  TAVRIN_ASSIGN_OR_RETURN(std::string type_id, get_required_action_string(in, "relationTypeId"));
  std::string description = get_optional_action_string(in, "description").value_or("");
  auto confidence = get_optional_action_f64(in, "confidence");
  std::string origin = get_optional_action_string(in, "createdBy").value_or(ctx.invocation.actor);
  return created_record_result(
      ctx,
      semantic_relations::create_semantic_relation(ctx.db, source, target, type_id, description, confidence, origin),
      kRelations);
}

Result<ActionResult> relations_set_value(DispatchContext& ctx) {
  const json& in = ctx.input();
  TAVRIN_ASSIGN_OR_RETURN(std::string block_id, get_required_action_string(in, "blockId"));
  TAVRIN_ASSIGN_OR_RETURN(std::string field_id, get_required_action_string(in, "fieldDefId"));
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> targets, get_action_string_list(in, "relatedBlockIds"));
  return changed_record_result(ctx, supertags::set_relation_value(ctx.db, block_id, field_id, targets), kFieldValues);
}

// ---- relationTypes ----

// The type's six members after its id, in the order the two arms read them.
Result<semantic_relations::RelationTypeInput> read_relation_type(const json& in) {
  semantic_relations::RelationTypeInput type;
  TAVRIN_ASSIGN_OR_RETURN(type.name, get_required_action_string(in, "name"));
  TAVRIN_ASSIGN_OR_RETURN(type.forward_label, get_required_action_string(in, "forwardLabel"));
  TAVRIN_ASSIGN_OR_RETURN(type.inverse_label, get_required_action_string(in, "inverseLabel"));
  type.color = get_optional_action_string(in, "color").value_or(std::string(kDefaultRelationTypeColor));
  type.icon = get_optional_action_string(in, "icon").value_or("");
  type.is_symmetric = get_optional_action_bool(in, "isSymmetric").value_or(false);
  return type;
}

Result<ActionResult> relation_types_create(DispatchContext& ctx) {
  TAVRIN_ASSIGN_OR_RETURN(semantic_relations::RelationTypeInput type, read_relation_type(ctx.input()));
  return created_record_result(ctx, semantic_relations::create_semantic_relation_type(ctx.db, type), kRelationTypes);
}

Result<ActionResult> relation_types_update(DispatchContext& ctx) {
  TAVRIN_ASSIGN_OR_RETURN(std::string id, get_required_action_string(ctx.input(), "id"));
  TAVRIN_ASSIGN_OR_RETURN(semantic_relations::RelationTypeInput type, read_relation_type(ctx.input()));
  return changed_optional_record(ctx, semantic_relations::update_semantic_relation_type(ctx.db, id, type),
                                 kRelationTypes, id);
}

// ---- views ----

Result<saved_views::SavedView> read_saved_view(const json& in) {
  TAVRIN_ASSIGN_OR_RETURN(json value, get_required_action_value(in, "view"));
  return saved_views::parse_saved_view_value(value);
}

Result<ActionResult> views_create(DispatchContext& ctx) {
  TAVRIN_ASSIGN_OR_RETURN(saved_views::SavedView view, read_saved_view(ctx.input()));
  return created_record_result(ctx, saved_views::save_view(ctx.db, view), kSavedViews);
}

Result<ActionResult> views_update(DispatchContext& ctx) {
  TAVRIN_ASSIGN_OR_RETURN(saved_views::SavedView view, read_saved_view(ctx.input()));
  TAVRIN_ASSIGN_OR_RETURN(std::string id, get_required_action_string(ctx.input(), "id"));
  return changed_record_result(ctx, saved_views::update_view(ctx.db, id, view), kSavedViews);
}

Result<ActionResult> views_delete(DispatchContext& ctx) {
  return delete_by_input_id(ctx, "id", kSavedViews, saved_views::delete_view);
}

// ---- supertagViews ----

Result<ActionResult> supertag_views_create(DispatchContext& ctx) {
  const json& in = ctx.input();
  TAVRIN_ASSIGN_OR_RETURN(std::string supertag_id, get_required_action_string(in, "supertagId"));
  TAVRIN_ASSIGN_OR_RETURN(std::string name, get_required_action_string(in, "name"));
  // The configuration travels as JSON text; an object is not accepted.
  TAVRIN_ASSIGN_OR_RETURN(std::string config, get_required_action_string(in, "config"));
  return created_record_result(ctx, supertag_views::create_supertag_view(ctx.db, supertag_id, name, config),
                               kSupertagViews);
}

Result<ActionResult> supertag_views_update(DispatchContext& ctx) {
  const json& in = ctx.input();
  TAVRIN_ASSIGN_OR_RETURN(std::string id, get_required_action_string(in, "id"));
  auto name = get_optional_action_string(in, "name");
  auto config = get_optional_action_string(in, "config");
  return changed_without_data(ctx, supertag_views::update_supertag_view(ctx.db, id, name, config), kSupertagViews, id);
}

Result<ActionResult> supertag_views_delete(DispatchContext& ctx) {
  return delete_by_input_id(ctx, "id", kSupertagViews, supertag_views::delete_supertag_view);
}

constexpr ArmEntry kPageBlockFieldArms[] = {
    {"pages.update", pages_update},
    {"pages.move", pages_move},
    {"blocks.create", blocks_create},
    {"blocks.update", blocks_update},
    {"blocks.updateContent", blocks_update_content},
    {"blocks.delete", blocks_delete},
    {"blocks.move", blocks_move},
    {"blocks.toggleCollapse", blocks_toggle_collapse},
    {"supertags.update", supertags_update},
    {"supertags.delete", supertags_delete},
    {"supertags.applyToBlock", supertags_apply_to_block},
    {"supertags.removeFromBlock", supertags_remove_from_block},
    {"fields.create", fields_create},
    {"fields.update", fields_update},
    {"fields.delete", fields_delete},
    {"fields.setValue", fields_set_value},
    {"fields.setTemplateValue", fields_set_template_value},
    {"relations.create", relations_create},
    {"relations.setValue", relations_set_value},
    {"relationTypes.create", relation_types_create},
    {"relationTypes.update", relation_types_update},
    {"views.create", views_create},
    {"views.update", views_update},
    {"views.delete", views_delete},
    {"supertagViews.create", supertag_views_create},
    {"supertagViews.update", supertag_views_update},
    {"supertagViews.delete", supertag_views_delete},
};

}  // namespace

// The actions declared as operations follow the hand-written arms.
std::span<const ArmEntry> page_block_field_arms() {
  static const auto* table = [] {
    auto* t = new std::vector<ArmEntry>(std::begin(kPageBlockFieldArms), std::end(kPageBlockFieldArms));
    for (std::span<const ops::OperationEntry> declared :
         {pages::operations(), supertags::operations(), semantic_relations::operations()}) {
      for (const ArmEntry& e : operation_arms(declared)) t->push_back(e);
    }
    return t;
  }();
  return *table;
}

}  // namespace tavrin::actions
