// The action arms for pages, blocks, supertags, fields, relations, relation
// types, workflows, saved views and supertag views. Each reads its keys in
// its own order, calls one operation of the owning area (fields.setValue
// and blocks.move read first, then write once) and reports one entity.
// The actions of operations declared once (the ops tables of pages,
// blocks, supertags, semantic relations and supertag views) are built from
// their declarations.
#include <iterator>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/blocks/blocks.h"
#include "db/blocks/blocks_json.h"
#include "db/blocks/blocks_ops.h"
#include "db/pages/pages.h"
#include "db/pages/pages_json.h"
#include "db/pages/pages_ops.h"
#include "db/semantic_relations/semantic_relations.h"
#include "db/semantic_relations/semantic_relations_json.h"
#include "db/semantic_relations/semantic_relations_ops.h"
#include "db/supertag_views/supertag_views_ops.h"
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

// The shared body of a delete arm: it reads the id under `key`, runs `op` and reports
// `entity_type` with that id. `op` is a plain function pointer taking the database and one id, so
// a delete that needs more input has to be an arm of its own.
Result<ActionResult> delete_by_input_id(DispatchContext& ctx, std::string_view key, std::string_view entity_type,
                                        Status (*op)(db::Database&, std::string_view)) {
  TAVRIN_ASSIGN_OR_RETURN(std::string id, get_required_action_string(ctx.input(), key));
  TAVRIN_RETURN_IF_ERROR(op(ctx.db, id));
  // The id is moved out only here, after `op` has used it. The deleted record is not returned, so
  // the data is null.
  return deleted_action_result(ctx, nullptr, std::string(entity_type), std::move(id));
}

namespace {

constexpr std::string_view kSupertags = "supertags";
constexpr std::string_view kFieldValues = "field_values";
constexpr std::string_view kRelations = "semantic_relations";
constexpr std::string_view kSavedViews = "saved_views";

// The changed shape with data null, for an operation that returns nothing
// and is reported by the id the arm read.
Result<ActionResult> changed_without_data(const DispatchContext& ctx, const Status& done, std::string_view entity_type,
                                          std::string id) {
  // The operation has already run when this function is entered, since its status is an argument.
  // A failure is passed on unchanged and no entity is reported.
  if (!done.ok()) return done;
  return changed_action_result(ctx, nullptr, std::string(entity_type), std::move(id));
}

// ---- blocks ----

Result<ActionResult> blocks_create(DispatchContext& ctx) {
  const json& in = ctx.input();
  // The metadata is read first and can fail even though it is optional, so an unreadable `meta` is
  // reported before a missing pageId. An absent one gives an empty optional, not an error.
  TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> meta, get_optional_action_json_text(in, "meta"));
  TAVRIN_ASSIGN_OR_RETURN(std::string page_id, get_required_action_string(in, "pageId"));
  auto parent_id = get_optional_action_string(in, "parentId");
  // A block may be created without content, which then is an empty text, and without a position,
  // which then is 1.0. The parent gets no such default and is passed on as absent.
  std::string content = get_optional_action_string(in, "content").value_or("");
  double left_pos = get_optional_action_f64(in, "leftPos").value_or(1.0);
  return created_record_result(ctx, blocks::create_block(ctx.db, page_id, parent_id, content, left_pos, meta),
                               kBlocksEntity);
}

Result<ActionResult> blocks_update(DispatchContext& ctx) {
  const json& in = ctx.input();
  // As in `blocks_create`, a bad `meta` decides the error before the required id is looked at.
  TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> meta, get_optional_action_json_text(in, "meta"));
  TAVRIN_ASSIGN_OR_RETURN(std::string id, get_required_action_string(in, "id"));
  auto content = get_optional_action_string(in, "content");
  // Stays empty when no heading is given, so the operation can tell "not given" from a heading of
  // 0. As an example of the narrowing, 4294967298 is 2^32 + 2 and arrives as 2.
  std::optional<int32_t> heading;
  // Only the low 32 bits of a larger integer are kept.
  if (auto h = get_optional_action_i64(in, "heading")) heading = static_cast<int32_t>(static_cast<uint32_t>(*h));
  auto collapsed = get_optional_action_bool(in, "collapsed");
  // The id is copied into the last argument, not moved. Arguments have no fixed evaluation order,
  // so a move could empty the id before the update call beside it has read it. The other arms that
  // use this helper follow the same rule.
  return changed_without_data(ctx, blocks::update_block(ctx.db, id, content, heading, collapsed, meta), kBlocksEntity,
                              id);
}

