// docs/query.md run as a test. The guide's example workspace is built here,
// and its tables in the guide must read exactly as this workspace prints
// them; then every example of the guide (a query or a command call, each
// followed by the answer written beside it) runs in the order it stands,
// through the dispatcher as a request runs it, and must answer exactly what
// is written. A changed answer fails.
//
// Fenced blocks of the guide, by their info string:
//   query    query text, run as execute_query {"dsl": <text>}; its answer is
//            the reply's block_ids
//   command  "<command> <JSON arguments>"; its answer is the reply's data
//   answer   the JSON answered (compared by type and value, key order free),
//            or "error: <the error text>"
//   text     shown, never run (the grammar)
// Any other block fails the test, so no example goes unchecked. In an
// answer, "elapsed_ms" holds for any whole number (it differs from run to
// run) and the text "<now>" for any timestamp the server writes.
//
// The workspace's dates count from the day the test runs (UTC), so the
// answers of date expressions can hold on every day; that they do, whatever
// the weekday or the day of the month, is checked by running the queries
// again with "today" set to each day of a chosen week and two month ends. A
// run on the clock that crosses midnight is made again.
#include <chrono>
#include <fstream>
#include <regex>
#include <span>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/registry.h"
#include "db/query/executor.h"
#include "db/statement_records.h"
#include "dispatch/all_commands.h"
#include "query/query.h"
#include "support/run_command.h"
#include "support/test_db.h"
#include "test_paths.h"

