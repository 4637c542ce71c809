// The trait catalogue (list, create, update, delete) and the attachment of
// traits to supertags (attach with overrides, removal preview, detach).
#include "db/traits/traits.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/strings.h"
#include "common/time.h"
#include "db/database.h"
#include "db/statement_records.h"
#include "db/supertags/fields.h"
#include "db/traits/traits_json.h"
#include "db/transaction.h"

namespace tavrin::traits {

using supertags::define_field;
using supertags::kFieldCheckbox;
using supertags::kFieldDate;
using supertags::kFieldMultiSelect;
using supertags::kFieldNumber;
using supertags::kFieldSelect;
using supertags::kFieldText;
using supertags::kFieldWorkflow;
using supertags::validate_workflow_config;

namespace {

// A missing config stands for an empty object.
json config_or_empty(const json& config) {
  return config.is_null() ? json::object() : config;
}

constexpr std::string_view kTraitsListed =
    db::sql<"SELECT ", kTraitColumns, " FROM traits ORDER BY built_in DESC, name">;
constexpr std::string_view kTraitById = db::sql<"SELECT ", kTraitColumns, " FROM traits WHERE id = ?1">;
// Sorting by position within each trait lets list_traits append rows as they come and still leave
// each trait's fields in the order read_trait gives.
constexpr std::string_view kAllTraitFields =
    db::sql<"SELECT ", kTraitFieldColumns, " FROM trait_field_definitions ORDER BY trait_id, position, id">;
// same_fields compares by index, so this order is part of what "unchanged" means. The id settles
// ties between equal positions.
constexpr std::string_view kTraitFields =
    db::sql<"SELECT ", kTraitFieldColumns, " FROM trait_field_definitions WHERE trait_id = ?1 ORDER BY position, id">;

Result<std::vector<TraitFieldDefinition>> read_field_rows(db::Stmt& stmt) {
  return db::read_all<TraitFieldDefinition>(stmt);
}

Result<std::vector<TraitFieldDefinition>> load_trait_fields(db::Database& db, std::string_view trait_id) {
  db::Stmt stmt = db.statement(kTraitFields);
  stmt.bind(1, trait_id);
  return read_field_rows(stmt);
}

// The trait with its fields, or none when no row has the id.
Result<std::optional<Trait>> read_trait(db::Database& db, std::string_view id) {
  TAVRIN_ASSIGN_OR_RETURN(std::optional<Trait> trait, db::read_optional<Trait>(db, kTraitById, id));
  if (!trait) return trait;
  TAVRIN_ASSIGN_OR_RETURN(trait->fields, load_trait_fields(db, id));
  return trait;
}

constexpr std::string_view kBuiltIn = "SELECT built_in FROM traits WHERE id = ?1";
// Counts attachments over all supertags, so a single one anywhere is enough to freeze the trait's
// fields and block its deletion.
constexpr std::string_view kAttachedCount = "SELECT COUNT(*) FROM supertag_traits WHERE trait_id = ?1";

// A missing row is "Trait does not exist"; other failures keep their text.
Result<bool> trait_is_built_in(db::Database& db, std::string_view id) {
  db::Stmt stmt = db.statement(kBuiltIn);
  stmt.bind(1, id);
  Status st = stmt.step_row();
  if (st.is_not_found()) return Status::invalid_argument("Trait does not exist");
  TAVRIN_RETURN_IF_ERROR(st);
  int64_t built_in = 0;
  TAVRIN_RETURN_IF_ERROR(stmt.read(0, built_in));
  return built_in != 0;
}

Result<bool> trait_is_attached(db::Database& db, std::string_view id) {
  TAVRIN_ASSIGN_OR_RETURN(int64_t n, db::query_int(db, kAttachedCount, id));
  return n > 0;
}

constexpr std::string_view kInsertTraitField =
    "INSERT INTO trait_field_definitions (id, trait_id, namespace, name, field_type, config, position) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// A contributed field with its texts trimmed and its config filled in.
struct CheckedField {
  std::string namespace_;
  std::string name;
  std::string field_type;
  json config;
};

// Works on trimmed copies and stops at the first problem, so the caller sees one error, for the
// earliest bad field. Callers that only want the verdict discard the list and keep the status.
Result<std::vector<CheckedField>> check_trait_fields(const std::vector<TraitFieldInput>& inputs) {
  std::vector<CheckedField> out;
  std::unordered_set<std::string> seen;
  for (const TraitFieldInput& input : inputs) {
    CheckedField f{trim_unicode(input.namespace_), trim_unicode(input.name), trim_unicode(input.field_type),
                   config_or_empty(input.config)};
    if (f.namespace_.empty()) return Status::invalid_argument("Trait field namespace cannot be empty");
    if (f.name.empty()) return Status::invalid_argument("Trait field name cannot be empty");
    if (f.field_type.empty()) return Status::invalid_argument("Trait field type cannot be empty");
    // The set holds trimmed namespaces, so "due" and " due " count as duplicates. Namespaces must
    // be unique within a trait because overrides and the traitNamespace mark identify a field by
    // them.
    if (!seen.insert(f.namespace_).second)
      return Status::invalid_argument("Duplicate Trait field namespace: " + f.namespace_);
    TAVRIN_RETURN_IF_ERROR(validate_trait_field_type(f.field_type, f.config));
    out.push_back(std::move(f));
  }
  return out;
}

// Checks every input before the first insert, so a refusal writes nothing
// even inside a caller's transaction.
Status add_trait_fields(db::Database& db, std::string_view trait_id, const std::vector<TraitFieldInput>& inputs) {
  TAVRIN_ASSIGN_OR_RETURN(auto fields, check_trait_fields(inputs));
  for (size_t i = 0; i < fields.size(); ++i) {
    // The position is the index in the caller's list, so three fields get 0, 1 and 2 and read back
    // in the order given. Each row gets a new id.
    TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertTraitField, new_uuid_v4(), trait_id, fields[i].namespace_, fields[i].name,
                                   fields[i].field_type, jsontext::compact(fields[i].config), static_cast<int64_t>(i)));
  }
  return Status();
}

