// Query tree and value types: names, dates, and the copy, comparison and
// destruction of trees, all done with explicit work lists so that no tree
// depth can exhaust the stack.
#include "query/tree.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

namespace tavrin::query {

// ---------------------------------------------------------------------------
// Dates.

bool is_valid_date(int64_t year, int64_t month, int64_t day) {
  // The month is checked first because it indexes the table below. The year is not limited here.
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int limit = kDays[month - 1];
  // Gregorian leap rule: 2024 and 2000 have 29 days in February, 1900 has 28.
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) limit = 29;
  return day <= limit;
}

// Accepts exactly YYYY-MM-DD with a real calendar day: "2024-02-29" parses, while "2023-02-29" and
// "2024-2-29" give nullopt. The helper lambdas index without a bounds check, so the length test
// must come before any use of them.
std::optional<CalendarDate> parse_calendar_date(std::string_view t) {
  auto digit = [&](size_t i) { return t[i] >= '0' && t[i] <= '9'; };
  auto num = [&](size_t from, size_t n) {
    int v = 0;
    for (size_t i = from; i < from + n; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  // The positions of the digits, skipping the dashes at 4 and 7. Without this test num() would
  // turn other characters into meaningless numbers.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!digit(i)) return std::nullopt;
  }
  int y = num(0, 4), m = num(5, 2), d = num(8, 2);
  if (!is_valid_date(y, m, d)) return std::nullopt;
  // The narrowing loses nothing, since the month is at most 12 and the day at most 31 by now.
  return CalendarDate{y, static_cast<uint8_t>(m), static_cast<uint8_t>(d)};
}

// Years outside 0 to 9999 get a sign and at least four digits: 12345 gives "+12345-01-02" and -5
// gives "-0005-01-02". parse_calendar_date() rejects both forms, as they are longer than ten
// characters.
std::string format_calendar_date(const CalendarDate& d) {
  if (d.year >= 0 && d.year <= 9999) return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
  return fmt::format("{:+05}-{:02}-{:02}", d.year, d.month, d.day);
}

// ---------------------------------------------------------------------------
// Names.

namespace {

// Indexed by the enumeration's value: the order is part of the JSON format.
constexpr std::array<std::string_view, 8> kCmpNames = {"eq", "neq", "lt", "lte", "gt", "gte", "in", "not_in"};
// The same index rule holds for this table and the ones below: a new enumerator needs its name at
// the matching position.
constexpr std::array<std::string_view, 5> kTextCmpNames = {"contains", "starts_with", "ends_with", "regex", "equals"};
constexpr std::array<std::string_view, 10> kDateExprKindNames = {"absolute",    "today",     "yesterday", "tomorrow",
                                                                 "this_week",   "last_week", "next_week", "this_month",
                                                                 "last_n_days", "overdue"};
constexpr std::array<std::string_view, 7> kValueKindNames = {"str", "num", "bool", "arr", "date", "date_expr", "ref"};
// Sized by kNodeKindCount, so a surplus name fails to compile, but a forgotten one leaves an empty
// name at the end.
constexpr std::array<std::string_view, kNodeKindCount> kNodeKindNames = {
    "and",      "or",       "not",         "supertag",          "field",      "content", "page",
    "ancestor", "links_to", "linked_from", "semantic_relation", "date_range", "parent"};

}  // namespace

// The argument must be a real enumerator: this lookup and the four after it index the table
// without a check.
std::string_view cmp_name(Cmp c) {
  return kCmpNames[static_cast<size_t>(c)];
}
std::string_view text_cmp_name(TextCmp c) {
  return kTextCmpNames[static_cast<size_t>(c)];
}
std::string_view date_expr_kind_name(DateExprKind k) {
  return kDateExprKindNames[static_cast<size_t>(k)];
}
std::string_view value_kind_name(ValueKind k) {
  return kValueKindNames[static_cast<size_t>(k)];
}
std::string_view node_kind_name(NodeKind k) {
  return kNodeKindNames[static_cast<size_t>(k)];
}
// A name's position in the span is its enumerator's value. The span views a constant table, so it
// stays valid for the whole run.
std::span<const std::string_view> cmp_names() {
  return kCmpNames;
}
std::span<const std::string_view> text_cmp_names() {
  return kTextCmpNames;
}
std::span<const std::string_view> date_expr_kind_names() {
  return kDateExprKindNames;
}
std::span<const std::string_view> value_kind_names() {
  return kValueKindNames;
}
std::span<const std::string_view> node_kind_names() {
  return kNodeKindNames;
}

// Compares only the data that the kind uses, so two `today` expressions are equal whatever their
// unused date and day count hold.
bool operator==(const DateExpr& a, const DateExpr& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == DateExprKind::kAbsolute) return a.date == b.date;
  if (a.kind == DateExprKind::kLastNDays) return a.days == b.days;
  return true;
}

