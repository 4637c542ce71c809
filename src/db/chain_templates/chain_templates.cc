// The template store: templates, their numbered versions, publishing and
// archiving.
#include "db/chain_templates/chain_templates.h"

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/strings.h"
#include "db/chain_templates/chain_templates_internal.h"
#include "db/chain_templates/chain_templates_json.h"
#include "db/chain_templates/config.h"
#include "db/chains/chains.h"
#include "db/database.h"
#include "db/errors.h"
#include "db/transaction.h"

namespace tavrin::chain_templates {

using internal::read_all;
using internal::read_one;
using internal::run;

namespace {

// The trimmed copy serves only this test: a name of nothing but whitespace is refused, while a
// name such as " Plan " passes and is stored with its spaces, since callers bind the original
// text.
Status check_name(std::string_view name) {
  if (trim_unicode(name).empty()) return db::invalid_parameter("Template name cannot be empty");
  return Status();
}

}  // namespace

// Timestamps are fixed-width "%Y-%m-%d %H:%M:%S" text, so sorting them as text sorts by time.
// Templates changed within the same second come back in no set order.
constexpr std::string_view kListTemplates = db::sql<"SELECT ", kTemplateColumns,
                                                    " FROM chain_templates WHERE archived_at IS NULL ORDER BY "
                                                    "updated_at DESC">;

Result<std::vector<ChainTemplateSummary>> list_chain_templates(db::Database& db) {
  return read_all<ChainTemplateSummary>(db, kListTemplates);
}

constexpr std::string_view kLoadTemplate = db::sql<"SELECT ", kTemplateColumns, " FROM chain_templates WHERE id = ?1">;

Result<ChainTemplate> load_chain_template(db::Database& db, std::string_view template_id) {
  return read_one<ChainTemplate>(db, kLoadTemplate, template_id);
}

// Leaves current_version_id unset, because the version row it will point to is written afterwards
// and itself carries the template's id.
constexpr std::string_view kInsertTemplate =
    "INSERT INTO chain_templates (id, name, description, config, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, "
    "?6)";
constexpr std::string_view kInsertFirstVersion =
    "INSERT INTO chain_template_versions(id,template_id,version,config_json,change_note,created_by,created_at) "
    "VALUES(?1,?2,1,?3,'Initial version','user',?4)";
constexpr std::string_view kSetCurrentVersion = "UPDATE chain_templates SET current_version_id=?2 WHERE id=?1";

// Writes in three steps: the template row, version 1, then the template's pointer to that version.
// The same compact text goes into both rows, so the template's config and its current version
// start out identical.
Result<ChainTemplate> create_chain_template(db::Database& db, std::string_view name,
                                            const std::optional<std::string>& description,
                                            const TemplateConfig& config) {
  TAVRIN_RETURN_IF_ERROR(check_name(name));
  TAVRIN_RETURN_IF_ERROR(validate_template_config(config));
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "create_chain_template");
  if (!txn.ok()) return txn.status();
  const std::string id = new_uuid_v4();
  const std::string now = chains::format_now_timestamp();
  json value = normalize_template_config_value(template_config_value(config));
  // Runs on the normalised document, the form that gets stored, and before the first insert.
  TAVRIN_RETURN_IF_ERROR(check_template_config_ids(value));
  const std::string text = jsontext::compact(value);
  // Built from the template's id, so template "abc" gets "template-version:abc:1". Versions
  // published later get a plain UUID instead, so code must not derive a version's number or
  // template from its id.
  const std::string version_id = "template-version:" + id + ":1";
  TAVRIN_RETURN_IF_ERROR(run(db, kInsertTemplate, id, name, description.value_or(""), text, now, now));
  TAVRIN_RETURN_IF_ERROR(run(db, kInsertFirstVersion, version_id, id, text, now));
  TAVRIN_RETURN_IF_ERROR(run(db, kSetCurrentVersion, id, version_id));
  // Reads the row back before the commit, so the caller gets what was stored and a failed read
  // leaves no template behind.
  TAVRIN_ASSIGN_OR_RETURN(ChainTemplate out, load_chain_template(db, id));
  TAVRIN_RETURN_IF_ERROR(txn->commit());
  return out;
}

constexpr std::string_view kUpdateName = "UPDATE chain_templates SET name=?1, updated_at=?2 WHERE id=?3";
constexpr std::string_view kUpdateDescription = "UPDATE chain_templates SET description=?1, updated_at=?2 WHERE id=?3";
constexpr std::string_view kTouchTemplate = "UPDATE chain_templates SET updated_at=?1 WHERE id=?2";

// Name, description and configuration change together or not at all: publishing opens its own
// transaction inside this one, and if it fails, the name and description already written are
// undone too. On an archived template, only a given configuration brings it back; a new name or
// description leaves it archived.
Result<ChainTemplate> update_chain_template(db::Database& db, std::string_view template_id,
                                            const std::optional<std::string>& name,
                                            const std::optional<std::string>& description,
                                            const std::optional<TemplateConfig>& config) {
  if (name) TAVRIN_RETURN_IF_ERROR(check_name(*name));
  if (config) TAVRIN_RETURN_IF_ERROR(validate_template_config(*config));
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "update_chain_template");
  if (!txn.ok()) return txn.status();
  const std::string now = chains::format_now_timestamp();
  if (name) TAVRIN_RETURN_IF_ERROR(run(db, kUpdateName, *name, now, template_id));
  if (description) TAVRIN_RETURN_IF_ERROR(run(db, kUpdateDescription, *description, now, template_id));
  if (config) {
    TAVRIN_RETURN_IF_ERROR(
        publish_chain_template_version(db, template_id, template_config_value(*config), "Updated template", "user")
            .status());
  }
  // Covers a call that gives no name, description or configuration, which still has to move
  // updated_at.
  TAVRIN_RETURN_IF_ERROR(run(db, kTouchTemplate, now, template_id));
  // An UPDATE that matches no row succeeds in SQL, so without a configuration this read is what
  // detects an unknown id; it returns before the commit.
  TAVRIN_ASSIGN_OR_RETURN(ChainTemplate out, load_chain_template(db, template_id));
  TAVRIN_RETURN_IF_ERROR(txn->commit());
  return out;
}

