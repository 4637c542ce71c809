// Chain template commands: those of the operations the area declares
// (chain_templates_ops.h), and those declared here: creating and changing
// a template, making a chain from a template with or without parameter
// values.
//
// Arguments are read in the order clients know, before any operation
// runs. A `config` argument that does not read as a document is refused
// with the reader's own message, before the arguments after it are read;
// the operations' refusals carry their prefix.
#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "commands/registry.h"
#include "common/json_reader.h"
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

// The configuration is read first, by the record reader (for a change, an
// absent or null one is none), then the other arguments.
struct CreateTemplateArgs {
  TemplateConfig config;
  std::string name;
  std::optional<std::string> description;
};

const jsonr::RecordShape<CreateTemplateArgs>& create_template_shape() {
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<CreateTemplateArgs>("struct CreateTemplateArgs");
    s->field<&CreateTemplateArgs::config>("config", jsonr::Presence::kRequired)
        .argument()
        .field<&CreateTemplateArgs::name>("name", jsonr::Presence::kRequired)
        .field<&CreateTemplateArgs::description>("description", jsonr::Presence::kOptional);
    return s;
  }();
  return *s;
}

Result<ChainTemplate> create_template_body(db::Database& db, const CreateTemplateArgs& a) {
  return create_chain_template(db, a.name, a.description, a.config);
}

struct UpdateTemplateArgs {
  std::optional<TemplateConfig> config;
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> description;
};

const jsonr::RecordShape<UpdateTemplateArgs>& update_template_shape() {
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<UpdateTemplateArgs>("struct UpdateTemplateArgs");
    s->field<&UpdateTemplateArgs::config>("config", jsonr::Presence::kOptional)
        .argument()
        .field<&UpdateTemplateArgs::id>("id", jsonr::Presence::kRequired)
        .field<&UpdateTemplateArgs::name>("name", jsonr::Presence::kOptional)
        .field<&UpdateTemplateArgs::description>("description", jsonr::Presence::kOptional);
    return s;
  }();
  return *s;
}

Result<ChainTemplate> update_template_body(db::Database& db, const UpdateTemplateArgs& a) {
  return update_chain_template(db, a.id, a.name, a.description, a.config);
}

struct ExecutableChainArgs {
  std::string template_id;
  std::optional<std::string> chain_name;
  std::optional<json> parameters;
};

const jsonr::RecordShape<ExecutableChainArgs>& executable_chain_shape() {
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<ExecutableChainArgs>("struct ExecutableChainArgs");
    s->field<&ExecutableChainArgs::template_id>("templateId", jsonr::Presence::kRequired)
        .field<&ExecutableChainArgs::chain_name>("chainName", jsonr::Presence::kOptional)
        .field<&ExecutableChainArgs::parameters>("parameters", jsonr::Presence::kOptional)
        .note(
            "an object of the template's parameter values by their `key`, each filling `{{key}}` in the "
            "template's texts; absent: {}");
    return s;
  }();
  return *s;
}

constexpr ops::OperationEntry kTemplateCommandOperations[] = {
    ops::declare<&create_template_shape, &create_template_body>(
        {.name = "create_template", .summary = "Create a chain template."}),
    ops::declare<&update_template_shape, &update_template_body>({
        .name = "update_template",
        .summary = "Change a template's name, description or configuration.",
    }),
    ops::declare_text<&ops::key_shape<"templateId", "?chainName">, [](db::Database& db, const std::string& template_id,
                           const std::optional<std::string>& chain_name) {
      return details_text(create_chain_from_template(db, template_id, chain_name, json::object(), std::nullopt));
    }>({
        .name = "create_chain_from_template",
        .summary = "Make a chain from a template's current version.",
    }),
    // Any value given as the parameters, null included, is passed on.
    ops::declare_text<&executable_chain_shape, [](db::Database& db, const ExecutableChainArgs& a) {
      return details_text(create_chain_from_template(db, a.template_id, a.chain_name,
                                                     a.parameters.value_or(json::object()), std::nullopt));
    }>({
        .name = "create_executable_chain_from_template",
        .summary = "Make a chain from a template with parameter values.",
    }),
};

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, operations());
  commands::add_operations(r, kTemplateCommandOperations);
}

}  // namespace tavrin::chain_templates
