// Chain templates: versioned blueprints of chains. A template is a JSON
// document (TemplateConfig) of parameters, nodes and edges; every
// configuration it ever had is kept as a numbered version, and the template
// row carries the newest one. This header holds the records and the store;
// the other operations live beside it:
//   chain_templates_json.h  the records' shapes, readers and writers
//   config.h                validation, normalisation, identifier check
//   instantiate.h           making a chain from a template
//   upgrade.h               previewing and applying a version upgrade
//   save.h                  turning an existing chain into a template
// The version record with its loader (db/chains/template_versions.h) and
// the filling of parameter values into a document (db/chains/render.h)
// belong to chains, which read a chain's version to queue its node hooks.
//
// Every operation runs on a connection its caller has already locked.
// Errors: an operation's own refusal is an invalid-argument Status whose
// text is "Invalid parameter name: " and the refusal; a row read by id that
// does not exist is "Query returned no rows"; other failures carry SQLite's
// text. Writes run in one db::Transaction (a savepoint inside a caller's
// transaction), so a failure keeps nothing; input is checked first.
//
// Timestamps are chain timestamps ("%Y-%m-%d %H:%M:%S" in UTC).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/arg_doc.h"
#include "common/json.h"
#include "common/status.h"
#include "db/chains/template_versions.h"
#include "db/sql_text.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::chain_templates {

// ---- The document of one template version ----

// A value the user supplies when a chain is made; the document refers to it
// as "{{params.<key>}}".
inline constexpr std::string_view kParameterTypeNames[] = {"text",   "date",   "page",    "block",
                                                           "number", "select", "boolean", "supertag"};
inline constexpr jsonr::ValueSet kParameterTypes{"template parameter type", kParameterTypeNames};

struct TemplateParameter {
  std::string id;
  std::string key;
  std::string name;
  std::string type;
  bool required = false;
  json default_value;  // null: no default
  std::vector<std::string> options;
  std::string description;
};

// One node of the document; edges name nodes by key, chains made from the
// template refer to them by id.
struct TemplateNode {
  std::optional<std::string> id;
  std::string key;
  std::string name;
  std::optional<std::string> description;
  std::string role;
  std::optional<std::string> default_status;
  bool required = false;
  bool allow_multiple = false;
  std::vector<std::string> allowed_supertags;
  bool skippable = false;
  bool is_checkpoint = false;
  bool is_output = false;
  std::optional<std::string> default_content;
  std::optional<std::string> default_content_type;
  std::vector<json> on_enter_actions;     // kept as given
  std::vector<json> on_complete_actions;  // kept as given
};

struct TemplateEdge {
  std::optional<std::string> id;
  std::string from;  // node keys
  std::string to;
  std::optional<std::string> edge_type;  // none counts as "next"
  std::optional<std::string> label;
  json condition;  // any value; null when absent
  int64_t priority = 0;
  bool is_default = false;
};

struct TemplateConfig {
  int32_t version = 0;  // the document's format number, stored as given
  std::vector<TemplateParameter> parameters;
  std::vector<TemplateNode> nodes;
  std::vector<TemplateEdge> edges;
};

// ---- Stored records ----

struct ChainTemplate {
  std::string id;
  std::string name;
  std::string description;
  TemplateConfig config;  // version 1 and empty lists when the stored text does not read
  std::string created_at;
  std::string updated_at;
};

struct ChainTemplateSummary {
  std::string id;
  std::string name;
  std::string description;
  int64_t node_count = 0;  // 0 when the stored text does not read
  std::string created_at;
  std::string updated_at;
};

// A stored version, as chains read it (db/chains/template_versions.h).
using chains::ChainTemplateVersion;

// What moving a chain to a template version would change.
struct RemovedTemplateNode {
  bool has_content = false;  // bound to a block (whatever its text)
  std::string node_id;
  std::string status;
  std::string template_node_id;
};

struct TemplateUpgradePreview {
  std::vector<json> added_nodes;  // the target's node objects as stored
  std::string chain_id;
  std::optional<std::string> from_version_id;
  bool manual_nodes_preserved = true;
  int64_t preserved_node_count = 0;  // distinct template node ids in both
  std::string removed_content_policy = "archive_node";
  std::vector<RemovedTemplateNode> removed_nodes;
  std::string template_id;
  int64_t to_version = 0;
  std::string to_version_id;
};

inline constexpr db::SqlText kTemplateColumns = "id, name, description, config, created_at, updated_at";
using chains::kVersionColumns;

// Registers the template commands.
void register_commands(commands::CommandRegistry& r);

// ---- The store ----

// Live templates, most recently changed first.
Result<std::vector<ChainTemplateSummary>> list_chain_templates(db::Database& db);
// One template, archived or not.
Result<ChainTemplate> load_chain_template(db::Database& db, std::string_view template_id);
// A new template with version 1 ("Initial version", by "user"). Refused
// before any write: a blank name ("Template name cannot be empty") and a
// configuration that fails validation; the stored document is normalised.
Result<ChainTemplate> create_chain_template(db::Database& db, std::string_view name,
                                            const std::optional<std::string>& description,
                                            const TemplateConfig& config);
// Sets the given name and description; a given configuration is published
// as a new version ("Updated template"); always moves updated_at. An
// unknown id is "Query returned no rows" and keeps nothing.
Result<ChainTemplate> update_chain_template(db::Database& db, std::string_view template_id,
                                            const std::optional<std::string>& name,
                                            const std::optional<std::string>& description,
                                            const std::optional<TemplateConfig>& config);
// Archives the template (its rows and versions stay). An unknown id
// succeeds.
Status delete_template(db::Database& db, std::string_view template_id);
// Normalises, checks, reads and validates `config`, stores it as the next
// version and makes it the template's configuration, bringing an archived
// template back.
Result<ChainTemplateVersion> publish_chain_template_version(db::Database& db, std::string_view template_id,
                                                            const json& config, std::string_view change_note,
                                                            std::string_view created_by);
// Newest first; an unknown template gives an empty list.
Result<std::vector<ChainTemplateVersion>> list_chain_template_versions(db::Database& db, std::string_view template_id);
using chains::load_chain_template_version;

}  // namespace tavrin::chain_templates