constexpr std::string_view kArchiveTemplate = "UPDATE chain_templates SET archived_at=?2,updated_at=?2 WHERE id=?1";

// Archiving again overwrites archived_at with the newer time. The row can still be loaded by id;
// only the listing filters it out.
Status delete_template(db::Database& db, std::string_view template_id) {
  return run(db, kArchiveTemplate, template_id, chains::format_now_timestamp());
}

// MAX over no rows is NULL, which COALESCE turns into 0, so the first version is number 1; with
// versions 1, 2 and 3 stored the result is 4.
constexpr std::string_view kNextVersion =
    "SELECT COALESCE(MAX(version),0)+1 FROM chain_template_versions WHERE template_id=?1";
constexpr std::string_view kInsertVersion =
    "INSERT INTO chain_template_versions(id,template_id,version,config_json,change_note,created_by,created_at) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7)";
constexpr std::string_view kPublishToTemplate =
    "UPDATE chain_templates SET config=?2,current_version_id=?3,updated_at=?4,archived_at=NULL WHERE id=?1";

// The immediate transaction takes SQLite's write lock before the highest number is read, so two
// connections cannot pick the same next version.
Result<ChainTemplateVersion> publish_chain_template_version(db::Database& db, std::string_view template_id,
                                                            const json& config, std::string_view change_note,
                                                            std::string_view created_by) {
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "publish_chain_template_version");
  if (!txn.ok()) return txn.status();
  // Fails on an unknown template up front; otherwise the version row could be inserted while the
  // final UPDATE matched nothing.
  TAVRIN_RETURN_IF_ERROR(load_chain_template(db, template_id).status());
  json value = normalize_template_config_value(config);
  TAVRIN_RETURN_IF_ERROR(check_template_config_ids(value));
  // The typed form exists only to be validated; the text stored below comes from `value`. A
  // document that does not parse is reported as an invalid parameter, like the other refusals.
  auto typed = parse_template_config(value);
  if (!typed.ok()) return db::invalid_parameter(typed.status().message());
  TAVRIN_RETURN_IF_ERROR(validate_template_config(*typed));
  const std::string text = jsontext::compact(value);
  int64_t number = 0;
  {
    db::Stmt stmt = db.statement(kNextVersion);
    stmt.bind(1, template_id);
    TAVRIN_RETURN_IF_ERROR(stmt.step_row());
    TAVRIN_RETURN_IF_ERROR(stmt.read(0, number));
  }
  const std::string version_id = new_uuid_v4();
  const std::string now = chains::format_now_timestamp();
  TAVRIN_RETURN_IF_ERROR(run(db, kInsertVersion, version_id, template_id, number, text, change_note, created_by, now));
  // Copies the text into the template row and moves its pointer in one statement, keeping config
  // and current_version_id in step.
  TAVRIN_RETURN_IF_ERROR(run(db, kPublishToTemplate, template_id, text, version_id, now));
  TAVRIN_ASSIGN_OR_RETURN(ChainTemplateVersion out, load_chain_template_version(db, version_id));
  TAVRIN_RETURN_IF_ERROR(txn->commit());
  return out;
}

// Sorts by number rather than created_at, whose one-second resolution lets two versions tie.
constexpr std::string_view kListVersions = db::sql<"SELECT ", kVersionColumns,
                                                   " FROM chain_template_versions WHERE template_id=?1 ORDER BY "
                                                   "version DESC">;

Result<std::vector<ChainTemplateVersion>> list_chain_template_versions(db::Database& db, std::string_view template_id) {
  return read_all<ChainTemplateVersion>(db, kListVersions, template_id);
}

namespace internal {

// The result points into `obj` and is valid only while that value lives unchanged. Null covers a
// non-object, a missing key and a value of another type alike.
const std::string* string_member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

const json* array_member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? &*it : nullptr;
}

// Lenient by design of its checks: a member that is missing or of the wrong type leaves that
// column at its default instead of failing.
EdgeTemplateColumns edge_template_columns(const json& edge) {
  EdgeTemplateColumns out;
  if (!edge.is_object()) return out;
  if (const std::string* id = string_member(edge, "id")) out.template_edge_id = *id;
  // Any value present is turned into text, an explicit null included; only an absent condition
  // keeps the default.
  if (auto it = edge.find("condition"); it != edge.end()) out.condition_json = jsontext::compact(*it);
  if (auto it = edge.find("priority"); it != edge.end()) {
    // In nlohmann::json is_number_integer is also true for unsigned values, and parsed
    // non-negative integers are held as unsigned. So -2 takes this branch and 5 the next, while
    // 9223372036854775808, one above INT64_MAX, and 1.5 match neither and keep the default
    // priority.
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      out.priority = it->get<int64_t>();
    } else if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      out.priority = static_cast<int64_t>(it->get<uint64_t>());
    }
  }
  if (auto it = edge.find("isDefault"); it != edge.end() && it->is_boolean()) out.is_default = it->get<bool>();
  return out;
}

}  // namespace internal

}  // namespace tavrin::chain_templates
