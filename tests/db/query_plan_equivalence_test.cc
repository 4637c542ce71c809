// The planner against a reference: the statement shape of one subquery per
// node (INTERSECT, UNION, EXCEPT over every block, the full-text index OR
// LIKE, a bound list for in/not_in) planned word for word, which is slow but
// plainly right. Random trees of every node kind, nested up to six levels,
// with values drawn from a seeded workspace, must give both planners the
// same ids in the same order, whole and page by page, in every form the
// planner offers (plain, walking, and read from the query indexes in answer
// order or by value), on a workspace written after its seed (blocks deleted,
// re-tagged, given equal times, fields renamed), whose query indexes the
// triggers must keep exact.
#include <algorithm>
#include <random>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/strings.h"
#include "db/database.h"
#include "db/query/planner.h"
#include "db/query_indexes_check.h"
#include "query/query.h"
#include "support/test_db.h"

namespace tavrin::query_exec {
namespace {

using query::Cmp;
using query::Node;
using query::NodeKind;
using query::TextCmp;
using query::Value;

constexpr query::CalendarDate kPlanToday{2024, 6, 12};

// ---- The reference planner: one named subquery per node ----

struct RefPlan {
  std::vector<std::pair<std::string, std::string>> ctes;
  PlanContext params;  // only its parameters and counters are used

