// Query tree JSON, the readers: recursive, at most kMaxQueryDepth levels,
// with the JSON reader's message family. The writer is tree_json_writer.cc.
#include "query/tree_json.h"

#include <array>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "query/tree_json_internal.h"

namespace tavrin::query {

namespace {

using jsonr::describe_value;
using jsonr::FunctionRef;

using internal::kPageRefNames;
using internal::kRefNames;

// Type names as the reader's messages print them.
constexpr std::array<std::string_view, kNodeKindCount> kNodeVariants = {"Node::And",
                                                                        "Node::Or",
                                                                        "Node::Not",
                                                                        "Node::Supertag",
                                                                        "Node::Field",
                                                                        "Node::Content",
                                                                        "Node::Page",
                                                                        "Node::Ancestor",
                                                                        "Node::LinksTo",
                                                                        "Node::LinkedFrom",
                                                                        "Node::SemanticRelation",
                                                                        "Node::DateRange",
                                                                        "Node::Parent"};
// In DateExprKind order, because read_date_expr indexes this table with the kind it has just read.
// Moving an entry would put the wrong variant name in an error message without failing to build.
constexpr std::array<std::string_view, 10> kDateExprVariants = {
    "DateExpr::Absolute", "DateExpr::Today",    "DateExpr::Yesterday", "DateExpr::Tomorrow",  "DateExpr::ThisWeek",
    "DateExpr::LastWeek", "DateExpr::NextWeek", "DateExpr::ThisMonth", "DateExpr::LastNDays", "DateExpr::Overdue"};

// The readers raise their own errors through here, so a malformed tree comes back as an
// invalid-argument status and not as an exception.
Status fail(std::string message) {
  return Status::invalid_argument(std::move(message));
}

Status too_deep() {
  return fail(std::string(kQueryTooDeepMessage));
}

// Gives "1 element" for one and the plural for other counts, zero included ("0 elements").
std::string elements(size_t n) {
  return fmt::format("{} element{}", n, n == 1 ? "" : "s");
}

// Accepts a non-negative integer however the JSON value stores it. Numbers built in code from a
// signed type are held as signed even when positive, so checking for unsigned alone would refuse
// them. For a negative number, a float or a non-number it returns false and leaves `out`
// untouched.
bool as_index(const json& v, uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return true;
  }
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v.get<int64_t>());
    return true;
  }
  return false;
}

// Exact, case-sensitive linear search. The position found becomes the enum value once the caller
// casts it, so a name list must keep the order of its enum. On a miss `out` is unchanged and the
// message is built from the whole list.
Status match_name(std::string_view s, std::span<const std::string_view> names, size_t& out) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == s) {
      out = i;
      return Status();
    }
  }
  return fail(jsonr::unknown_variant(s, names));
}

// A variant identifier: a name, or (where allowed) the variant's index.
Status read_identifier(const json& v, std::span<const std::string_view> names, bool allow_index, size_t& out) {
  if (v.is_string()) return match_name(v.get_ref<const std::string&>(), names, out);
  uint64_t index = 0;
  // Where indices are not allowed, an integer falls through to the type error at the end. Where
  // they are, it must lie inside the list: with the thirteen node kinds 12 is taken, while 13 is
  // refused with "variant index 0 <= i < 13".
  if (allow_index && as_index(v, index)) {
    if (index < names.size()) {
      out = static_cast<size_t>(index);
      return Status();
    }
    return fail(jsonr::invalid_value(describe_value(v), fmt::format("variant index 0 <= i < {}", names.size())));
  }
  return fail(jsonr::invalid_type(describe_value(v), "variant identifier"));
}

// A name given as a string, or as an object with the name as its only key
// and null or {} as its value.
Status read_enum(const json& v, std::span<const std::string_view> names, size_t& out) {
  if (v.is_string()) return match_name(v.get_ref<const std::string&>(), names, out);
  if (v.is_object()) {
    // The size is checked before begin() is dereferenced, since an empty object has no first
    // entry.
    if (v.size() != 1) return fail(jsonr::invalid_value("map", "map with a single key"));
    auto it = v.begin();
    // The name is matched before its payload is looked at, so an unknown name is reported as such
    // even when the payload is wrong too.
    TAVRIN_RETURN_IF_ERROR(match_name(it.key(), names, out));
    if (it->is_null() || (it->is_object() && it->empty())) return Status();
    return fail(jsonr::invalid_type(describe_value(*it), "unit"));
  }
  return fail(jsonr::invalid_type(describe_value(v), "string or map"));
}

