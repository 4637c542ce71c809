// The field types and the configuration rules checked whenever a field
// definition is written.
#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "db/database.h"
#include "db/errors.h"
#include "db/supertags/fields.h"
#include "db/supertags/supertags_internal.h"
#include "db/supertags/supertags_json.h"

namespace tavrin::supertags {

namespace internal {

// Checks a field definition's JSON configuration against the rules of its type, and writes
// nothing. validate_field_config is the way in: it settles the type and the owning supertag, then
// hands over to the type's own check, if it has one. Relation, query relation and rollup checks
// read the supertags and fields they refer to from the database, so those must already be stored;
// workflow and template checks look at the configuration alone. The first broken rule ends the
// check. field_config_doc describes the same rules in prose and has to be kept in step by hand.
const json* member(const json& config, std::string_view key) {
  if (!config.is_object()) return nullptr;
  auto it = config.find(key);
  return it == config.end() ? nullptr : &*it;
}

// Null means the key is absent or holds something other than a string, so {"cardinality": 5} is
// treated like no cardinality at all. The pointer reaches into `config` and must not outlive it.
const std::string* string_member(const json& config, std::string_view key) {
  const json* v = member(config, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Treats "" as absent too, for keys that must name something. A blank such as " " still counts as
// given and is left to the lookup that follows.
const std::string* nonempty_string_member(const json& config, std::string_view key) {
  const std::string* s = string_member(config, key);
  return s != nullptr && !s->empty() ? s : nullptr;
}

}  // namespace internal

bool is_field_type(std::string_view type) {
  return kFieldTypeSet.contains(type);
}

namespace {

// Each row holds the canonical name, whether a target field is needed, and the type that field
// must have, where "" accepts every type. Short forms belong in kAggregateAliases.
constexpr RollupAggregate kAggregates[] = {
    {"countAll", false, ""},         {"countValues", true, ""},          {"sum", true, kFieldNumber},
    {"average", true, kFieldNumber}, {"minimum", true, kFieldNumber},    {"maximum", true, kFieldNumber},
    {"all", true, kFieldCheckbox},   {"any", true, kFieldCheckbox},      {"concat", true, ""},
    {"uniqueConcat", true, ""},      {"earliestDate", true, kFieldDate}, {"latestDate", true, kFieldDate},
};

struct Alias {
  std::string_view alias;
  std::string_view name;
};
// The second name of each pair must be a row of kAggregates, or the alias is refused as
// unsupported.
constexpr Alias kAggregateAliases[] = {
    {"count", "countAll"}, {"avg", "average"}, {"min", "minimum"}, {"max", "maximum"}};

// The refusal messages of the validators spell these values out, so a change here needs one there.
constexpr std::string_view kRelationCardinalityNames[] = {"one", "many"};
constexpr jsonr::ValueSet kRelationCardinalities{"relation cardinality", kRelationCardinalityNames};
constexpr std::string_view kTemplateCardinalityNames[] = {"single", "multiple"};
constexpr jsonr::ValueSet kTemplateCardinalities{"template cardinality", kTemplateCardinalityNames};

using internal::member;
using internal::nonempty_string_member;
using internal::string_member;

// Only the outcome of the read matters. The id is appended directly to `message`, so the text has
// to end ready for it, as "Supertag does not exist: " does.
Status require_supertag(db::Database& db, std::string_view id, std::string_view message) {
  auto s = get_supertag_by_id(db, id);
  if (s.ok()) return Status();
  return internal::missing_as(s.status(), std::string(message) + std::string(id));
}

// The parts of another field definition that the rules look at.
struct FieldFacts {
  std::string field_type;
  std::string supertag_id;
  std::string target_supertag_id;  // its config's targetSupertagId; "" when not a string
};

constexpr std::string_view kFieldFacts = "SELECT field_type, supertag_id, config FROM field_definitions WHERE id = ?1";

// The field's facts, or `missing_message` as a refusal when no row has the
// id (other failures as they are).
Result<FieldFacts> read_field_facts(db::Database& db, std::string_view id, std::string_view missing_message) {
  db::Stmt stmt = db.statement(kFieldFacts);
  stmt.bind(1, id);
  // Having no row is a failure of step_row, which is how an unknown id becomes the caller's
  // message before any column is read.
  Status st = stmt.step_row();
  if (!st.ok()) return internal::missing_as(st, missing_message);
  FieldFacts facts;
  std::optional<std::string> config;
  TAVRIN_RETURN_IF_ERROR(stmt.read_row(facts.field_type, facts.supertag_id, config));
  // A NULL config is read as empty text, and text that does not parse is no error here:
  // target_supertag_id stays "" and the caller's comparison with the expected supertag decides.
  auto parsed = parse_config_text(config.value_or(""));
  if (parsed) {
    if (const std::string* target = string_member(*parsed, "targetSupertagId")) facts.target_supertag_id = *target;
  }
  return facts;
}

// The inverse has to mirror this relation. For a relation on supertag A that targets B, an inverse
// field passes only if it is a relation, is owned by B and has A as its own targetSupertagId.
Status validate_relation(db::Database& db, std::string_view supertag_id, const std::optional<std::string>& own_id,
                         const json& config) {
  const std::string* target = nonempty_string_member(config, "targetSupertagId");
  if (target == nullptr) return db::invalid_parameter("Relation config requires targetSupertagId");
  TAVRIN_RETURN_IF_ERROR(require_supertag(db, *target, "Relation target supertag does not exist: "));
  if (const std::string* cardinality = string_member(config, "cardinality")) {
    if (!kRelationCardinalities.contains(*cardinality)) {
      return db::invalid_parameter("Relation cardinality must be 'one' or 'many'");
    }
  }
  // An absent or non-string inverse ends the check with success, while "" counts as given and is
  // looked up like other ids.
  const std::string* inverse = string_member(config, "inverseFieldId");
  if (inverse == nullptr) return Status();
  // This has to be tested by id: a stored relation that targets its own supertag would pass both
  // checks below as its own inverse. Without an own_id there is nothing to compare.
  if (own_id && *own_id == *inverse) return db::invalid_parameter("A relation cannot be its own inverse field");
  TAVRIN_ASSIGN_OR_RETURN(FieldFacts facts,
                          read_field_facts(db, *inverse, "Inverse relation field does not exist: " + *inverse));
  if (facts.field_type != kFieldRelation || facts.supertag_id != *target) {
    return db::invalid_parameter("Inverse field must be a relation owned by the target supertag");
  }
  if (facts.target_supertag_id != supertag_id) {
    return db::invalid_parameter("Inverse relation field must target the source supertag");
  }
  return Status();
}

// Looks at a relation from its far end. On supertag P with target T, relationFieldId must name a
// relation that T owns and that points at P.
Status validate_query_relation(db::Database& db, std::string_view supertag_id, const json& config) {
  const std::string* target = nonempty_string_member(config, "targetSupertagId");
  if (target == nullptr) return db::invalid_parameter("Query relation requires targetSupertagId");
  TAVRIN_RETURN_IF_ERROR(require_supertag(db, *target, "Query relation target does not exist: "));
  const std::string* source = nonempty_string_member(config, "relationFieldId");
  if (source == nullptr) return db::invalid_parameter("Query relation requires relationFieldId");
  TAVRIN_ASSIGN_OR_RETURN(FieldFacts facts,
                          read_field_facts(db, *source, "Query relation source field does not exist"));
  // Normally only the target itself may own the source field. A JSON true for includeDescendants
  // replaces this list with the collected family, so a field declared on a supertag below the
  // target is accepted as well; "true" or 1 does not count.
  std::vector<std::string> owners{*target};
  const json* descendants = member(config, "includeDescendants");
  if (descendants != nullptr && descendants->is_boolean() && descendants->get<bool>()) {
    TAVRIN_ASSIGN_OR_RETURN(owners, collect_supertag_descendant_ids(db, *target));
  }
  bool owned = std::find(owners.begin(), owners.end(), facts.supertag_id) != owners.end();
  if (facts.field_type != kFieldRelation || !owned || facts.target_supertag_id != supertag_id) {
    return db::invalid_parameter(
        "Query relation source must be a relation on the target type pointing to this Supertag");
  }
  return Status();
}

// Checks the source field first, then the aggregate, and the target field only as far as the
// aggregate asks for one.
Status validate_rollup(db::Database& db, std::string_view supertag_id, const std::optional<std::string>& own_id,
                       const json& config) {
  const std::string* source = nonempty_string_member(config, "sourceFieldId");
  if (source == nullptr) return db::invalid_parameter("Rollup config requires sourceFieldId");
  // Comparing ids does not depend on the stored type: if this field's row still said relation, it
  // would pass the source check below.
  if (own_id && *own_id == *source) return db::invalid_parameter("A rollup cannot use itself as its source");
  TAVRIN_ASSIGN_OR_RETURN(FieldFacts facts,
                          read_field_facts(db, *source, "Rollup source field does not exist: " + *source));
  if ((facts.field_type != kFieldRelation && facts.field_type != kFieldQueryRelation) ||
      facts.supertag_id != supertag_id) {
    return db::invalid_parameter("Rollup source must be a relation or query relation field owned by the same supertag");
  }
  // A missing or non-string aggregate means countAll, so a configuration with nothing but a valid
  // sourceFieldId is complete. Later messages use the canonical name: "avg" without a target is
  // reported as "average rollup requires targetFieldId".
  const std::string* name = string_member(config, "aggregate");
  TAVRIN_ASSIGN_OR_RETURN(RollupAggregate aggregate,
                          parse_rollup_aggregate(name != nullptr ? std::string_view(*name) : "countAll"));
  // For countAll the check ends here, so a targetFieldId given with it is not looked up.
  if (!aggregate.needs_target) return Status();
  const std::string* target = nonempty_string_member(config, "targetFieldId");
  if (target == nullptr) return db::invalid_parameter(std::string(aggregate.name) + " rollup requires targetFieldId");
  TAVRIN_ASSIGN_OR_RETURN(FieldFacts target_facts,
                          read_field_facts(db, *target, "Rollup target field does not exist: " + *target));
  // An empty target_type, as for concat, accepts every field type, but the field must still exist
  // for the read above to succeed.
  if (!aggregate.target_type.empty() && target_facts.field_type != aggregate.target_type) {
    return db::invalid_parameter(std::string(aggregate.name) + " rollup requires a " +
                                 std::string(aggregate.target_type) + " target field");
  }
  return Status();
}

Status validate_template(const json& config) {
  if (const std::string* cardinality = string_member(config, "cardinality")) {
    if (!kTemplateCardinalities.contains(*cardinality)) {
      return db::invalid_parameter("Template cardinality must be 'single' or 'multiple'");
    }
  }
  return Status();
}

}  // namespace

// Works in two steps: an alias is replaced by its canonical name, then the table is searched, so
// "avg" finds the row of "average" and "sum" goes straight through. Matching is exact, so "Sum" is
// refused, and the message quotes the name as it was given.
Result<RollupAggregate> parse_rollup_aggregate(std::string_view name) {
  std::string_view canonical = name;
  for (const Alias& a : kAggregateAliases) {
    if (a.alias == name) canonical = a.name;
  }
  for (const RollupAggregate& a : kAggregates) {
    if (a.name == canonical) return a;
  }
  return db::invalid_parameter("Unsupported rollup aggregate: " + std::string(name));
}

// The required flags and notes repeat what the validators enforce; changing a rule there means
// changing its entry here.
jsonr::ArgDoc field_config_doc() {
  using jsonr::ArgDoc;
  // The canonical names, then the aliases.
  static const auto* aggregates = [] {
    // Allocated once and never freed, so the returned description can refer to these names for as
    // long as it is kept.
    auto* out = new std::vector<std::string_view>;
    for (const RollupAggregate& a : kAggregates) out->push_back(a.name);
    for (const Alias& a : kAggregateAliases) out->push_back(a.alias);
    return out;
  }();
  auto id = [](std::string key, bool required, std::string note) {
    return ArgDoc{.key = std::move(key), .type = "string", .required = required, .note = std::move(note)};
  };
  ArgDoc cardinality{.key = "cardinality", .type = "string", .values = kRelationCardinalities};
  // Used by both the relation and the query relation variants, which each refuse a configuration
  // without it.
  ArgDoc target = id("targetSupertagId", true, "the supertag of the blocks it points at");
  return ArgDoc{
      .type = "object",
      .note =
          "what it holds depends on `fieldType`, as below; the other types take any object, kept as given "
          "(select and multi-select clients keep their `options` here); keys not listed are kept too",
      .choice = "fieldType",
      .variants = {
          {.when = {std::string(kFieldRelation)},
           .members = {target, cardinality,
                       id("inverseFieldId", false,
                          "a relation field of the target supertag that points back at this supertag")}},
          {.when = {std::string(kFieldQueryRelation)},
           .members = {target,
                       id("relationFieldId", true,
                          "a relation field of the target supertag (or, with `includeDescendants`, of one below it) "
                          "that points at this supertag"),
                       ArgDoc{.key = "includeDescendants", .type = "boolean"}}},
          {.when = {std::string(kFieldRollup)},
           .members = {id("sourceFieldId", true, "a relation or query relation field of this supertag"),
                       ArgDoc{.key = "aggregate",
                              .type = "string",
                              .note = "`count`, `avg`, `min` and `max` stand for `countAll`, `average`, `minimum` "
                                      "and `maximum`",
                              .fallback = "\"countAll\"",
                              .values = {.what = "rollup aggregate", .values = *aggregates}},
                       id("targetFieldId", false,
                          "required but for `countAll`: the related blocks' field that is aggregated (a number "
                          "field for sum, average, minimum and maximum; a checkbox for all and any; a date for "
                          "earliestDate and latestDate)")}},
          {.when = {std::string(kFieldWorkflow)},
           .members = {ArgDoc{.key = "states",
                              .type = "array of objects",
                              .required = true,
                              .note = "at least one; other members of a state are kept",
                              .members = {id("id", true, "unique among the states")}},
                       id("initialStateId", false, "a state's `id`; absent: the first state"),
                       ArgDoc{.key = "transitions",
                              .type = "array of objects",
                              .note = "the moves `transition_workflow` allows; none listed, none allowed",
                              .members = {id("from", true, "a state's `id`"), id("to", true, "a state's `id`")}}}},
          {.when = {std::string(kFieldTemplate)},
           .members = {ArgDoc{.key = "cardinality", .type = "string", .values = kTemplateCardinalities}}},
      }};
}

// Needs no database, because every reference points at a state inside the same configuration. The
// states are walked first to collect their ids; the initial state and the transitions are then
// checked against that set.
Status validate_workflow_config(const json& config) {
  const json* states = member(config, "states");
  if (states == nullptr || !states->is_array()) {
    return db::invalid_parameter("Workflow requires a non-empty states array");
  }
  if (states->empty()) return db::invalid_parameter("Workflow requires at least one state");
  std::unordered_set<std::string> ids;
  for (const json& state : *states) {
    const std::string* id = string_member(state, "id");
    // Trimming only tests for a blank id. The id is kept untrimmed, so "a" and " a" are two states
    // and references must match exactly.
    if (id == nullptr || trim_unicode(*id).empty()) return db::invalid_parameter("Every workflow state requires an id");
    if (!ids.insert(*id).second) return db::invalid_parameter("Duplicate workflow state: " + *id);
  }
  const std::string* initial = string_member(config, "initialStateId");
  // The unchecked dereference relies on the checks above: there is at least one state, and each
  // has a string id. An absent or non-string initialStateId falls back to the first state; "" is a
  // string, and it is refused because no state id is blank.
  const std::string& initial_id = initial != nullptr ? *initial : *string_member(states->front(), "id");
  if (!ids.contains(initial_id)) return db::invalid_parameter("Workflow initialStateId must reference a state");
  const json* transitions = member(config, "transitions");
  if (transitions == nullptr || !transitions->is_array()) return Status();
  // Stands in for a missing or non-string end of a transition. Since "" is never among the ids,
  // such a transition is refused: with states a and b, from a to b passes, while from a alone does
  // not.
  static const std::string kNone;
  for (const json& t : *transitions) {
    const std::string* from = string_member(t, "from");
    const std::string* to = string_member(t, "to");
    if (!ids.contains(from ? *from : kNone) || !ids.contains(to ? *to : kNone)) {
      return db::invalid_parameter("Workflow transition references an unknown state");
    }
  }
  return Status();
}

// The supertag is looked up before the type's own check, so the validators compare against
// supertag_id without testing it again. own_field_id matters only to relations and rollups, which
// must not refer to themselves.
Status validate_field_config(db::Database& db, std::string_view supertag_id,
                             const std::optional<std::string>& own_field_id, std::string_view field_type,
                             const json& config) {
  if (!is_field_type(field_type)) return db::invalid_parameter("Unsupported field type: " + std::string(field_type));
  TAVRIN_RETURN_IF_ERROR(require_supertag(db, supertag_id, "Supertag does not exist: "));
  if (field_type == kFieldRelation) return validate_relation(db, supertag_id, own_field_id, config);
  if (field_type == kFieldQueryRelation) return validate_query_relation(db, supertag_id, config);
  if (field_type == kFieldRollup) return validate_rollup(db, supertag_id, own_field_id, config);
  if (field_type == kFieldWorkflow) return validate_workflow_config(config);
  if (field_type == kFieldTemplate) return validate_template(config);
  return Status();
}

}  // namespace tavrin::supertags