// Inputs get the same trimming and config filling as check_trait_fields applies before storing, so
// sending back what was stored compares equal. The comparison goes by index: the same fields in
// another order count as a change. A stored config that reads as null never matches, since the
// input side is never null here.
bool same_fields(const std::vector<TraitFieldInput>& inputs, const std::vector<TraitFieldDefinition>& stored) {
  if (inputs.size() != stored.size()) return false;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const TraitFieldInput& in = inputs[i];
    const TraitFieldDefinition& s = stored[i];
    if (trim_unicode(in.namespace_) != s.namespace_ || trim_unicode(in.name) != s.name ||
        trim_unicode(in.field_type) != s.field_type || config_or_empty(in.config) != s.config) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Runs both when a trait's fields are stored and again on the merged config when the trait is
// attached. The config matters only for a workflow; for the other types it is not looked at.
Status validate_trait_field_type(std::string_view field_type, const json& config) {
  if (!kTraitFieldTypes.contains(field_type)) {
    return Status::invalid_argument("Unsupported trait field type: " + std::string(field_type));
  }
  if (field_type == kFieldWorkflow) return validate_workflow_config(config);
  return Status();
}

Result<std::vector<Trait>> list_traits(db::Database& db) {
  std::vector<Trait> traits;
  {
    db::Stmt stmt = db.statement(kTraitsListed);
    TAVRIN_ASSIGN_OR_RETURN(traits, db::read_all<Trait>(stmt));
  }
  // Every trait's fields in one read, handed out by trait id.
  db::Stmt stmt = db.statement(kAllTraitFields);
  TAVRIN_ASSIGN_OR_RETURN(auto fields, read_field_rows(stmt));
  // The keys view the ids inside `traits` and the values point at its elements, so the vector must
  // not grow, shrink or be reordered while this map is in use.
  std::unordered_map<std::string_view, Trait*> by_id;
  for (Trait& t : traits) by_id.emplace(t.id, &t);
  for (TraitFieldDefinition& f : fields) {
    auto it = by_id.find(f.trait_id);
    // A field whose trait is not in the first read is dropped. The lookup comes before the move
    // because it reads the field's own trait_id.
    if (it != by_id.end()) it->second->fields.push_back(std::move(f));
  }
  return traits;
}

// Custom traits start at version 1 with built_in 0, which is what lets update_trait and
// delete_trait accept them later. ?5 fills both timestamps, so they are equal on a new row.
constexpr std::string_view kInsertTrait =
    "INSERT INTO traits (id, name, description, version, config, built_in, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, 1, ?4, 0, ?5, ?5)";

Result<Trait> create_trait(db::Database& db, std::string_view name, std::string_view description, const json& config,
                           const std::vector<TraitFieldInput>& fields) {
  const std::string trimmed = trim_unicode(name);
  if (trimmed.empty()) return Status::invalid_argument("Trait name cannot be empty");
  // Refuses bad fields before the transaction begins. add_trait_fields repeats the check for its
  // own sake, so this call only decides how early the refusal comes.
  TAVRIN_RETURN_IF_ERROR(check_trait_fields(fields).status());
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "create_trait"));
  const std::string id = new_uuid_v4();
  // Unlike a field's config, the trait's config does not go through config_or_empty: a null stays
  // null instead of becoming an empty object.
  TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertTrait, id, trimmed, description, jsontext::compact(config), now_rfc3339()));
  TAVRIN_RETURN_IF_ERROR(add_trait_fields(db, id, fields));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  // Reads the rows back instead of assembling the result from the arguments, so the caller gets
  // the stored version, field ids and positions.
  TAVRIN_ASSIGN_OR_RETURN(auto created, read_trait(db, id));
  if (!created) return Status::invalid_argument("Created Trait not found");
  return std::move(*created);
}

