// docs/query.md run as a test. The guide's example workspace is made here
// through the server's commands, as a client makes it, and its tables in
// the guide must read exactly as this workspace prints them (its links as
// the server stored them from the blocks' text); then every example of the
// guide (a query or a command call, each followed by the answer written
// beside it) runs in the order it stands, through the dispatcher as a
// request runs it, and must answer exactly what is written. A changed
// answer fails. The server gives its rows random ids; the guide calls them
// by short names, written as the ids in what is sent and back in what is
// answered.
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
#include "common/strings.h"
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
  std::string_view id, title;  // a journal page is titled by its date
  bool journal;
};
constexpr PageRow kPages[] = {
    {"p-launch", "Launch", false},
    {"p-meetings", "Meetings", false},
    {"p-inbox", "Inbox", false},
    {"p-log", "", true},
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
  std::string_view id, page, parent;
  std::string_view content;  // a block reference names the block by the guide's name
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

// The guide's names for what the server made, and the ids it gave them.
class Names {
 public:
  enum class Kind { kBlock, kOther };
  void add(std::string_view name, std::string id, Kind kind) {
    entries_.push_back({std::string(name), std::move(id), kind});
  }
  const std::string& id(std::string_view name) const {
    for (const Entry& e : entries_) {
      if (e.name == name) return e.id;
    }
    ADD_FAILURE() << "no id for " << name;
    static const std::string none;
    return none;
  }
  // `text` with the names written where the ids go: a block's in a block
  // reference "((name))", any other in quotes (a page or supertag id).
  std::string with_ids(std::string text) const {
    for (const Entry& e : entries_) {
      text = e.kind == Kind::kBlock ? replace_all(text, "((" + e.name + "))", "((" + e.id + "))")
                                    : replace_all(text, "\"" + e.name + "\"", "\"" + e.id + "\"");
    }
    return text;
  }
  // `text` with every id written as its name.
  std::string with_names(std::string text) const {
    for (const Entry& e : entries_) text = replace_all(text, e.id, e.name);
    return text;
  }
  // The name of `id`; the id itself when it has none.
  std::string name_of(const std::string& id) const {
    for (const Entry& e : entries_) {
      if (e.id == id) return e.name;
    }
    return id;
  }

 private:
  struct Entry {
    std::string name, id;
    Kind kind;
  };
  std::vector<Entry> entries_;
};

// The workspace made the way a client makes it, through the commands; the
// links are those the server finds in the blocks' text. Only the blocks'
// two clocks, which the server sets to the moment of each write and no
// command moves, are then set by the test to the days the guide gives.
Result<Names> build_workspace(db::DatabaseHandle& handle, const commands::CommandRegistry& registry, Day today) {
  auto call = [&](std::string_view name, const json& args) -> Result<json> {
    Result<json> r = testing::run_command(handle, registry, name, args);
    if (!r.ok()) return Status::invalid_argument(std::string(name) + " " + args.dump() + ": " + r.status().message());
    return r;
  };
  Names names;
  for (const PageRow& p : kPages) {
    Result<json> page =
        p.journal ? call("ensure_journal", {{"date", day_text(today)}}) : call("create_page", {{"title", p.title}});
    TAVRIN_RETURN_IF_ERROR(page.status());
    names.add(p.id, (*page)["id"], Names::Kind::kOther);
  }
  for (const SupertagRow& s : kSupertags) {
    json args = {{"name", s.name}};
    if (!s.parent.empty()) args["parentId"] = names.id(s.parent);
    TAVRIN_ASSIGN_OR_RETURN(json tag, call("create_supertag", args));
    names.add(s.id, tag["id"], Names::Kind::kOther);
  }
  for (const FieldRow& f : kFields) {
    TAVRIN_ASSIGN_OR_RETURN(
        json field,
        call("define_field", {{"supertagId", names.id(f.supertag)}, {"name", f.name}, {"fieldType", f.type}}));
    names.add(f.id, field["id"], Names::Kind::kOther);
  }
  for (const BlockRow& b : workspace_blocks()) {
    json args = {{"pageId", names.id(b.page)}, {"content", names.with_ids(std::string(b.content))}};
    if (!b.parent.empty()) args["parentId"] = names.id(b.parent);
    TAVRIN_ASSIGN_OR_RETURN(json block, call("create_block", args));
    const std::string id = block["id"];
    names.add(b.id, id, Names::Kind::kBlock);
    for (std::string_view tag : b.supertags) {
      TAVRIN_RETURN_IF_ERROR(call("attach_supertag", {{"blockId", id}, {"supertagId", names.id(tag)}}).status());
    }
    for (const ValueRow& v : b.values) {
      TAVRIN_RETURN_IF_ERROR(
          call("set_field_value",
               {{"blockId", id}, {"fieldDefId", names.id(v.field)}, {"value", stored_value(v.value, today)}})
              .status());
    }
    if (b.heading != 0) TAVRIN_RETURN_IF_ERROR(call("update_block", {{"id", id}, {"heading", b.heading}}).status());
  }
  for (const RelationRow& r : kRelations) {
    TAVRIN_RETURN_IF_ERROR(
        call("create_semantic_relation",
             {{"sourceBlockId", names.id(r.source)}, {"targetBlockId", names.id(r.target)}, {"relationTypeId", r.type}})
            .status());
  }
  for (const BlockRow& b : workspace_blocks()) {
    TAVRIN_RETURN_IF_ERROR(db::run(handle.connection(),
                                   "UPDATE blocks SET created_at = ?2, updated_at = ?3 WHERE id = ?1", names.id(b.id),
                                   timestamp(today, b.created), timestamp(today, b.updated)));
  }
  return names;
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

std::string page_title(std::string_view id) {
  const PageRow& p = row_of<PageRow>(kPages, id);
  return p.journal ? "today's date" : std::string(p.title);
}

std::string supertag_path(std::string_view id) {
  const SupertagRow& s = row_of<SupertagRow>(kSupertags, id);
  if (s.parent.empty()) return std::string(s.name);
  return supertag_path(s.parent) + "/" + std::string(s.name);
}

// The link rows the server wrote, as "source|written|target page|target
// block" in names, in the order of the blocks.
Result<std::vector<std::string>> stored_links(db::Database& db, const Names& names) {
  TAVRIN_ASSIGN_OR_RETURN(
      std::vector<std::string> rows,
      db::query_texts(db,
                      "SELECT source_block_id || '|' || link_type || '|' || IFNULL(target_page_id, '') || '|' || "
                      "IFNULL(target_block_id, '') FROM links"));
  std::vector<std::string> out;
  for (const BlockRow& b : workspace_blocks()) {
    for (const std::string& row : rows) {
      std::vector<std::string> cols = split(row, '|');
      if (cols.size() != 4 || names.name_of(cols[0]) != b.id) continue;
      const std::string page = cols[2].empty() ? "" : page_title(names.name_of(cols[2]));
      const std::string block = cols[3].empty() ? "" : names.name_of(cols[3]);
      const std::string written = cols[1] == "block_ref" ? "((" + block + "))" : "[[" + page + "]]";
      out.push_back(std::string(b.id) + "|" + written + "|" + cols[1] + "|" + page + "|" + block);
    }
  }
  return out;
}

// The markdown tables of the workspace section, a blank line around them.
std::string render_workspace(const std::vector<std::string>& links) {
  std::ostringstream out;
  out << "\n| Page id | Title | Journal page |\n|---|---|---|\n";
  for (const PageRow& p : kPages)
    out << "| " << p.id << " | " << page_title(p.id) << " | " << (p.journal ? "yes" : "no") << " |\n";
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
    out << "| " << b.id << " | " << page_title(b.page) << " | " << b.parent << " | " << b.content << " | " << tags
        << " | " << values << " | " << (b.heading != 0 ? "1" : "") << " | " << relative_text(b.created) << " | "
        << relative_text(b.updated) << " |\n";
  }
  out << "\n| Link in block | Written | Link type | Target page | Target block |\n|---|---|---|---|---|\n";
  for (const std::string& l : links) out << "| " << replace_all(l, "|", " | ") << " |\n";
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

// What the example answers, in the guide's form: the ids written as the
// guide's names.
std::string answer_text(const Example& e, const Result<json>& reply, const json* want, const Names& names) {
  if (!reply.ok()) return names.with_names("error: " + reply.status().message());
  json got = json::parse(names.with_names(reply->dump()));
  if (e.kind == "query") got = got.value("block_ids", json());
  if (want != nullptr) settle_open_values(*want, got);
  return got.dump();
}

// "" when `reply` is the answer the guide writes for the example, else what
// differs.
std::string compare_answer(const Example& e, const Result<json>& reply, const Names& names) {
  std::string want = e.answer;
  std::optional<json> want_json;
  if (want.rfind("error: ", 0) != 0) {
    want_json = json::parse(want, nullptr, false);
    if (want_json->is_discarded()) return "the answer is neither JSON nor \"error: ...\"";
    want = want_json->dump();
  }
  const std::string got = answer_text(e, reply, want_json ? &*want_json : nullptr, names);
  if (got == want) return "";
  return "answers\n" + got + "\nwhere the guide writes\n" + want;
}

// The example run as a request runs it, the ids written for the names.
Result<json> run_example(db::DatabaseHandle& handle, const commands::CommandRegistry& registry, const Example& e,
                         const Names& names) {
  const std::string input = names.with_ids(e.input);
  if (e.kind == "query") return testing::run_command(handle, registry, "execute_query", {{"dsl", input}});
  const size_t space = input.find_first_of(" \n");
  const json args = json::parse(space == std::string::npos ? "{}" : input.substr(space), nullptr, false);
  if (args.is_discarded()) return Status::invalid_argument("(the guide's arguments are not JSON)");
  return testing::run_command(handle, registry, input.substr(0, space), args);
}

// A query example run as execute_query runs it, but with date expressions
// counting from `today`.
Result<json> run_query_on(db::Database& db, const Example& e, Day today, const Names& names) {
  query::ParseResult<query::Node> tree = query::parse_query(names.with_ids(e.input));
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

TEST_F(QueryDocTest, WorkspaceTablesAreTheWorkspace) {
  const Guide g = read_guide(read_guide_text());
  testing::TestDb tdb;
  Result<Names> names = build_workspace(tdb.handle(), *registry_, utc_day());
  ASSERT_OK(names);
  Result<std::vector<std::string>> links = stored_links(tdb.db(), *names);
  ASSERT_OK(links);
  const std::string tables = render_workspace(*links);
  EXPECT_EQ(g.workspace, tables) << "the tables between the markers of docs/query.md must read:\n" << tables;
}

TEST_F(QueryDocTest, EveryExampleAnswersAsWritten) {
  const Guide g = read_guide(read_guide_text());
  ASSERT_FALSE(g.examples.empty());
  std::vector<std::string> failures;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Day today = utc_day();
    testing::TestDb tdb;
    Result<Names> names = build_workspace(tdb.handle(), *registry_, today);
    ASSERT_OK(names);
    failures.clear();
    for (const Example& e : g.examples) {
      std::string fault = compare_answer(e, run_example(tdb.handle(), *registry_, e, *names), *names);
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
    Result<Names> names = build_workspace(tdb.handle(), *registry_, today);
    ASSERT_OK(names);
    for (const Example& e : g.examples) {
      if (e.kind != "query") continue;
      std::string fault = compare_answer(e, run_query_on(tdb.db(), e, today, *names), *names);
      if (!fault.empty()) ADD_FAILURE() << "docs/query.md:" << e.line << ": " << e.input << "\n" << fault;
    }
  }
}

}  // namespace
}  // namespace tavrin
