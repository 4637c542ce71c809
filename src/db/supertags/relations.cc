// Relation fields: a source block's ordered targets, stored twice (the
// field's value text and one relation_values row per target, which readers
// trust), with the inverse field of every added or removed target kept in
// step inside the same transaction.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/statement_records.h"
#include "db/supertags/field_values.h"
#include "db/supertags/field_values_internal.h"
#include "db/supertags/fields.h"
#include "db/supertags/supertags_internal.h"
#include "db/supertags/supertags_json.h"
#include "db/transaction.h"

namespace tavrin::supertags {

// Text that does not start with '[' is taken as one bare id. For an array it is all or nothing:
// one element that is not a string empties the whole list, so ["a", 3] gives no targets, as does
// text that does not parse.
std::vector<std::string> parse_relation_targets(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  if (text.front() != '[') {
    out.emplace_back(text);
    return out;
  }
  std::optional<json> parsed = parse_config_text(text);
  if (!parsed || !parsed->is_array()) return out;
  for (const json& e : *parsed) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

namespace {

bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

constexpr std::string_view kDeleteTargets =
    "DELETE FROM relation_values WHERE source_block_id = ?1 AND field_def_id = ?2";
constexpr std::string_view kInsertTarget =
    "INSERT INTO relation_values (source_block_id, field_def_id, target_block_id, position) VALUES (?1, ?2, ?3, ?4)";

// The old rows are deleted and the list is written anew with positions from 0, so an empty list
// leaves no rows. The two steps belong together and rely on the caller's transaction.
Status replace_relation_values(db::Database& db, std::string_view source, std::string_view field,
                               const std::vector<std::string>& ids) {
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteTargets, source, field));
  db::Stmt stmt = db.statement(kInsertTarget);
  for (size_t i = 0; i < ids.size(); ++i) {
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    stmt.reset();
    stmt.bind(1, source).bind(2, field).bind(3, ids[i]).bind(4, static_cast<int64_t>(i));
    TAVRIN_RETURN_IF_ERROR(stmt.run());
  }
  return Status();
}

// Both places of a relation value.
Result<FieldValue> store_targets(db::Database& db, std::string_view source, std::string_view field,
                                 const std::vector<std::string>& ids) {
  TAVRIN_ASSIGN_OR_RETURN(FieldValue stored, upsert_field_value(db, source, field, internal::id_array_text(ids)));
  TAVRIN_RETURN_IF_ERROR(replace_relation_values(db, source, field, ids));
  return stored;
}

constexpr std::string_view kFieldTypeAndConfig = "SELECT field_type, config FROM field_definitions WHERE id = ?1";

// Adds the source to (or removes it from) the target's inverse value. The
// inverse side gets none of the source side's checks beyond its own
// cardinality. Ids of deleted blocks in the target's list are dropped: a
// row pointing at one would be refused, and the relation could never change
// again.
Status sync_inverse_relation(db::Database& db, std::string_view target, const std::string& inverse_field,
                             const std::string& source, bool add) {
  std::string type;
  std::optional<std::string> config_text;
  {
    db::Stmt stmt = db.statement(kFieldTypeAndConfig);
    stmt.bind(1, inverse_field);
    Status st = stmt.step_row();
    if (st.ok()) st = stmt.read_row(type, config_text);
    if (!st.ok()) return Status::invalid_argument("Inverse relation field does not exist: " + inverse_field);
  }
  if (type != kFieldRelation) return Status::invalid_argument("Inverse field is not a relation: " + inverse_field);
  auto stored = internal::stored_value(db, target, inverse_field);
  std::vector<std::string> list;
  if (stored.ok() && stored->has_value()) list = parse_relation_targets(**stored);
  if (add) {
    // A source already in the list keeps its place, so adding it again changes nothing.
    if (!contains(list, source)) list.push_back(source);
  } else {
    std::erase(list, source);
  }
  // This has to come before the cardinality check, so that deleted blocks do not use up the single
  // place: a list of one deleted id plus the source shrinks to one entry and passes "one".
  TAVRIN_ASSIGN_OR_RETURN(auto existing, internal::existing_block_ids(db, list));
  std::erase_if(list, [&](const std::string& id) { return !existing.contains(id); });
  std::optional<json> config = parse_config_text(config_text.value_or(""));
  const std::string* cardinality = config ? internal::string_member(*config, "cardinality") : nullptr;
  if (cardinality != nullptr && *cardinality == "one" && list.size() >= 2) {
    return Status::invalid_argument("Inverse relation " + inverse_field + " accepts only one target");
  }
  auto written = store_targets(db, target, inverse_field, list);
  return written.ok() ? Status() : written.status();
}

constexpr std::string_view kBlockExists = "SELECT 1 FROM blocks WHERE id = ?1";

// True only when a row comes back; a statement that fails counts as an absent block too.
bool block_exists(db::Database& db, std::string_view id) {
  db::Stmt stmt = db.statement(kBlockExists);
  stmt.bind(1, id);
  return stmt.step_row().ok();
}

// Whether one of the block's supertags has the field among its effective
// fields; a supertag whose fields cannot be read is passed over.
Result<bool> block_has_field(db::Database& db, std::string_view block_id, std::string_view field_id) {
  // Effective fields include inherited ones, so a block tagged with a child supertag also has the
  // relation fields of its ancestors.
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> tags, blocks::get_block_supertag_ids(db, block_id));
  for (const std::string& tag : tags) {
    auto fields = get_effective_supertag_fields(db, tag);
    if (!fields.ok()) continue;
    for (const FieldDefinition& f : *fields) {
      if (f.id == field_id) return true;
    }
  }
  return false;
}

}  // namespace