// The three setters share one parameter order (value, time, id) so that the `set` lambda in
// update_trait can run any of them. A new setter must keep it.
constexpr std::string_view kSetName = "UPDATE traits SET name = ?1, updated_at = ?2 WHERE id = ?3";
constexpr std::string_view kSetDescription = "UPDATE traits SET description = ?1, updated_at = ?2 WHERE id = ?3";
constexpr std::string_view kSetConfig = "UPDATE traits SET config = ?1, updated_at = ?2 WHERE id = ?3";
constexpr std::string_view kDeleteTraitFields = "DELETE FROM trait_field_definitions WHERE trait_id = ?1";
// The order differs from the setters above: the time is ?1 and the id ?2, so this one cannot go
// through `set`.
constexpr std::string_view kBumpVersion = "UPDATE traits SET version = version + 1, updated_at = ?1 WHERE id = ?2";

Result<Trait> update_trait(db::Database& db, std::string_view id, const TraitUpdate& update) {
  TAVRIN_ASSIGN_OR_RETURN(bool built_in, trait_is_built_in(db, id));
  if (built_in) return Status::invalid_argument("Built-in traits cannot be edited");
  // Stays false when no fields are given or they equal the stored ones. A caller may therefore
  // send an attached trait's fields back unchanged along with a new name and not be refused.
  bool fields_changed = false;
  if (update.fields) {
    TAVRIN_ASSIGN_OR_RETURN(auto stored, load_trait_fields(db, id));
    fields_changed = !same_fields(*update.fields, stored);
    if (fields_changed) {
      TAVRIN_ASSIGN_OR_RETURN(bool attached, trait_is_attached(db, id));
      // The attachment test precedes the field checks, so changed fields that are also invalid get
      // the attachment error while the trait is attached.
      if (attached)
        return Status::invalid_argument("Cannot change contributed fields while trait is attached to a supertag");
      TAVRIN_RETURN_IF_ERROR(check_trait_fields(*update.fields).status());
    }
  }
  // Declared outside the branch because the trimmed text is written later, inside the transaction.
  std::string name;
  if (update.name) {
    name = trim_unicode(*update.name);
    if (name.empty()) return Status::invalid_argument("Trait name cannot be empty");
  }
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "update_trait"));
  const std::string now = now_rfc3339();
  auto set = [&](std::string_view sql, std::string_view value) { return db::run(db, sql, value, now, id); };
  if (update.name) TAVRIN_RETURN_IF_ERROR(set(kSetName, name));
  if (update.description) TAVRIN_RETURN_IF_ERROR(set(kSetDescription, *update.description));
  if (update.config) TAVRIN_RETURN_IF_ERROR(set(kSetConfig, jsontext::compact(*update.config)));
  if (fields_changed) {
    // Fields are replaced as a whole, not matched up by namespace: the old rows go first, and even
    // a field that did not change comes back with a new id.
    TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteTraitFields, id));
    TAVRIN_RETURN_IF_ERROR(add_trait_fields(db, id, *update.fields));
  }
  // One step per call however much changed: version 3 with a new name and new fields becomes 4. A
  // given name counts even when it equals the stored one, unlike fields, which are compared first.
  if (fields_changed || update.name || update.description || update.config) {
    TAVRIN_RETURN_IF_ERROR(db::run(db, kBumpVersion, now, id));
  }
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  TAVRIN_ASSIGN_OR_RETURN(auto updated, read_trait(db, id));
  if (!updated) return Status::invalid_argument("Trait does not exist");
  return std::move(*updated);
}

