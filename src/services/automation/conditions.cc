// Condition evaluation: combinators, event attributes, payload tests, the
// event block's fields, supertags and text, field changes, the query
// condition, chains and workbench thoughts.
#include "services/automation/conditions.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/strings.h"
#include "db/database.h"
#include "db/query/executor.h"
#include "db/regexp.h"
#include "db/statement_records.h"
#include "query/parser.h"

namespace tavrin::automation {
namespace {

using jsonr::Presence;
using OptText = std::optional<std::string>;

// Column 0 of the first row as text, or none without a row.
template <typename... P>
Result<OptText> probe_text(db::Database& db, std::string_view sql, const P&... params) {
  db::Stmt stmt = db.statement(sql);
  db::bind_all(stmt, params...);
  TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return OptText();
  std::string out;
  TAVRIN_RETURN_IF_ERROR(stmt.read(0, out));
  return OptText(std::move(out));
}

// The statements passed here are SELECT EXISTS queries, which yield one row holding 0 or 1, so the
// answer is in the column and not in whether a row came back. A failing step is passed on as an
// error and not turned into false.
template <typename... P>
Result<bool> probe_exists(db::Database& db, std::string_view sql, const P&... params) {
  db::Stmt stmt = db.statement(sql);
  db::bind_all(stmt, params...);
  TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
  return row && stmt.int64(0) != 0;
}

// Parameters are bound by position, so callers of the probes must pass their values in the order
// of ?1, ?2. Here that is the block id, then the field definition id.
constexpr std::string_view kFieldValue = "SELECT value FROM field_values WHERE block_id=?1 AND field_def_id=?2";
constexpr std::string_view kSupertagExists =
    "SELECT EXISTS(SELECT 1 FROM block_supertags WHERE block_id=?1 AND supertag_id=?2)";
constexpr std::string_view kBlockContent = "SELECT content FROM blocks WHERE id=?1";
constexpr std::string_view kNodeChain = "SELECT chain_id FROM chain_nodes WHERE id=?1";
constexpr std::string_view kNodeStatus = "SELECT status FROM chain_nodes WHERE id=?1";
constexpr std::string_view kMarkerType = "SELECT marker_type FROM workbench_thought_markers WHERE id=?1";
// Only markers whose status is 'active' count here, while kMarkerType reads a marker by id
// whatever its status.
constexpr std::string_view kActiveMarker =
    "SELECT EXISTS(SELECT 1 FROM workbench_thought_markers WHERE profile_id=?1 AND marker_type=?2 AND "
    "status='active')";
constexpr std::string_view kThinkingState = "SELECT thinking_state FROM workbench_thought_profiles WHERE id=?1";
constexpr std::string_view kContentType = "SELECT content_type FROM workbench_thought_profiles WHERE id=?1";
constexpr std::string_view kConfidence = "SELECT confidence FROM workbench_thought_profiles WHERE id=?1";

bool is_one_of(std::string_view s, std::string_view a, std::string_view b) { return s == a || s == b; }

// A decimal number, or none (white space, empty or other characters).
std::optional<double> num(const std::string& t) {
  if (t.empty()) return std::nullopt;
  for (char c : t) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') return std::nullopt;
  }
  std::string lower = to_lower_ascii(t);
  std::string_view body = lower;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  // The special values are recognised by their whole spelling, in either case and with an optional
  // sign, before the character check below would refuse their letters.
  if (body == "inf" || body == "infinity" || body == "nan") return std::strtod(lower.c_str(), nullptr);
  if (body.empty() || body.find_first_not_of("0123456789.e+-") != std::string_view::npos) return std::nullopt;
  double v = 0;
  const char* first = t.data();
  // from_chars does not accept a leading plus sign, so it is stepped over first; a minus sign is
  // left for it to read.
  if (*first == '+') ++first;
  auto [end, ec] = std::from_chars(first, t.data() + t.size(), v);
  // The whole text has to be consumed: "1.2.3" passes the character check, but parsing stops after
  // "1.2" and the result is none.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// Orders with "no number" below every number and equal to itself.
// Returns <0, 0, >0, or none for a NaN comparison.
std::optional<int> compare_num(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a && !b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  if (std::isnan(*a) || std::isnan(*b)) return std::nullopt;
  return *a < *b ? -1 : (*a > *b ? 1 : 0);
}

// The operators are those of kPayloadOperators (rules.h).
bool compare_payload(std::string_view op, const std::string& a, const std::string& x) {
  // Equality compares text and not numbers: "1.0" eq "1" is false, although "1.0" gte "1" is true
  // because the ordering operators below parse both sides.
  if (op == "eq" || op == "==" || op == "=") return a == x;
  if (op == "ne" || op == "!=") return a != x;
  if (op == "contains") return a.find(x) != std::string::npos;
  if (op == "starts_with") return std::string_view(a).starts_with(x);
  if (op == "ends_with") return std::string_view(a).ends_with(x);
  bool gt = op == "gt" || op == ">", gte = op == "gte" || op == ">=";
  bool lt = op == "lt" || op == "<", lte = op == "lte" || op == "<=";
  if (!gt && !gte && !lt && !lte) return false;
  // Text that is no number takes part in the ordering too. "abc" lt "5" holds since a missing
  // number sorts lowest, and "abc" gte "xyz" holds since two missing numbers are equal. A NaN on
  // both or either side of two parsed numbers makes each ordering operator false.
  std::optional<int> c = compare_num(num(a), num(x));
  if (!c) return false;
  return gt ? *c > 0 : gte ? *c >= 0 : lt ? *c < 0 : *c <= 0;
}

// Equal when both present and equal, or both absent.
bool fits(const OptText& expected, const OptText& found) {
  // With nothing expected, any found value fails, even an empty one: an empty string is a value
  // here and differs from none.
  if (found) return expected && *expected == *found;
  return !expected;
}

// The keys are alternative spellings in order of preference; payload_string tries all its places
// for one key before the next key is looked at.
OptText first_found(const AutomationEvent& e, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (auto s = payload_string(e, k)) return s;
  }
  return std::nullopt;
}

// Unlike payload_string, this accepts a value of any JSON type and uses its text, so a field value
// of 5 can be compared with "5".
OptText path_text(const AutomationEvent& e, std::initializer_list<std::string_view> paths, bool empty_is_none) {
  for (std::string_view p : paths) {
    if (const json* v = lookup_json_path(e.payload, p)) {
      std::string t = json_value_text(*v);
      // The first path that resolves decides. A null or empty value there ends the search with
      // none, and the later paths are not consulted.
      if (empty_is_none && t.empty()) return std::nullopt;
      return t;
    }
  }
  return std::nullopt;
}

// An id named in the payload wins over the entity id, which is used only when the event is about a
// profile itself.
OptText event_profile_id(const AutomationEvent& e) {
  if (auto s = payload_string(e, "profileId")) return s;
  if (is_one_of(e.entity_type, "workbench_thought_profile", "workbench_thought_profiles")) return e.entity_id;
  return std::nullopt;
}

// Walks the condition tree for one event. list() joins its nodes with "and" and applies each
// node's negate flag; node() picks the test by type and calls list() again for the nested
// combinators. The tests look at the event, the database or both. A plain false means the
// condition does not hold, while an error status leaves through all the levels at once.
class Evaluator {
 public:
  Evaluator(db::Database& db, const AutomationEvent& e) : db_(db), e_(e) {}