Status read_text(const json& v, std::string& out) {
  if (!v.is_string()) return fail(jsonr::invalid_type(describe_value(v), "a string"));
  out = v.get<std::string>();
  return Status();
}

Status read_bool(const json& v, bool& out) {
  if (!v.is_boolean()) return fail(jsonr::invalid_type(describe_value(v), "a boolean"));
  out = v.get<bool>();
  return Status();
}

// Separates two failures: an integer outside the range (-1 or 4294967296) is an invalid value,
// while anything that is not stored as an integer, 3.0 included, is an invalid type.
Status read_u32(const json& v, uint32_t& out) {
  if (v.is_number_unsigned() || v.is_number_integer()) {
    uint64_t n = 0;
    if (!as_index(v, n) || n > UINT32_MAX) return fail(jsonr::invalid_value(describe_value(v), "u32"));
    out = static_cast<uint32_t>(n);
    return Status();
  }
  return fail(jsonr::invalid_type(describe_value(v), "u32"));
}

// The date library's texts for a string that is not a "%Y-%m-%d" date.
Status read_date(const json& v, CalendarDate& out) {
  if (!v.is_string()) return fail(jsonr::invalid_type(describe_value(v), "a formatted date string"));
  const std::string& s = v.get_ref<const std::string&>();
  static constexpr std::string_view kShape = "0000-00-00";
  // Compares the part that text and shape have in common before looking at the length, so a bad
  // character wins over a wrong length. "2024-1-05" fails at position 6, where '-' stands in place
  // of a digit; "2024-01" matches as far as it goes and is then reported as premature end;
  // "2024-01-05T" gets past the loop and is reported as trailing input.
  for (size_t i = 0; i < s.size() && i < kShape.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == '-' ? s[i] != '-' : !digit) return fail("input contains invalid characters");
  }
  if (s.size() < kShape.size()) return fail("premature end of input");
  if (s.size() > kShape.size()) return fail("trailing input");
  // The shape is known to be right here, so a failure means a date that does not exist, such as
  // "2024-02-30".
  auto date = parse_calendar_date(s);
  if (!date) return fail("input is out of range");
  out = *date;
  return Status();
}

// The members of a kind, in declared order.
struct MemberSpec {
  // The position of an entry in its table is the index `i` handed to the read callbacks in
  // read_node, and also its place in the array form. Reordering a table therefore changes the
  // accepted input and breaks the callbacks that test `i`.
  std::string_view key;
  // When an optional member is absent its callback is not run, so the target keeps the default
  // from its struct in tree.h.
  bool required;
};

// Each kind's members, as the reader takes them and the reference lists
// them.
constexpr MemberSpec kChildrenMembers[] = {{"children", true}};
constexpr MemberSpec kChildMembers[] = {{"child", true}};
constexpr MemberSpec kLinkMembers[] = {{"id", true}};
// In array form ["supertag", "Task", true] gives "Task" to member 0 and true to member 1;
// ["supertag", "Task"] leaves include_descendants false.
constexpr MemberSpec kSupertagMembers[] = {{"id", true}, {"include_descendants", false}};
constexpr MemberSpec kFieldMembers[] = {{"id", true}, {"cmp", true}, {"value", true}};
constexpr MemberSpec kContentMembers[] = {{"cmp", true}, {"value", true}};
// The longest table: its four entries set the size of `seen` in read_members. With the last two
// absent, a relation is read as outgoing with a max_depth of 1.
constexpr MemberSpec kRelationMembers[] = {
    {"relation_type", true}, {"target_block_id", true}, {"incoming", false}, {"max_depth", false}};
constexpr MemberSpec kDateRangeMembers[] = {{"field_id", true}, {"range", true}};
constexpr MemberSpec kParentMembers[] = {{"block_id", true}, {"include_descendants", false}};

