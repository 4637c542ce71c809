// Tagging commands declared here: tagged creation (attaching, removing and
// the removal preview are declared in supertags_ops.h) and the template
// field commands, which answer their operation's outcome inside `data` as
// {"Ok": result} or {"Err": text}.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/forward.h"
#include "commands/registry.h"
#include "common/json_reader.h"
#include "db/blocks/blocks_json.h"
#include "db/errors.h"
#include "db/supertags/tagging.h"
#include "db/supertags/tagging_json.h"
#include "db/supertags/template_fields.h"

namespace tavrin::supertags {

namespace {

// Field values come first: a malformed element fails before anything else
// is read. Values that are not strings count as empty; field values that
// are no list are none. The reference names their type as the clients send
// it.
struct TaggedBlockArgs {
  std::optional<json> field_values;
  std::string page_id;
  std::optional<std::string> parent_id;
  std::string content;
  std::string supertag_id;
};

Result<std::vector<std::pair<std::string, std::string>>> field_values_of(const std::optional<json>& list) {
  std::vector<std::pair<std::string, std::string>> values;
  if (!list || !list->is_array()) return values;
  for (const json& item : *list) {
    auto def = args::optional_string(item, "fieldDefId");
    if (!def) return Status::invalid_argument("Missing fieldDefId");
    values.emplace_back(std::move(*def), args::optional_string(item, "value").value_or(""));
  }
  return values;
}

Status check_field_values(const TaggedBlockArgs& a) { return field_values_of(a.field_values).status(); }

// What field_values_of takes, for the reference.
jsonr::ArgDoc field_values_doc() {
  using jsonr::ArgDoc;
  return ArgDoc{
      .note = "the new block's values, set after the supertag is applied",
      .members = {ArgDoc{.key = "fieldDefId", .type = "string", .required = true},
                  ArgDoc{.key = "value", .type = "string", .note = "a value of another type counts as \"\""}}};
}

const jsonr::RecordShape<TaggedBlockArgs>& tagged_block_shape() {
  using jsonr::Presence;
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<TaggedBlockArgs>("struct CreateBlockWithMetaArgs");
    s->field<&TaggedBlockArgs::field_values>("fieldValues", Presence::kOptional)
        .schema(R"({"type":"array"})")
        .described_by(&field_values_doc)
        .then_check<&check_field_values>()
        .field<&TaggedBlockArgs::page_id>("pageId", Presence::kRequired)
        .field<&TaggedBlockArgs::parent_id>("parentId", Presence::kOptional)
        .field<&TaggedBlockArgs::content>("content", Presence::kRequired)
        .field<&TaggedBlockArgs::supertag_id>("supertagId", Presence::kRequired);
    return s;
  }();
  return *s;
}

Result<blocks::BlockWithTemplateBlocks> tagged_block_body(db::Database& db, const TaggedBlockArgs& a) {
  TAVRIN_ASSIGN_OR_RETURN(auto values, field_values_of(a.field_values));
  return create_block_with_meta(db, a.page_id, a.parent_id, a.content, a.supertag_id, values);
}

template <class T>
json outcome(Result<T>&& result) {
  if (!result.ok()) return json{{"Err", db::sql_error_to_string(result.status())}};
  return json{{"Ok", json(std::move(*result))}};
}

// expectedTemplateBlockIds is compared only when the key is present (a
// present null is refused like any non-list); only JSON true confirms.
struct TemplateFieldArgs {
  std::string block_id;
  std::string field_def_id;
  std::vector<std::string> selected_template_block_ids;
  std::optional<std::vector<std::string>> expected_template_block_ids;
  std::optional<bool> confirm_delete_generated;
};

const jsonr::RecordShape<TemplateFieldArgs>& template_field_shape() {
  using jsonr::Presence;
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<TemplateFieldArgs>("struct SetTemplateFieldValueArgs");
    s->field<&TemplateFieldArgs::block_id>("blockId", Presence::kRequired)
        .field<&TemplateFieldArgs::field_def_id>("fieldDefId", Presence::kRequired)
        .field<&TemplateFieldArgs::selected_template_block_ids>("selectedTemplateBlockIds", Presence::kRequired)
        .field<&TemplateFieldArgs::expected_template_block_ids>("expectedTemplateBlockIds", Presence::kOptional)
        .null_is_given()
        .field<&TemplateFieldArgs::confirm_delete_generated>("confirmDeleteGenerated", Presence::kOptional);
    return s;
  }();
  return *s;
}

json template_field_body(db::Database& db, const TemplateFieldArgs& a) {
  return outcome(set_template_field_value(db, a.block_id, a.field_def_id, a.selected_template_block_ids,
                                          a.expected_template_block_ids, a.confirm_delete_generated.value_or(false)));
}

constexpr ops::OperationEntry kTaggingCalls[] = {
    ops::declare<&tagged_block_shape, &tagged_block_body>({
        .name = "create_block_with_meta",
        .summary = "Create a block tagged with a supertag, with field values and the supertag's template blocks.",
    }),
    ops::call_with<[](db::Database& db, const std::string& field_id) {
      return outcome(list_template_field_options(db, field_id));
    }, "fieldDefId">({
        .name = "list_template_field_options",
        .summary = "The options of a template field, as {Ok: [...]} or {Err: text}.",
        .read_only = true,
    }),
    ops::declare<&template_field_shape, &template_field_body>({
        .name = "set_template_field_value",
        .summary = "Choose a block's template field options, generating and deleting their block trees.",
    }),
};

}  // namespace

void register_tagging_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, kTaggingCalls);
}

}  // namespace tavrin::supertags
