// Rule and condition records, their normalisation and structural checks,
// trigger matching and the event catalogue.
#include "services/automation/rules.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "common/json_reader.h"
#include "common/strings.h"
#include "db/regexp.h"
#include "services/actions/actions_json.h"
#include "services/actions/catalog.h"
#include "services/actions/validation.h"

namespace tavrin::automation {
namespace {

using jsonr::Presence;

// Missing, empty and whitespace-only all count as blank, so a condition cannot meet a requirement
// with spaces.
bool blank(const std::optional<std::string>& s) { return !s || trim_unicode(*s).empty(); }

// These two sets serve both the reference, through record_shape, and check_automation_rule_fields,
// so a name added here is documented and accepted together.
constexpr std::string_view kScopeNames[] = {"global", "page", "block", "entity", "supertag"};
constexpr jsonr::ValueSet kScopes{"automation scope", kScopeNames};
constexpr std::string_view kRunModeNames[] = {"immediate", "queued", "manual"};
constexpr jsonr::ValueSet kRunModes{"automation run mode", kRunModeNames};

// The event types a trigger names, for the reference.
jsonr::ArgDoc trigger_doc() {
  // Built once and never freed. The views point into the strings of the event catalogue, which is
  // kept for the life of the program too.
  static const auto* names = [] {
    auto* out = new std::vector<std::string_view>;
    for (const AutomationEventSpec& s : list_automation_event_specs()) out->push_back(s.event_type);
    return out;
  }();
  return jsonr::ArgDoc{.note = "several joined by commas (`list_automation_event_specs` lists the types)",
                       .values = {.what = "automation event type",
                                  .values = *names,
                                  .otherwise = "a pattern: `<domain>.*` for every event of one domain, `*` for all"}};
}

}  // namespace

// The same shape reads conditions from callers and writes and reads the stored conditions_json.
// Renaming a key therefore also changes what is understood in rows already stored.
const jsonr::RecordShape<AutomationCondition>& record_shape(const AutomationCondition*) {
  using C = AutomationCondition;
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<C>("struct AutomationCondition");
    // Two keys differ from their members beyond the change of case: `operator` and `not` are
    // reserved words in C++, hence op and not_.
    s->field<&C::type>("type", Presence::kRequired)
        .field<&C::entity_type>("entityType", Presence::kDefault)
        .field<&C::field_def_id>("fieldDefId", Presence::kDefault)
        .field<&C::supertag_id>("supertagId", Presence::kDefault)
        .field<&C::value>("value", Presence::kDefault)
        .field<&C::contains>("contains", Presence::kDefault)
        .field<&C::event_type>("eventType", Presence::kDefault)
        .field<&C::entity_id>("entityId", Presence::kDefault)
        .field<&C::actor>("actor", Presence::kDefault)
        .field<&C::source>("source", Presence::kDefault)
        .field<&C::path>("path", Presence::kDefault)
        .field<&C::op>("operator", Presence::kDefault)
        .field<&C::dsl>("dsl", Presence::kDefault)
        .field<&C::any>("any", Presence::kDefault)
        .field<&C::all>("all", Presence::kDefault)
        .field<&C::not_>("not", Presence::kDefault)
        .field<&C::negate>("negate", Presence::kDefault);
    return s;
  }();
  return *shape;
}

// Presence and validity are separate matters: actions may be left out as far as the shape goes,
// and check_automation_rule_fields then refuses the empty list.
const jsonr::RecordShape<AutomationRuleInput>& record_shape(const AutomationRuleInput*) {
  using R = AutomationRuleInput;
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<R>("struct AutomationRuleInput");
    s->field<&R::name>("name", Presence::kRequired)
        .field<&R::description>("description", Presence::kDefault)
        .field<&R::enabled>("enabled", Presence::kDefault)
        .field<&R::trigger_event>("triggerEvent", Presence::kRequired)
        .described_by(&trigger_doc)
        .field<&R::conditions>("conditions", Presence::kDefault)
        .described_by(&automation_condition_doc)
        .note("all must hold for the actions to run")
        .field<&R::actions>("actions", Presence::kDefault)
        .note("at least one, run in order")
        .field<&R::scope>("scope", Presence::kDefault)
        .one_of(kScopes)
        .field<&R::scope_id>("scopeId", Presence::kDefault)
        .note("the page, block, entity or supertag of any scope but `global`, where it is required")
        .field<&R::run_mode>("runMode", Presence::kDefault)
        .one_of(kRunModes)
        .note(
            "`immediate` runs at once; a `queued` run waits for `process_automation_queue`, a `manual` one for "
            "`run_automation_pending_run`")
        .field<&R::require_confirmation>("requireConfirmation", Presence::kDefault)
        .note("every run waits for `run_automation_pending_run`, as a run with a destructive action always does");
    return s;
  }();
  return *shape;
}

