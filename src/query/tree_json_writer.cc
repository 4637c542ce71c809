// Query tree JSON, the writer: nodes and values into their JSON objects
// through one work list, so no tree, however deep, recurses.
#include "query/tree_json.h"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "query/tree_json_internal.h"

namespace tavrin::query {

namespace {

using internal::kPageRefNames;
using internal::kRefNames;

// The kind's number indexes kRefNames directly, so the table must keep RefKind's order and hold a
// name for each kind.
std::string_view ref_kind_name(RefKind k) {
  return kRefNames[static_cast<size_t>(k)];
}

// Only an absolute date and last_n_days carry a "value"; for other kinds the key is left out, not
// written as null.
json date_expr_json(const DateExpr& e) {
  json o = json::object();
  o["kind"] = date_expr_kind_name(e.kind);
  if (e.kind == DateExprKind::kAbsolute) o["value"] = format_calendar_date(e.date);
  if (e.kind == DateExprKind::kLastNDays) o["value"] = e.days;
  return o;
}

// One pending write: a node or a value into its place in the result, which
// is never moved once its container has been sized.
struct WriteJob {
  // Exactly one of node and value is set, and a null node tells the loop to write the value. Both
  // point into the caller's tree, which must stay unchanged until the work list is empty.
  const Node* node;
  const Value* value;
  json* out;
};

// Finishes a scalar at once but only queues the elements of an array, so nested arrays lengthen
// the work list instead of the call stack.
void write_value(const Value& v, json& o, std::vector<WriteJob>& work) {
  o = json::object();
  o["type"] = value_kind_name(v.kind());
  json& content = o["value"];
  switch (v.kind()) {
    case ValueKind::kStr: content = v.as_str(); break;
    case ValueKind::kNum: content = v.as_num(); break;
    case ValueKind::kBool: content = v.as_bool(); break;
    case ValueKind::kArr: {
      const Value::Arr& items = v.as_arr();
      content = json::array();
      auto& slots = content.get_ref<json::array_t&>();
      // Sized in full before any address is taken: growing the array later would move its elements
      // and leave the queued pointers dangling. Three items give three null slots and three jobs.
      slots.resize(items.size());
      for (size_t i = 0; i < items.size(); ++i) work.push_back({nullptr, &items[i], &slots[i]});
      break;
    }
    case ValueKind::kDate: content = format_calendar_date(v.as_date()); break;
    case ValueKind::kDateExpr: content = date_expr_json(v.as_date_expr()); break;
    // nlohmann turns a braced list into an object when each element is a pair starting with a
    // string, as here; otherwise it would become an array.
    case ValueKind::kRef: content = {{"type", ref_kind_name(v.as_ref().kind)}, {"value", v.as_ref().value}}; break;
  }
}

// Writes the node's own members and queues its children and a field's value, each with the slot it
// must fill.
void write_node(const Node& n, json& o, std::vector<WriteJob>& work) {
  o = json::object();
  o["op"] = node_kind_name(n.kind());
  auto list = [&](const std::vector<Node>& children) {
    json& a = o["children"] = json::array();
    auto& slots = a.get_ref<json::array_t&>();
    // As for arrays, the slots get their final size before their addresses are queued; no children
    // leaves an empty array.
    slots.resize(children.size());
    for (size_t i = 0; i < children.size(); ++i) work.push_back({&children[i], nullptr, &slots[i]});
  };
  auto one = [&](const std::unique_ptr<Node>& child) {
    // Indexing creates the key as null before the test below, so a node without a child is written
    // with "child":null.
    json& c = o["child"];
    if (child) work.push_back({child.get(), nullptr, &c});
  };
  switch (n.kind()) {
    case NodeKind::kAnd: list(n.as<Node::And>().children); break;
    case NodeKind::kOr: list(n.as<Node::Or>().children); break;
    case NodeKind::kNot: one(n.as<Node::Not>().child); break;
    case NodeKind::kAncestor: one(n.as<Node::Ancestor>().child); break;
    case NodeKind::kSupertag: {
      const auto& s = n.as<Node::Supertag>();
      o["id"] = s.id;
      o["include_descendants"] = s.include_descendants;
      break;
    }
    case NodeKind::kField: {
      const auto& f = n.as<Node::Field>();
      o["cmp"] = cmp_name(f.cmp);
      o["id"] = f.id;
      work.push_back({nullptr, &f.value, &o["value"]});
      break;
    }
    case NodeKind::kContent: {
      const auto& c = n.as<Node::Content>();
      o["cmp"] = text_cmp_name(c.cmp);
      o["value"] = c.value;
      break;
    }
    case NodeKind::kPage: {
      const PageRef& p = n.as<Node::Page>().ref;
      o["type"] = kPageRefNames[static_cast<size_t>(p.kind)];
      if (p.kind != PageRefKind::kIsJournal) o["value"] = p.value;
      break;
    }
    case NodeKind::kLinksTo: o["id"] = n.as<Node::LinksTo>().id; break;
    case NodeKind::kLinkedFrom: o["id"] = n.as<Node::LinkedFrom>().id; break;
    case NodeKind::kSemanticRelation: {
      const auto& r = n.as<Node::SemanticRelation>();
      o["incoming"] = r.incoming;
      o["max_depth"] = r.max_depth;
      o["relation_type"] = r.relation_type;
      o["target_block_id"] = r.target_block_id;
      break;
    }
    case NodeKind::kDateRange: {
      const auto& d = n.as<Node::DateRange>();
      o["field_id"] = d.field_id;
      o["range"] = {{"from", date_expr_json(d.range.from)}, {"to", date_expr_json(d.range.to)}};
      break;
    }
    case NodeKind::kParent: {
      const auto& p = n.as<Node::Parent>();
      o["block_id"] = p.block_id;
      o["include_descendants"] = p.include_descendants;
      break;
    }
  }
}

}  // namespace

json query_node_to_json(const Node& node) {
  json out;
  std::vector<WriteJob> work{{&node, nullptr, &out}};
  // Jobs come off the back: for an "and" over a and b, b is written before a. The order doesn't
  // show in the result, because each job already holds its own slot.
  while (!work.empty()) {
    // Copied out before the pop, since the writers push onto this same vector and may reallocate
    // it.
    WriteJob job = work.back();
    work.pop_back();
    if (job.node != nullptr) {
      write_node(*job.node, *job.out, work);
    } else {
      write_value(*job.value, *job.out, work);
    }
  }
  return out;
}

// nlohmann finds this overload by argument-dependent lookup when a Node is converted to json.
void to_json(json& j, const Node& node) {
  j = query_node_to_json(node);
}

}  // namespace tavrin::query