// target_ids is the complete new list, not a change to the old one, and an empty list clears the
// relation. The checks on the source, the field and each target come first, then the source side
// is stored, then the inverse sides of the difference. An early return on the way leaves the
// transaction uncommitted.
Result<FieldValue> set_relation_value(db::Database& db, std::string_view source_block_id, std::string_view field_id,
                                      const std::vector<std::string>& target_ids) {
  // An immediate transaction takes SQLite's write lock at the start, so no other connection can
  // change what the checks below read before the commit.
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "set_relation_value"));
  const std::string source(source_block_id);
  if (!block_exists(db, source)) return Status::invalid_argument("Source block does not exist: " + source);
  // Any failure of this read counts as an empty old list.
  auto old_text = internal::stored_value(db, source, field_id);
  // The old list must be read before store_targets overwrites it, as it decides which inverse
  // sides change. Old {A, B} and new {B, C} take the source out of A's inverse, add it to C's and
  // leave B's alone.
  std::vector<std::string> old_list;
  if (old_text.ok() && old_text->has_value()) old_list = parse_relation_targets(**old_text);

  TAVRIN_ASSIGN_OR_RETURN(FieldDefinition field, get_field_definition(db, field_id));
  if (field.field_type != kFieldRelation) {
    return Status::invalid_argument("Field is not a relation: " + std::string(field_id));
  }
  TAVRIN_ASSIGN_OR_RETURN(bool has_field, block_has_field(db, source, field_id));
  if (!has_field) {
    return Status::invalid_argument("Block " + source + " does not have relation field " + std::string(field_id));
  }
  const json& config = field.config;
  const std::string* target_tag = internal::nonempty_string_member(config, "targetSupertagId");
  if (target_tag == nullptr) return Status::invalid_argument("Relation config missing targetSupertagId");
  const std::string* cardinality = internal::string_member(config, "cardinality");
  const json* allow_self = internal::member(config, "allowSelf");
  const json* descendants = internal::member(config, "includeDescendants");
  const bool self_allowed = allow_self != nullptr && allow_self->is_boolean() && allow_self->get<bool>();
  // The two switches have opposite defaults. Self links need allowSelf to be the boolean true,
  // while descendants count unless includeDescendants is the boolean false; a missing or
  // non-boolean entry therefore means no self links, but descendants included.
  const bool with_descendants = !(descendants != nullptr && descendants->is_boolean() && !descendants->get<bool>());

  std::vector<std::string> list;
  // Repeats are dropped before the cardinality check, so {X, X} counts as one target. The first
  // occurrence sets the order, which becomes the stored position.
  for (const std::string& id : target_ids) {
    if (!contains(list, id)) list.push_back(id);
  }
  if (cardinality != nullptr && *cardinality == "one" && list.size() >= 2) {
    return Status::invalid_argument("This relation accepts only one target");
  }
  for (const std::string& id : list) {
    if (!self_allowed && id == source) {
      return Status::invalid_argument("This relation does not allow linking a block to itself");
    }
    if (!block_exists(db, id)) return Status::invalid_argument("Relation target block does not exist: " + id);
    TAVRIN_ASSIGN_OR_RETURN(bool tagged, block_has_supertag(db, id, *target_tag, with_descendants));
    if (!tagged) {
      return Status::invalid_argument("Relation target block " + id + " does not have required supertag " +
                                      *target_tag);
    }
  }

  // The value returned to the caller is the source side's; the inverse writes below do not feed
  // into it.
  TAVRIN_ASSIGN_OR_RETURN(FieldValue stored, store_targets(db, source, field_id, list));
  const std::string* inverse = internal::nonempty_string_member(config, "inverseFieldId");
  if (inverse != nullptr) {
    // A removed target that was deleted since has no inverse side left.
    std::vector<std::string> removed;
    for (const std::string& id : old_list) {
      if (!contains(list, id)) removed.push_back(id);
    }
    TAVRIN_ASSIGN_OR_RETURN(auto existing, internal::existing_block_ids(db, removed));
    for (const std::string& id : removed) {
      if (existing.contains(id)) TAVRIN_RETURN_IF_ERROR(sync_inverse_relation(db, id, *inverse, source, false));
    }
    // Additions need no lookup of existing blocks, because the validation loop above has already
    // found each id in list.
    for (const std::string& id : list) {
      if (!contains(old_list, id)) TAVRIN_RETURN_IF_ERROR(sync_inverse_relation(db, id, *inverse, source, true));
    }
  }
  // The commit comes last so that both sides stand or fall together: if an inverse field limited
  // to one target refuses the source, the call returns before this line and the source's new list
  // is not committed either.
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return stored;
}

}  // namespace tavrin::supertags
