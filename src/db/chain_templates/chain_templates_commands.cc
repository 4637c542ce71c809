// Chain template commands: those of the operations the area declares
// (chain_templates_ops.h), making a chain from a template with or without
// parameter values, declared here, and those written here: creating and
// changing a template (see below).
//
// Arguments are read in the order clients know, before any operation
// runs. A `config` argument that does not read as a document is refused
// with the reader's own message, before the arguments after it are read;
// the operations' refusals carry their prefix.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/forward.h"
#include "commands/registry.h"
#include "commands/reply.h"
#include "db/chain_templates/chain_templates.h"
#include "db/chain_templates/chain_templates_json.h"
#include "db/chain_templates/chain_templates_ops.h"
#include "db/chain_templates/instantiate.h"
#include "db/chains/chains_json.h"

namespace tavrin::chain_templates {

namespace {

using commands::CommandContext;

// A new chain is written as text row by row.
Result<std::string> details_text(Result<chains::ChainDetails>&& details) {
  if (!details.ok()) return details.status();
  return chains::chain_details_text(*details, /*sorted=*/true);
}

Result<json> handle_create_template(CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(const json* value, args::require_value(args, "config"));
  TAVRIN_ASSIGN_OR_RETURN(TemplateConfig config, parse_template_config(*value));
  TAVRIN_ASSIGN_OR_RETURN(auto name, args::require_string(args, "name"));
  auto description = args::optional_string(args, "description");
  return commands::reply(create_chain_template(ctx.db(), name, description, config));
}

Result<json> handle_update_template(CommandContext& ctx, const json& args) {
  std::optional<TemplateConfig> config;
  if (const json* value = args::find(args, "config"); value != nullptr && !value->is_null()) {
    TAVRIN_ASSIGN_OR_RETURN(config, parse_template_config(*value));
  }
  TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "id"));
  auto name = args::optional_string(args, "name");
  auto description = args::optional_string(args, "description");
  return commands::reply(update_chain_template(ctx.db(), id, name, description, config));
}

const ops::OperationEntry kTemplateCommandOperations[] = {
    ops::call_text_with<[](db::Database& db, const std::string& template_id,
                           const std::optional<std::string>& chain_name) {
      return details_text(create_chain_from_template(db, template_id, chain_name, json::object(), std::nullopt));
    }, "templateId", "?chainName">({
        .name = "create_chain_from_template",
        .summary = "Make a chain from a template's current version.",
    }),
    // Any value given as the parameters, null included, is passed on.
    ops::call_text_with<[](db::Database& db, const std::string& template_id,
                           const std::optional<std::string>& chain_name, const std::optional<json>& parameters) {
      return details_text(create_chain_from_template(db, template_id, chain_name,
                                                     parameters.value_or(json::object()), std::nullopt));
    }, "templateId", "?chainName", "?parameters:json">({
        .name = "create_executable_chain_from_template",
        .summary = "Make a chain from a template with parameter values.",
    }),
};

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, operations());
  r.add({.name = "create_template", .summary = "Create a chain template.", .handler = handle_create_template});
  r.add({.name = "update_template",
         .summary = "Change a template's name, description or configuration.",
         .handler = handle_update_template});
  commands::add_operations(r, kTemplateCommandOperations);
}

}  // namespace tavrin::chain_templates