// scopeId is the one optional member, matching the one column that may be NULL: a global rule
// needs no scope id.
const jsonr::RecordShape<AutomationRule>& record_shape(const AutomationRule*) {
  using R = AutomationRule;
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<R>("struct AutomationRule");
    s->field<&R::id>("id", Presence::kRequired)
        .field<&R::name>("name", Presence::kRequired)
        .field<&R::description>("description", Presence::kRequired)
        .field<&R::enabled>("enabled", Presence::kRequired)
        .field<&R::trigger_event>("triggerEvent", Presence::kRequired)
        .field<&R::conditions>("conditions", Presence::kRequired)
        .field<&R::actions>("actions", Presence::kRequired)
        .field<&R::scope>("scope", Presence::kRequired)
        .field<&R::scope_id>("scopeId", Presence::kOptional)
        .field<&R::run_mode>("runMode", Presence::kRequired)
        .field<&R::require_confirmation>("requireConfirmation", Presence::kRequired)
        .field<&R::created_at>("createdAt", Presence::kRequired)
        .field<&R::updated_at>("updatedAt", Presence::kRequired);
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<AutomationEventSpec>& record_shape(const AutomationEventSpec*) {
  using E = AutomationEventSpec;
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<E>("struct AutomationEventSpec");
    s->field<&E::event_type>("eventType", Presence::kRequired)
        .field<&E::label>("label", Presence::kRequired)
        .field<&E::description>("description", Presence::kRequired);
    return s;
  }();
  return *shape;
}

Result<AutomationCondition> parse_automation_condition_value(const json& value) {
  // The null pointer only picks the overload of record_shape by its type; the parameter is unnamed
  // and never read.
  return jsonr::parse_record_value(record_shape(static_cast<const AutomationCondition*>(nullptr)), value);
}

Result<AutomationRuleInput> parse_automation_rule_input_value(const json& value) {
  return jsonr::parse_record_value(record_shape(static_cast<const AutomationRuleInput*>(nullptr)), value);
}

Result<AutomationRuleInput> parse_automation_rule_input_json(std::string_view text) {
  return jsonr::parse_record_text(record_shape(static_cast<const AutomationRuleInput*>(nullptr)), text);
}

namespace {
// Gives nullopt when the text cannot be read as a list of T, which keeps a failure apart from a
// valid empty list `[]`. Elements read before the failure are dropped with it.
template <class T>
std::optional<std::vector<T>> parse_list(std::string_view text) {
  std::vector<T> out;
  Status st = jsonr::read_text(text, [&](jsonr::Reader& r) { return r.read(record_shape(static_cast<const T*>(nullptr)), out); });
  if (!st.ok()) return std::nullopt;
  return out;
}
// The counterpart of parse_list, using the same record shape for each element; an empty list gives
// `[]`.
template <class T>
std::string write_list(const std::vector<T>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    record_shape(static_cast<const T*>(nullptr)).append_text(list[i], out);
  }
  out += ']';
  return out;
}
}  // namespace

std::optional<std::vector<AutomationCondition>> parse_condition_list_json(std::string_view text) {
  return parse_list<AutomationCondition>(text);
}
std::optional<std::vector<actions::ActionInvocation>> parse_invocation_list_json(std::string_view text) {
  return parse_list<actions::ActionInvocation>(text);
}
std::string write_condition_list_json(const std::vector<AutomationCondition>& list) { return write_list(list); }
std::string write_invocation_list_json(const std::vector<actions::ActionInvocation>& list) {
  return write_list(list);
}