// Reads the members of a node (object: by name, in the object's order,
// unknown keys skipped; array: the elements after the tag, in declared
// order). `read(i, value)` reads member i.
Status read_members(const json& node, bool array_form, std::span<const MemberSpec> members, std::string_view variant,
                    FunctionRef<Status(size_t, const json&)> read) {
  if (!array_form) {
    // One flag per table entry, so a kind with more than four members needs a larger array here.
    bool seen[4] = {false, false, false, false};
    // The tag key "op" matches no member and is passed over like an unknown key. The first member
    // that fails ends the read, so which error is reported depends on the object's iteration
    // order.
    for (auto it = node.begin(); it != node.end(); ++it) {
      for (size_t i = 0; i < members.size(); ++i) {
        if (it.key() == members[i].key) {
          TAVRIN_RETURN_IF_ERROR(read(i, *it));
          seen[i] = true;
          break;
        }
      }
    }
    // Missing members are looked for only after those present have been read, so a malformed
    // member is reported ahead of an absent one. Among absent members the first in table order is
    // named.
    for (size_t i = 0; i < members.size(); ++i) {
      if (members[i].required && !seen[i]) return fail(jsonr::missing_field(members[i].key));
    }
    return Status();
  }
  // Leaves out the tag. The array must not be empty or the subtraction would wrap around;
  // read_node refuses an empty array before it gets here.
  const size_t given = node.size() - 1;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i < given) {
      TAVRIN_RETURN_IF_ERROR(read(i, node[i + 1]));
    } else if (members[i].required) {
      // Only a missing required member is an error. ["field", "status", "eq"] has two elements
      // after the tag, so member 2 fails with length 2 and "struct variant Node::Field with 3
      // elements".
      return fail(
          jsonr::invalid_length(i, fmt::format("struct variant {} with {}", variant, elements(members.size()))));
    }
  }
  // Surplus elements are refused, unlike unknown keys in the object form, but only after the
  // declared members have been read. ["links_to", "a", "b"] fails with length 2 against "1 element
  // in sequence".
  if (given > members.size()) {
    return fail(jsonr::invalid_length(given, fmt::format("{} in sequence", elements(members.size()))));
  }
  return Status();
}

// An adjacently tagged value: {"<tag>": name, "value": content} or
// [name or index, content]. `content` is null when "value" is absent.
Status read_tagged(const json& v, std::string_view tag_key, std::span<const std::string_view> names,
                   std::string_view type_name, size_t& kind, const json*& content) {
  const std::string expected = fmt::format("adjacently tagged enum {}", type_name);
  if (v.is_object()) {
    auto tag = v.find(tag_key);
    if (tag == v.end()) return fail(jsonr::missing_field(tag_key));
    // The object form takes the tag by name only; a numeric index is accepted just in the array
    // form below.
    TAVRIN_RETURN_IF_ERROR(read_enum(*tag, names, kind));
    auto it = v.find("value");
    // `content` points into `v` and is not a copy, so it may be used only while `v` exists
    // unchanged. Null marks an absent "value" and is distinct from a pointer to a JSON null; each
    // caller decides whether absence is an error.
    content = it == v.end() ? nullptr : &*it;
    return Status();
  }
  if (v.is_array()) {
    if (v.empty()) return fail(jsonr::invalid_length(0, expected));
    // The tag is resolved before the length is checked, so a one-element array with an unknown
    // name is reported for the name.
    TAVRIN_RETURN_IF_ERROR(read_identifier(v[0], names, true, kind));
    // The array form needs its content slot even for a kind that holds nothing: ["today", null] is
    // accepted and ["today"] is not, whereas {"kind": "today"} is fine.
    if (v.size() < 2) return fail(jsonr::invalid_length(1, expected));
    content = &v[1];
    return Status();
  }
  return fail(jsonr::invalid_type(describe_value(v), expected));
}

// An array of more than the tag and its content, checked once the content
// has been read.
Status check_pair(const json& v) {
  // Objects pass untouched. Kept apart from read_tagged so that an error inside the content is
  // reported before the surplus elements are.
  if (v.is_array() && v.size() > 2) return fail(jsonr::invalid_length(v.size(), "2 elements in sequence"));
  return Status();
}

// The content of a kind that holds nothing: absent (object form) or null.
Status read_unit_kind_content(const json* content, std::string_view variant) {
  if (content == nullptr || content->is_null()) return Status();
  return fail(jsonr::invalid_type(describe_value(*content), fmt::format("unit variant {}", variant)));
}