// A journal test has no meaningful value, so leftover text in it does not make two of them differ.
bool operator==(const PageRef& a, const PageRef& b) {
  return a.kind == b.kind && (a.kind == PageRefKind::kIsJournal || a.value == b.value);
}

// ---------------------------------------------------------------------------
// Values.

Value Value::str(std::string s) {
  // Each factory names its alternative outright, so no implicit conversion can choose another one,
  // such as a number for a truth value.
  return Value(Data(std::in_place_type<std::string>, std::move(s)));
}
Value Value::num(double d) {
  return Value(Data(std::in_place_type<double>, d));
}
Value Value::boolean(bool b) {
  return Value(Data(std::in_place_type<bool>, b));
}
Value Value::arr(Arr items) {
  return Value(Data(std::in_place_type<Arr>, std::move(items)));
}
Value Value::date(CalendarDate d) {
  return Value(Data(std::in_place_type<CalendarDate>, d));
}
Value Value::date_expr(DateExpr e) {
  return Value(Data(std::in_place_type<DateExpr>, e));
}
Value Value::ref(Ref r) {
  return Value(Data(std::in_place_type<Ref>, std::move(r)));
}

// Starts as an empty text so that data_ is valid before the real content arrives. Anything but a
// list is copied in one step; a list is walked with pairs of source and destination.
Value::Value(const Value& other) : data_(std::string()) {
  if (other.kind() != ValueKind::kArr) {
    data_ = other.data_;
    return;
  }
  std::vector<std::pair<const Value*, Value*>> work{{&other, this}};
  while (!work.empty()) {
    // The pair is copied out before pop_back(), since the pushes below may reallocate the work
    // list.
    auto [src, dst] = work.back();
    work.pop_back();
    if (const Arr* items = std::get_if<Arr>(&src->data_)) {
      // Elements start as empty texts and are filled in later; the list is
      // never resized again, so the pointers stay valid.
      Arr& copy = dst->data_.emplace<Arr>(items->size());
      for (size_t i = 0; i < items->size(); ++i) work.emplace_back(&(*items)[i], &copy[i]);
    } else {
      dst->data_ = src->data_;  // a scalar alternative: no recursion
    }
  }
}

Value& Value::operator=(const Value& other) {
  // The full copy exists before the old content is dropped, so assigning a list one of its own
  // elements works, and a copy that throws leaves this value unchanged.
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // Taken out first: `other` may live inside the list this value drops.
    Data taken = std::move(other.data_);
    // Elements of a dropped list are destroyed here through ~Value, which flattens whatever they
    // hold.
    data_ = std::move(taken);
  }
  return *this;
}

// Nested lists are unpacked into one flat list, so destruction never goes deeper than a fixed
// number of calls. For [[1, 2], 3], 3 is dropped first, then [1, 2] hands over its elements and is
// dropped empty, then 2 and 1 follow.
Value::~Value() {
  Arr* items = std::get_if<Arr>(&data_);
  // Besides being a shortcut, this ends the recursion: the values destroyed inside the loop are
  // scalars or emptied lists and return here.
  if (items == nullptr || items->empty()) return;
  Arr pending = std::move(*items);
  while (!pending.empty()) {
    // Moved out of `pending` before anything is pushed, as growing the vector would invalidate a
    // reference to its last element.
    Value last = std::move(pending.back());
    pending.pop_back();
    if (Arr* inner = std::get_if<Arr>(&last.data_)) {
      for (Value& v : *inner) pending.push_back(std::move(v));
      // Leaves `last` with an empty list, so its own destructor at the end of this round returns
      // at once.
      inner->clear();
    }
  }
}