  Result<bool> list(const std::vector<AutomationCondition>& nodes) {
    for (const AutomationCondition& c : nodes) {
      TAVRIN_ASSIGN_OR_RETURN(bool own, node(c));
      // The node fails the list when its own result equals its negate flag: true with negate set,
      // or false without it. The remaining nodes are then not evaluated, so their lookups neither
      // run nor fail.
      if (own == c.negate) return false;
    }
    return true;
  }

 private:
  // An unknown type is false, so the same node with negate set holds. The order of the tests
  // matters only for the prefixes: a new type beginning with "payload_", "field_", "chain_" or
  // "thought_" goes to that family's method and has to be handled there.
  Result<bool> node(const AutomationCondition& c) {
    const std::string& t = c.type;
    if (t == "all") return list(c.all);
    if (t == "any") {
      for (const AutomationCondition& child : c.any) {
        // The child is wrapped in a list of one so that its own negate flag is applied, which a
        // direct call to node() would miss. An empty "any" is false, whereas an empty "all" is
        // true.
        TAVRIN_ASSIGN_OR_RETURN(bool held, list({child}));
        if (held) return true;
      }
      return false;
    }
    if (t == "not") {
      if (c.not_.empty()) return false;
      // The nested nodes are joined before the result is inverted: with one node true and one
      // false the list is false, so "not" holds. It means "not all of these", not "none of these".
      TAVRIN_ASSIGN_OR_RETURN(bool held, list(c.not_));
      return !held;
    }
    if (t == "always") return true;
    // The dedicated member wins over the general value, here and in the attribute tests below;
    // with neither set, attr() answers false.
    if (t == "actor_is") return attr(e_.actor, c.actor ? c.actor : c.value);
    if (t == "actor_is_not_sync") return e_.actor != "sync";
    if (t == "source_is") return attr(e_.source, c.source ? c.source : c.value);
    if (t == "entity_id_is") return attr(e_.entity_id, c.entity_id ? c.entity_id : c.value);
    if (t == "entity_type_is") return attr(e_.entity_type, c.entity_type ? c.entity_type : c.value);
    if (t == "event_type_is") {
      const OptText& p = c.event_type ? c.event_type : c.value;
      return p && trigger_event_matches(*p, e_.event_type);
    }
    if (t == "review_due") return e_.event_type == "workbenches.review_due";
    if (t.starts_with("payload_")) return payload(c);
    // This type belongs with the field tests but lacks their prefix, so it is named separately.
    if (t.starts_with("field_") || t == "changed_field_belongs_to_supertag") return field(c);
    if (t == "has_supertag" || t == "block_has_supertag" || t == "changed_block_has_supertag") {
      OptText block = event_block_id(e_);
      if (!c.supertag_id || !block) return false;
      // The supertag is looked up in the database as it stands during evaluation, not in the
      // event's payload.
      return block_supertag_exists(db_, *block, *c.supertag_id);
    }
    if (t == "content_contains" || t == "content_regex") return content(c);
    if (t == "query_matches") return query(c);
    if (t.starts_with("chain_") || t.starts_with("thought_")) return id_like(c);
    return false;
  }