constexpr std::string_view kDeleteTrait = "DELETE FROM traits WHERE id = ?1";

Status delete_trait(db::Database& db, std::string_view id) {
  // This lookup also catches unknown ids, so a missing trait is reported as such before the
  // attachment test, which would merely count zero for it.
  TAVRIN_ASSIGN_OR_RETURN(bool built_in, trait_is_built_in(db, id));
  if (built_in) return Status::invalid_argument("Built-in traits cannot be deleted");
  TAVRIN_ASSIGN_OR_RETURN(bool attached, trait_is_attached(db, id));
  if (attached) return Status::invalid_argument("Cannot delete trait while it is attached to a supertag");
  return db::run(db, kDeleteTrait, id);
}

constexpr std::string_view kSupertagTraitIds =
    "SELECT trait_id FROM supertag_traits WHERE supertag_id = ?1 ORDER BY trait_id";

Result<std::vector<std::string>> get_supertag_trait_ids(db::Database& db, std::string_view supertag_id) {
  db::Stmt stmt = db.statement(kSupertagTraitIds);
  stmt.bind(1, supertag_id);
  return stmt.read_text_column();
}

// ---- Attachment ----

namespace {

// A trait field after its override is applied, ready for define_field. attach_trait_to_supertag
// collects these so that every field is checked before the first write.
struct MaterializedField {
  std::string name;
  std::string field_type;
  json config;  // an object
};

// Starts from the trait's own field and lays the matching override over it; without one, the
// field's own name, type and config are used. It only computes and checks; the marks and the
// writes are left to attach_trait_to_supertag.
Result<MaterializedField> materialize_trait_field(const TraitFieldDefinition& field,
                                                  const std::vector<TraitFieldOverride>& overrides) {
  const TraitFieldOverride* o = nullptr;
  for (const TraitFieldOverride& candidate : overrides) {
    if (candidate.namespace_ == field.namespace_) {
      o = &candidate;
      break;
    }
  }
  MaterializedField out;
  // An override name of only spaces is trimmed to nothing and refused below; it does not fall back
  // to the trait's default name.
  out.name = trim_unicode(o != nullptr && o->name ? *o->name : field.name);
  if (out.name.empty()) return Status::invalid_argument("Trait field '" + field.namespace_ + "' has an empty name");
  out.field_type = field.field_type;
  // The override's type is trimmed before comparing, so repeating the fixed type with spaces
  // around it passes.
  if (o != nullptr && o->field_type && trim_unicode(*o->field_type) != field.field_type) {
    return Status::invalid_argument("Trait field '" + field.namespace_ + "' type is fixed as '" + field.field_type +
                                    "' and cannot be overridden");
  }
  // The result must be an object, because override members and later the trait marks are set on it
  // by key. A stored config that is null or another kind of value is replaced by an empty one.
  out.config = field.config.is_object() ? field.config : json::object();
  if (o != nullptr && o->config.is_object()) {
    // Whole members are replaced: {"a":{"x":1},"b":2} overridden with {"a":{"y":3}} gives
    // {"a":{"y":3},"b":2}, and x is gone. A null member is stored as null; it does not remove the
    // key.
    for (const auto& [key, value] : o->config.items()) out.config[key] = value;
  }
  // Checked after the merge because an override can spoil a workflow configuration that was valid
  // in the trait.
  TAVRIN_RETURN_IF_ERROR(validate_trait_field_type(out.field_type, out.config));
  return out;
}

constexpr std::string_view kTraitVersion = "SELECT version FROM traits WHERE id = ?1";
constexpr std::string_view kSupertagExists = "SELECT 1 FROM supertags WHERE id = ?1";
// EXISTS yields one row holding 0 or 1, so query_int has a value to read even when nothing is
// attached.
constexpr std::string_view kAttachmentExists =
    "SELECT EXISTS(SELECT 1 FROM supertag_traits WHERE supertag_id = ?1 AND trait_id = ?2)";
constexpr std::string_view kOwnFieldByName =
    "SELECT id FROM field_definitions WHERE supertag_id = ?1 AND name = ?2 LIMIT 1";
constexpr std::string_view kInsertAttachment =
    "INSERT INTO supertag_traits (supertag_id, trait_id, trait_version, config) VALUES (?1, ?2, ?3, ?4)";

}  // namespace