namespace tavrin {
namespace {

// ---- The example workspace ----

struct PageRow {
  std::string_view id, title;
  bool journal;
};
constexpr PageRow kPages[] = {
    {"p-launch", "Launch", false},
    {"p-meetings", "Meetings", false},
    {"p-inbox", "Inbox", false},
    {"p-log", "Daily log", true},
};

struct SupertagRow {
  std::string_view id, name, parent;  // parent "" for a root
};
constexpr SupertagRow kSupertags[] = {
    {"st-task", "Task", ""},       {"st-bug", "Bug", "st-task"},  {"st-task-review", "Review", "st-task"},
    {"st-project", "Project", ""}, {"st-meeting", "Meeting", ""}, {"st-meeting-review", "Review", "st-meeting"},
};

struct FieldRow {
  std::string_view id, supertag, name, type;
};
constexpr FieldRow kFields[] = {
    {"f-status", "st-task", "status", "text"},        {"f-due", "st-task", "due", "date"},
    {"f-priority", "st-task", "priority", "select"},  {"f-estimate", "st-task", "estimate", "number"},
    {"f-urgent", "st-task", "urgent", "checkbox"},    {"f-project-status", "st-project", "status", "text"},
    {"f-deadline", "st-project", "deadline", "date"},
};

// A stored value; "today", "today-2", "today+10" stand for a date counted
// from the day of the run.
struct ValueRow {
  std::string_view field, value;
};

struct BlockRow {
  std::string_view id, page, parent, content;
  std::vector<std::string_view> supertags;
  std::vector<ValueRow> values;
  int heading = 0;
  int created = 0;  // days from today
  int updated = 0;  // days from today; no two blocks share one
};

// In outline order, page by page. The table reads best as one row a block.
// clang-format off
std::vector<BlockRow> workspace_blocks() {
  return {
      {"launch", "p-launch", "", "Ship the Tavrin 2.0 launch", {"st-project"},
       {{"f-project-status", "active"}, {"f-deadline", "2030-03-31"}}, 1, -30, -12},
      {"fix-login", "p-launch", "launch", "Fix the login bug on Safari", {"st-bug"},
       {{"f-status", "open"}, {"f-priority", "P1"}, {"f-due", "today-7"}, {"f-estimate", "3"},
        {"f-urgent", "true"}}, 0, -20, -1},
      {"write-notes", "p-launch", "launch", "Write the release notes", {"st-task"},
       {{"f-status", "doing"}, {"f-priority", "P2"}, {"f-due", "today"}, {"f-estimate", "5"}}, 0, -10, -2},
      {"notes-draft", "p-launch", "write-notes", "Draft: what changed since 1.9", {}, {}, 0, -3, -3},
      {"book-venue", "p-launch", "launch", "Book the venue for the launch party", {"st-task"},
       {{"f-status", "done"}, {"f-priority", "P3"}, {"f-due", "today-40"}, {"f-estimate", "1"}}, 0, -45, -35},
      {"plan-demo", "p-launch", "launch", "Plan the demo for the launch", {"st-task"},
       {{"f-status", "todo"}, {"f-priority", "P1"}, {"f-due", "today+10"}, {"f-urgent", "false"}}, 0, -5, -4},
      {"standup", "p-meetings", "", "Weekly standup with the team", {"st-meeting"}, {}, 0, -14, -7},
      {"standup-blockers", "p-meetings", "standup", "Review last week's blockers", {"st-meeting-review"}, {}, 0, -7, -6},
      {"design-review", "p-meetings", "", "Design review of the new login page", {"st-task-review"},
       {{"f-status", "open"}}, 0, -8, -5},
      {"idea", "p-inbox", "", "Idea: a dark mode, asked for by 50% of users", {}, {}, 0, -9, -9},
      {"see-launch", "p-inbox", "", "See [[Launch]] for the plan", {}, {}, 0, -8, -8},
      {"root-cause", "p-inbox", "", "Root cause found: ((fix-login))", {}, {}, 0, -10, -10},
      {"translate", "p-inbox", "", "Übersetzung der Hilfe", {}, {}, 0, -13, -13},
      {"meeting-notes", "p-log", "", "Meeting notes: budget for Q3", {}, {}, 0, 0, 0},
      {"call-ana", "p-log", "", "Call Ana about the venue", {}, {}, 0, -11, -11},
  };
}
// clang-format on

struct LinkRow {
  std::string_view source, page, block;  // one of page and block
};
constexpr LinkRow kLinks[] = {
    {"see-launch", "p-launch", ""},
    {"root-cause", "", "fix-login"},
};

struct RelationRow {
  std::string_view source, type, target;
};
constexpr RelationRow kRelations[] = {
    {"fix-login", "supports", "write-notes"},
    {"write-notes", "supports", "launch"},
};

using Day = std::chrono::sys_days;

Day utc_day() {
  return std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
}

query::CalendarDate calendar_date(Day d) {
  const std::chrono::year_month_day ymd(d);
  return {static_cast<int32_t>(static_cast<int>(ymd.year())), static_cast<uint8_t>(static_cast<unsigned>(ymd.month())),
          static_cast<uint8_t>(static_cast<unsigned>(ymd.day()))};
}

std::string day_text(Day d) {
  return query::format_calendar_date(calendar_date(d));
}

std::string timestamp(Day today, int offset) {
  return day_text(today + std::chrono::days(offset)) + "T09:00:00+00:00";
}

// The day offset of "today", "today-2" or "today+10"; none for other text.
std::optional<int> relative_day(std::string_view v) {
  if (v.substr(0, 5) != "today") return std::nullopt;
  if (v.size() == 5) return 0;
  return std::stoi(std::string(v.substr(5)));
}

std::string stored_value(std::string_view v, Day today) {
  if (auto offset = relative_day(v)) return day_text(today + std::chrono::days(*offset));
  return std::string(v);
}

constexpr std::string_view kInsertPage =
    "INSERT INTO pages (id, title, is_journal, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)";
constexpr std::string_view kInsertSupertag =
    "INSERT INTO supertags (id, name, parent_id, created_at) VALUES (?1, ?2, NULLIF(?3, ''), ?4)";
constexpr std::string_view kInsertField =
    "INSERT INTO field_definitions (id, supertag_id, name, field_type, position) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kInsertBlock =
    "INSERT INTO blocks (id, page_id, parent_id, left_pos, content, heading, created_at, updated_at) "
    "VALUES (?1, ?2, NULLIF(?3, ''), ?4, ?5, ?6, ?7, ?8)";
constexpr std::string_view kInsertTagging = "INSERT INTO block_supertags (block_id, supertag_id) VALUES (?1, ?2)";
constexpr std::string_view kInsertValue =
    "INSERT INTO field_values (id, block_id, field_def_id, value) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kInsertLink =
    "INSERT INTO links (id, source_block_id, target_page_id, target_block_id, link_type) "
    "VALUES (?1, ?2, NULLIF(?3, ''), NULLIF(?4, ''), ?5)";
constexpr std::string_view kInsertRelation =
    "INSERT INTO semantic_relations (id, source_block_id, target_block_id, relation_type_id, created_at, "
    "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5)";

Status build_workspace(db::Database& db, Day today) {
  const std::string long_ago = timestamp(today, -60);
  for (const PageRow& p : kPages) {
    TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertPage, p.id, p.title, p.journal, long_ago));
  }
  for (const SupertagRow& s : kSupertags) {
    TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertSupertag, s.id, s.name, s.parent, long_ago));
  }
  int position = 0;
  for (const FieldRow& f : kFields) {
    TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertField, f.id, f.supertag, f.name, f.type, position++));
  }
  int n = 0;
  for (const BlockRow& b : workspace_blocks()) {
    ++n;
    TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertBlock, b.id, b.page, b.parent, static_cast<double>(n), b.content,
                                   b.heading, timestamp(today, b.created), timestamp(today, b.updated)));
    for (std::string_view tag : b.supertags) TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertTagging, b.id, tag));
    for (const ValueRow& v : b.values) {
      const std::string id = "v-" + std::string(b.id) + "-" + std::string(v.field);
      TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertValue, id, b.id, v.field, stored_value(v.value, today)));
    }
  }
  n = 0;
  for (const LinkRow& l : kLinks) {
    const std::string id = "link-" + std::to_string(++n);
    TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertLink, id, l.source, l.page, l.block, l.page.empty() ? "block" : "wiki"));
  }
  n = 0;
  for (const RelationRow& r : kRelations) {
    const std::string id = "rel-" + std::to_string(++n);
    TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertRelation, id, r.source, r.target, r.type, long_ago));
  }
  return Status();
}

