// Field definitions of supertags: the eleven field types, the configuration
// rules checked whenever a field is written, the writes themselves (define,
// update, delete, each atomic also when nested in a caller's transaction),
// the read of one definition, and the generation marks that template
// fields leave on the blocks they generate.
//
// The records and the listing of a supertag's own and effective fields are
// in db/supertags/supertags.h. Errors follow that header: refusals are
// "Invalid parameter name: " + message, unknown ids db::no_rows(), other
// database failures SQLite's text.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/arg_doc.h"
#include "common/json.h"
#include "common/status.h"
#include "db/supertags/supertags.h"

namespace tavrin::supertags {

// ---- Field types ----

inline constexpr std::string_view kFieldText = "text";
inline constexpr std::string_view kFieldNumber = "number";
inline constexpr std::string_view kFieldDate = "date";
inline constexpr std::string_view kFieldCheckbox = "checkbox";
inline constexpr std::string_view kFieldSelect = "select";
inline constexpr std::string_view kFieldMultiSelect = "multi-select";
inline constexpr std::string_view kFieldRelation = "relation";
inline constexpr std::string_view kFieldQueryRelation = "query_relation";
inline constexpr std::string_view kFieldRollup = "rollup";
inline constexpr std::string_view kFieldWorkflow = "workflow";
inline constexpr std::string_view kFieldTemplate = "template";

inline constexpr std::array<std::string_view, 11> kFieldTypes = {
    kFieldText,     kFieldNumber,        kFieldDate,   kFieldCheckbox, kFieldSelect,  kFieldMultiSelect,
    kFieldRelation, kFieldQueryRelation, kFieldRollup, kFieldWorkflow, kFieldTemplate};
inline constexpr jsonr::ValueSet kFieldTypeSet{"field type", kFieldTypes};

// Exact comparison, letter case included ("Text" and "multi_select" are not
// types).
bool is_field_type(std::string_view type);

// ---- Configuration rules ----
//
// A configuration is any JSON value; keys are looked up only in an object
// (an array, string or null has none). Keys nobody reads are kept. Every
// failure below is "Invalid parameter name: " + the message quoted.

// Checks a field's type and configuration before define_field (no own id)
// or update_field (the field's id and its stored supertag). In this order:
// the type is one of kFieldTypes ("Unsupported field type: " + type); the
// supertag exists ("Supertag does not exist: " + id); then by type:
//  - relation: `targetSupertagId` a non-empty string ("Relation config
//    requires targetSupertagId") naming a supertag ("Relation target
//    supertag does not exist: " + id); a string `cardinality` is "one" or
//    "many" ("Relation cardinality must be 'one' or 'many'"); a string
//    `inverseFieldId` is not the field itself ("A relation cannot be its own
//    inverse field"), names a field ("Inverse relation field does not exist:
//    " + id) that is a relation of the target supertag ("Inverse field must
//    be a relation owned by the target supertag") whose own target is this
//    supertag ("Inverse relation field must target the source supertag");
//  - query_relation: `targetSupertagId` as above ("Query relation requires
//    targetSupertagId", "Query relation target does not exist: " + id);
//    `relationFieldId` a non-empty string ("Query relation requires
//    relationFieldId") naming a field ("Query relation source field does
//    not exist") that is a relation owned by the target (or, with
//    `includeDescendants` true, by one of its descendants) and targeting this
//    supertag ("Query relation source must be a relation on the target type
//    pointing to this Supertag"); a failed descendant walk keeps its text;
//  - rollup: `sourceFieldId` a non-empty string ("Rollup config requires
//    sourceFieldId"), not the field itself ("A rollup cannot use itself as
//    its source"), naming a field ("Rollup source field does not exist: " +
//    id) that is a relation or query relation of this same supertag ("Rollup
//    source must be a relation or query relation field owned by the same
//    supertag"); `aggregate` (default "countAll") through
//    parse_rollup_aggregate; unless countAll, `targetFieldId` a non-empty
//    string (<aggregate> + " rollup requires targetFieldId") naming a field
//    of any supertag ("Rollup target field does not exist: " + id) of the
//    type the aggregate needs (<aggregate> + " rollup requires a " + type +
//    " target field");
//  - workflow: validate_workflow_config;
//  - template: a string `cardinality` is "single" or "multiple" ("Template
//    cardinality must be 'single' or 'multiple'");
//  - the other six types: any configuration.
// Only a missing row gives an existence message; another database failure
// is returned as it is. Reads supertags and field_definitions; writes
// nothing.
Status validate_field_config(db::Database& db, std::string_view supertag_id,
                             const std::optional<std::string>& own_field_id, std::string_view field_type,
                             const json& config);

// A workflow configuration: `states` an array ("Workflow requires a
// non-empty states array") with at least one element ("Workflow requires at
// least one state"), each an object whose `id` is a string not blank after
// trimming ("Every workflow state requires an id") and unique as stored
// ("Duplicate workflow state: " + id); `initialStateId` when a string, else
// the first state's id, names a state ("Workflow initialStateId must
// reference a state"); when `transitions` is an array, every element's
// `from` and `to` name states ("Workflow transition references an unknown
// state"; a missing or non-string end counts as ""). Pure.
Status validate_workflow_config(const json& config);

// What a configuration holds by field type (the rules above), for the
// reference.
jsonr::ArgDoc field_config_doc();

// A rollup aggregate read from its canonical name or alias (matched
// exactly): countAll (count), countValues, sum, average (avg), minimum
// (min), maximum (max), all, any, concat, uniqueConcat, earliestDate,
// latestDate.
struct RollupAggregate {
  std::string_view name;         // canonical
  bool needs_target = true;      // false only for countAll
  std::string_view target_type;  // the field type the target must have; empty: any
};
// "Unsupported rollup aggregate: " + name for any other name. Pure.
Result<RollupAggregate> parse_rollup_aggregate(std::string_view name);

// ---- Reading and writing definitions ----

// One definition by id, config text that does not parse reading as null. An
// unknown id is db::no_rows().
Result<FieldDefinition> get_field_definition(db::Database& db, std::string_view id);

// Adds a field after the supertag's last one (largest position + 1; 0 for
// the first) with a new UUID and the configuration stored as compact JSON
// text. The name is not checked beyond the table's: empty is accepted, a
// name the supertag already has fails with the unique-constraint error. A
// "template" field also gets its option page (template_field_page_title).
// Checks with validate_field_config first; runs in one transaction, or a
// savepoint when the caller already holds one. Returns the stored record.
Result<FieldDefinition> define_field(db::Database& db, std::string_view supertag_id, std::string_view name,
                                     std::string_view field_type, const json& config);

// Replaces name, type and configuration together (supertag and position
// stay), checked with validate_field_config against the field's stored
// supertag and own id. A template field that stays one has its option page
// retitled; one that becomes another type loses its generation marks, its
// option page (with the page's blocks) and its stored values; a field that
// becomes "template" gets a new option page. Every other change keeps the
// stored values untouched. An unknown id is db::no_rows(). Atomic as
// define_field. Returns the stored record.
Result<FieldDefinition> update_field(db::Database& db, std::string_view id, std::string_view name,
                                     std::string_view field_type, const json& config);

// Deletes the definition; the foreign keys remove its values, relation rows
// and workflow events. A template field first loses its generation marks
// and option page. Other fields' configurations that name it stay as they
// are. An unknown id is db::no_rows(). Atomic as define_field.
Status delete_field(db::Database& db, std::string_view id);

// The option page title of a template field: name + " · 模板".
std::string template_field_page_title(std::string_view field_name);

// ---- Template generation marks ----

// The four meta members a generated block carries; a block counts as
// generated by a field only through kFromTemplateFieldId.
inline constexpr std::string_view kFromTemplateFieldId = "fromTemplateFieldId";
inline constexpr std::string_view kSourceTemplateBlockId = "sourceTemplateBlockId";
inline constexpr std::string_view kTemplateGenerationId = "templateGenerationId";
inline constexpr std::string_view kGeneratedTemplateRootId = "generatedTemplateRootId";

// Removes the four marks from every block whose meta is a JSON object with
// the string member fromTemplateFieldId equal to `field_id`, keeping its
// other members; blocks whose meta does not parse, is not an object, or
// names the id elsewhere are left alone. The blocks stay where they are.
// Opens no transaction: runs inside the caller's. One statement.
Status clear_template_field_meta(db::Database& db, std::string_view field_id);

}  // namespace tavrin::supertags