  std::string cte(std::string sql) {
    std::string name = "q" + std::to_string(params.next_subquery++);
    ctes.emplace_back(name, std::move(sql));
    return name;
  }
  std::string name() { return "q" + std::to_string(params.next_subquery++); }
  std::string param(SqlValue v) { return add_query_param(params, std::move(v)); }
};

std::string_view ref_operator(Cmp c) {
  static constexpr std::string_view kOperators[] = {"=", "!=", "<", "<=", ">", ">=", "IN", "NOT IN"};
  return kOperators[static_cast<size_t>(c)];
}

constexpr std::string_view kRefDayGlob = "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]";

bool is_builtin(std::string_view name) {
  return name == "heading" || name == "created_at" || name == "updated_at";
}

Result<std::string> ref_rhs(RefPlan& p, Cmp cmp, const Value& value) {
  if (cmp == Cmp::kIn || cmp == Cmp::kNotIn) {
    if (value.kind() != query::ValueKind::kArr || value.as_arr().empty()) {
      return Status::invalid_argument("IN/NOT_IN requires a non-empty array value, got Discriminant(" +
                                      std::to_string(static_cast<int>(value.kind())) + ")");
    }
    std::string names;
    for (const Value& item : value.as_arr()) {
      TAVRIN_ASSIGN_OR_RETURN(SqlValue v, query_value_to_sql(item, kPlanToday));
      names += (names.empty() ? "" : ", ") + p.param(std::move(v));
    }
    return "(" + names + ")";
  }
  TAVRIN_ASSIGN_OR_RETURN(SqlValue v, query_value_to_sql(value, kPlanToday));
  return p.param(std::move(v));
}

Result<std::string> ref_node(const Node& node, RefPlan& p) {
  switch (node.kind()) {
    case NodeKind::kAnd:
    case NodeKind::kOr: {
      const bool is_and = node.kind() == NodeKind::kAnd;
      const auto& children = is_and ? node.as<Node::And>().children : node.as<Node::Or>().children;
      std::string body;
      for (const Node& c : children) {
        TAVRIN_ASSIGN_OR_RETURN(std::string name, ref_node(c, p));
        if (!body.empty()) body += is_and ? "\nINTERSECT\n" : "\nUNION\n";
        body += "SELECT id FROM " + name;
      }
      return p.cte(body);
    }
    case NodeKind::kNot: {
      TAVRIN_ASSIGN_OR_RETURN(std::string c, ref_node(*node.as<Node::Not>().child, p));
      return p.cte("SELECT b.id FROM blocks b\nEXCEPT\nSELECT id FROM " + c);
    }
    case NodeKind::kSupertag: {
      const auto& s = node.as<Node::Supertag>();
      const std::string id = p.param(s.id);
      if (!s.include_descendants) {
        return p.cte(
            "-- supertag filter by id\nSELECT b.id FROM blocks b\nJOIN block_supertags bs ON b.id = bs.block_id\n"
            "WHERE bs.supertag_id = " +
            id);
      }
      const std::string t = p.name();
      p.ctes.emplace_back(t, "SELECT id FROM supertags WHERE id = " + id + "\nUNION\nSELECT s.id FROM supertags s JOIN " +
                                 t + " t ON s.parent_id = t.id");
      return p.cte(
          "SELECT b.id FROM blocks b JOIN block_supertags bs ON b.id = bs.block_id WHERE bs.supertag_id IN (SELECT "
          "id FROM " +
          t + ")");
    }
    case NodeKind::kField: {
      const auto& f = node.as<Node::Field>();
      if (is_builtin(f.id)) {
        TAVRIN_ASSIGN_OR_RETURN(std::string rhs, ref_rhs(p, f.cmp, f.value));
        return p.cte("SELECT b.id FROM blocks b WHERE b." + f.id + " " + std::string(ref_operator(f.cmp)) + " " + rhs);
      }
      const std::string name = p.param(f.id);
      TAVRIN_ASSIGN_OR_RETURN(std::string rhs, ref_rhs(p, f.cmp, f.value));
      const bool ordering = f.cmp == Cmp::kLt || f.cmp == Cmp::kLte || f.cmp == Cmp::kGt || f.cmp == Cmp::kGte;
      if (ordering && (f.value.kind() == query::ValueKind::kDate || f.value.kind() == query::ValueKind::kDateExpr)) {
        // The stored value's day: a bare day or a day and a time of day,
        // the day one the calendar has.
        return p.cte("SELECT fv.block_id AS id\nFROM field_values fv\nJOIN field_definitions fd ON fv.field_def_id = "
                     "fd.id\nWHERE fd.name = " +
                     name +
                     "\nAND (fv.value GLOB '" + std::string(kRefDayGlob) + "' OR fv.value GLOB '" +
                     std::string(kRefDayGlob) + "[T ][0-9][0-9]:[0-9][0-9]*')"
                     "\nAND strftime('%Y-%m-%d', substr(fv.value, 1, 10), '+0 days') = substr(fv.value, 1, 10)"
                     "\nAND substr(fv.value, 1, 10) " +
                     std::string(ref_operator(f.cmp)) + " " + rhs);
      }
      const bool numeric = ordering || f.value.kind() == query::ValueKind::kNum;
      return p.cte("SELECT fv.block_id AS id\nFROM field_values fv\nJOIN field_definitions fd ON fv.field_def_id = "
                   "fd.id\nWHERE fd.name = " +
                   name + "\nAND " + (numeric ? "CAST(fv.value AS REAL)" : "fv.value") + " " +
                   std::string(ref_operator(f.cmp)) + " " + rhs);
    }
    case NodeKind::kContent: {
      const auto& c = node.as<Node::Content>();
      switch (c.cmp) {
        case TextCmp::kContains: {
          const std::string term = p.param("\"" + std::string(trim_unicode(replace_all(c.value, "\"", " "))) + "\"");
          const std::string like = p.param("%" + escape_like(c.value) + "%");
          return p.cte("SELECT b.id FROM blocks b WHERE b.rowid IN (SELECT rowid FROM blocks_fts WHERE blocks_fts "
                       "MATCH " +
                       term + ")\nOR b.content LIKE " + like + " ESCAPE '\\'");
        }
        case TextCmp::kStartsWith:
          return p.cte("SELECT b.id FROM blocks b WHERE b.content LIKE " + p.param(escape_like(c.value) + "%") +
                       " ESCAPE '\\'");
        case TextCmp::kEndsWith:
          return p.cte("SELECT b.id FROM blocks b WHERE b.content LIKE " + p.param("%" + escape_like(c.value)) +
                       " ESCAPE '\\'");
        case TextCmp::kRegex:
          return p.cte("SELECT b.id FROM blocks b WHERE regexp(" + p.param(c.value) + ", b.content)");
        case TextCmp::kEquals: return p.cte("SELECT b.id FROM blocks b WHERE b.content = " + p.param(c.value));
      }
      return Status::internal("content");
    }
    case NodeKind::kPage: {
      const query::PageRef& ref = node.as<Node::Page>().ref;
      switch (ref.kind) {
        case query::PageRefKind::kIsJournal:
          return p.cte("SELECT b.id FROM blocks b\nJOIN pages p ON b.page_id = p.id\nWHERE p.is_journal = 1");
        case query::PageRefKind::kId: return p.cte("SELECT b.id FROM blocks b WHERE b.page_id = " + p.param(ref.value));
        case query::PageRefKind::kTitle:
          return p.cte("SELECT b.id FROM blocks b\nJOIN pages p ON b.page_id = p.id\nWHERE p.title = " +
                       p.param(ref.value));
      }
      return Status::internal("page");
    }
    case NodeKind::kAncestor: {
      TAVRIN_ASSIGN_OR_RETURN(std::string c, ref_node(*node.as<Node::Ancestor>().child, p));
      const std::string t = p.name();
      p.ctes.emplace_back(t, "SELECT id FROM " + c + "\nUNION\nSELECT b.id FROM blocks b JOIN " + t +
                                 " t ON b.parent_id = t.id");
      return p.cte("SELECT id FROM " + t);
    }
    case NodeKind::kLinksTo:
      return p.cte(
          "SELECT l.source_block_id AS id\nFROM links l\nJOIN pages p ON l.target_page_id = p.id\nWHERE p.title = " +
          p.param(node.as<Node::LinksTo>().id));
    case NodeKind::kLinkedFrom:
      return p.cte(
          "SELECT l.target_block_id AS id\nFROM links l\nJOIN blocks src_b ON l.source_block_id = src_b.id\nJOIN "
          "pages p ON src_b.page_id = p.id\nWHERE p.title = " +
          p.param(node.as<Node::LinkedFrom>().id) + "\nAND l.target_block_id IS NOT NULL");
    case NodeKind::kSemanticRelation: {
      const auto& r = node.as<Node::SemanticRelation>();
      const std::string y = p.param(r.relation_type);
      const std::string x = p.param(r.target_block_id);
      const std::string a = p.name();
      const std::string s = r.incoming ? "r.target_block_id" : "r.source_block_id";
      const std::string m = r.incoming ? "r.source_block_id" : "r.target_block_id";
      const std::string type =
          "(t.id=" + y + " OR t.name=" + y + " OR t.forward_label=" + y + " OR t.inverse_label=" + y + ")";
      const std::string join = " FROM semantic_relations r JOIN semantic_relation_types t ON t.id=r.relation_type_id";
      if (r.max_depth <= 1) {
        p.ctes.emplace_back(a, "SELECT " + s + " AS id" + join + " WHERE " + m + "=" + x + " AND " + type);
        return a;
      }
      const std::string d = p.param(static_cast<int64_t>(std::min<uint32_t>(r.max_depth, 5)));
      const std::string b = p.name();
      p.ctes.emplace_back(b, "SELECT " + s + " AS id,1 AS depth" + join + " WHERE " + m + "=" + x + " AND " + type +
                                 " UNION SELECT " + s + ",path.depth+1 FROM " + b + " path JOIN semantic_relations r ON " +
                                 m + "=path.id JOIN semantic_relation_types t ON t.id=r.relation_type_id WHERE "
                                     "path.depth<" +
                                 d + " AND " + type);
      p.ctes.emplace_back(a, "SELECT DISTINCT id FROM " + b);
      return a;
    }
    case NodeKind::kDateRange: {
      const auto& r = node.as<Node::DateRange>();
      TAVRIN_ASSIGN_OR_RETURN(query::CalendarDate from, resolve_date_expr(r.range.from, kPlanToday));
      TAVRIN_ASSIGN_OR_RETURN(query::CalendarDate to, resolve_date_expr(r.range.to, kPlanToday));
      const std::string f = p.param(query::format_calendar_date(from));
      const std::string t = p.param(query::format_calendar_date(to));
      if (is_builtin(r.field_id)) {
        return p.cte("SELECT b.id FROM blocks b WHERE b." + r.field_id + " BETWEEN " + f + " AND " + t);
      }
      return p.cte(
          "SELECT fv.block_id AS id\nFROM field_values fv\nJOIN field_definitions fd ON fv.field_def_id = fd.id\n"
          "WHERE fd.name = " +
          p.param(r.field_id) + "\nAND fv.value BETWEEN " + f + " AND " + t);
    }
    case NodeKind::kParent: {
      const auto& r = node.as<Node::Parent>();
      const std::string id = p.param(r.block_id);
      if (!r.include_descendants) return p.cte("SELECT id FROM blocks WHERE parent_id = " + id);
      const std::string t = p.name();
      p.ctes.emplace_back(t, "SELECT id FROM blocks WHERE parent_id = " + id + "\nUNION\nSELECT b.id FROM blocks b JOIN " +
                                 t + " t ON b.parent_id = t.id");
      return p.cte("SELECT id FROM " + t);
    }
  }
  return Status::internal("kind");
}

Result<PlannedQuery> reference_statement(const Node& tree, uint32_t limit, std::optional<uint32_t> offset) {
  RefPlan p;
  TAVRIN_ASSIGN_OR_RETURN(std::string root, ref_node(tree, p));
  std::string sql = "WITH RECURSIVE ";
  for (size_t i = 0; i < p.ctes.size(); ++i) {
    sql += (i == 0 ? "" : ",\n") + p.ctes[i].first + " AS (\n" + p.ctes[i].second + "\n)";
  }
  // The order the planner promises: ties on updated_at by row id.
  sql += "\nSELECT DISTINCT q.id FROM " + root +
         " q JOIN blocks b ON q.id = b.id ORDER BY b.updated_at DESC, b.rowid DESC\nLIMIT " + std::to_string(limit);
  if (offset) sql += " OFFSET " + std::to_string(*offset);
  return PlannedQuery{std::move(sql), std::move(p.params.parameters)};
}

// `sql` (one of the plan's statements) with the plan's values bound.
db::Stmt bound(db::Database& db, const std::string& sql, const PlannedQuery& plan) {
  db::Stmt stmt = db.prepare_uncached(sql);
  for (const QueryParam& q : plan.parameters) {
    const int index = sqlite3_bind_parameter_index(stmt.raw(), q.name.c_str());
    if (index != 0) std::visit([&](const auto& v) { stmt.bind(index, v); }, q.value);
  }
  return stmt;
}

Result<std::vector<std::string>> run_statement(db::Database& db, const std::string& sql, const PlannedQuery& plan) {
  return bound(db, sql, plan).read_text_column();
}

Result<std::vector<std::string>> run_plan(db::Database& db, const PlannedQuery& plan) {
  return run_statement(db, plan.sql, plan);
}

// Every statement that may answer the plan, each with the plan's values
// bound: the plain form, the walking form, and each ordered form read from
// the front of its driver's entries and, where it has one, from its index of
// values. (A statement the executor never picks for this tree must still
// give its answer: which it picks depends on the counts of a workspace.)
std::vector<std::string> answering_statements(const PlannedQuery& plan) {
  std::vector<std::string> out{plan.sql};
  if (!plan.walk_sql.empty()) out.push_back(plan.walk_sql);
  for (const OrderedForm& form : plan.ordered) {
    out.push_back(form.sql);
    if (!form.by_value_sql.empty()) out.push_back(form.by_value_sql);
  }
  return out;
}

// The counts of the ordered forms run: one per form and one more for each
// sample, no sample more hits than it reads.
Status check_ordered_counts(db::Database& db, const PlannedQuery& plan) {
  if (plan.ordered.empty()) return Status();
  db::Stmt counts = bound(db, plan.ordered_counts_sql, plan);
  counts.bind(sqlite3_bind_parameter_index(counts.raw(), ":cap"), 1000);
  TAVRIN_RETURN_IF_ERROR(counts.step_row());
  int at = 0;
  for (const OrderedForm& form : plan.ordered) {
    ++at;
    if (form.sample.empty()) continue;
    if (counts.int64(at++) > static_cast<int64_t>(kSampleBlocks)) return Status::internal("sample hits past its size");
  }
  if (sqlite3_column_count(counts.raw()) != at) return Status::internal("one count per ordered form and sample");
  return Status();
}

// The sample counts no more blocks than match; the cost statement, where
// there is one, runs.
Status check_choice_statements(db::Database& db, const PlannedQuery& plan, size_t matches) {
  db::Stmt sample = bound(db, plan.sample_sql, plan);
  TAVRIN_RETURN_IF_ERROR(sample.step_row());
  if (sample.int64(0) > static_cast<int64_t>(matches)) return Status::internal("sample counts more than match");
  if (plan.cost_sql.empty()) return Status();
  db::Stmt cost = bound(db, plan.cost_sql, plan);
  cost.bind(sqlite3_bind_parameter_index(cost.raw(), ":cap"), 1000);
  return cost.step_row();
}

// Pages of seven of the tree, put together, give `want`, in every form: the
// forms of one tree are the same at every offset.
void expect_pages_make_whole(db::Database& db, const Node& tree, const std::vector<std::string>& want) {
  std::vector<std::vector<std::string>> paged;
  for (uint32_t offset = 0; offset < want.size() + 7; offset += 7) {
    auto page = build_query_statement(tree, {7, offset, kPlanToday});
    ASSERT_OK(page);
    const std::vector<std::string> statements = answering_statements(*page);
    paged.resize(std::max(paged.size(), statements.size()));
    for (size_t k = 0; k < statements.size(); ++k) {
      auto ids = run_statement(db, statements[k], *page);
      ASSERT_OK(ids);
      paged[k].insert(paged[k].end(), ids->begin(), ids->end());
    }
  }
  for (const std::vector<std::string>& ids : paged) EXPECT_EQ(ids, want);
}

// ---- The seeded workspace and random trees ----

// "\u212Aiwi" starts with the Kelvin sign, which the trigram index folds to
// "k": "kiwi" finds it there, where LIKE does not.
const std::vector<std::string> kWords = {"plan", "Review", "design", "über", "50%",  "a_b",
                                         "x\"y", "#2",     "ok",     "Ab",   "kiwi", "\u212Aiwi"};
const std::vector<std::string> kPages = {"pA", "pB", "pC", "pJ"};
const std::vector<std::string> kTitles = {"Alpha", "Beta", "Gamma", "2024-05-01", "Nowhere"};
const std::vector<std::string> kTags = {"st-a", "st-b", "st-c", "st-d", "st-none"};
const std::vector<std::string> kFields = {"status", "points", "due", "heading", "created_at", "updated_at", "none"};
const std::vector<std::string> kStatus = {"todo", "done", "open"};
const std::vector<std::string> kDates = {"2024-05-30", "2024-06-01", "2024-06-10", "2024-06-12", "2024-06-20"};
// Stored in the date field besides days: days with a time of day, a day the
// calendar lacks and texts that are no day.
const std::vector<std::string> kDueValues = {"2024-05-30", "2024-06-10", "2024-06-12", "2024-06-20",
                                             "2024-06-12T09:00:00+00:00", "2024-06-10 23:59", "2024-02-30",
                                             "soon", ""};
const std::vector<std::string> kPointTexts = {"2.5", "2.0", "1e3"};
const std::vector<std::string> kPatterns = {"^pl", "gn$", "\\d", "ü", "a.b", "^$"};
constexpr int kBlocks = 80;

std::string block_id(int i) {
  return "b" + std::to_string(i);
}

std::string workspace_sql(std::mt19937& rng) {
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  std::string sql =
      "INSERT INTO pages (id, title, is_journal, created_at, updated_at) VALUES "
      "('pA','Alpha',0,'2024-01-01','2024-01-01'),('pB','Beta',0,'2024-01-01','2024-01-01'),"
      "('pC','Gamma',0,'2024-01-01','2024-01-01'),('pJ','2024-05-01',1,'2024-01-01','2024-01-01');"
      "INSERT INTO supertags (id, name, parent_id, created_at) VALUES ('st-a','A',NULL,'2024-01-01'),"
      "('st-b','B','st-a','2024-01-01'),('st-c','C','st-b','2024-01-01'),('st-d','D',NULL,'2024-01-01');"
      "INSERT INTO field_definitions (id, supertag_id, name, field_type) VALUES ('f1','st-a','status','text'),"
      "('f2','st-d','status','text'),('f3','st-a','points','number'),('f4','st-d','due','date');";
  std::vector<std::string> page_of(kBlocks);
  for (int i = 0; i < kBlocks; ++i) {
    page_of[i] = pick(kPages);
    // A parent earlier on the same page, or none.
    std::string parent = "NULL";
    for (int j = i - 1; j >= 0 && j >= i - 6; --j) {
      if (page_of[j] == page_of[i] && rng() % 2 == 0) {
        parent = "'" + block_id(j) + "'";
        break;
      }
    }
    std::string content = pick(kWords) + " " + pick(kWords) + (rng() % 3 == 0 ? " " + pick(kWords) : "");
    // Few distinct times, so ties on updated_at are common.
    const std::string updated = pick(kDates) + "T0" + std::to_string(rng() % 3) + ":00:00+00:00";
    const std::string created = pick(kDates) + "T08:00:00+00:00";
    sql += "INSERT INTO blocks (id, page_id, parent_id, left_pos, content, heading, created_at, updated_at) VALUES ('" +
           block_id(i) + "','" + page_of[i] + "'," + parent + "," + std::to_string(i) + ",'" +
           replace_all(content, "'", "''") + "'," + (rng() % 4 == 0 ? "NULL" : std::to_string(rng() % 3)) + ",'" +
           created + "','" + updated + "');";
    for (const std::string& tag : {"st-a", "st-b", "st-c", "st-d"}) {
      if (rng() % 5 == 0) sql += "INSERT INTO block_supertags (block_id, supertag_id) VALUES ('" + block_id(i) + "','" + tag + "');";
    }
    int v = 0;
    auto value = [&](const char* def, const std::string& text) {
      sql += "INSERT INTO field_values (id, block_id, field_def_id, value) VALUES ('v" + std::to_string(i) + "-" +
             std::to_string(v++) + "','" + block_id(i) + "','" + def + "','" + text + "');";
    };
    if (rng() % 3 == 0) value("f1", pick(kStatus));
    if (rng() % 4 == 0) value("f2", pick(kStatus));
    // Numbers stored as a bound number's text too ("2.5", "2.0"), which an
    // in list of numbers finds.
    if (rng() % 3 == 0) value("f3", rng() % 5 == 0 ? pick(kPointTexts) : std::to_string(rng() % 15));
    if (rng() % 3 == 0) value("f4", pick(kDueValues));
    if (i > 0 && rng() % 6 == 0) {
      sql += "INSERT INTO links (id, source_block_id, target_page_id, target_block_id, link_type) VALUES ('l" +
             std::to_string(i) + "','" + block_id(i) + "'," + (rng() % 2 ? "'" + pick(kPages) + "',NULL,'wiki'" : "NULL,'" + block_id(rng() % i) + "','block'") + ");";
    }
    if (i > 0 && rng() % 4 == 0) {
      sql += "INSERT INTO semantic_relations (id, source_block_id, target_block_id, relation_type_id, created_at, "
             "updated_at) VALUES ('r" +
             std::to_string(i) + "','" + block_id(i) + "','" + block_id(rng() % i) + "','supports','2024-01-01','2024-01-01');";
    }
  }
  return sql;
}

// Writes after the seed, through the triggers that keep the query indexes:
// blocks deleted (their children with them), tags taken off and some put
// back, times moved onto others' (more ties), values changed and removed, a
// field renamed onto another's name, a second definition of a name with
// values, a definition deleted with its values, and blocks written after
// their tags and values, as an import may write them.
std::string mutations_sql(std::mt19937& rng) {
  auto block = [&] { return "'" + block_id(static_cast<int>(rng() % kBlocks)) + "'"; };
  std::string sql = "BEGIN; PRAGMA defer_foreign_keys = ON;";
  for (int k = 0; k < 6; ++k) sql += "DELETE FROM blocks WHERE id = " + block() + ";";
  for (int k = 0; k < 8; ++k) {
    const std::string b = block();
    sql += "DELETE FROM block_supertags WHERE block_id = " + b + ";";
    if (k % 2 == 0) {
      sql += "INSERT OR IGNORE INTO block_supertags (block_id, supertag_id) SELECT id, 'st-b' FROM blocks WHERE id = " +
             b + ";";
    }
  }
  for (int k = 0; k < 10; ++k)
    sql += "UPDATE blocks SET updated_at = '2024-06-12T01:00:00+00:00' WHERE id = " + block() + ";";
  for (int k = 0; k < 6; ++k) sql += "UPDATE field_values SET value = '2.5' WHERE block_id = " + block() + ";";
  for (int k = 0; k < 4; ++k) sql += "DELETE FROM field_values WHERE block_id = " + block() + ";";
  sql += "UPDATE field_definitions SET name = 'due' WHERE id = 'f3';";
  sql += "INSERT INTO field_definitions (id, supertag_id, name, field_type) VALUES ('f5','st-b','points','number');";
  for (int k = 0; k < 12; ++k) {
    sql += "INSERT OR IGNORE INTO field_values (id, block_id, field_def_id, value) SELECT 'm" + std::to_string(k) +
           "', id, 'f5', '" + std::to_string(rng() % 15) + "' FROM blocks WHERE id = " + block() + ";";
  }
  sql += "DELETE FROM field_definitions WHERE id = 'f2';";
  for (int k = 0; k < 4; ++k) {
    const std::string id = "n" + std::to_string(k);
    sql += "INSERT INTO block_supertags (block_id, supertag_id) VALUES ('" + id + "','st-a');";
    sql += "INSERT INTO field_values (id, block_id, field_def_id, value) VALUES ('nv" + std::to_string(k) + "','" + id +
           "','f1','todo');";
    sql += "INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) VALUES ('" + id + "','pA'," +
           std::to_string(100 + k) + ",'plan new','2024-06-12T00:00:00+00:00','2024-06-12T0" +
           std::to_string(rng() % 3) + ":00:00+00:00');";
  }
  return sql + "COMMIT;";
}

class TreeMaker {
 public:
  explicit TreeMaker(std::mt19937& rng) : rng_(rng) {}