// Turns a singular domain into its plural: `page.created` becomes `pages.created` and `page.*`
// becomes `pages.*`. The table holds whole pairs because adding an s is not always enough, as
// `workbench.` shows. Each singular ends in its dot, so a plural never matches one and a second
// pass changes nothing. An unlisted domain is only trimmed.
std::string normalize_automation_event_type(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kPlurals{{
      {"page.", "pages."},           {"block.", "blocks."},         {"field.", "fields."},
      {"supertag.", "supertags."},   {"view.", "views."},           {"relation.", "relations."},
      {"chain.", "chains."},         {"annotation.", "annotations."}, {"source.", "sources."},
      {"dashboard.", "dashboards."}, {"workbench.", "workbenches."}, {"whiteboard.", "whiteboards."},
      {"prompt.", "prompts."},       {"projection.", "projections."}, {"action.", "actions."},
  }};
  std::string t = trim_unicode(text);
  // The shortest prefixes in the table, `page.` and `view.`, have five characters, so nothing of
  // four or fewer can match.
  if (t.size() <= 4) return t;
  for (const auto& [singular, plural] : kPlurals) {
    if (t.starts_with(singular)) return std::string(plural) + t.substr(singular.size());
  }
  return t;
}

// Works piece by piece: `page.created, block.*` becomes `pages.created,blocks.*`. A blank piece is
// joined back as an empty one rather than dropped, which leaves it for
// check_automation_rule_fields to refuse.
std::string normalize_trigger(std::string_view trigger) {
  std::string out;
  std::vector<std::string> pieces = split(trigger, ',');
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += ',';
    out += normalize_automation_event_type(pieces[i]);
  }
  return out;
}

// Only event_type_is compares event types, so the values of other conditions stay as given; a text
// searched for might well begin with `page.`. The three child lists are walked whatever the type,
// so an event_type_is nested at any depth is reached.
void normalize_automation_condition(AutomationCondition& c) {
  if (c.type == "event_type_is") {
    if (c.value) c.value = normalize_trigger(*c.value);
    if (c.event_type) c.event_type = normalize_trigger(*c.event_type);
  }
  for (auto* list : {&c.any, &c.all, &c.not_}) {
    for (AutomationCondition& child : *list) normalize_automation_condition(child);
  }
}

// Must run before check_automation_rule_fields, which does not normalise: `chain.node.entered` is
// found in the catalogue only as `chains.node.entered`.
void normalize_automation_rule_input(AutomationRuleInput& input) {
  input.trigger_event = normalize_trigger(input.trigger_event);
  for (AutomationCondition& c : input.conditions) normalize_automation_condition(c);
}

namespace {
bool piece_matches(std::string_view p, std::string_view event_type) {
  if (p == "*" || p == event_type) return true;
  // Only the star is cut off and the dot stays in the prefix. `chains.*` therefore matches
  // `chains.node.entered`, levels below included, but would not match a domain that merely begins
  // with the same letters.
  return p.size() >= 2 && p.ends_with(".*") && event_type.starts_with(p.substr(0, p.size() - 1));
}
}  // namespace

// Only whitespace is forgiven here. Spelling is not normalised, so `page.*` does not match
// `pages.created`, and both arguments should have been through normalisation already.
bool trigger_event_matches(std::string_view pattern, std::string_view event_type) {
  std::string p = trim_unicode(pattern);
  if (p.find(',') == std::string::npos) return piece_matches(p, event_type);
  for (const std::string& raw : split(p, ',')) {
    std::string piece = trim_unicode(raw);
    // Empty pieces of a list are skipped, since an empty piece would equal an empty event type.
    if (!piece.empty() && piece_matches(piece, event_type)) return true;
  }
  return false;
}

// A batch counts as destructive when any action inside it does, however deeply batches are nested.
// The batch's own risk is looked at first, and the input of other actions is not searched.
bool automation_input_is_destructive(const actions::ActionInvocation& inv) {
  if (actions::action_risk(inv.action_id) == "destructive") return true;
  if (inv.action_id != "actions.batch" || !inv.input.is_object()) return false;
  auto it = inv.input.find("actions");
  if (it == inv.input.end() || !it->is_array()) return false;
  for (const json& element : *it) {
    auto child = actions::parse_action_invocation_value(element);
    if (child.ok() && automation_input_is_destructive(*child)) return true;
  }
  return false;
}

