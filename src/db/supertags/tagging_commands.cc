// Tagging commands: tagged creation, written out here (its field values are
// refused in words of their own; attaching, removing and the removal
// preview are declared in supertags_ops.h), and the template field
// commands, declared here, which answer their operation's outcome inside
// `data` as {"Ok": result} or {"Err": text}.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/forward.h"
#include "commands/registry.h"
#include "commands/reply.h"
#include "common/json_reader.h"
#include "db/blocks/blocks_json.h"
#include "db/errors.h"
#include "db/supertags/tagging.h"
#include "db/supertags/tagging_json.h"
#include "db/supertags/template_fields.h"

namespace tavrin::supertags {

namespace {

using commands::CommandContext;

// Field values come first: a malformed element fails before anything else
// is read. Values that are not strings count as empty.
Result<json> handle_create_block_with_meta(CommandContext& ctx, const json& args) {
  std::vector<std::pair<std::string, std::string>> values;
  const json* list = args::find(args, "fieldValues");
  if (list != nullptr && list->is_array()) {
    for (const json& item : *list) {
      auto def = args::optional_string(item, "fieldDefId");
      if (!def) return Status::invalid_argument("Missing fieldDefId");
      values.emplace_back(std::move(*def), args::optional_string(item, "value").value_or(""));
    }
  }
  TAVRIN_ASSIGN_OR_RETURN(auto page_id, args::require_string(args, "pageId"));
  auto parent_id = args::optional_string(args, "parentId");
  TAVRIN_ASSIGN_OR_RETURN(auto content, args::require_string(args, "content"));
  TAVRIN_ASSIGN_OR_RETURN(auto supertag_id, args::require_string(args, "supertagId"));
  return commands::reply(create_block_with_meta(ctx.db(), page_id, parent_id, content, supertag_id, values));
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
  r.add({.name = "create_block_with_meta",
         .summary = "Create a block tagged with a supertag, with field values and the supertag's template blocks.",
         .args = {"?fieldValues:array", "pageId", "?parentId", "content", "supertagId"},
         .handler = handle_create_block_with_meta});
  commands::add_operations(r, kTaggingCalls);
}

}  // namespace tavrin::supertags