  Node make(int depth) {
    const int kinds = depth >= 6 ? 10 : 13;  // the last three nest
    switch (rng_() % kinds) {
      case 0: return Node::Supertag{pick(kTags), rng_() % 2 == 0};
      case 1: return field();
      case 2: return Node::Content{static_cast<TextCmp>(rng_() % 5), content_value()};
      case 3: {
        switch (rng_() % 3) {
          case 0: return Node::Page{query::PageRef{query::PageRefKind::kTitle, pick(kTitles)}};
          case 1: return Node::Page{query::PageRef{query::PageRefKind::kId, pick(kPages)}};
          default: return Node::Page{query::PageRef{query::PageRefKind::kIsJournal, ""}};
        }
      }
      case 4: return Node::LinksTo{pick(kTitles)};
      case 5: return Node::LinkedFrom{pick(kTitles)};
      case 6:
        return Node::SemanticRelation{rng_() % 4 == 0 ? "Supports" : "supports", block_id(rng_() % kBlocks),
                                      rng_() % 2 == 0, static_cast<uint32_t>(rng_() % 7)};
      case 7: {
        query::DateRangeValue range{query::DateExpr::absolute(date()), query::DateExpr::absolute(date())};
        if (rng_() % 3 == 0) range.from = query::DateExpr::of(query::DateExprKind::kThisWeek);
        return Node::DateRange{pick({"due", "created_at", "updated_at", "status"}), range};
      }
      case 8: return Node::Parent{block_id(rng_() % kBlocks), rng_() % 2 == 0};
      case 9: return Node::Content{TextCmp::kContains, pick(kWords)};
      case 10: return Node::make_not(make(depth + 1));
      case 11: return Node::make_ancestor(make(depth + 1));
      default: {
        std::vector<Node> children;
        const size_t n = 1 + rng_() % 4;
        for (size_t i = 0; i < n; ++i) children.push_back(make(depth + 1));
        return rng_() % 2 == 0 ? Node::make_and(std::move(children)) : Node::make_or(std::move(children));
      }
    }
  }