// Built on the first call and then shared, so the reference and the views held by trigger_doc stay
// valid. Types from the action catalogue come first, then three chain and workbench events;
// sorting and removing duplicates follow.
const std::vector<AutomationEventSpec>& list_automation_event_specs() {
  static const auto* specs = [] {
    auto* out = new std::vector<AutomationEventSpec>;
    for (const actions::ActionDef& def : actions::action_catalog()) {
      out->push_back({def.event_type, def.name, def.description});
    }
    for (std::string_view type : {"chains.node.entered", "chains.node.completed", "workbenches.review_due"}) {
      static constexpr std::string_view kEntered = "工作链节点进入", kCompleted = "工作链节点完成",
                                        kReview = "工作台复盘到期";
      // The last label is the fallback of the chain, so a type added to the list above needs its
      // own branch or it would take the review label.
      std::string_view label = type == "chains.node.entered" ? kEntered
                               : type == "chains.node.completed" ? kCompleted
                                                                 : kReview;
      out->push_back({std::string(type), std::string(label), std::string(label)});
    }
    // std::unique drops only neighbours, hence the sort before it. The sort is stable, so where
    // several actions share an event type the first in the action catalogue supplies the label and
    // description, and an action's entry wins over one of the three added last.
    std::stable_sort(out->begin(), out->end(),
                     [](const auto& a, const auto& b) { return a.event_type < b.event_type; });
    out->erase(std::unique(out->begin(), out->end(),
                           [](const auto& a, const auto& b) { return a.event_type == b.event_type; }),
               out->end());
    return out;
  }();
  return *specs;
}

namespace {

// What a condition type needs in its fields. The value steers both need_members, for the
// reference, and validate_automation_condition, for the check. A new one needs a case in each and
// a place in the list in automation_condition_doc, or its types get no variant there.
enum class Need {
  kNothing,
  kExpected,        // the first present of value, eventType, entityType, entityId, actor, source
  kValueOrEntity,   // value non-blank, else entityId non-blank
  kFieldDef,
  kFieldDefValue,   // field_changed_to
  kFieldDefFromTo,  // field_changed_from_to
  kFieldDefSupertag,
  kSupertag,
  kText,
  kRegex,
  kDsl,
  kPathExists,
  kPath,
};

struct ConditionKind {
  std::string_view type;
  Need need;
};

// Each condition type apart from `any`, `all` and `not`, which are handled through their children.
// The array size must equal the number of entries: a larger one would still compile and add
// entries with an empty type and kNothing, and a condition with an empty type would then pass
// validation.
constexpr std::array<ConditionKind, 36> kLeafKinds{{
    {"always", Need::kNothing},
    {"review_due", Need::kNothing},
    {"actor_is_not_sync", Need::kNothing},
    {"actor_is", Need::kExpected},
    {"source_is", Need::kExpected},
    {"entity_id_is", Need::kExpected},
    {"event_type_is", Need::kExpected},
    {"entity_type_is", Need::kExpected},
    {"chain_is", Need::kValueOrEntity},
    {"chain_node_is", Need::kValueOrEntity},
    {"chain_node_status_is", Need::kValueOrEntity},
    {"chain_template_is", Need::kValueOrEntity},
    {"chain_template_node_is", Need::kValueOrEntity},
    {"field_old_equals", Need::kValueOrEntity},
    {"field_new_equals", Need::kValueOrEntity},
    {"thought_state_is", Need::kValueOrEntity},
    {"thought_content_type_is", Need::kValueOrEntity},
    {"thought_confidence_is", Need::kValueOrEntity},
    {"thought_marker_is", Need::kValueOrEntity},
    {"field_empty", Need::kFieldDef},
    {"field_equals", Need::kFieldDef},
    {"field_changed", Need::kFieldDef},
    {"field_contains", Need::kFieldDef},
    {"field_changed_to", Need::kFieldDefValue},
    {"field_changed_from_to", Need::kFieldDefFromTo},
    {"changed_field_belongs_to_supertag", Need::kFieldDefSupertag},
    {"has_supertag", Need::kSupertag},
    {"block_has_supertag", Need::kSupertag},
    {"changed_block_has_supertag", Need::kSupertag},
    {"content_contains", Need::kText},
    {"content_regex", Need::kRegex},
    {"query_matches", Need::kDsl},
    {"payload_exists", Need::kPathExists},
    {"payload_equals", Need::kPath},
    {"payload_compare", Need::kPath},
    {"payload_contains", Need::kPath},
}};

// What each need asks of a condition, for the reference: the members, and
// whether each must be given.
struct NeedMember {
  std::string_view key;
  bool required;
  std::string_view note = {};
  jsonr::ValueSet values = {};
};
// A member's flag can only say whether that member alone must be given. Where one of several will
// do, all are marked as not required and the notes carry the rule. The result has to agree with
// validate_automation_condition, which does the actual check.
std::vector<NeedMember> need_members(Need need) {
  constexpr std::string_view kFirst =
      "the value compared: the first given of `value`, `eventType`, `entityType`, "
      "`entityId`, `actor` and `source`; one is required";
  constexpr std::string_view kOr = "stands for `value` (the first given counts)";
  switch (need) {
    case Need::kNothing: return {};
    case Need::kExpected:
      return {{"value", false, kFirst}, {"eventType", false, kOr}, {"entityType", false, kOr},
              {"entityId", false, kOr}, {"actor", false, kOr},     {"source", false, kOr}};
    case Need::kValueOrEntity:
      return {{"value", false, "required unless `entityId` is given"}, {"entityId", false, "stands for `value`"}};
    case Need::kFieldDef:
      // The value is not demanded here, since field_empty and field_changed share this need with
      // tests that compare one. Validation does not ask for it either.
      return {{"fieldDefId", true}, {"value", false, "the value compared, where the test compares one"}};
    case Need::kFieldDefValue: return {{"fieldDefId", true}, {"value", true, "the new value"}};
    case Need::kFieldDefFromTo:
      return {{"fieldDefId", true}, {"contains", true, "the old value"}, {"value", true, "the new value"}};
    case Need::kFieldDefSupertag: return {{"fieldDefId", true}, {"supertagId", true}};
    case Need::kSupertag: return {{"supertagId", true}};
    case Need::kText:
      return {{"contains", false, "the text; required unless `value` holds it"},
              {"value", false, "the text where `contains` is not given"}};
    case Need::kRegex:
      return {{"contains", false, "the regular expression; required unless `value` holds it"},
              {"value", false, "the regular expression where `contains` is not given"}};
    case Need::kDsl:
      return {{"dsl", false, "the query; required unless `value` holds it"},
              {"value", false, "the query where `dsl` is not given"}};
    case Need::kPathExists: return {{"path", true, "a dotted path into the event's payload, as `input.status`"}};
    // The three payload tests with this need share one entry, so the note has to say which of them
    // the operator is for. Validation asks only for the path.
    case Need::kPath:
      return {{"path", true, "a dotted path into the event's payload, as `input.status`"},
              {"operator", false, "for `payload_compare`; default `eq`", kPayloadOperators},
              {"value", false, "the value compared"}};
  }
  return {};
}

// Goes by presence, not content: with value set to an empty string and entityId to `x`, the empty
// value is returned and validation refuses the condition. When none is present the result is
// c.value, which is then null. The reference points into the condition and must not outlive it.
const std::optional<std::string>& first_present(const AutomationCondition& c) {
  for (const auto* f : {&c.value, &c.event_type, &c.entity_type, &c.entity_id, &c.actor, &c.source}) {
    if (*f) return *f;
  }
  return c.value;
}

// Puts the condition type into the message: the pattern "Automation condition '<type>' requires
// path" with payload_equals names that type between the quotes.
Status fail(std::string_view pattern, const std::string& type) {
  return Status::invalid_argument(replace_all(pattern, "<type>", type));
}

}  // namespace

