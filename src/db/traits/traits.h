// Traits: named, versioned bundles of contributed fields that supertags
// carry. Attaching a trait materialises each contributed field as an
// ordinary field definition of the supertag, marked in its configuration
// with `traitId` and `traitNamespace`; detaching finds the definitions by
// that mark and deletes them with their data.
//
// Built-in traits ("builtin:..." rows with built_in = 1) come from the
// schema installer and are never edited or deleted here. While a trait is
// attached to any supertag its contributed fields are frozen and it cannot
// be deleted.
//
// Every operation reports plain error texts (no prefix of its own); a
// database failure keeps SQLite's text, and a refusal of the configuration
// rules of db/supertags/fields.h keeps its "Invalid parameter name: "
// prefix. The writes run in one transaction each (a savepoint when nested).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/status.h"
#include "db/supertags/fields.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::traits {

// Registers the eight trait commands.
void register_commands(commands::CommandRegistry& r);

// One contributed field (a trait_field_definitions row).
struct TraitFieldDefinition {
  std::string id;
  std::string trait_id;
  std::string namespace_;  // identifies the field within its trait
  std::string name;        // the materialised definition's default name
  std::string field_type;
  json config;  // the stored text parsed; null when it does not parse
  int64_t position = 0;

  bool operator==(const TraitFieldDefinition&) const = default;
};

// One traits row with its contributed fields (by position, then id).
struct Trait {
  std::string id;
  std::string name;
  std::string description;
  int64_t version = 1;
  json config;  // null when the stored text does not parse
  bool built_in = false;
  std::vector<TraitFieldDefinition> fields;

  bool operator==(const Trait&) const = default;
};

// A contributed field as a caller gives it; a null config means none (an
// empty object).
struct TraitFieldInput {
  std::string namespace_;
  std::string name;
  std::string field_type;
  json config;
};

// A change to one contributed field when attaching; the type can only be
// repeated, never changed. A null config means none.
struct TraitFieldOverride {
  std::string namespace_;
  std::optional<std::string> name;
  std::optional<std::string> field_type;
  json config;
};

// What detaching a trait from a supertag removes.
struct TraitRemovalImpact {
  std::string trait_id;
  std::string supertag_id;
  std::vector<std::string> materialized_field_ids;
  int64_t stored_value_count = 0;
  int64_t workflow_event_count = 0;

  bool operator==(const TraitRemovalImpact&) const = default;
};

// Optional parts of update_trait; none keeps the stored value.
struct TraitUpdate {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<json> config;
  std::optional<std::vector<TraitFieldInput>> fields;
};

// Built-in traits first, then by name in byte order.
Result<std::vector<Trait>> list_traits(db::Database& db);

// A custom trait (new id, version 1). The name is trimmed ("Trait name
// cannot be empty"; a name taken fails on the table's unique constraint);
// each field is checked by add_trait_field's rules.
Result<Trait> create_trait(db::Database& db, std::string_view name, std::string_view description, const json& config,
                           const std::vector<TraitFieldInput>& fields);

// Refuses built-in traits ("Built-in traits cannot be edited") and unknown
// ids ("Trait does not exist") first. Fields count as changed unless they
// equal the stored ones position by position (trimmed texts, configs as JSON
// values); changed fields of an attached trait are refused ("Cannot change
// contributed fields while trait is attached to a supertag") and otherwise
// replace the stored ones. Any given name, description or config, or changed
// fields, raise the version by one; nothing given changes nothing.
Result<Trait> update_trait(db::Database& db, std::string_view id, const TraitUpdate& update);

// Refuses unknown, built-in ("Built-in traits cannot be deleted") and
// attached ("Cannot delete trait while it is attached to a supertag") traits.
Status delete_trait(db::Database& db, std::string_view id);

// The traits attached to the supertag, ascending; none for an unknown one.
Result<std::vector<std::string>> get_supertag_trait_ids(db::Database& db, std::string_view supertag_id);

// The seven types a trait may contribute ("Unsupported trait field type: "
// + type); a workflow configuration must pass validate_workflow_config.
inline constexpr std::string_view kTraitFieldTypeNames[] = {
    supertags::kFieldText,        supertags::kFieldDate,     supertags::kFieldNumber,  supertags::kFieldSelect,
    supertags::kFieldMultiSelect, supertags::kFieldCheckbox, supertags::kFieldWorkflow};
inline constexpr jsonr::ValueSet kTraitFieldTypes{"trait field type", kTraitFieldTypeNames};
Status validate_trait_field_type(std::string_view field_type, const json& config);
// A contributed field's configuration (a workflow's is checked as a
// field's is; the others are kept as given), for the reference.
jsonr::ArgDoc trait_field_config_doc();

// Attaches the trait: for each contributed field (in position order) the
// first override of its namespace may rename it (trimmed, not empty:
// "Trait field '<ns>' has an empty name"), repeat its type ("Trait field
// '<ns>' type is fixed as '<type>' and cannot be overridden") and merge
// config members over its configuration one level deep; the field is then
// defined on the supertag with the marks. Refusals: "Trait does not exist",
// "Supertag does not exist", "Unknown trait field override namespace: " +
// namespace, "Trait field '<name>' conflicts with existing field <id>". A
// trait already attached succeeds and changes nothing. All or nothing.
Status attach_trait_to_supertag(db::Database& db, std::string_view supertag_id, std::string_view trait_id,
                                const std::vector<TraitFieldOverride>& overrides);

// The supertag's own definitions marked with the trait (matched exactly on
// the `traitId` member) and the stored values and workflow events they hold.
// Reads only; unknown ids give an empty impact.
Result<TraitRemovalImpact> preview_trait_removal(db::Database& db, std::string_view supertag_id,
                                                 std::string_view trait_id);

// Deletes the marked definitions (with their data) and the attachment row.
// Without `force`, an impact holding data is refused ("Trait removal has
// stored data; inspect impact and retry with force=true"). Returns the
// impact as it was before the removal.
Result<TraitRemovalImpact> detach_trait_from_supertag(db::Database& db, std::string_view supertag_id,
                                                      std::string_view trait_id, bool force);

}  // namespace tavrin::traits
