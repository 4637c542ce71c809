// Fuzz entry for the query language. The bytes are read as query text and
// as a JSON tree. Whatever arrives must fail cleanly or give a tree that
// survives its round trips:
//   - the JSON form reads back (from the value and from its text) into an
//     equal tree;
//   - the printed text, where the language can express the tree, parses
//     back into the same tree with nested groups of one kind merged, and
//     prints again to the same text;
//   - the planner either refuses it with a message or gives a statement
//     that SQLite prepares over the tables it reads, binding every value
//     it made (only an empty and/or may fail to prepare).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "common/json_reader.h"
#include "common/strings.h"
#include "db/query/planner.h"
#include "db/regexp.h"
#include "query/lexer.h"
#include "query/parser.h"
#include "query/printer.h"
#include "query/tree.h"
#include "query/tree_json.h"
#include "support/query_trees.h"

namespace {

using namespace tavrin::query;
using tavrin::testing::flattened;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool is_bare_word(std::string_view id) {
  auto tokens = lex_query(id);
  return tokens.ok() && tokens->size() == 2 && (*tokens)[0].kind == TokenKind::kIdent && (*tokens)[0].text == id;
}

// A reference text that a bracket pair cannot carry unchanged: it holds the
// closing pair, ends in the closing character, or has white space at an end
// (trimmed when read back).
bool bad_ref(std::string_view s, char close) {
  const std::string pair(2, close);
  if (s.find(pair) != std::string_view::npos || (!s.empty() && s.back() == close)) return true;
  std::u32string chars = tavrin::decode_utf8_lossy(s);
  return !chars.empty() && (is_query_space(chars.front()) || is_query_space(chars.back()));
}

bool bad_value(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kNum: return !(v.as_num() >= 0) || std::isinf(v.as_num());
    case ValueKind::kArr: {
      // "[[" of a list opening with a list or a page reference reads back
      // as a page reference.
      const Value::Arr& items = v.as_arr();
      if (!items.empty() && (items[0].kind() == ValueKind::kArr ||
                             (items[0].kind() == ValueKind::kRef && items[0].as_ref().kind == RefKind::kPage))) {
        return true;
      }
      for (const Value& e : items) {
        if (bad_value(e)) return true;
      }
      return false;
    }
    case ValueKind::kRef: return bad_ref(v.as_ref().value, v.as_ref().kind == RefKind::kPage ? ']' : ')');
    case ValueKind::kDateExpr: return v.as_date_expr().kind == DateExprKind::kAbsolute;
    case ValueKind::kStr:
    case ValueKind::kBool:
    case ValueKind::kDate: return false;
  }
  return false;
}

// Whether the tree holds something its printed text cannot carry (the
// printer's documented exceptions).
bool inexpressible(const Node& n, bool under_ancestor) {
  auto any = [&](const std::vector<Node>& children) {
    if (children.size() < 2) return true;
    for (const Node& c : children) {
      if (inexpressible(c, false)) return true;
    }
    return false;
  };
  switch (n.kind()) {
    case NodeKind::kAnd: return any(n.as<Node::And>().children);
    case NodeKind::kOr: return any(n.as<Node::Or>().children);
    case NodeKind::kNot: return inexpressible(*n.as<Node::Not>().child, false);
    case NodeKind::kAncestor: return under_ancestor || inexpressible(*n.as<Node::Ancestor>().child, true);
    case NodeKind::kSupertag: return !is_bare_word(n.as<Node::Supertag>().id);
    case NodeKind::kField: return !is_bare_word(n.as<Node::Field>().id) || bad_value(n.as<Node::Field>().value);
    case NodeKind::kContent: {
      const auto& c = n.as<Node::Content>();
      if (c.cmp != TextCmp::kRegex) return false;
      auto tokens = lex_query("/" + c.value + "/");
      return !tokens.ok() || tokens->size() != 2 || (*tokens)[0].text != c.value;
    }
    case NodeKind::kPage: {
      const PageRef& p = n.as<Node::Page>().ref;
      return p.kind == PageRefKind::kId || (p.kind == PageRefKind::kTitle && bad_ref(p.value, ']'));
    }
    case NodeKind::kLinksTo: return bad_ref(n.as<Node::LinksTo>().id, ']');
    case NodeKind::kLinkedFrom: return bad_ref(n.as<Node::LinkedFrom>().id, ']');
    case NodeKind::kSemanticRelation: {
      const auto& r = n.as<Node::SemanticRelation>();
      return r.max_depth < 1 || r.max_depth > 5 || bad_ref(r.target_block_id, ')');
    }
    case NodeKind::kDateRange: return true;
    case NodeKind::kParent: return bad_ref(n.as<Node::Parent>().block_id, ')');
  }
  return true;
}

void check_tree(const Node& tree) {
  check(query_depth(tree) <= kMaxQueryDepth);
  Node copy = tree;
  check(copy == tree);

  const nlohmann::json j = query_node_to_json(tree);
  auto back = query_node_from_json(j);
  check(back.ok() && *back == tree);
  auto reparsed = tavrin::jsonr::parse_json_text(j.dump(), 1024);
  check(reparsed.ok());
  auto from_text = visit_query_node(*reparsed);
  check(from_text.ok() && *from_text == tree);

  const std::string text = stringify_query(tree);
  auto again = parse_query(text);
  // "((" printed by a group that opens with a group reads as a block
  // reference: such text fails to parse, never to a different tree.
  const bool double_paren = text.find("((") != std::string::npos;
  if (inexpressible(tree, false)) return;
  if (!again.ok()) {
    check(double_paren);
    return;
  }
  check(*again == flattened(tree));
  check(stringify_query(*again) == text);
}

}  // namespace