bool operator==(const Value& a, const Value& b) {
  // With at most one list involved the variant comparison cannot recurse: different alternatives
  // are unequal and scalars compare by value. A NaN is unequal even to itself, and so is a list
  // that contains one.
  if (a.kind() != ValueKind::kArr || b.kind() != ValueKind::kArr) return a.data_ == b.data_;
  std::vector<std::pair<const Value*, const Value*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->kind() != y->kind()) return false;
    if (x->kind() == ValueKind::kArr) {
      const Value::Arr& xs = x->as_arr();
      const Value::Arr& ys = y->as_arr();
      // Equal sizes are needed before indexing both lists together. Order counts: [1, 2] differs
      // from [2, 1].
      if (xs.size() != ys.size()) return false;
      for (size_t i = 0; i < xs.size(); ++i) work.emplace_back(&xs[i], &ys[i]);
    } else if (!(x->data_ == y->data_)) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Nodes.

namespace {

// Moves the node's sub-nodes to `out`. What stays behind are moved-from
// nodes, which have no sub-nodes of their own (an emptied list, or a child
// holding an emptied node), so destroying them recurses no further.
void take_sub_nodes(Node& n, std::vector<Node>& out) {
  for (Node& c : sub_nodes(n)) out.push_back(std::move(c));
}

// Lets the destructor of a leaf return without setting up a work list.
bool has_sub_nodes(const Node& n) {
  return !sub_nodes(n).empty();
}

// The deepest list nesting of a value: 0 for a scalar, 1 for a flat list.
size_t value_depth(const Value& v) {
  if (v.kind() != ValueKind::kArr) return 0;
  size_t deepest = 0;
  // Only lists enter the work list, since as_arr() is called on every entry. For [1, [2, [3]]] the
  // depths seen are 1, 2 and 3, so the result is 3.
  std::vector<std::pair<const Value*, size_t>> work{{&v, 1}};
  while (!work.empty()) {
    auto [x, depth] = work.back();
    work.pop_back();
    deepest = std::max(deepest, depth);
    for (const Value& e : x->as_arr()) {
      if (e.kind() == ValueKind::kArr) work.emplace_back(&e, depth + 1);
    }
  }
  return deepest;
}

}  // namespace

Node Node::make_and(std::vector<Node> children) {
  return Node(And{std::move(children)});
}
Node Node::make_or(std::vector<Node> children) {
  return Node(Or{std::move(children)});
}
Node Node::make_not(Node child) {
  // The child moves into its own allocation, so a node built here has one. The printer and
  // sub_nodes() still allow for a null child.
  return Node(Not{std::make_unique<Node>(std::move(child))});
}
Node Node::make_ancestor(Node child) {
  return Node(Ancestor{std::make_unique<Node>(std::move(child))});
}