// Here the content is required, while `blocks_update` accepts an input without it and passes the
// absence on.
Result<ActionResult> blocks_update_content(DispatchContext& ctx) {
  TAVRIN_ASSIGN_OR_RETURN(std::string id, get_required_action_string(ctx.input(), "id"));
  TAVRIN_ASSIGN_OR_RETURN(std::string content, get_required_action_string(ctx.input(), "content"));
  return changed_without_data(ctx, blocks::update_block_content(ctx.db, id, content), kBlocksEntity, id);
}

// The target is resolved and checked before `newLeftPos` is read, so a
// bad target is what a caller hears about first.
Result<ActionResult> blocks_move(DispatchContext& ctx) {
  const json& in = ctx.input();
  TAVRIN_ASSIGN_OR_RETURN(std::string id, get_required_action_string(in, "id"));
  // The block is loaded before the target keys are read, so an unknown id ends the move here. The
  // loaded record is also what the target is resolved against.
  TAVRIN_ASSIGN_OR_RETURN(blocks::Block block, blocks::get_block(ctx.db, id));
  auto new_parent_id = get_optional_action_string(in, "newParentId");
  auto new_page_id = get_optional_action_string(in, "newPageId");
  TAVRIN_ASSIGN_OR_RETURN(MoveTarget target, resolve_move_target(ctx.db, block, new_parent_id, new_page_id));
  // The two checks below concern a new parent. A target without one cannot place the block beneath
  // itself, so they are skipped.
  if (target.parent_id) {
    // Tested separately from the descendant check so that the caller gets a message that fits the
    // case.
    if (*target.parent_id == id) return Status::invalid_argument("Block " + id + " cannot be moved under itself");
    // The question is whether the new parent lies below the block being moved. If A has the child
    // B and A is to go under B, then B is in the subtree of A and the move is refused; otherwise A
    // and B would be each other's parent, a loop with no way up to a page.
    TAVRIN_ASSIGN_OR_RETURN(bool below, blocks::is_in_block_subtree(ctx.db, *target.parent_id, id));
    if (below) {
      return Status::invalid_argument("Block " + id + " cannot be moved into its own descendant " + *target.parent_id);
    }
  }
  // Read last, so an input with both a bad target and no position is answered for the target.
  TAVRIN_ASSIGN_OR_RETURN(double left_pos, get_required_action_number(in, "newLeftPos"));
  std::vector<blocks::Block> previous_states;  // the undo journal's; unused here
  // Parent and page both come from the resolved target, not from the raw input, so the pair that
  // was checked is the pair that is written.
  return changed_without_data(
      ctx, blocks::move_block_to_page(ctx.db, id, target.parent_id, target.page_id, left_pos, previous_states),
      kBlocksEntity, id);
}

// ---- supertags ----

Result<ActionResult> supertags_update(DispatchContext& ctx) {
  const json& in = ctx.input();
  supertags::SupertagUpdate update;
  // Clearing wins over setting: with clearParentId true and a parentId of "X" the parent is
  // cleared and "X" is not read. With clearParentId false or absent, a parentId sets the parent,
  // and with neither key `update.parent` keeps its initial value.
  if (get_optional_action_bool(in, "clearParentId").value_or(false)) {
    update.parent = supertags::ParentChange::clear();
  } else if (auto parent_id = get_optional_action_string(in, "parentId")) {
    update.parent = supertags::ParentChange::set(std::move(*parent_id));
  }
  // The parent keys above cannot produce an error, so a missing id is the first thing an input can
  // fail on although it is read after them.
  TAVRIN_ASSIGN_OR_RETURN(std::string id, get_required_action_string(in, "id"));
  // These fields stay optional, so the operation can tell a key that was left out from one sent
  // with a value.
  update.name = get_optional_action_string(in, "name");
  update.color = get_optional_action_string(in, "color");
  update.icon = get_optional_action_string(in, "icon");
  update.config = get_optional_action_string(in, "config");  // a JSON object here is no text: absent
  update.pinned = get_optional_action_bool(in, "pinned");
  return changed_record_result(ctx, supertags::update_supertag(ctx.db, id, update), kSupertags);
}