// The tables and columns plans read, on one in-memory connection.
constexpr const char* kPlanTables = R"sql(
CREATE TABLE pages (id TEXT PRIMARY KEY, title TEXT, is_journal INTEGER);
CREATE TABLE blocks (id TEXT PRIMARY KEY, page_id TEXT NOT NULL, parent_id TEXT, content TEXT NOT NULL,
  heading INTEGER, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE INDEX idx_blocks_updated_at ON blocks(updated_at);
CREATE TABLE block_supertags (block_id TEXT NOT NULL, supertag_id TEXT NOT NULL);
CREATE TABLE supertags (id TEXT PRIMARY KEY, parent_id TEXT);
CREATE TABLE field_definitions (id TEXT PRIMARY KEY, name TEXT);
CREATE TABLE field_values (block_id TEXT NOT NULL, field_def_id TEXT NOT NULL, value TEXT NOT NULL);
CREATE TABLE links (source_block_id TEXT NOT NULL, target_page_id TEXT, target_block_id TEXT);
CREATE TABLE semantic_relation_types (id TEXT PRIMARY KEY, name TEXT, forward_label TEXT, inverse_label TEXT);
CREATE TABLE semantic_relations (source_block_id TEXT NOT NULL, target_block_id TEXT NOT NULL,
  relation_type_id TEXT NOT NULL);
CREATE VIRTUAL TABLE blocks_fts USING fts5(content, content='blocks', content_rowid='rowid', tokenize='trigram');
)sql";

sqlite3* plan_connection() {
  static sqlite3* conn = [] {
    sqlite3* c = nullptr;
    check(sqlite3_open(":memory:", &c) == SQLITE_OK);
    check(sqlite3_exec(c, kPlanTables, nullptr, nullptr, nullptr) == SQLITE_OK);
    check(tavrin::db::register_regexp_function(c).ok());
    return c;
  }();
  return conn;
}

bool has_empty_group(const Node& n) {
  switch (n.kind()) {
    case NodeKind::kAnd:
    case NodeKind::kOr: {
      const auto& children = n.kind() == NodeKind::kAnd ? n.as<Node::And>().children : n.as<Node::Or>().children;
      if (children.empty()) return true;
      for (const Node& c : children) {
        if (has_empty_group(c)) return true;
      }
      return false;
    }
    case NodeKind::kNot: return has_empty_group(*n.as<Node::Not>().child);
    case NodeKind::kAncestor: return has_empty_group(*n.as<Node::Ancestor>().child);
    default: return false;
  }
}

// Every statement of the plan prepares (or the tree holds an empty group).
// The plan's statement and its walking forms bind every value the plan
// made; the cost counts sets only, so it may leave values out, but every
// parameter it has is one of the plan's or its own bound `own`.
void check_prepares(const Node& tree, const std::string& sql, const tavrin::query_exec::PlannedQuery& plan,
                    const char* own = nullptr) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(plan_connection(), sql.c_str(), -1, &stmt, nullptr);
  check(rc == SQLITE_OK || has_empty_group(tree));
  if (stmt == nullptr) return;
  if (own == nullptr) {
    check(static_cast<size_t>(sqlite3_bind_parameter_count(stmt)) == plan.parameters.size());
    for (const auto& p : plan.parameters) check(sqlite3_bind_parameter_index(stmt, p.name.c_str()) != 0);
  } else {
    for (int i = 1; i <= sqlite3_bind_parameter_count(stmt); ++i) {
      const char* name = sqlite3_bind_parameter_name(stmt, i);
      check(name != nullptr);
      bool known = std::string_view(name) == own;
      for (const auto& p : plan.parameters) known = known || p.name == name;
      check(known);
    }
  }
  sqlite3_finalize(stmt);
}

void check_plan(const Node& tree) {
  auto plan = tavrin::query_exec::build_query_statement(tree, {500, std::nullopt, CalendarDate{2024, 6, 12}});
  if (!plan.ok()) {
    check(!plan.status().message().empty());
    return;
  }
  check_prepares(tree, plan->sql, *plan);
  // The walking form, its sample and its cost come together, over the same
  // values (the cost with its bound besides).
  check(plan->walk_sql.empty() == plan->sample_sql.empty() && plan->walk_sql.empty() == plan->cost_sql.empty());
  if (!plan->walk_sql.empty()) {
    check_prepares(tree, plan->walk_sql, *plan);
    check_prepares(tree, plan->sample_sql, *plan);
    check_prepares(tree, plan->cost_sql, *plan, std::string(tavrin::query_exec::kCostCap).c_str());
  }
  for (size_t index : plan->supertag_params) {
    check(index < plan->parameters.size() && std::holds_alternative<std::string>(plan->parameters[index].value));
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = parse_query(text);
  if (tree.ok()) {
    check_tree(*tree);
    check_plan(*tree);
  } else {
    check(!tree.error().message.empty());
  }
  auto doc = tavrin::jsonr::parse_json_text(text, 128);
  if (doc.ok()) {
    auto read = query_node_from_json(*doc);
    if (read.ok()) {
      check_tree(*read);
      check_plan(*read);
    }
    auto nested = visit_query_node(*doc);
    if (nested.ok()) check_tree(*nested);
  }
  return 0;
}