  static bool attr(const std::string& actual, const OptText& expected) { return expected && actual == *expected; }

  Result<bool> payload(const AutomationCondition& c) {
    if (!c.path) return false;
    const json* v = lookup_json_path(e_.payload, *c.path);
    if (!v) return false;
    // Existence is about the path alone, so a JSON null at the end of it counts as existing.
    if (c.type == "payload_exists") return true;
    std::string actual = json_value_text(*v);
    std::string expected = c.value.value_or("");
    if (c.type == "payload_equals") return actual == expected;
    // The contains member wins over value. When both are absent the search text is empty, which is
    // found in any text, so the condition holds for whatever the path resolves to.
    if (c.type == "payload_contains") return actual.find(c.contains.value_or(expected)) != std::string::npos;
    if (c.type == "payload_compare") return compare_payload(c.op.value_or("eq"), actual, expected);
    return false;
  }

  // Two kinds of test share this method. The ones about a change read the old and new values from
  // the event and need a fields.changed event; field_empty, field_equals and field_contains read
  // the stored value and work for any event type.
  Result<bool> field(const AutomationCondition& c) {
    const std::string& t = c.type;
    bool change = e_.event_type == "fields.changed";
    OptText new_value = path_text(e_, {"result.data.newValue", "result.data.value", "input.value", "newValue"}, false);
    if (t == "field_new_equals") return change && fits(c.value, new_value);
    // An empty or null old value counts as none, so field_old_equals without a value matches a
    // field that had nothing before. The new value above is read with the flag off and keeps an
    // empty text as a value.
    OptText old_value = path_text(e_, {"result.data.oldValue", "oldValue"}, true);
    if (t == "field_old_equals") return change && fits(c.value, old_value);
    // The two tests above apply to whichever field changed; everything below concerns one
    // particular field and is false without its id.
    if (!c.field_def_id) return false;
    if (t == "field_empty" || t == "field_equals" || t == "field_contains") {
      OptText block = event_block_id(e_);
      OptText stored;
      if (block) {
        TAVRIN_ASSIGN_OR_RETURN(stored, probe_text(db_, kFieldValue, *block, *c.field_def_id));
      }
      // A missing row, an event with no block and a value of white space alone all count as empty.
      if (t == "field_empty") return !stored || trim_unicode(*stored).empty();
      if (t == "field_equals") return fits(c.value, stored);
      return stored && stored->find(c.contains.value_or(c.value.value_or(""))) != std::string::npos;
    }
    OptText changed = first_found(e_, {"fieldDefId", "fieldId", "field_def_id"});
    // True only when the event changed the very field this condition names; the change tests below
    // all build on it.
    bool ours = change && changed && *changed == *c.field_def_id;
    if (t == "field_changed") return ours;
    if (t == "field_changed_to") return ours && fits(c.value, new_value);
    // For this type the contains member carries the value changed from, and value the one changed
    // to.
    if (t == "field_changed_from_to") return ours && fits(c.contains, old_value) && fits(c.value, new_value);
    if (t == "changed_field_belongs_to_supertag") {
      return ours && fits(c.supertag_id, first_found(e_, {"supertagId", "supertag_id"}));
    }
    return false;
  }