Status read_date_expr(const json& v, DateExpr& out) {
  size_t kind = 0;
  const json* content = nullptr;
  TAVRIN_RETURN_IF_ERROR(read_tagged(v, "kind", date_expr_kind_names(), "DateExpr", kind, content));
  // The cast is in range because read_tagged yields only positions within the name list. Starting
  // from of() also clears a date or day count left in `out`, so just the member belonging to this
  // kind gets filled.
  out = DateExpr::of(static_cast<DateExprKind>(kind));
  switch (out.kind) {
    case DateExprKind::kAbsolute:
      // Can happen only in the object form, as read_tagged has already refused an array without
      // content.
      if (content == nullptr) return fail(jsonr::missing_field("value"));
      TAVRIN_RETURN_IF_ERROR(read_date(*content, out.date));
      break;
    case DateExprKind::kLastNDays:
      if (content == nullptr) return fail(jsonr::missing_field("value"));
      TAVRIN_RETURN_IF_ERROR(read_u32(*content, out.days));
      break;
    case DateExprKind::kToday:
    case DateExprKind::kYesterday:
    case DateExprKind::kTomorrow:
    case DateExprKind::kThisWeek:
    case DateExprKind::kLastWeek:
    case DateExprKind::kNextWeek:
    case DateExprKind::kThisMonth:
    case DateExprKind::kOverdue:
      TAVRIN_RETURN_IF_ERROR(read_unit_kind_content(content, kDateExprVariants[kind]));
      break;
  }
  return check_pair(v);
}

Status read_ref(const json& v, Ref& out) {
  size_t kind = 0;
  const json* content = nullptr;
  TAVRIN_RETURN_IF_ERROR(read_tagged(v, "type", kRefNames, "Ref", kind, content));
  // Both reference kinds need text, so absence is refused before the pointer is dereferenced.
  if (content == nullptr) return fail(jsonr::missing_field("value"));
  out.kind = static_cast<RefKind>(kind);
  TAVRIN_RETURN_IF_ERROR(read_text(*content, out.value));
  return check_pair(v);
}

// `level` is the depth of the node (or list) holding the value; a list
// takes one level more.
Status read_value(const json& v, size_t level, Value& out) {
  size_t kind = 0;
  const json* content = nullptr;
  TAVRIN_RETURN_IF_ERROR(read_tagged(v, "type", value_kind_names(), "Value", kind, content));
  if (content == nullptr) return fail(jsonr::missing_field("value"));
  const json& c = *content;
  switch (static_cast<ValueKind>(kind)) {
    case ValueKind::kStr: {
      std::string s;
      TAVRIN_RETURN_IF_ERROR(read_text(c, s));
      out = Value::str(std::move(s));
      break;
    }
    case ValueKind::kNum:
      // Integers are accepted as well as floats and are converted to double, so whole numbers
      // beyond 2^53 may be rounded.
      if (!c.is_number()) return fail(jsonr::invalid_type(describe_value(c), "f64"));
      out = Value::num(c.get<double>());
      break;
    case ValueKind::kBool: {
      bool b = false;
      TAVRIN_RETURN_IF_ERROR(read_bool(c, b));
      out = Value::boolean(b);
      break;
    }
    case ValueKind::kArr: {
      if (!c.is_array()) return fail(jsonr::invalid_type(describe_value(c), "a sequence"));
      // Checked before the list is allocated or any element is read, which bounds the recursion. A
      // field at level 127 may hold a flat list at level 128; a field at level 128 can hold no
      // list, not even an empty one.
      if (level + 1 > kMaxQueryDepth) return too_deep();
      Value::Arr items(c.size());
      // The vector already has its final size, so each element is read in place and no reference
      // moves during the recursion. An element that is itself a list is checked one level further
      // down.
      for (size_t i = 0; i < c.size(); ++i) TAVRIN_RETURN_IF_ERROR(read_value(c[i], level + 1, items[i]));
      // The list is moved into `out` only once every element has been read; a failing element
      // leaves `out` as it was.
      out = Value::arr(std::move(items));
      break;
    }
    case ValueKind::kDate: {
      CalendarDate d;
      TAVRIN_RETURN_IF_ERROR(read_date(c, d));
      out = Value::date(d);
      break;
    }
    case ValueKind::kDateExpr: {
      DateExpr e;
      TAVRIN_RETURN_IF_ERROR(read_date_expr(c, e));
      out = Value::date_expr(e);
      break;
    }
    case ValueKind::kRef: {
      Ref r;
      TAVRIN_RETURN_IF_ERROR(read_ref(c, r));
      out = Value::ref(std::move(r));
      break;
    }
  }
  // Runs after `out` has been assigned, so on a surplus-element error `out` may already hold the
  // value read. Callers must go by the status.
  return check_pair(v);
}