// Copies from the top down: each popped pair gives the destination its kind and data, and its
// sub-nodes are queued as further pairs.
Node::Node(const Node& other) {
  std::vector<std::pair<const Node*, Node*>> work{{&other, this}};
  // Inner nodes get placeholder sub-nodes that are filled in later; their
  // lists are never resized again, so the pointers stay valid.
  auto copy_list = [&](const std::vector<Node>& src, std::vector<Node>& dst) {
    dst.resize(src.size());
    for (size_t i = 0; i < src.size(); ++i) work.emplace_back(&src[i], &dst[i]);
  };
  auto copy_one = [&](const std::unique_ptr<Node>& src, std::unique_ptr<Node>& dst) {
    dst = std::make_unique<Node>();
    if (src) work.emplace_back(src.get(), dst.get());
  };
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    // There is no default case, so a new node kind must be added here; otherwise its copy would
    // silently stay a default node.
    switch (src->kind()) {
      case NodeKind::kAnd: copy_list(src->as<And>().children, dst->data_.emplace<And>().children); break;
      case NodeKind::kOr: copy_list(src->as<Or>().children, dst->data_.emplace<Or>().children); break;
      case NodeKind::kNot: copy_one(src->as<Not>().child, dst->data_.emplace<Not>().child); break;
      case NodeKind::kAncestor: copy_one(src->as<Ancestor>().child, dst->data_.emplace<Ancestor>().child); break;
      case NodeKind::kSupertag: dst->data_.emplace<Supertag>(src->as<Supertag>()); break;
      // The one leaf whose data can nest: its value is copied by Value's own copy constructor,
      // which uses a work list too.
      case NodeKind::kField: dst->data_.emplace<Field>(src->as<Field>()); break;
      case NodeKind::kContent: dst->data_.emplace<Content>(src->as<Content>()); break;
      case NodeKind::kPage: dst->data_.emplace<Page>(src->as<Page>()); break;
      case NodeKind::kLinksTo: dst->data_.emplace<LinksTo>(src->as<LinksTo>()); break;
      case NodeKind::kLinkedFrom: dst->data_.emplace<LinkedFrom>(src->as<LinkedFrom>()); break;
      case NodeKind::kSemanticRelation: dst->data_.emplace<SemanticRelation>(src->as<SemanticRelation>()); break;
      case NodeKind::kDateRange: dst->data_.emplace<DateRange>(src->as<DateRange>()); break;
      case NodeKind::kParent: dst->data_.emplace<Parent>(src->as<Parent>()); break;
    }
  }
}

Node& Node::operator=(const Node& other) {
  // Copying first keeps `node = <one of its own descendants>` correct, because the source is read
  // in full before the old subtree goes away.
  if (this != &other) *this = Node(other);
  return *this;
}

Node& Node::operator=(Node&& other) noexcept {
  if (this != &other) {
    // Taken out first: `other` may live inside the subtree this node drops.
    Data taken = std::move(other.data_);
    // The old children are destroyed in this assignment, each through ~Node, so a deep subtree is
    // flattened here as well.
    data_ = std::move(taken);
  }
  return *this;
}

Node::~Node() {
  if (!has_sub_nodes(*this)) return;
  // Every descendant is moved to one flat list and destroyed there once it
  // has no sub-nodes of its own.
  std::vector<Node> pending;
  // For (a or b) and c, the list starts as the `or` and c. c is destroyed first, then the `or` is
  // popped, hands over a and b and is destroyed without them, and b and a follow.
  take_sub_nodes(*this, pending);
  while (!pending.empty()) {
    // Taken off the list before its sub-nodes are appended, because appending may move the list's
    // storage. It is destroyed at the end of each round, when only moved-from children remain in
    // it.
    Node last = std::move(pending.back());
    pending.pop_back();
    take_sub_nodes(last, pending);
  }
}