Result<ActionResult> supertags_apply_to_block(DispatchContext& ctx) {
  const json& in = ctx.input();
  // Both content keys are optional and are handed to the operation as they are; this arm does not
  // compare the expected text with the block.
  auto expected_content = get_optional_action_string(in, "expectedContent");
  auto new_content = get_optional_action_string(in, "newContent");
  TAVRIN_ASSIGN_OR_RETURN(std::string block_id, get_required_action_string(in, "blockId"));
  TAVRIN_ASSIGN_OR_RETURN(std::string supertag_id, get_required_action_string(in, "supertagId"));
  TAVRIN_ASSIGN_OR_RETURN(std::vector<blocks::Block> created,
                          supertags::attach_supertag(ctx.db, block_id, supertag_id, expected_content, new_content));
  // The data is the list of blocks the operation returned, while the reference names the block
  // from the input. The list is moved into the JSON, so `created` must not be used afterwards.
  return changed_action_result(ctx, blocks::blocks_to_json(std::move(created)), std::string(kBlocksEntity),
                               std::move(block_id));
}

// Takes the same four keys as applying a supertag, but the operation returns no blocks, so the
// reply has null data and refers to the block.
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

// Reports the value before and after the change, with the field's
// supertag, so automation rules can react to what changed.
Result<ActionResult> fields_set_value(DispatchContext& ctx) {
  const json& in = ctx.input();
  TAVRIN_ASSIGN_OR_RETURN(std::string block_id, get_required_action_string(in, "blockId"));
  TAVRIN_ASSIGN_OR_RETURN(std::string field_id, get_required_action_string(in, "fieldDefId"));
  TAVRIN_ASSIGN_OR_RETURN(std::string value, get_required_action_string(in, "value"));
  // This has to run before the write below, or the "old" value would already be the new one. A
  // field without a stored value gives an empty optional, which is no error.
  TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> old_value,
                          supertags::get_stored_field_value(ctx.db, block_id, field_id));
  std::optional<std::string> supertag_id;
  // An unknown field definition is tolerated at this point and leaves the supertag empty. Another
  // kind of failure returns here, before the value is written.
  if (auto field = supertags::get_field_definition(ctx.db, field_id); field.ok()) {
    supertag_id = std::move(field->supertag_id);
  } else if (!field.status().is_not_found()) {
    return field.status();
  }
  TAVRIN_ASSIGN_OR_RETURN(supertags::FieldValue stored, supertags::set_field_value(ctx.db, block_id, field_id, value));
  // Copied before `stored` is moved into the data, because the reference still needs the id
  // afterwards.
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
  // The selection is a required list, while the expected list may be left out. An expected list
  // that is present but cannot be read still ends the action, so a malformed one is not mistaken
  // for an absent one.
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> selected, get_action_string_list(in, "selectedTemplateBlockIds"));
  TAVRIN_ASSIGN_OR_RETURN(std::optional<std::vector<std::string>> expected,
                          get_optional_action_string_list(in, "expectedTemplateBlockIds"));
  // The confirmation has to be given explicitly: leaving the key out means false.
  bool confirm = get_optional_action_bool(in, "confirmDeleteGenerated").value_or(false);
  TAVRIN_ASSIGN_OR_RETURN(supertags::TemplateFieldChangeResult change,
                          supertags::set_template_field_value(ctx.db, block_id, field_id, selected, expected, confirm));
  // The id is taken out before `change` is moved into the JSON on the next line.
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
  // The confidence stays optional, so a relation without one is not given an invented number,
  // whereas a missing description becomes an empty text.
  auto confidence = get_optional_action_f64(in, "confidence");
  // The relation is credited to the invoking actor unless the input names another creator.
  std::string origin = get_optional_action_string(in, "createdBy").value_or(ctx.invocation.actor);
  return created_record_result(
      ctx,
      semantic_relations::create_semantic_relation(ctx.db, source, target, type_id, description, confidence, origin),
      kRelations);
}