// Fills `out` as it goes, so a failure on one bound can leave the other already replaced. Unknown
// keys are skipped, and the order of the bounds is not compared: a range whose start lies after
// its end is read as given.
Status read_date_range(const json& v, DateRangeValue& out) {
  if (v.is_object()) {
    bool from = false, to = false;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "from") {
        TAVRIN_RETURN_IF_ERROR(read_date_expr(*it, out.from));
        from = true;
      } else if (it.key() == "to") {
        TAVRIN_RETURN_IF_ERROR(read_date_expr(*it, out.to));
        to = true;
      }
    }
    if (!from) return fail(jsonr::missing_field("from"));
    if (!to) return fail(jsonr::missing_field("to"));
    return Status();
  }
  if (v.is_array()) {
    static constexpr std::string_view kLength = "struct DateRangeValue with 2 elements";
    if (v.empty()) return fail(jsonr::invalid_length(0, kLength));
    // The first bound is read before the length is tested, so in a one-element array a malformed
    // bound is reported rather than the missing second one.
    TAVRIN_RETURN_IF_ERROR(read_date_expr(v[0], out.from));
    if (v.size() < 2) return fail(jsonr::invalid_length(1, kLength));
    TAVRIN_RETURN_IF_ERROR(read_date_expr(v[1], out.to));
    return check_pair(v);
  }
  return fail(jsonr::invalid_type(describe_value(v), "struct DateRangeValue"));
}

// The page selector from the page node's own members "type" and "value",
// tagged like the other values.
Status read_page(const json& node, PageRef& out) {
  // The selector is not a nested object: its members sit beside "op", as in {"op": "page", "type":
  // "title", "value": "Home"}. That is why this takes the whole node and does not use a member
  // table.
  auto type = node.find("type");
  if (type == node.end()) return fail(jsonr::missing_field("type"));
  size_t kind = 0;
  TAVRIN_RETURN_IF_ERROR(read_enum(*type, kPageRefNames, kind));
  out.kind = static_cast<PageRefKind>(kind);
  auto value = node.find("value");
  const json* content = value == node.end() ? nullptr : &*value;
  // A journal selector accepts an absent or null "value" and refuses anything else, leaving
  // `out.value` as it was.
  if (out.kind == PageRefKind::kIsJournal) return read_unit_kind_content(content, "PageRef::IsJournal");
  if (content == nullptr) return fail(jsonr::missing_field("value"));
  return read_text(*content, out.value);
}

// Declared ahead because read_children and read_node call each other.
Status read_node(const json& v, bool nested, size_t depth, Node& out);

Status read_children(const json& v, size_t depth, std::vector<Node>& out) {
  if (!v.is_array()) return fail(jsonr::invalid_type(describe_value(v), "a sequence"));
  // Sized once before the recursion, so `out[i]` stays valid while that child is filled. An empty
  // array is accepted and gives a node without children.
  out.resize(v.size());
  // Children are always read as nested, which allows a numeric tag in them whatever the root
  // permits.
  for (size_t i = 0; i < v.size(); ++i) TAVRIN_RETURN_IF_ERROR(read_node(v[i], true, depth + 1, out[i]));
  return Status();
}

