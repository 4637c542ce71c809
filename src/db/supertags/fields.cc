// Field definition writes (define, update, delete) with the option pages of
// template fields, the read of one definition, and the removal of template
// generation marks.
#include "db/supertags/fields.h"

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/time.h"
#include "db/database.h"
#include "db/pages/pages.h"
#include "db/statement_records.h"
#include "db/supertags/supertags_internal.h"
#include "db/supertags/supertags_json.h"
#include "db/transaction.h"

namespace tavrin::supertags {

namespace {

// The page id is computed from the field id and not looked up, so creating, retitling and deleting
// the page must all go through this function to reach the same row.
std::string option_page_id(std::string_view field_id) {
  return std::string(kFieldTemplatePagePrefix).append(field_id);
}

// get_field_definition reads column 4 of this list as the config text, so reordering
// kFieldDefinitionColumns means changing that index too.
constexpr std::string_view kFieldById =
    db::sql<"SELECT ", kFieldDefinitionColumns, " FROM field_definitions WHERE id = ?1">;

// The record as the writers return it: config text that does not parse
// reads as {} (text written here always parses).
Result<FieldDefinition> read_written_field(db::Database& db, std::string_view id) {
  return db::read_one<FieldDefinition>(db, kFieldById, id);
}

Status create_option_page(db::Database& db, std::string_view field_id, std::string_view name) {
  auto page = pages::insert_page_with_id(db, option_page_id(field_id), template_field_page_title(name));
  return page.ok() ? Status() : page.status();
}

constexpr std::string_view kDeletePage = "DELETE FROM pages WHERE id = ?1";

// The generation marks and the option page (its blocks go with it).
Status remove_template_parts(db::Database& db, std::string_view field_id) {
  // These are two separate statements and neither opens a transaction, so the caller must hold one
  // for marks and page to go together.
  TAVRIN_RETURN_IF_ERROR(clear_template_field_meta(db, field_id));
  return db::run(db, kDeletePage, option_page_id(field_id));
}

}  // namespace

std::string template_field_page_title(std::string_view field_name) {
  // The title is stored in the page row, so a changed suffix reaches an existing page only when
  // update_field next retitles it.
  return std::string(field_name) + " \xC2\xB7 \xE6\xA8\xA1\xE6\x9D\xBF";  // " · 模板"
}

Result<FieldDefinition> get_field_definition(db::Database& db, std::string_view id) {
  db::Stmt stmt = db.statement(kFieldById);
  stmt.bind(1, id);
  TAVRIN_ASSIGN_OR_RETURN(FieldDefinition f, db::read_one<FieldDefinition>(stmt));
  // Here a config that does not parse reads as null, not as {}.
  std::optional<std::string> text;
  // The statement must still stand on the row that read_one stepped to. The raw text is read again
  // because the record has already turned unparsable text into {}: stored "{bad" becomes null
  // here, while a stored "{}" stays {}.
  TAVRIN_RETURN_IF_ERROR(stmt.read(4, text));
  if (!text || !parse_config_text(*text)) f.config = nullptr;
  return f;
}

// With no fields MAX is NULL, so COALESCE gives -1 and the result is 0. Positions 0, 1 and 4 give
// 5: gaps left by deleted fields are not refilled.
constexpr std::string_view kNextPosition =
    "SELECT COALESCE(MAX(position), -1) + 1 FROM field_definitions WHERE supertag_id = ?1";
constexpr std::string_view kInsertField =
    "INSERT INTO field_definitions (id, supertag_id, name, field_type, config, position) VALUES (?1, ?2, ?3, ?4, ?5, "
    "?6)";

Result<FieldDefinition> define_field(db::Database& db, std::string_view supertag_id, std::string_view name,
                                     std::string_view field_type, const json& config) {
  // Immediate mode takes the write lock up front, so no other connection can change the supertag's
  // fields between the checks, the position read and the insert.
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "define_field"));
  // The field has no id yet, so nullopt is passed and the rules against naming itself have nothing
  // to compare.
  TAVRIN_RETURN_IF_ERROR(validate_field_config(db, supertag_id, std::nullopt, field_type, config));
  const std::string id = new_uuid_v4();
  int64_t position = 0;
  {
    db::Stmt stmt = db.statement(kNextPosition);
    stmt.bind(1, supertag_id);
    // An aggregate without GROUP BY yields one row even when nothing matches, so a supertag
    // without fields does not fail here.
    TAVRIN_RETURN_IF_ERROR(stmt.step_row());
    TAVRIN_RETURN_IF_ERROR(stmt.read(0, position));
  }
  TAVRIN_RETURN_IF_ERROR(
      db::run(db, kInsertField, id, supertag_id, name, field_type, jsontext::compact(config), position));
  TAVRIN_ASSIGN_OR_RETURN(FieldDefinition stored, read_written_field(db, id));
  if (field_type == kFieldTemplate) TAVRIN_RETURN_IF_ERROR(create_option_page(db, id, name));
  // Every failure above returns before this commit, so a template field and its option page are
  // stored together or not at all.
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return stored;
}