  // An or of equalities on block columns, or an and of their nots, enough
  // of them on one column that they go as one list, mixed with other
  // members.
  Node equalities() {
    std::vector<Node> members;
    const bool is_and = rng_() % 2 == 0;
    const uint32_t column = rng_() % 3;
    const size_t n = 10 + rng_() % 10;
    for (size_t i = 0; i < n; ++i) {
      Node member = Node::Parent{block_id(rng_() % kBlocks), false};
      if (column == 1) member = Node::Content{TextCmp::kEquals, pick(kWords) + " " + pick(kWords)};
      if (column == 2) member = Node::Page{query::PageRef{query::PageRefKind::kId, pick(kPages)}};
      if (rng_() % 6 == 0) member = make(5);
      members.push_back(is_and ? Node::make_not(std::move(member)) : std::move(member));
    }
    return is_and ? Node::make_and(std::move(members)) : Node::make_or(std::move(members));
  }

  // A tag, a custom field or date range, or an and of them.
  Node ordered() {
    switch (rng_() % 4) {
      case 0: return Node::Supertag{pick(kTags), rng_() % 2 == 0};
      case 1: {
        Node f = field();
        return f.as<Node::Field>().id == "heading" ? Node(Node::Supertag{pick(kTags), false}) : f;
      }
      case 2:
        return Node::DateRange{pick({"due", "status", "points"}),
                               {query::DateExpr::absolute(date()), query::DateExpr::absolute(date())}};
      default: return walkable();
    }
  }