// Structural equality, not equality of meaning: "a and b" differs from "b and a", and a nested
// group differs from the same members written flat.
bool operator==(const Node& a, const Node& b) {
  std::vector<std::pair<const Node*, const Node*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    // Must come first, as the cases below read both nodes as the kind of x.
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case NodeKind::kAnd:
      case NodeKind::kOr:
      case NodeKind::kNot:
      case NodeKind::kAncestor: {
        auto xs = sub_nodes(*x), ys = sub_nodes(*y);
        // Also separates a `not` or `ancestor` without a child from one that has it, since
        // sub_nodes() gives zero or one element for these.
        if (xs.size() != ys.size()) return false;
        for (size_t i = 0; i < xs.size(); ++i) work.emplace_back(&xs[i], &ys[i]);
        break;
      }
      case NodeKind::kSupertag: {
        const auto &p = x->as<Node::Supertag>(), &q = y->as<Node::Supertag>();
        if (p.id != q.id || p.include_descendants != q.include_descendants) return false;
        break;
      }
      case NodeKind::kField: {
        const auto &p = x->as<Node::Field>(), &q = y->as<Node::Field>();
        // The value comparison handles nested lists with its own work list, so it adds no
        // recursion.
        if (p.id != q.id || p.cmp != q.cmp || !(p.value == q.value)) return false;
        break;
      }
      case NodeKind::kContent: {
        const auto &p = x->as<Node::Content>(), &q = y->as<Node::Content>();
        if (p.cmp != q.cmp || p.value != q.value) return false;
        break;
      }
      case NodeKind::kPage:
        if (!(x->as<Node::Page>().ref == y->as<Node::Page>().ref)) return false;
        break;
      case NodeKind::kLinksTo:
        if (x->as<Node::LinksTo>().id != y->as<Node::LinksTo>().id) return false;
        break;
      case NodeKind::kLinkedFrom:
        if (x->as<Node::LinkedFrom>().id != y->as<Node::LinkedFrom>().id) return false;
        break;
      case NodeKind::kSemanticRelation: {
        const auto &p = x->as<Node::SemanticRelation>(), &q = y->as<Node::SemanticRelation>();
        // Depths 0 and 1 are different here although the printer writes them the same way.
        if (p.relation_type != q.relation_type || p.target_block_id != q.target_block_id || p.incoming != q.incoming ||
            p.max_depth != q.max_depth) {
          return false;
        }
        break;
      }
      case NodeKind::kDateRange: {
        const auto &p = x->as<Node::DateRange>(), &q = y->as<Node::DateRange>();
        if (p.field_id != q.field_id || !(p.range == q.range)) return false;
        break;
      }
      case NodeKind::kParent: {
        const auto &p = x->as<Node::Parent>(), &q = y->as<Node::Parent>();
        if (p.block_id != q.block_id || p.include_descendants != q.include_descendants) return false;
        break;
      }
    }
  }
  return true;
}

// The one place that knows where each kind keeps its children; copying and printing have their own
// switches. The span points into the node, so it is valid only until the child list changes or the
// child is replaced.
std::span<Node> sub_nodes(Node& n) {
  switch (n.kind()) {
    case NodeKind::kAnd: return n.as<Node::And>().children;
    case NodeKind::kOr: return n.as<Node::Or>().children;
    case NodeKind::kNot: {
      Node* c = n.as<Node::Not>().child.get();
      // Presents the single owned child as an array of one, or as an empty span when there is
      // none.
      return {c, c ? 1u : 0u};
    }
    case NodeKind::kAncestor: {
      Node* c = n.as<Node::Ancestor>().child.get();
      return {c, c ? 1u : 0u};
    }
    case NodeKind::kSupertag:
    case NodeKind::kField:
    case NodeKind::kContent:
    case NodeKind::kPage:
    case NodeKind::kLinksTo:
    case NodeKind::kLinkedFrom:
    case NodeKind::kSemanticRelation:
    case NodeKind::kDateRange:
    case NodeKind::kParent: return {};
  }
  return {};
}

std::span<const Node> sub_nodes(const Node& n) {
  // The cast only lets both overloads share one switch: nothing is modified, and the result is
  // again a view of constant nodes.
  return sub_nodes(const_cast<Node&>(n));
}

// Counts levels of nodes, where a single leaf is 1, plus the list nesting of a field's value. For
// not (a and b in [x, [y]]), the `not` is at 1, the `and` at 2 and the field at 3, and its value
// adds 2, giving 5.
size_t query_depth(const Node& node) {
  size_t deepest = 0;
  std::vector<std::pair<const Node*, size_t>> work{{&node, 1}};
  while (!work.empty()) {
    auto [n, depth] = work.back();
    work.pop_back();
    size_t here = depth;
    // Added to this node's own figure only; the depth passed on to sub-nodes stays a pure node
    // count.
    if (const auto* f = n->get_if<Node::Field>()) here += value_depth(f->value);
    deepest = std::max(deepest, here);
    for (const Node& c : sub_nodes(*n)) work.emplace_back(&c, depth + 1);
  }
  return deepest;
}

}  // namespace tavrin::query