constexpr std::string_view kFieldOwnerAndType = "SELECT supertag_id, field_type FROM field_definitions WHERE id = ?1";
constexpr std::string_view kUpdateField =
    "UPDATE field_definitions SET name = ?1, field_type = ?2, config = ?3 WHERE id = ?4";
constexpr std::string_view kRetitlePage = "UPDATE pages SET title = ?1, updated_at = ?2 WHERE id = ?3";
constexpr std::string_view kDeleteFieldValues = "DELETE FROM field_values WHERE field_def_id = ?1";

Result<FieldDefinition> update_field(db::Database& db, std::string_view id, std::string_view name,
                                     std::string_view field_type, const json& config) {
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "update_field"));
  std::string supertag_id;
  std::string old_type;
  {
    db::Stmt stmt = db.statement(kFieldOwnerAndType);
    stmt.bind(1, id);
    // An unknown id ends the call here, before anything is written.
    TAVRIN_RETURN_IF_ERROR(stmt.step_row());
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(supertag_id, old_type));
  }
  TAVRIN_RETURN_IF_ERROR(validate_field_config(db, supertag_id, std::string(id), field_type, config));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kUpdateField, name, field_type, jsontext::compact(config), id));
  // old_type was read before the UPDATE replaced it, which is what makes the comparison possible.
  // From "template" to "text" the marks, page and values go; from "text" to "template" a page is
  // added and the values stay; from "number" to "text" neither branch applies.
  const bool was_template = old_type == kFieldTemplate;
  const bool is_template = field_type == kFieldTemplate;
  if (was_template && is_template) {
    // This runs even when the name is unchanged, so updated_at moves with every update of a
    // template field. If the page is gone the UPDATE matches no row and does not create it again.
    TAVRIN_RETURN_IF_ERROR(
        db::run(db, kRetitlePage, template_field_page_title(name), now_rfc3339(), option_page_id(id)));
  } else if (was_template) {
    TAVRIN_RETURN_IF_ERROR(remove_template_parts(db, id));
    // The definition row survives a type change, so no foreign key removes the values and they
    // need a statement of their own.
    TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteFieldValues, id));
  } else if (is_template) {
    TAVRIN_RETURN_IF_ERROR(create_option_page(db, id, name));
  }
  TAVRIN_ASSIGN_OR_RETURN(FieldDefinition stored, read_written_field(db, id));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return stored;
}

constexpr std::string_view kFieldType = "SELECT field_type FROM field_definitions WHERE id = ?1";

namespace internal {

Result<std::string> read_field_type(db::Database& db, std::string_view field_id) {
  db::Stmt stmt = db.statement(kFieldType);
  stmt.bind(1, field_id);
  TAVRIN_RETURN_IF_ERROR(stmt.step_row());
  std::string type;
  TAVRIN_RETURN_IF_ERROR(stmt.read(0, type));
  return type;
}

}  // namespace internal

constexpr std::string_view kDeleteField = "DELETE FROM field_definitions WHERE id = ?1";

Status delete_field(db::Database& db, std::string_view id) {
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "delete_field"));
  // A DELETE that matches nothing succeeds in SQLite, so this read is what reports an unknown id.
  // It must also come before the delete, since the type decides whether template parts have to be
  // removed.
  TAVRIN_ASSIGN_OR_RETURN(std::string type, internal::read_field_type(db, id));
  if (type == kFieldTemplate) TAVRIN_RETURN_IF_ERROR(remove_template_parts(db, id));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteField, id));
  return txn.commit();
}

// instr() narrows to rows that mention the id at all; the CASE makes sure
// the JSON functions only ever see text that parses, and the mark must be a
// string member equal to the id (the id elsewhere in the text does not
// count).
constexpr std::string_view kClearMarks =
    "UPDATE blocks SET meta = json_remove(meta, '$.fromTemplateFieldId', '$.sourceTemplateBlockId', "
    "'$.templateGenerationId', '$.generatedTemplateRootId') "
    "WHERE instr(meta, ?1) > 0 AND CASE WHEN json_valid(meta) THEN json_type(meta) = 'object' "
    "AND json_type(meta, '$.fromTemplateFieldId') = 'text' AND json_extract(meta, '$.fromTemplateFieldId') = ?1 "
    "ELSE 0 END";

// One bound id serves both the instr() filter and the exact comparison. For "f1",
// {"fromTemplateFieldId":"f1","x":1} becomes {"x":1}, while {"x":"f1"} passes the filter but fails
// the mark test and stays. json_remove ignores absent paths, so a block carrying only some of the
// marks is handled too, and a NULL meta never matches.
Status clear_template_field_meta(db::Database& db, std::string_view field_id) {
  return db::run(db, kClearMarks, field_id);
}

}  // namespace tavrin::supertags
