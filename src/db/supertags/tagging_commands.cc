// Tagging commands written out here (tagged creation; attaching, removing
// and the removal preview are declared in supertags_ops.h) and the template
// field commands, which answer their operation's outcome inside `data` as
// {"Ok": result} or {"Err": text}; listing the options is declared here.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/forward.h"
#include "commands/registry.h"
#include "commands/reply.h"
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
Result<json> handle_set_template_field_value(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(auto block_id, args::require_string(args, "blockId"));
  TAVRIN_ASSIGN_OR_RETURN(auto field_id, args::require_string(args, "fieldDefId"));
  TAVRIN_ASSIGN_OR_RETURN(auto selected, args::require_string_array(args, "selectedTemplateBlockIds"));
  std::optional<std::vector<std::string>> expected;
  if (args::find(args, "expectedTemplateBlockIds") != nullptr) {
    TAVRIN_ASSIGN_OR_RETURN(expected, args::require_string_array(args, "expectedTemplateBlockIds"));
  }
  const bool confirm = args::optional_bool(args, "confirmDeleteGenerated").value_or(false);
  return outcome(set_template_field_value(ctx.db(), block_id, field_id, selected, expected, confirm));
}

constexpr ops::OperationEntry kTaggingCalls[] = {
    ops::call_with<[](db::Database& db, const std::string& field_id) {
      return outcome(list_template_field_options(db, field_id));
    }, "fieldDefId">({
        .name = "list_template_field_options",
        .summary = "The options of a template field, as {Ok: [...]} or {Err: text}.",
        .read_only = true,
    }),
};

}  // namespace

void register_tagging_commands(commands::CommandRegistry& r) {
  r.add({.name = "create_block_with_meta",
         .summary = "Create a block tagged with a supertag, with field values and the supertag's template blocks.",
         .args = {"?fieldValues:array", "pageId", "?parentId", "content", "supertagId"},
         .handler = handle_create_block_with_meta});
  commands::add_operations(r, kTaggingCalls);
  r.add({.name = "set_template_field_value",
         .summary = "Choose a block's template field options, generating and deleting their block trees.",
         .args = {"blockId", "fieldDefId", "selectedTemplateBlockIds:strings", "?expectedTemplateBlockIds:strings",
                  "?confirmDeleteGenerated:bool"},
         .handler = handle_set_template_field_value});
}

}  // namespace tavrin::supertags
