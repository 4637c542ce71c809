// The query tree: the parsed form of a block query and the leaf values its
// nodes carry.
//
// A `Node` is one of thirteen kinds (`NodeKind`, a closed set in a fixed
// order that is part of the JSON format). Inner kinds combine sub-queries
// (and, or, not, ancestor); leaves select blocks by supertag, field value,
// text content, page, outline position, links, semantic relations or a
// date range. A node owns its sub-nodes outright: copying a tree copies it
// deeply, nothing is shared, there are no parent pointers.
//
// Switch over `node.kind()` without a `default` so the compiler names every
// place a new kind is missing, and reach the members with `node.as<T>()`
// (checked: the wrong kind throws std::bad_variant_access):
//
//   switch (node.kind()) {
//     case NodeKind::kAnd:
//       for (const Node& c : node.as<Node::And>().children) plan(c);
//       break;
//     case NodeKind::kNot: plan(*node.as<Node::Not>().child); break;
//     ...
//   }
//
// Depth. Trees read from JSON or parsed from text are at most
// kMaxQueryDepth levels deep: each node counts one level and each list
// value (`Value::arr`) nested in a field value one more. Deeper input is
// refused with kQueryTooDeepMessage. Trees built in code may be deeper:
// copying, comparing, destroying, printing and writing any tree never
// recurse, so no depth can exhaust the stack. query_depth() measures a tree.
//
// Values are plain data and safe to use from any thread once built; a
// single tree is not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tavrin::query {

inline constexpr size_t kMaxQueryDepth = 128;
inline constexpr std::string_view kQueryTooDeepMessage = "Query nesting too deep";

// A calendar date without time of day or zone (proleptic Gregorian).
struct CalendarDate {
  int32_t year = 1970;
  uint8_t month = 1;  // 1..12
  uint8_t day = 1;    // 1..31
  friend bool operator==(const CalendarDate&, const CalendarDate&) = default;
};
bool is_valid_date(int64_t year, int64_t month, int64_t day);
// Exactly "YYYY-MM-DD" (four-digit year) naming a date that exists.
std::optional<CalendarDate> parse_calendar_date(std::string_view text);
// "%Y-%m-%d": four digits for years 0..9999, a sign and at least four
// digits otherwise ("+10000-01-01", "-0001-12-31").
std::string format_calendar_date(const CalendarDate& d);

// The comparison of a field node.
enum class Cmp : uint8_t { kEq, kNeq, kLt, kLte, kGt, kGte, kIn, kNotIn };
// The comparison of a content node with the block text.
enum class TextCmp : uint8_t { kContains, kStartsWith, kEndsWith, kRegex, kEquals };
// JSON names: "eq" .. "not_in"; "contains" .. "equals". The lists hold
// every name in enumeration order (the index is the value).
std::string_view cmp_name(Cmp c);
std::string_view text_cmp_name(TextCmp c);
std::span<const std::string_view> cmp_names();
std::span<const std::string_view> text_cmp_names();

// A date given directly or relative to today (in UTC, resolved when a query
// is planned). The week and month kinds stand for the first day of their
// period; weeks begin on Monday.
enum class DateExprKind : uint8_t {
  kAbsolute,  // `date`
  kToday,
  kYesterday,
  kTomorrow,
  kThisWeek,
  kLastWeek,
  kNextWeek,
  kThisMonth,
  kLastNDays,  // today minus `days`
  kOverdue,    // today
};
std::string_view date_expr_kind_name(DateExprKind k);  // "absolute" .. "overdue"
std::span<const std::string_view> date_expr_kind_names();

struct DateExpr {
  DateExprKind kind = DateExprKind::kToday;
  CalendarDate date;  // kAbsolute only
  uint32_t days = 0;  // kLastNDays only

  static DateExpr absolute(CalendarDate d) { return {DateExprKind::kAbsolute, d, 0}; }
  static DateExpr last_n_days(uint32_t n) { return {DateExprKind::kLastNDays, {}, n}; }
  // One of the eight kinds that hold nothing.
  static DateExpr of(DateExprKind k) { return {k, {}, 0}; }
  // Compares the kind and the member that kind holds.
  friend bool operator==(const DateExpr& a, const DateExpr& b);
};

// The range of a date_range node.
struct DateRangeValue {
  DateExpr from;
  DateExpr to;
  friend bool operator==(const DateRangeValue&, const DateRangeValue&) = default;
};

// A page reference ([[title]]) or a block reference ((id)) used as a value.
enum class RefKind : uint8_t { kPage, kBlock };
struct Ref {
  RefKind kind = RefKind::kPage;
  std::string value;
  friend bool operator==(const Ref&, const Ref&) = default;
};

// The selector of a page node.
enum class PageRefKind : uint8_t { kTitle, kId, kIsJournal };
struct PageRef {
  PageRefKind kind = PageRefKind::kIsJournal;
  std::string value;  // title or id; empty for kIsJournal
  // Compares the kind and, for title and id, the text.
  friend bool operator==(const PageRef& a, const PageRef& b);
};

enum class ValueKind : uint8_t { kStr, kNum, kBool, kArr, kDate, kDateExpr, kRef };
std::string_view value_kind_name(ValueKind k);  // "str" .. "ref"
std::span<const std::string_view> value_kind_names();

// The value a field is compared with. `arr` lists may hold any values,
// lists included; they may be empty. Build values with the named
// constructors; a default Value is the empty text.
class Value {
 public:
  using Arr = std::vector<Value>;

  Value() : data_(std::string()) {}
  static Value str(std::string s);
  static Value num(double d);
  static Value boolean(bool b);
  static Value arr(Arr items);
  static Value date(CalendarDate d);
  static Value date_expr(DateExpr e);
  static Value ref(Ref r);