// Goes in stages: find both rows, check the overrides, build and check every field, and only then
// write the attachment row and the definitions. The order of the lookups decides which error wins:
// with both ids unknown, the trait is the one reported.
Status attach_trait_to_supertag(db::Database& db, std::string_view supertag_id, std::string_view trait_id,
                                const std::vector<TraitFieldOverride>& overrides) {
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "attach_trait"));
  int64_t version = 0;
  {
    db::Stmt stmt = db.statement(kTraitVersion);
    stmt.bind(1, trait_id);
    Status st = stmt.step_row();
    if (st.is_not_found()) return Status::invalid_argument("Trait does not exist");
    TAVRIN_RETURN_IF_ERROR(st);
    TAVRIN_RETURN_IF_ERROR(stmt.read(0, version));
  }
  {
    db::Stmt stmt = db.statement(kSupertagExists);
    stmt.bind(1, supertag_id);
    Status st = stmt.step_row();
    if (st.is_not_found()) return Status::invalid_argument("Supertag does not exist");
    TAVRIN_RETURN_IF_ERROR(st);
  }
  TAVRIN_ASSIGN_OR_RETURN(int64_t exists, db::query_int(db, kAttachmentExists, supertag_id, trait_id));
  // Leaves before the overrides are looked at, so attaching again neither applies new overrides
  // nor refuses an unknown namespace in them.
  if (exists != 0) return txn.commit();
  TAVRIN_ASSIGN_OR_RETURN(auto fields, load_trait_fields(db, trait_id));
  for (const TraitFieldOverride& o : overrides) {
    // materialize_trait_field searches from field to override, so an override that matches no
    // field would go unnoticed there. This loop is what turns a misspelt namespace into an error.
    bool known = std::any_of(fields.begin(), fields.end(),
                             [&](const TraitFieldDefinition& f) { return f.namespace_ == o.namespace_; });
    if (!known) return Status::invalid_argument("Unknown trait field override namespace: " + o.namespace_);
  }
  std::vector<MaterializedField> materialized;
  materialized.reserve(fields.size());
  for (const TraitFieldDefinition& f : fields) {
    TAVRIN_ASSIGN_OR_RETURN(MaterializedField m, materialize_trait_field(f, overrides));
    db::Stmt stmt = db.statement(kOwnFieldByName);
    stmt.bind(1, supertag_id).bind(2, m.name);
    // Looks for the final name, after any override, so renaming a field is a way around a
    // conflict. No definition has been written yet, so a hit is a field the supertag had before
    // this call.
    TAVRIN_ASSIGN_OR_RETURN(bool taken, stmt.step());
    if (taken) {
      std::string existing;
      TAVRIN_RETURN_IF_ERROR(stmt.read(0, existing));
      return Status::invalid_argument("Trait field '" + m.name + "' conflicts with existing field " + existing);
    }
    // The marks go on after the merge, so an override config that carries its own traitId or
    // traitNamespace is overwritten. preview_trait_removal and detach_trait_from_supertag find the
    // fields by traitId alone, so a wrong mark would leave them behind.
    m.config["traitId"] = trait_id;
    m.config["traitNamespace"] = f.namespace_;
    materialized.push_back(std::move(m));
  }
  {
    json written = json::array();
    // Records the overrides as given, including a second one for the same namespace that
    // materialize_trait_field passed over.
    for (const TraitFieldOverride& o : overrides) written.push_back(json(o));
    TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertAttachment, supertag_id, trait_id, version,
                                   jsontext::compact(json{{"fieldOverrides", std::move(written)}})));
  }
  for (const MaterializedField& m : materialized) {
    // A failure here returns before the commit, so the attachment row written above does not
    // remain without its fields.
    TAVRIN_RETURN_IF_ERROR(define_field(db, supertag_id, m.name, m.field_type, m.config).status());
  }
  return txn.commit();
}