// Finds the kind from the tag, then fills a local of that kind and moves it into `out` when its
// members have been read, so a failure leaves `out` unchanged. `nested` decides only whether the
// tag may be a numeric index; `depth` is this node's own level, starting at 1 for the root.
Status read_node(const json& v, bool nested, size_t depth, Node& out) {
  // Tested on entry, before the input is examined, so the recursion stops at level 129 whatever
  // stands there.
  if (depth > kMaxQueryDepth) return too_deep();
  size_t index = 0;
  bool array_form = false;
  if (v.is_object()) {
    auto op = v.find("op");
    if (op == v.end()) return fail(jsonr::missing_field("op"));
    TAVRIN_RETURN_IF_ERROR(read_identifier(*op, node_kind_names(), nested, index));
  } else if (v.is_array()) {
    if (v.empty()) return fail(jsonr::missing_field("op"));
    TAVRIN_RETURN_IF_ERROR(read_identifier(v[0], node_kind_names(), nested, index));
    array_form = true;
  } else {
    return fail(jsonr::invalid_type(describe_value(v), "internally tagged enum Node"));
  }
  // read_identifier has bounded `index` by the thirteen node kind names, so this lookup and the
  // cast in the switch are both in range.
  const std::string_view variant = kNodeVariants[index];
  // Binds what is the same for every kind, leaving each case to supply its table and a callback
  // that stores member `i`.
  auto members = [&](std::span<const MemberSpec> specs, FunctionRef<Status(size_t, const json&)> read) {
    return read_members(v, array_form, specs, variant, read);
  };
  switch (static_cast<NodeKind>(index)) {
    case NodeKind::kAnd:
    case NodeKind::kOr: {
      std::vector<Node> children;
      TAVRIN_RETURN_IF_ERROR(
          members(kChildrenMembers, [&](size_t, const json& x) { return read_children(x, depth, children); }));
      // Index 0 is kAnd; the only other kind that reaches this case is kOr.
      out = index == 0 ? Node::make_and(std::move(children)) : Node::make_or(std::move(children));
      return Status();
    }
    case NodeKind::kNot:
    case NodeKind::kAncestor: {
      Node child;
      // "child" is a required member, so a not or ancestor node is not built without one and its
      // pointer is never null.
      TAVRIN_RETURN_IF_ERROR(
          members(kChildMembers, [&](size_t, const json& x) { return read_node(x, true, depth + 1, child); }));
      // Index 2 is kNot; otherwise the node is an ancestor.
      out = index == 2 ? Node::make_not(std::move(child)) : Node::make_ancestor(std::move(child));
      return Status();
    }
    case NodeKind::kSupertag: {
      Node::Supertag s;
      TAVRIN_RETURN_IF_ERROR(members(kSupertagMembers, [&](size_t i, const json& x) {
        return i == 0 ? read_text(x, s.id) : read_bool(x, s.include_descendants);
      }));
      out = std::move(s);
      return Status();
    }
    case NodeKind::kField: {
      Node::Field f;
      TAVRIN_RETURN_IF_ERROR(members(kFieldMembers, [&](size_t i, const json& x) -> Status {
        if (i == 0) return read_text(x, f.id);
        // Passes the field's own depth, not one more: a plain value adds no level, and read_value
        // adds one when it meets a list.
        if (i == 2) return read_value(x, depth, f.value);
        size_t cmp = 0;
        // Comparisons are read with read_enum, so they are given by name; an index is refused here
        // even where the node's tag may be one.
        TAVRIN_RETURN_IF_ERROR(read_enum(x, cmp_names(), cmp));
        f.cmp = static_cast<Cmp>(cmp);
        return Status();
      }));
      out = std::move(f);
      return Status();
    }
    case NodeKind::kContent: {
      Node::Content c;
      TAVRIN_RETURN_IF_ERROR(members(kContentMembers, [&](size_t i, const json& x) -> Status {
        if (i == 1) return read_text(x, c.value);
        size_t cmp = 0;
        TAVRIN_RETURN_IF_ERROR(read_enum(x, text_cmp_names(), cmp));
        c.cmp = static_cast<TextCmp>(cmp);
        return Status();
      }));
      out = std::move(c);
      return Status();
    }
    case NodeKind::kPage: {
      // Refused before anything is read, because the page members are looked up by key and have no
      // declared order.
      if (array_form) return fail(jsonr::invalid_type("sequence", "adjacently tagged enum PageRef"));
      Node::Page p;
      TAVRIN_RETURN_IF_ERROR(read_page(v, p.ref));
      out = std::move(p);
      return Status();
    }
    case NodeKind::kLinksTo:
    case NodeKind::kLinkedFrom: {
      std::string id;
      TAVRIN_RETURN_IF_ERROR(members(kLinkMembers, [&](size_t, const json& x) { return read_text(x, id); }));
      // Index 8 is kLinksTo; the two link kinds have the same single member and differ only in the
      // alternative built.
      if (index == 8) {
        out = Node::LinksTo{std::move(id)};
      } else {
        out = Node::LinkedFrom{std::move(id)};
      }
      return Status();
    }
    case NodeKind::kSemanticRelation: {
      Node::SemanticRelation r;
      TAVRIN_RETURN_IF_ERROR(members(kRelationMembers, [&](size_t i, const json& x) -> Status {
        switch (i) {
          case 0: return read_text(x, r.relation_type);
          case 1: return read_text(x, r.target_block_id);
          case 2: return read_bool(x, r.incoming);
          // Member 3, max_depth. A new entry in kRelationMembers would land here too unless it
          // gets a case of its own.
          default: return read_u32(x, r.max_depth);
        }
      }));
      out = std::move(r);
      return Status();
    }
    case NodeKind::kDateRange: {
      Node::DateRange d;
      TAVRIN_RETURN_IF_ERROR(members(kDateRangeMembers, [&](size_t i, const json& x) {
        return i == 0 ? read_text(x, d.field_id) : read_date_range(x, d.range);
      }));
      out = std::move(d);
      return Status();
    }
    case NodeKind::kParent: {
      Node::Parent p;
      TAVRIN_RETURN_IF_ERROR(members(kParentMembers, [&](size_t i, const json& x) {
        return i == 0 ? read_text(x, p.block_id) : read_bool(x, p.include_descendants);
      }));
      out = std::move(p);
      return Status();
    }
  }
  return Status();
}