  // An and of two to four tags, fields and date ranges, some negated: the
  // trees that may also be planned as a walk.
  Node walkable() {
    std::vector<Node> members;
    const size_t n = 2 + rng_() % 3;
    for (size_t i = 0; i < n; ++i) {
      Node member = rng_() % 3 == 0 ? Node(Node::Supertag{pick(kTags), rng_() % 2 == 0}) : field();
      if (rng_() % 6 == 0) {
        member = Node::DateRange{pick({"due", "status"}), {query::DateExpr::absolute(date()), query::DateExpr::absolute(date())}};
      }
      if (rng_() % 3 == 0) member = Node::make_not(std::move(member));
      members.push_back(std::move(member));
    }
    return Node::make_and(std::move(members));
  }

 private:
  std::string pick(const std::vector<std::string>& from) { return from[rng_() % from.size()]; }
  query::CalendarDate date() { return *query::parse_calendar_date(pick(kDates)); }
  std::string content_value() {
    switch (rng_() % 4) {
      case 0: return pick(kWords);
      case 1: return pick(kWords) + " " + pick(kWords);
      case 2: return " " + pick(kWords);
      default: return pick(kPatterns);
    }
  }
  Node field() {
    const std::string name = pick(kFields);
    const Cmp cmp = static_cast<Cmp>(rng_() % 8);
    Value value;
    switch (rng_() % 4) {
      case 0: value = Value::str(pick(kStatus)); break;
      case 1: value = Value::num(static_cast<double>(rng_() % 15)); break;
      case 2: value = Value::date(date()); break;
      default: value = Value::str(std::to_string(rng_() % 3)); break;
    }
    if (cmp == Cmp::kIn || cmp == Cmp::kNotIn) {
      std::vector<Value> items{value};
      if (rng_() % 2 == 0) items.push_back(Value::str(pick(kStatus)));
      if (rng_() % 2 == 0) items.push_back(Value::num(static_cast<double>(rng_() % 3)));
      if (rng_() % 3 == 0) items.push_back(Value::num(rng_() % 2 == 0 ? 2.5 : 1000.0));
      value = Value::arr(std::move(items));
    }
    return Node::Field{name, cmp, value};
  }