  Value(const Value& other);
  Value& operator=(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(Value&& other) noexcept;
  ~Value();

  ValueKind kind() const { return static_cast<ValueKind>(data_.index()); }
  // Checked: the wrong kind throws std::bad_variant_access.
  const std::string& as_str() const { return std::get<std::string>(data_); }
  double as_num() const { return std::get<double>(data_); }
  bool as_bool() const { return std::get<bool>(data_); }
  const Arr& as_arr() const { return std::get<Arr>(data_); }
  Arr& as_arr() { return std::get<Arr>(data_); }
  const CalendarDate& as_date() const { return std::get<CalendarDate>(data_); }
  const DateExpr& as_date_expr() const { return std::get<DateExpr>(data_); }
  const Ref& as_ref() const { return std::get<Ref>(data_); }

  // Numbers compare by floating-point equality (NaN equals nothing).
  friend bool operator==(const Value& a, const Value& b);

 private:
  using Data = std::variant<std::string, double, bool, Arr, CalendarDate, DateExpr, Ref>;
  explicit Value(Data d) : data_(std::move(d)) {}
  Data data_;
};

enum class NodeKind : uint8_t {
  kAnd,
  kOr,
  kNot,
  kSupertag,
  kField,
  kContent,
  kPage,
  kAncestor,
  kLinksTo,
  kLinkedFrom,
  kSemanticRelation,
  kDateRange,
  kParent,
};
inline constexpr size_t kNodeKindCount = 13;
std::string_view node_kind_name(NodeKind k);  // the "op" tag: "and" .. "parent"
std::span<const std::string_view> node_kind_names();

class Node {
 public:
  // Blocks matched by every child (an empty `and` matches every block).
  struct And {
    std::vector<Node> children;
  };
  // Blocks matched by at least one child.
  struct Or {
    std::vector<Node> children;
  };
  // Every block the child does not match. `child` is never null.
  struct Not {
    std::unique_ptr<Node> child;
  };
  // Blocks tagged with the supertag `id` (its id, its name or a path of
  // names such as Parent/Child, resolved when the query runs); with
  // include_descendants also those tagged with a supertag below it.
  struct Supertag {
    std::string id;
    bool include_descendants = false;
  };
  // Blocks whose value of the field named `id` compares with `value`. The
  // names "created_at", "updated_at" and "heading" compare the block's own
  // attribute instead.
  struct Field {
    std::string id;
    Cmp cmp = Cmp::kEq;
    Value value;
  };
  // Blocks whose text compares with `value`; for kRegex `value` is the
  // pattern as written (compiled when the query runs).
  struct Content {
    TextCmp cmp = TextCmp::kContains;
    std::string value;
  };
  // Blocks on the page with that title or id, or on any journal page.
  struct Page {
    PageRef ref;
  };
  // The blocks the child matches and every block below them. `child` is
  // never null.
  struct Ancestor {
    std::unique_ptr<Node> child;
  };
  // Blocks holding a link to the page titled `id`.
  struct LinksTo {
    std::string id;
  };
  // Targets of block links made on the page titled `id`.
  struct LinkedFrom {
    std::string id;
  };
  // Sources of relations of `relation_type` (an id, name or label) whose
  // target is `target_block_id`; with `incoming` the targets of such
  // relations whose source it is. `max_depth` counts hops (0 and 1: direct
  // relations only).
  struct SemanticRelation {
    std::string relation_type;
    std::string target_block_id;
    bool incoming = false;
    uint32_t max_depth = 1;
  };
  // Blocks whose date in the field named `field_id` lies within `range`.
  struct DateRange {
    std::string field_id;
    DateRangeValue range;
  };
  // The direct children of block `block_id`; with include_descendants
  // every block below it.
  struct Parent {
    std::string block_id;
    bool include_descendants = false;
  };

  // Alternatives in NodeKind order: data().index() is the kind.
  using Data = std::variant<And, Or, Not, Supertag, Field, Content, Page, Ancestor, LinksTo, LinkedFrom,
                            SemanticRelation, DateRange, Parent>;

  // An `and` without children.
  Node() = default;
  // A node of the alternative's kind: Node(Node::Supertag{"Task"}).
  template <class T>
  requires std::is_constructible_v<Data, T&&> &&(!std::is_same_v<std::remove_cvref_t<T>, Node>)
      Node(T&& alternative)  // NOLINT: implicit by design, like the variant
      : data_(std::forward<T>(alternative)) {}
  static Node make_and(std::vector<Node> children);
  static Node make_or(std::vector<Node> children);
  static Node make_not(Node child);
  static Node make_ancestor(Node child);

  Node(const Node& other);
  Node& operator=(const Node& other);
  Node(Node&& other) noexcept = default;
  Node& operator=(Node&& other) noexcept;
  ~Node();

  NodeKind kind() const { return static_cast<NodeKind>(data_.index()); }
  // Checked access to the members of this node's kind: the wrong kind
  // throws std::bad_variant_access.
  template <class T>
  const T& as() const {
    return std::get<T>(data_);
  }
  template <class T>
  T& as() {
    return std::get<T>(data_);
  }
  // Null when the node is of another kind.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&data_);
  }
  const Data& data() const { return data_; }

  // Deep, structural equality.
  friend bool operator==(const Node& a, const Node& b);

 private:
  Data data_;
};

// The sub-nodes of an and, or, not or ancestor node, in reading order;
// empty for a leaf (and for a not or ancestor without its child).
std::span<const Node> sub_nodes(const Node& n);
std::span<Node> sub_nodes(Node& n);

// The number of levels on the deepest path: 1 for a lone leaf, one more per
// node below it and per list nested in a field value. Never recurses.
size_t query_depth(const Node& node);

}  // namespace tavrin::query