// ---- The workspace as the guide prints it ----

std::string relative_text(int offset) {
  if (offset == 0) return "today";
  if (offset == -1) return "yesterday";
  if (offset < 0) return std::to_string(-offset) + " days ago";
  return "in " + std::to_string(offset) + " days";
}

template <class Row>
const Row& row_of(std::span<const Row> rows, std::string_view id) {
  for (const Row& r : rows) {
    if (r.id == id) return r;
  }
  ADD_FAILURE() << "no row " << id;
  return rows.front();
}

std::string supertag_path(std::string_view id) {
  const SupertagRow& s = row_of<SupertagRow>(kSupertags, id);
  if (s.parent.empty()) return std::string(s.name);
  return supertag_path(s.parent) + "/" + std::string(s.name);
}

// The markdown tables of the workspace section, a blank line around them.
std::string render_workspace() {
  std::ostringstream out;
  out << "\n| Page id | Title | Journal page |\n|---|---|---|\n";
  for (const PageRow& p : kPages)
    out << "| " << p.id << " | " << p.title << " | " << (p.journal ? "yes" : "no") << " |\n";
  out << "\n| Supertag id | Name | Parent | Its fields (type) |\n|---|---|---|---|\n";
  for (const SupertagRow& s : kSupertags) {
    std::string fields;
    for (const FieldRow& f : kFields) {
      if (f.supertag != s.id) continue;
      if (!fields.empty()) fields += ", ";
      fields += std::string(f.name) + " (" + std::string(f.type) + ")";
    }
    out << "| " << s.id << " | " << s.name << " | "
        << (s.parent.empty() ? "" : row_of<SupertagRow>(kSupertags, s.parent).name) << " | " << fields << " |\n";
  }
  out << "\n| Block id | Page | Parent | Content | Supertags | Field values | Heading | Created | Updated |\n"
         "|---|---|---|---|---|---|---|---|---|\n";
  for (const BlockRow& b : workspace_blocks()) {
    std::string tags;
    for (std::string_view t : b.supertags) tags += (tags.empty() ? "" : ", ") + supertag_path(t);
    std::string values;
    for (const ValueRow& v : b.values) {
      if (!values.empty()) values += ", ";
      values += std::string(row_of<FieldRow>(kFields, v.field).name) + ": ";
      if (auto offset = relative_day(v.value)) {
        values += relative_text(*offset);
      } else {
        values += v.value;
      }
    }
    out << "| " << b.id << " | " << row_of<PageRow>(kPages, b.page).title << " | " << b.parent << " | " << b.content
        << " | " << tags << " | " << values << " | " << (b.heading != 0 ? "1" : "") << " | " << relative_text(b.created)
        << " | " << relative_text(b.updated) << " |\n";
  }
  out << "\n| Link from block | To |\n|---|---|\n";
  for (const LinkRow& l : kLinks) {
    out << "| " << l.source << " | "
        << (l.page.empty() ? "block " + std::string(l.block)
                           : "page " + std::string(row_of<PageRow>(kPages, l.page).title))
        << " |\n";
  }
  out << "\n| Source block | Relation type | Target block |\n|---|---|---|\n";
  for (const RelationRow& r : kRelations) out << "| " << r.source << " | " << r.type << " | " << r.target << " |\n";
  out << "\n";
  return out.str();
}