// Builds the reference from three sources: the record shape gives each member's base description,
// kLeafKinds groups the types by need, and need_members says what each group asks for. The type
// picks the variant; type and negate stand outside the variants because they apply to all
// conditions.
jsonr::ArgDoc automation_condition_doc() {
  using jsonr::ArgDoc;
  // The combinators are added by hand because kLeafKinds leaves them out.
  static const auto* names = [] {
    auto* out = new std::vector<std::string_view>;
    for (const ConditionKind& k : kLeafKinds) out->push_back(k.type);
    for (std::string_view t : {"any", "all", "not"}) out->push_back(t);
    return out;
  }();
  const ArgDoc shape = jsonr::shape_doc<AutomationCondition>();
  // Returns a copy, so each variant can change the flag and note of a member without touching the
  // others. A key the shape does not know gives an entry with the key alone.
  auto member = [&shape](std::string_view key) {
    for (const ArgDoc& m : shape.members) {
      if (m.key == key) return m;
    }
    return ArgDoc{.key = std::string(key)};
  };
  ArgDoc doc{.choice = "type", .origin = shape.origin};
  ArgDoc type = member("type");
  type.values = {.what = "automation condition type", .values = *names};
  doc.members = {type, member("negate")};
  doc.members.back().note = "turns the condition's outcome around";
  // Variants appear in the order of this list, and a need left out of it would drop its types from
  // the variants without any error.
  for (Need need : {Need::kNothing, Need::kExpected, Need::kValueOrEntity, Need::kFieldDef, Need::kFieldDefValue,
                    Need::kFieldDefFromTo, Need::kFieldDefSupertag, Need::kSupertag, Need::kText, Need::kRegex,
                    Need::kDsl, Need::kPathExists, Need::kPath}) {
    jsonr::ArgVariant v;
    for (const ConditionKind& k : kLeafKinds) {
      if (k.need == need) v.when.emplace_back(k.type);
    }
    for (const NeedMember& n : need_members(need)) {
      ArgDoc m = member(n.key);
      // Overrides the shape, where everything but the type may be left out: fieldDefId, for
      // example, becomes required in the variants that depend on it.
      m.required = n.required;
      m.note = std::string(n.note);
      // Only the operator brings a value set of its own; for other members, whatever the shape
      // gave is kept.
      if (!n.values.empty()) m.values = n.values;
      v.members.push_back(std::move(m));
    }
    // The kNothing group has no members and so gets no variant; `always` and its like appear only
    // among the values of type.
    if (!v.members.empty()) doc.variants.push_back(std::move(v));
  }
  // The combinators hold conditions of the same shape.
  for (std::string_view list : {"any", "all", "not"}) {
    ArgDoc m = member(list);
    m.required = true;
    m.repeats = true;
    m.note = list == "any"   ? "at least one, of which one must hold"
             : list == "all" ? "at least one, all of which must hold"
                             : "one condition, which must not hold";
    doc.variants.push_back(jsonr::ArgVariant{.when = {std::string(list)}, .members = {std::move(m)}});
  }
  return doc;
}