  Result<bool> content(const AutomationCondition& c) {
    const OptText& text = c.contains ? c.contains : c.value;
    if (!text) return false;
    // Held in an optional because an RE2 object can be neither copied nor moved, and so is built
    // in place only when a pattern is needed.
    std::optional<RE2> re;
    if (c.type == "content_regex") {
      re.emplace(db::unicode_perl_classes(*text), RE2::Quiet);
      // The pattern is compiled before any block is looked up, so an invalid one is reported even
      // for events without a block. Quiet keeps RE2 from logging the error, which travels in the
      // status instead.
      if (!re->ok()) return Status::invalid_argument(re->error());
    }
    OptText block = event_block_id(e_);
    if (!block) return false;
    TAVRIN_ASSIGN_OR_RETURN(OptText body, probe_text(db_, kBlockContent, *block));
    if (!body) return false;
    // PartialMatch finds the pattern anywhere in the content; a rule that means the whole text has
    // to anchor it with ^ and $.
    if (re) return RE2::PartialMatch(*body, *re);
    return body->find(*text) != std::string::npos;
  }

  Result<bool> query(const AutomationCondition& c) {
    const OptText& text = c.dsl ? c.dsl : c.value;
    if (!text) return false;
    auto tree = query::parse_query(*text);
    // A query that does not parse is an error and not a false result, so negating the node cannot
    // turn it into a match.
    if (!tree.ok()) return Status::invalid_argument(tree.error().to_string());
    TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> ids, query_exec::query_block_ids(db_, *tree, 500u));
    return std::find(ids.begin(), ids.end(), e_.entity_id) != ids.end();
  }

  // Each branch finds the event's value for its type, and the last line compares it with the
  // expected one. Unlike fits(), nothing found is never a match. A blank expected id is refused up
  // front, but the comparison uses it untrimmed.
  Result<bool> id_like(const AutomationCondition& c) {
    const OptText& expected = c.entity_id ? c.entity_id : c.value;
    if (!expected || trim_unicode(*expected).empty()) return false;
    const std::string& t = c.type;
    OptText found;
    if (t == "chain_is") {
      TAVRIN_ASSIGN_OR_RETURN(found, event_chain_id(db_, e_));
    } else if (t == "chain_node_is") {
      found = event_chain_node_id(e_);
    } else if (t == "chain_node_status_is") {
      // A status carried by the event wins over the stored one, which may have moved on since; the
      // node's row is read only when the payload gives none.
      found = payload_string(e_, "status");
      if (!found) {
        if (OptText node = event_chain_node_id(e_)) {
          TAVRIN_ASSIGN_OR_RETURN(found, probe_text(db_, kNodeStatus, *node));
        }
      }
    } else if (t == "chain_template_is") {
      found = payload_string(e_, "templateId");
      if (!found && is_one_of(e_.entity_type, "chain_template", "chain_templates")) found = e_.entity_id;
    } else if (t == "chain_template_node_is") {
      found = event_template_node_key(e_);
    } else if (t == "thought_marker_is") {
      OptText marker = payload_string(e_, "markerId");
      if (!marker && is_one_of(e_.entity_type, "workbench_thought_marker", "workbench_thought_markers")) {
        marker = e_.entity_id;
      }
      // A known marker is judged by its own type. Without one, the question becomes whether the
      // profile has any active marker of the expected type, which the query answers directly.
      if (marker) {
        TAVRIN_ASSIGN_OR_RETURN(found, probe_text(db_, kMarkerType, *marker));
      } else {
        OptText profile = event_profile_id(e_);
        if (!profile) return false;
        return probe_exists(db_, kActiveMarker, *profile, *expected);
      }
    } else {
      // An empty statement stands for a type with no query of its own, and the check below answers
      // false for it.
      std::string_view sql = t == "thought_state_is"          ? kThinkingState
                             : t == "thought_content_type_is" ? kContentType
                             : t == "thought_confidence_is"   ? kConfidence
                                                              : std::string_view();
      if (sql.empty()) return false;
      OptText profile = event_profile_id(e_);
      if (!profile) return false;
      db::Stmt stmt = db_.statement(sql);
      stmt.bind(1, *profile);
      TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
      // A NULL column leaves found unset, so the comparison below fails.
      if (row && !stmt.is_null(0)) found = stmt.text(0);
    }
    return found && *found == *expected;
  }

  // Both members are references, so an evaluator must not outlive its arguments; it is used only
  // as a temporary within one call.
  db::Database& db_;
  const AutomationEvent& e_;
};

}  // namespace