// One kind's members for the reference: the required flags from its
// member table, each described by `describe`.
std::vector<jsonr::ArgDoc> kind_members(std::span<const MemberSpec> specs,
                                        FunctionRef<jsonr::ArgDoc(std::string_view)> describe) {
  std::vector<jsonr::ArgDoc> out;
  for (const MemberSpec& m : specs) {
    // `describe` need not set the key or the required flag: both are overwritten from the table
    // the reader uses, so the reference cannot disagree with read_members about them.
    jsonr::ArgDoc d = describe(m.key);
    d.key = std::string(m.key);
    d.required = m.required;
    out.push_back(std::move(d));
  }
  return out;
}

// Variants are listed just for the two kinds that carry a value; the other eight need only "kind".
// The key and the required flag are left unset because they depend on where the expression is
// used.
jsonr::ArgDoc date_expr_doc() {
  using jsonr::ArgDoc;
  return ArgDoc{
      .type = "object",
      .note = "or `[kind, value]`",
      .members = {ArgDoc{.key = "kind",
                         .type = "string",
                         .required = true,
                         .values = {.what = "query date expression", .values = date_expr_kind_names()}}},
      .choice = "kind",
      .variants = {
          {.when = {"absolute"},
           .members = {ArgDoc{.key = "value", .type = "string", .required = true, .note = "`YYYY-MM-DD`"}}},
          {.when = {"last_n_days"},
           .members = {ArgDoc{.key = "value", .type = "integer", .required = true, .note = "the number of days"}}}}};
}

jsonr::ArgDoc value_doc() {
  using jsonr::ArgDoc;
  // List elements are values again, so the entry names the origin "query value" and is marked as
  // repeating instead of being spelled out. Calling value_doc() here would recurse without end.
  ArgDoc list{.type = "array of objects", .required = true, .note = "values", .origin = "query value", .repeats = true};
  ArgDoc expr = date_expr_doc();
  // A date_expr value must have its content, as read_value refuses one without it.
  expr.required = true;
  ArgDoc ref{
      .type = "object",
      .required = true,
      .members = {ArgDoc{.key = "type",
                         .type = "string",
                         .required = true,
                         .values = {.what = "query reference kind", .values = internal::kRefNames}},
                  ArgDoc{.key = "value", .type = "string", .required = true, .note = "a page title or a block id"}}};
  // Takes its argument by value, so the key is set on a copy. Each variant's content sits under
  // "value", the key that read_tagged looks up.
  auto content = [](ArgDoc d) {
    d.key = "value";
    return d;
  };
  return ArgDoc{.type = "object",
                .note = "or `[type, value]`",
                .members = {ArgDoc{.key = "type",
                                   .type = "string",
                                   .required = true,
                                   .values = {.what = "query value kind", .values = value_kind_names()}}},
                .choice = "type",
                .variants = {{.when = {"str"}, .members = {content(ArgDoc{.type = "string", .required = true})}},
                             {.when = {"num"}, .members = {content(ArgDoc{.type = "number", .required = true})}},
                             {.when = {"bool"}, .members = {content(ArgDoc{.type = "boolean", .required = true})}},
                             {.when = {"arr"}, .members = {content(list)}},
                             {.when = {"date"},
                              .members = {content(ArgDoc{.type = "string", .required = true, .note = "`YYYY-MM-DD`"})}},
                             {.when = {"date_expr"}, .members = {content(expr)}},
                             {.when = {"ref"}, .members = {content(ref)}}},
                .origin = "query value"};
}

}  // namespace