  std::mt19937& rng_;
};

// Bounded for CI: 320 trees over two workspaces run in a few seconds.
TEST(QueryPlanEquivalenceTest, RandomTreesGiveTheReferenceIdsInOrder) {
  for (uint32_t seed : {7u, 35u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    testing::TestDb tdb;
    std::mt19937 rng(seed);
    ASSERT_OK(tdb.db().exec(workspace_sql(rng)));
    EXPECT_QUERY_INDEXES_EXACT(tdb.db());
    ASSERT_OK(tdb.db().exec(mutations_sql(rng)));
    EXPECT_QUERY_INDEXES_EXACT(tdb.db());
    TreeMaker maker(rng);
    int nonempty = 0;
    int with_walk = 0;
    int with_ordered = 0;
    for (int i = 0; i < 160; ++i) {
      Node tree = maker.make(1);
      // Now and then nested far deeper than SQLite's parser allows inline,
      // so parts of the condition move into subqueries of their own.
      if (i % 10 == 3) tree = maker.equalities();
      if (i % 20 == 5) {
        for (int level = 0; level < 24; ++level) {
          tree = level % 2 == 0 ? Node::make_or({std::move(tree), maker.make(6)})
                                : Node::make_and({Node::make_not(maker.make(6)), std::move(tree)});
        }
      }
      auto want_plan = reference_statement(tree, kMaxQueryLimit, std::nullopt);
      auto got_plan = build_query_statement(tree, {kMaxQueryLimit, std::nullopt, kPlanToday});
      ASSERT_EQ(want_plan.ok(), got_plan.ok()) << (got_plan.ok() ? got_plan->sql : got_plan.status().message());
      if (!want_plan.ok()) continue;
      auto want = run_plan(tdb.db(), *want_plan);
      auto got = run_plan(tdb.db(), *got_plan);
      ASSERT_EQ(want.ok(), got.ok()) << got_plan->sql;
      if (!want.ok()) {
        EXPECT_EQ(want.status().message(), got.status().message());
        continue;
      }
      ASSERT_EQ(*want, *got) << got_plan->sql;
      nonempty += !want->empty();
      // Every other form, where there is one, gives the same ids, and the
      // statements that choose among them run.
      for (const std::string& sql : answering_statements(*got_plan)) {
        auto ids = run_statement(tdb.db(), sql, *got_plan);
        ASSERT_OK(ids);
        ASSERT_EQ(*want, *ids) << sql;
      }
      if (!got_plan->walk_sql.empty()) {
        ASSERT_OK(check_choice_statements(tdb.db(), *got_plan, want->size()));
        ++with_walk;
      }
      ASSERT_OK(check_ordered_counts(tdb.db(), *got_plan));
      with_ordered += !got_plan->ordered.empty();
      // Pages of seven put together give the whole list, in every form.
      if (i % 10 == 0 || !got_plan->ordered.empty()) expect_pages_make_whole(tdb.db(), tree, *want);
    }
    EXPECT_GT(with_walk, 40);
    EXPECT_GT(with_ordered, 5);
    // The trees are not all trivially empty.
    EXPECT_GT(nonempty, 40);

    // Ands that may walk: the walking form gives the same ids, whole and
    // by pages, and its sample runs.
    int walked = 0;
    for (int i = 0; i < 80; ++i) {
      Node tree = maker.walkable();
      auto want_plan = reference_statement(tree, kMaxQueryLimit, std::nullopt);
      auto got_plan = build_query_statement(tree, {kMaxQueryLimit, std::nullopt, kPlanToday});
      ASSERT_EQ(want_plan.ok(), got_plan.ok());
      if (!want_plan.ok() || got_plan->walk_sql.empty()) continue;
      auto want = run_plan(tdb.db(), *want_plan);
      ASSERT_OK(want);
      for (const std::string& sql : answering_statements(*got_plan)) {
        auto ids = run_statement(tdb.db(), sql, *got_plan);
        ASSERT_OK(ids);
        ASSERT_EQ(*want, *ids) << sql;
      }
      ASSERT_OK(check_choice_statements(tdb.db(), *got_plan, want->size()));
      ASSERT_OK(check_ordered_counts(tdb.db(), *got_plan));
      walked += !want->empty();
      if (i % 2 == 0) expect_pages_make_whole(tdb.db(), tree, *want);
    }
    EXPECT_GT(walked, 10);

    // Trees the query indexes answer: one tag (with or without its
    // descendants), one field or date range, or an and of them, every form
    // whole and by pages.
    int ordered = 0, by_value = 0, descendants = 0;
    for (int i = 0; i < 160; ++i) {
      Node tree = maker.ordered();
      auto want_plan = reference_statement(tree, kMaxQueryLimit, std::nullopt);
      auto got_plan = build_query_statement(tree, {kMaxQueryLimit, std::nullopt, kPlanToday});
      ASSERT_EQ(want_plan.ok(), got_plan.ok());
      if (!want_plan.ok()) continue;
      auto want = run_plan(tdb.db(), *want_plan);
      ASSERT_OK(want);
      for (const std::string& sql : answering_statements(*got_plan)) {
        auto ids = run_statement(tdb.db(), sql, *got_plan);
        ASSERT_OK(ids);
        ASSERT_EQ(*want, *ids) << sql;
      }
      ASSERT_OK(check_ordered_counts(tdb.db(), *got_plan));
      expect_pages_make_whole(tdb.db(), tree, *want);
      if (want->empty()) continue;
      ordered += !got_plan->ordered.empty();
      by_value += std::any_of(got_plan->ordered.begin(), got_plan->ordered.end(),
                              [](const OrderedForm& f) { return !f.by_value_sql.empty(); });
      descendants += std::any_of(got_plan->ordered.begin(), got_plan->ordered.end(),
                                 [](const OrderedForm& f) { return f.rank == 2; });
    }
    EXPECT_GT(ordered, 40);
    EXPECT_GT(by_value, 10);
    EXPECT_GT(descendants, 5);
  }
}

// The reference shape as written out for one tree: the text the planner
// used to produce, kept so the reference stays what it claims to be.
TEST(QueryPlanEquivalenceTest, ReferenceStatementText) {
  Node tree = Node::make_and({Node::Supertag{"T1"}, Node::Page{query::PageRef{query::PageRefKind::kTitle, "Inbox"}}});
  auto plan = reference_statement(tree, 500, std::nullopt);
  ASSERT_OK(plan);
  EXPECT_EQ(plan->sql,
            "WITH RECURSIVE q0 AS (\n-- supertag filter by id\nSELECT b.id FROM blocks b\nJOIN block_supertags bs ON "
            "b.id = bs.block_id\nWHERE bs.supertag_id = :p0\n),\nq1 AS (\nSELECT b.id FROM blocks b\nJOIN pages p ON "
            "b.page_id = p.id\nWHERE p.title = :p1\n),\nq2 AS (\nSELECT id FROM q0\nINTERSECT\nSELECT id FROM q1\n)\n"
            "SELECT DISTINCT q.id FROM q2 q JOIN blocks b ON q.id = b.id ORDER BY b.updated_at DESC, b.rowid DESC\n"
            "LIMIT 500");
  EXPECT_EQ(plan->parameters, (std::vector<QueryParam>{{":p0", std::string("T1")}, {":p1", std::string("Inbox")}}));
}

}  // namespace
}  // namespace tavrin::query_exec