// Despite its prefix this arm writes through the supertag area: the list of blocks is the value of
// a relation field, so the reply reports a field value and not a semantic relation.
Result<ActionResult> relations_set_value(DispatchContext& ctx) {
  const json& in = ctx.input();
  TAVRIN_ASSIGN_OR_RETURN(std::string block_id, get_required_action_string(in, "blockId"));
  TAVRIN_ASSIGN_OR_RETURN(std::string field_id, get_required_action_string(in, "fieldDefId"));
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> targets, get_action_string_list(in, "relatedBlockIds"));
  return changed_record_result(ctx, supertags::set_relation_value(ctx.db, block_id, field_id, targets), kFieldValues);
}

// ---- views ----

Result<saved_views::SavedView> read_saved_view(const json& in) {
  // Shared by create and update, so both refuse a missing or unreadable view in the same way,
  // before either touches the database.
  TAVRIN_ASSIGN_OR_RETURN(json value, get_required_action_value(in, "view"));
  return saved_views::parse_saved_view_value(value);
}

Result<ActionResult> views_create(DispatchContext& ctx) {
  TAVRIN_ASSIGN_OR_RETURN(saved_views::SavedView view, read_saved_view(ctx.input()));
  return created_record_result(ctx, saved_views::save_view(ctx.db, view), kSavedViews);
}

// The view document is parsed before the id is asked for, so its errors come first. The record to
// change is chosen by the separate `id` key, which is passed beside the parsed view.
Result<ActionResult> views_update(DispatchContext& ctx) {
  TAVRIN_ASSIGN_OR_RETURN(saved_views::SavedView view, read_saved_view(ctx.input()));
  TAVRIN_ASSIGN_OR_RETURN(std::string id, get_required_action_string(ctx.input(), "id"));
  return changed_record_result(ctx, saved_views::update_view(ctx.db, id, view), kSavedViews);
}

// Supplies the key, the entity type and the operation; reading, deleting and reporting happen in
// `delete_by_input_id`.
Result<ActionResult> views_delete(DispatchContext& ctx) {
  return delete_by_input_id(ctx, "id", kSavedViews, saved_views::delete_view);
}

// Pairs the action names with their arms. An arm written above cannot be reached by name until it
// has an entry here, as the functions are local to this file.
constexpr ArmEntry kPageBlockFieldArms[] = {
    {"blocks.create", blocks_create},
    {"blocks.update", blocks_update},
    {"blocks.updateContent", blocks_update_content},
    {"blocks.move", blocks_move},
    {"supertags.update", supertags_update},
    {"supertags.applyToBlock", supertags_apply_to_block},
    {"supertags.removeFromBlock", supertags_remove_from_block},
    {"fields.setValue", fields_set_value},
    {"fields.setTemplateValue", fields_set_template_value},
    {"relations.create", relations_create},
    {"relations.setValue", relations_set_value},
    {"views.create", views_create},
    {"views.update", views_update},
    {"views.delete", views_delete},
};

}  // namespace

// The actions declared as operations follow the hand-written arms.
std::span<const ArmEntry> page_block_field_arms() {
  // Built on the first call and reused afterwards. The vector is deliberately left allocated, so
  // spans handed out earlier remain valid for the life of the process.
  static const auto* table = [] {
    auto* t = new std::vector<ArmEntry>(std::begin(kPageBlockFieldArms), std::end(kPageBlockFieldArms));
    for (std::span<const ops::OperationEntry> declared :
         {pages::operations(), blocks::operations(), supertags::operations(), semantic_relations::operations(),
          supertag_views::operations()}) {
      // Appends copies after the hand-written entries, area by area in the order listed. This must
      // finish before a span is returned, since a growing vector may move its elements.
      for (const ArmEntry& e : operation_arms(declared)) t->push_back(e);
    }
    return t;
  }();
  return *table;
}

}  // namespace tavrin::actions