// Checks structure only and never looks at an event or the database. For a combinator the children
// are checked in order, the first error ends the walk, and fields such as value are ignored.
Status validate_automation_condition(const AutomationCondition& c) {
  const std::vector<AutomationCondition>* children = c.type == "any" ? &c.any
                                                     : c.type == "all" ? &c.all
                                                     : c.type == "not" ? &c.not_
                                                                       : nullptr;
  if (children) {
    // An empty list is refused since it would leave the combinator with nothing to decide on.
    if (children->empty()) return fail("Automation '<type>' condition requires children", c.type);
    for (const AutomationCondition& child : *children) TAVRIN_RETURN_IF_ERROR(validate_automation_condition(child));
    return Status();
  }
  // The match is exact, so a type with other capitals or stray spaces is unsupported.
  auto kind = std::find_if(kLeafKinds.begin(), kLeafKinds.end(), [&](const auto& k) { return k.type == c.type; });
  if (kind == kLeafKinds.end()) return Status::invalid_argument("Unsupported automation condition: " + c.type);
  constexpr std::string_view kFieldDefMsg = "Automation condition '<type>' requires fieldDefId";
  switch (kind->need) {
    case Need::kNothing:
      return Status();
    case Need::kExpected:
      // Only the first field present counts, so a blank one hides a filled one after it.
      if (blank(first_present(c))) return fail("Automation condition '<type>' requires a value", c.type);
      return Status();
    case Need::kValueOrEntity:
      // Unlike kExpected, this goes by blankness: an empty value with a filled entityId passes.
      if (blank(c.value) && blank(c.entity_id)) return fail("Automation condition '<type>' requires a value", c.type);
      return Status();
    case Need::kFieldDef:
      if (blank(c.field_def_id)) return fail(kFieldDefMsg, c.type);
      return Status();
    case Need::kFieldDefValue:
      if (blank(c.field_def_id)) return fail(kFieldDefMsg, c.type);
      if (blank(c.value)) return Status::invalid_argument("Automation field_changed_to requires value");
      return Status();
    case Need::kFieldDefFromTo:
      if (blank(c.field_def_id)) return fail(kFieldDefMsg, c.type);
      // The old value travels in contains and the new one in value; both must be non-blank, so a
      // change from or to an empty value cannot be expressed with this type.
      if (blank(c.contains) || blank(c.value)) {
        return Status::invalid_argument(
            "Automation field_changed_from_to requires contains(old value) and value(new value)");
      }
      return Status();
    case Need::kFieldDefSupertag:
      if (blank(c.field_def_id)) return fail(kFieldDefMsg, c.type);
      if (blank(c.supertag_id)) {
        return Status::invalid_argument("Automation changed_field_belongs_to_supertag requires supertagId");
      }
      return Status();
    case Need::kSupertag:
      if (blank(c.supertag_id)) return fail("Automation condition '<type>' requires supertagId", c.type);
      return Status();
    case Need::kText:
    case Need::kRegex: {
      // Presence decides, not content: a contains holding only spaces is chosen over a filled
      // value and then refused.
      const std::optional<std::string>& text = c.contains ? c.contains : c.value;
      if (blank(text)) return fail("Automation condition '<type>' requires text", c.type);
      if (kind->need == Need::kRegex) {
        // Compiled here only to learn whether it is valid; the object is dropped afterwards. The
        // text first goes through unicode_perl_classes, so it is the rewritten pattern that is
        // tested. Quiet keeps RE2 from logging a bad pattern, whose error goes into the returned
        // status instead.
        RE2 re(db::unicode_perl_classes(*text), RE2::Quiet);
        if (!re.ok()) return Status::invalid_argument("Invalid automation regex: " + re.error());
      }
      return Status();
    }
    case Need::kDsl:
      // As with contains above, a dsl that is present but blank is not replaced by value.
      if (blank(c.dsl ? c.dsl : c.value)) return Status::invalid_argument("Automation query_matches requires dsl");
      return Status();
    case Need::kPathExists:
      if (blank(c.path)) return Status::invalid_argument("Automation payload_exists requires path");
      return Status();
    case Need::kPath:
      if (blank(c.path)) return fail("Automation condition '<type>' requires path", c.type);
      return Status();
  }
  return Status();
}