// The pointer argument is never read: its type alone selects this overload for AutomationEvent.
const jsonr::RecordShape<AutomationEvent>& record_shape(const AutomationEvent*) {
  using E = AutomationEvent;
  // Built once on the first call and never freed, so the returned reference stays valid for the
  // rest of the process, static destruction included.
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<E>("struct AutomationEvent");
    s->field<&E::id>("id", Presence::kRequired)
        .field<&E::event_type>("eventType", Presence::kRequired)
        .field<&E::entity_type>("entityType", Presence::kRequired)
        .field<&E::entity_id>("entityId", Presence::kRequired)
        .field<&E::actor>("actor", Presence::kRequired)
        .field<&E::source>("source", Presence::kRequired)
        .field<&E::payload>("payload", Presence::kRequired)
        .field<&E::created_at>("createdAt", Presence::kRequired);
    return s;
  }();
  return *shape;
}

Result<bool> evaluate_automation_condition(db::Database& db, const std::vector<AutomationCondition>& conditions,
                                           const AutomationEvent& event) {
  return Evaluator(db, event).list(conditions);
}

const json* lookup_json_path(const json& root, std::string_view path) {
  // "$.items.1.name" becomes the pieces items, 1 and name. Empty pieces are skipped, so "a..b"
  // equals "a.b" and an empty path gives the root itself. A key that contains a dot cannot be
  // reached. The result points into root and lives only as long as it does.
  if (path.size() > 1 && path.starts_with("$.")) path.remove_prefix(2);
  const json* cur = &root;
  for (const std::string& piece : split(path, '.')) {
    if (piece.empty()) continue;
    if (cur->is_object()) {
      auto it = cur->find(piece);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      std::string_view digits = piece;
      if (digits.starts_with('+')) digits.remove_prefix(1);
      // A negative index is refused here, and one too large for size_t by from_chars below; both
      // count as not found.
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return nullptr;
      size_t index = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
      if (ec != std::errc() || index >= cur->size()) return nullptr;
      cur = &(*cur)[index];
    } else {
      return nullptr;
    }
  }
  return cur;
}

std::string json_value_text(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return jsontext::compact(v);
}

std::optional<std::string> payload_string(const AutomationEvent& e, std::string_view key) {
  std::string k(key);
  // A value of the wrong kind also ends the search: with input.blockId set to 7 and blockId to
  // "b1", the answer is none. The last element is spelled std::string because all elements of the
  // braced list must have one type.
  for (const std::string& p : {"input." + k, k, "result.data." + k, "result.data.fieldValue." + k,
                               std::string("result.changedEntities.0.entityId")}) {
    const json* v = lookup_json_path(e.payload, p);
    if (!v) continue;
    if (v->is_string() && !trim_unicode(v->get_ref<const std::string&>()).empty()) return v->get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> event_block_id(const AutomationEvent& e) {
  if (auto s = payload_string(e, "blockId")) return s;
  if (is_one_of(e.entity_type, "block", "blocks")) return e.entity_id;
  return std::nullopt;
}

std::optional<std::string> event_chain_node_id(const AutomationEvent& e) {
  // With only fromNodeId and toNodeId in the payload, the event is read as being about the node it
  // starts from.
  if (auto s = first_found(e, {"nodeId", "chainNodeId", "anchorNodeId", "fromNodeId", "toNodeId"})) return s;
  if (is_one_of(e.entity_type, "chain_node", "chain_nodes")) return e.entity_id;
  return std::nullopt;
}

std::optional<std::string> event_template_node_key(const AutomationEvent& e) {
  // No entity type stands for a template node here, so unlike the node lookup above there is no
  // fallback to the entity id.
  return first_found(e, {"nodeKey", "templateNodeKey", "anchorNodeKey", "fromNodeKey", "toNodeKey"});
}

Result<std::optional<std::string>> event_chain_id(db::Database& db, const AutomationEvent& e) {
  if (auto s = first_found(e, {"chainId", "chain_id"})) return s;
  if (is_one_of(e.entity_type, "chain", "chains")) return OptText(e.entity_id);
  // Only this last resort reads the database, going from the node to the chain it belongs to.
  if (OptText node = event_chain_node_id(e)) return probe_text(db, kNodeChain, *node);
  return OptText();
}

Result<bool> block_supertag_exists(db::Database& db, const std::string& block_id, const std::string& supertag_id) {
  return probe_exists(db, kSupertagExists, block_id, supertag_id);
}

}  // namespace tavrin::automation