jsonr::ArgDoc query_tree_doc() {
  using jsonr::ArgDoc;
  // Stands for a sub-query. It refers back to the origin "query tree" set on the result below,
  // since expanding the tree inside itself would not end.
  const ArgDoc nested{.type = "object", .origin = "query tree", .repeats = true};
  ArgDoc children = nested;
  children.type = "array of objects";
  auto text = [](std::string note) { return ArgDoc{.type = "string", .note = std::move(note)}; };
  auto flag = [] { return ArgDoc{.type = "boolean", .fallback = "false"}; };
  // Describes the keys whose meaning does not depend on the kind. Kinds that need their own
  // wording for "id", "cmp" or "value" use one of the functions below, some of which fall back to
  // this one.
  auto describe = [&](std::string_view key) -> ArgDoc {
    if (key == "children") return children;
    if (key == "child") return nested;
    if (key == "include_descendants" || key == "incoming") return flag();
    // The fallbacks given here and in `flag` repeat the member defaults of the structs in tree.h;
    // a default changed there must be changed here as well.
    if (key == "max_depth") return ArgDoc{.type = "integer", .fallback = "1"};
    // Reached for a field's value only: `content` answers its own "value" as plain text, and the
    // page node is described separately.
    if (key == "value") return value_doc();
    if (key == "range") {
      ArgDoc expr = date_expr_doc();
      // Both bounds are required, matching read_date_range, so the flag is set once before the
      // expression is copied to each.
      expr.required = true;
      ArgDoc from = expr, to = expr;
      from.key = "from";
      to.key = "to";
      return ArgDoc{.type = "object", .note = "or `[from, to]`", .members = {from, to}};
    }
    // Keys without a special description, such as "relation_type" or "block_id", are plain text
    // without a note.
    return text({});
  };
  // Builds one entry for every kind in `when`, which must therefore share a member table; "and"
  // and "or" can be listed together because both use kChildrenMembers.
  auto kind = [&](std::initializer_list<std::string> when, std::span<const MemberSpec> specs,
                  FunctionRef<jsonr::ArgDoc(std::string_view)> how) {
    return jsonr::ArgVariant{.when = when, .members = kind_members(specs, how)};
  };
  auto field = [&](std::string_view key) -> ArgDoc {
    if (key == "cmp") {
      return ArgDoc{.type = "string", .values = {.what = "query comparison", .values = cmp_names()}};
    }
    if (key == "id") return text("the field's name or id");
    return describe(key);
  };
  auto content = [&](std::string_view key) -> ArgDoc {
    if (key == "cmp") {
      return ArgDoc{.type = "string", .values = {.what = "query text comparison", .values = text_cmp_names()}};
    }
    return text(key == "value" ? "the text, or the pattern for `regex`" : "");
  };
  // Ignores the key, because kLinkMembers has a single entry.
  auto link = [&](std::string_view) { return text("a page title"); };
  auto supertag = [&](std::string_view key) { return key == "id" ? text("the supertag's name or id") : describe(key); };
  // Written out by hand because page has no member table; changes to read_page have to be repeated
  // here.
  ArgDoc page_type{.key = "type",
                   .type = "string",
                   .required = true,
                   .values = {.what = "query page selector", .values = internal::kPageRefNames}};
  // Not marked as required because that depends on "type": title and id need it, while is_journal
  // does without.
  ArgDoc page_value{.key = "value", .type = "string", .note = "the title or id; none for `is_journal`"};
  return ArgDoc{
      .type = "object",
      .note =
          "a query tree, as `parse_query` answers it (docs/query.md); a node is also taken as an array of `op` "
          "and then its members in the order listed (not `page`)",
      .members = {ArgDoc{.key = "op",
                         .type = "string",
                         .required = true,
                         .values = {.what = "query node kind", .values = node_kind_names()}}},
      .choice = "op",
      .variants = {kind({"and", "or"}, kChildrenMembers, describe), kind({"not", "ancestor"}, kChildMembers, describe),
                   kind({"supertag"}, kSupertagMembers, supertag), kind({"field"}, kFieldMembers, field),
                   kind({"content"}, kContentMembers, content),
                   jsonr::ArgVariant{.when = {"page"}, .members = {page_type, page_value}},
                   kind({"links_to", "linked_from"}, kLinkMembers, link),
                   kind({"semantic_relation"}, kRelationMembers, describe),
                   kind({"date_range"}, kDateRangeMembers, describe), kind({"parent"}, kParentMembers, describe)},
      .origin = "query tree"};
}

// The root's tag must be a name here, while nodes below it may use an index. {"op": 0, "children":
// []} is refused as a root but accepted as a child. The root counts as level 1, and on failure the
// partly read node is dropped and only the status is returned.
Result<Node> query_node_from_json(const json& value) {
  Node out;
  TAVRIN_RETURN_IF_ERROR(read_node(value, false, 1, out));
  return out;
}

// Differs from query_node_from_json only in reading the root by the rules for nested nodes, so a
// numeric tag is accepted there too. The level count also starts at 1, whatever the value was
// embedded in.
Result<Node> visit_query_node(const json& value) {
  Node out;
  TAVRIN_RETURN_IF_ERROR(read_node(value, true, 1, out));
  return out;
}

}  // namespace tavrin::query