// ---- Reading the guide ----

constexpr std::string_view kWorkspaceStart = "<!-- workspace: checked by tests/db/query_doc_test.cc -->";
constexpr std::string_view kWorkspaceEnd = "<!-- end of workspace -->";

struct Example {
  size_t line = 0;   // of the opening fence, from 1
  std::string kind;  // "query" or "command"
  std::string input;
  std::string answer;
};

struct Guide {
  std::string workspace;  // the text between the two markers
  std::vector<Example> examples;
  std::vector<std::string> faults;  // of the guide's form
};

std::string read_guide_text() {
  std::ifstream in(std::string(TAVRIN_SOURCE_DIR) + "/docs/query.md", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Guide read_guide(const std::string& text) {
  Guide g;
  std::vector<std::string> lines;
  {
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  std::optional<size_t> workspace_from;
  std::optional<Example> pending;  // a query or command still waiting for its answer
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l == kWorkspaceStart) workspace_from = i + 1;
    if (l == kWorkspaceEnd && workspace_from) {
      for (size_t k = *workspace_from; k < i; ++k) g.workspace += lines[k] + "\n";
    }
    if (l.rfind("```", 0) != 0) continue;
    const std::string info = l.substr(3);
    std::string body;
    size_t end = i + 1;
    while (end < lines.size() && lines[end] != "```") body += lines[end++] + "\n";
    if (end == lines.size()) {
      g.faults.push_back("line " + std::to_string(i + 1) + ": the block is not closed");
      break;
    }
    if (!body.empty()) body.pop_back();  // the last line's newline
    if (info == "query" || info == "command") {
      if (pending) g.faults.push_back("line " + std::to_string(pending->line) + ": no answer follows");
      pending = Example{i + 1, info, body, ""};
    } else if (info == "answer") {
      if (!pending) {
        g.faults.push_back("line " + std::to_string(i + 1) + ": an answer to no example");
      } else {
        pending->answer = body;
        g.examples.push_back(std::move(*pending));
        pending.reset();
      }
    } else if (info != "text") {
      g.faults.push_back("line " + std::to_string(i + 1) + ": a block the test does not run: ```" + info);
    }
    i = end;
  }
  if (pending) g.faults.push_back("line " + std::to_string(pending->line) + ": no answer follows");
  return g;
}

// ---- Running an example ----

const std::regex& timestamp_form() {
  static const std::regex* form = new std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)");
  return *form;
}

// `got` with the values the guide leaves open taken from `want` where they
// have the form the guide promises: elapsed_ms any whole number, "<now>"
// any timestamp.
void settle_open_values(const json& want, json& got) {
  if (want.is_object() && got.is_object()) {
    for (auto& [key, value] : got.items()) {
      if (!want.contains(key)) continue;
      if (key == "elapsed_ms" && value.is_number_unsigned() && want[key].is_number_unsigned()) {
        value = want[key];
      } else {
        settle_open_values(want[key], value);
      }
    }
  } else if (want.is_array() && got.is_array()) {
    for (size_t i = 0; i < std::min(want.size(), got.size()); ++i) settle_open_values(want[i], got[i]);
  } else if (want == "<now>" && got.is_string() && std::regex_match(got.get<std::string>(), timestamp_form())) {
    got = "<now>";
  }
}

// What the example answers, in the guide's form.
std::string answer_text(const Example& e, const Result<json>& reply, const json* want) {
  if (!reply.ok()) return "error: " + reply.status().message();
  json got = e.kind == "query" ? reply->value("block_ids", json()) : *reply;
  if (want != nullptr) settle_open_values(*want, got);
  return got.dump();
}

// "" when `reply` is the answer the guide writes for the example, else what
// differs.
std::string compare_answer(const Example& e, const Result<json>& reply) {
  std::string want = e.answer;
  std::optional<json> want_json;
  if (want.rfind("error: ", 0) != 0) {
    want_json = json::parse(want, nullptr, false);
    if (want_json->is_discarded()) return "the answer is neither JSON nor \"error: ...\"";
    want = want_json->dump();
  }
  const std::string got = answer_text(e, reply, want_json ? &*want_json : nullptr);
  if (got == want) return "";
  return "answers\n" + got + "\nwhere the guide writes\n" + want;
}