namespace {

// The mark is matched as a JSON member, never as text: a trait id holding
// "%" or "_" names only itself.
constexpr std::string_view kMarkedFields =
    "SELECT id FROM field_definitions WHERE supertag_id = ?1 AND "
    "CASE WHEN json_valid(config) THEN json_extract(config, '$.traitId') END = ?2 ORDER BY position, id";
// The ids arrive as one JSON array in a single parameter, so the same statement text serves any
// number of fields.
constexpr std::string_view kCountValues =
    "SELECT COUNT(*) FROM field_values WHERE field_def_id IN (SELECT value FROM json_each(?1))";
constexpr std::string_view kCountEvents =
    "SELECT COUNT(*) FROM workflow_transition_events WHERE field_def_id IN (SELECT value FROM json_each(?1))";
constexpr std::string_view kDeleteDefinitions =
    "DELETE FROM field_definitions WHERE id IN (SELECT value FROM json_each(?1))";
constexpr std::string_view kDeleteAttachment = "DELETE FROM supertag_traits WHERE supertag_id = ?1 AND trait_id = ?2";

}  // namespace

// detach_trait_from_supertag calls this too, so the fields and counts a caller previews are worked
// out in the same way as those that removal acts on.
Result<TraitRemovalImpact> preview_trait_removal(db::Database& db, std::string_view supertag_id,
                                                 std::string_view trait_id) {
  TraitRemovalImpact impact;
  impact.trait_id = std::string(trait_id);
  impact.supertag_id = std::string(supertag_id);
  {
    db::Stmt stmt = db.statement(kMarkedFields);
    stmt.bind(1, supertag_id).bind(2, trait_id);
    TAVRIN_ASSIGN_OR_RETURN(impact.materialized_field_ids, stmt.read_text_column());
  }
  // With no marked fields there is nothing to count, and both counts keep their initial zero.
  if (impact.materialized_field_ids.empty()) return impact;
  // Both queries take the same id list and return one number, so the loop pairs each with the
  // member of `impact` it fills through a pointer.
  for (auto [sql, count] :
       {std::pair{kCountValues, &impact.stored_value_count}, std::pair{kCountEvents, &impact.workflow_event_count}}) {
    db::Stmt stmt = db.statement(sql);
    stmt.bind(1, impact.materialized_field_ids);
    TAVRIN_RETURN_IF_ERROR(stmt.step_row());
    TAVRIN_RETURN_IF_ERROR(stmt.read(0, *count));
  }
  return impact;
}

Result<TraitRemovalImpact> detach_trait_from_supertag(db::Database& db, std::string_view supertag_id,
                                                      std::string_view trait_id, bool force) {
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "detach_trait"));
  // Taken inside the transaction so that the counts behind the `force` decision and the ids
  // deleted below describe the same state, not one a caller previewed earlier.
  TAVRIN_ASSIGN_OR_RETURN(TraitRemovalImpact impact, preview_trait_removal(db, supertag_id, trait_id));
  // Either count is enough: no stored values but one workflow event is still refused. Marked
  // fields without any data are removed without `force`.
  if (!force && (impact.stored_value_count > 0 || impact.workflow_event_count > 0)) {
    return Status::invalid_argument("Trait removal has stored data; inspect impact and retry with force=true");
  }
  // Deletes by the ids just found, so the supertag's unmarked fields stay. With an empty list it
  // matches nothing, and the attachment row is still removed next; detaching a trait that was not
  // attached therefore succeeds.
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteDefinitions, impact.materialized_field_ids));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteAttachment, supertag_id, trait_id));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return impact;
}

}  // namespace tavrin::traits