// Expects input that normalize_automation_rule_input has been over. The first problem found is the
// one returned, so the order of the checks decides which message a rule with several faults gets.
// Nothing in the input is changed.
Status check_automation_rule_fields(const AutomationRuleInput& in) {
  if (trim_unicode(in.name).empty()) return Status::invalid_argument("Automation rule name is required");
  if (trim_unicode(in.trigger_event).empty()) return Status::invalid_argument("Automation triggerEvent is required");
  if (in.actions.empty()) return Status::invalid_argument("Automation rule must contain at least one action");
  const auto& specs = list_automation_event_specs();
  // Each pattern of the list must pass by itself. `pages.created,*` is allowed although the star
  // alone would do, while a blank piece between two commas is refused.
  for (const std::string& raw : split(in.trigger_event, ',')) {
    std::string p = trim_unicode(raw);
    if (p.empty()) return Status::invalid_argument("Automation triggerEvent contains an empty pattern");
    if (p == "*") continue;
    if (p.find('.') == std::string::npos) {
      return Status::invalid_argument("Automation triggerEvent must look like domain.event, domain.*, or *: " + p);
    }
    // For `chains.*` the prefix is `chains.` and at least one catalogue entry must begin with it.
    // The message cuts off the dot as well, and so names the domain as `chains`. A longer prefix
    // such as `chains.node.*` passes by the same test.
    if (p.ends_with(".*")) {
      std::string prefix = p.substr(0, p.size() - 1);
      bool known = std::any_of(specs.begin(), specs.end(), [&](const auto& s) { return s.event_type.starts_with(prefix); });
      if (!known) return Status::invalid_argument("Unknown automation event domain: " + p.substr(0, p.size() - 2));
      continue;
    }
    bool known = std::any_of(specs.begin(), specs.end(), [&](const auto& s) { return s.event_type == p; });
    if (!known) return Status::invalid_argument("Unknown automation event: " + p);
  }
  if (!kScopes.contains(in.scope)) return Status::invalid_argument("Unsupported automation scope: " + in.scope);
  // A scope id given with the global scope is accepted and left as it is.
  if (in.scope != "global" && blank(in.scope_id)) {
    return Status::invalid_argument("Automation scope '" + in.scope + "' requires scopeId");
  }
  if (!kRunModes.contains(in.run_mode))
    return Status::invalid_argument("Unsupported automation runMode: " + in.run_mode);
  // Conditions are checked before actions, each list in its own order. An empty condition list is
  // fine, while an empty action list was refused above.
  for (const AutomationCondition& c : in.conditions) TAVRIN_RETURN_IF_ERROR(validate_automation_condition(c));
  for (const actions::ActionInvocation& a : in.actions) TAVRIN_RETURN_IF_ERROR(actions::validate_action_input(a));
  return Status();
}

}  // namespace tavrin::automation