// The example run as a request runs it.
Result<json> run_example(db::DatabaseHandle& handle, const commands::CommandRegistry& registry, const Example& e) {
  if (e.kind == "query") return testing::run_command(handle, registry, "execute_query", {{"dsl", e.input}});
  const size_t space = e.input.find_first_of(" \n");
  const json args = json::parse(space == std::string::npos ? "{}" : e.input.substr(space), nullptr, false);
  if (args.is_discarded()) return Status::invalid_argument("(the guide's arguments are not JSON)");
  return testing::run_command(handle, registry, e.input.substr(0, space), args);
}

// A query example run as execute_query runs it, but with date expressions
// counting from `today`.
Result<json> run_query_on(db::Database& db, const Example& e, Day today) {
  query::ParseResult<query::Node> tree = query::parse_query(e.input);
  if (!tree.ok()) return Status::invalid_argument(tree.error().to_string());
  query_exec::QueryRunOptions options;
  options.today = calendar_date(today);
  TAVRIN_ASSIGN_OR_RETURN(query_exec::QueryRunResult result, query_exec::run_query(db, *tree, options));
  return json{{"block_ids", result.ids}};
}

class QueryDocTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto registry = dispatch::build_registry();
    ASSERT_TRUE(registry.ok()) << registry.status().message();
    registry_ = registry->release();
  }
  static commands::CommandRegistry* registry_;
};
commands::CommandRegistry* QueryDocTest::registry_ = nullptr;

TEST_F(QueryDocTest, GuideHasOnlyCheckedBlocks) {
  const std::string text = read_guide_text();
  ASSERT_FALSE(text.empty()) << "docs/query.md cannot be read";
  const Guide g = read_guide(text);
  for (const std::string& f : g.faults) ADD_FAILURE() << "docs/query.md " << f;
  // A reader that finds no examples must not pass.
  EXPECT_GE(g.examples.size(), 60u);
}

TEST_F(QueryDocTest, WorkspaceTablesAreTheFixture) {
  const Guide g = read_guide(read_guide_text());
  EXPECT_EQ(g.workspace, render_workspace()) << "the tables between the markers of docs/query.md must read:\n"
                                             << render_workspace();
}

TEST_F(QueryDocTest, EveryExampleAnswersAsWritten) {
  const Guide g = read_guide(read_guide_text());
  ASSERT_FALSE(g.examples.empty());
  std::vector<std::string> failures;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Day today = utc_day();
    testing::TestDb tdb;
    ASSERT_OK(build_workspace(tdb.db(), today));
    failures.clear();
    for (const Example& e : g.examples) {
      std::string fault = compare_answer(e, run_example(tdb.handle(), *registry_, e));
      if (!fault.empty()) failures.push_back("docs/query.md:" + std::to_string(e.line) + ": " + e.input + "\n" + fault);
    }
    if (utc_day() == today) break;  // else the day turned during the run: once more
  }
  for (const std::string& f : failures) ADD_FAILURE() << f;
}

// The answers of date expressions must not depend on the day the guide is
// tested on: its queries answer the same on every day of a week that holds a
// 29th of February and a month's start, and on the last day of a month and
// of a year, the workspace's dates counted from each.
TEST_F(QueryDocTest, QueryAnswersHoldOnEveryDay) {
  const Guide g = read_guide(read_guide_text());
  ASSERT_FALSE(g.examples.empty());
  using std::chrono::year;
  std::vector<Day> days;
  for (int k = 0; k < 7; ++k) days.push_back(Day(year{2024} / 2 / 26) + std::chrono::days(k));  // Monday on
  days.push_back(Day(year{2024} / 3 / 31));
  days.push_back(Day(year{2024} / 12 / 31));
  for (const Day today : days) {
    SCOPED_TRACE(day_text(today));
    testing::TestDb tdb;
    ASSERT_OK(build_workspace(tdb.db(), today));
    for (const Example& e : g.examples) {
      if (e.kind != "query") continue;
      std::string fault = compare_answer(e, run_query_on(tdb.db(), e, today));
      if (!fault.empty()) ADD_FAILURE() << "docs/query.md:" << e.line << ": " << e.input << "\n" << fault;
    }
  }
}

}  // namespace
}  // namespace tavrin
