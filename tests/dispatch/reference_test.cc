// The checked-in reference is what the declarations write today, and the
// declarations leave nothing a client must guess: every object argument has
// its members or a note, every declared set of texts is listed, and the
// documented answers are what the writers write.
#include "dispatch/reference.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/catalog/tool_catalog.h"
#include "agent/diagnosis/diagnosis.h"
#include "agent/events.h"
#include "agent/tasks.h"
#include "commands/forward.h"
#include "commands/operation.h"
#include "commands/registry.h"
#include "dispatch/all_commands.h"
#include "test_paths.h"

namespace tavrin::dispatch {
namespace {

// Binary mode keeps the bytes as they are, so a comparison with generated text is exact down to
// the line endings. A path that cannot be opened gives an empty string and no error, so a missing
// document shows up as a failed comparison.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Puts one entry on each line for a failure message; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

TEST(ReferenceTest, CheckedInFilesAreCurrent) {
  auto registry = build_registry();
  // The assertion ends the test before `**registry` is evaluated, which goes first through the
  // result and then through the pointer it holds.
  ASSERT_TRUE(registry.ok());
  const std::string docs = std::string(TAVRIN_SOURCE_DIR) + "/docs/";
  // Comparing inside EXPECT_TRUE keeps a failure down to the short message; EXPECT_EQ would print
  // both whole documents.
  EXPECT_TRUE(read_file(docs + "commands.md") == commands_reference(**registry))
      << "docs/commands.md is stale: run build/tavrin-reference docs";
  EXPECT_TRUE(read_file(docs + "tools.md") == tools_reference())
      << "docs/tools.md is stale: run build/tavrin-reference docs";
}

TEST(ReferenceTest, DeclaredCommandsListTheirArguments) {
  auto registry = build_registry();
  ASSERT_TRUE(registry.ok());
  const std::string text = commands_reference(**registry);
  // One unbroken search text holds the order too: heading, summary, read-only line, table head,
  // then the first two rows. A changed summary or a new argument placed before `input.title` fails
  // here.
  EXPECT_NE(text.find("## `update_workbench`\n\nChange a workbench's task fields, status and assistant "
                      "permissions.\n\nRead-only: no.\n\n| argument | type | presence | what to write |\n"
                      "|---|---|---|---|\n| `workbenchId` | string | required |  |\n"
                      "| `input.title` | string | optional |  |\n"),
            std::string::npos);
  EXPECT_NE(tools_reference().find("| `itemId` | string or null | required |  |"), std::string::npos);
}

// An object argument is listed with its members as its reader reads them,
// nested, and a closed set with the texts it takes.
TEST(ReferenceTest, ObjectArgumentsShowTheirMembers) {
  auto registry = build_registry();
  ASSERT_TRUE(registry.ok());
  const std::string text = commands_reference(**registry);
  // The fragments are looked up one by one, so their order in the reference is not checked. Those
  // without a closing newline leave the rest of their row free to change.
  const char* rows[] = {
      "| `scope` | object | required |  |\n| `scope.kind` | string | required | one of `Workspace`, `Pages`, "
      "`Supertag`, `QueryResult`, `SelectedBlocks` |\n",
      "| `scope.includeAnnotations` | boolean | required |  |\n",
      "| `scope.dateRange.from` | string | required |  |\n",
      "| `fieldType` | string | required | one of `text`, `number`, `date`, `checkbox`, `select`, `multi-select`, "
      "`relation`, `query_relation`, `rollup`, `workflow`, `template` |\n",
      "| `config.targetSupertagId` | string | required with `fieldType` `relation`, `query_relation` |",
      "| `profile.maxInputTokens` | integer | optional |",
      "| `view.layout` | string | required | `list`, `table`, `board`, `calendar` or `outline`; any other text: "
      "stored as given |\n",
      "| `events[].type` | string | always | one of `trace`, `token`,",
      "| `nextIndex` | integer | always | the `since` of the next poll |\n",
      "| `contextRefs[].range` | string | required with `type` `recent` | one of `today`, `week`, `month` |\n",
      "| `resolution` | string | required | `keep_remote` or `keep_local`; any other text: recorded as the "
      "decision; the local side stands |\n",
      "# Closed sets\n",
      "## field type\n\n`text`, `number`,",
  };
  for (const char* row : rows) EXPECT_NE(text.find(row), std::string::npos) << row;
}

// The check itself: an object argument or member with nothing said of it,
// a note naming no argument and one name for two sets are faults.
TEST(ReferenceTest, FaultsAreFound) {
  static constexpr std::string_view kA[] = {"a", "b"};
  static constexpr std::string_view kB[] = {"c"};
  static constexpr jsonr::ArgNote kDescribed[] = {{.key = "thing", .text = "any object, kept as given"}};
  static constexpr jsonr::ArgNote kStray[] = {{.key = "other", .text = "nothing here"}};
  // The two sets share the name `mode` but hold different texts, a and b against c. That clash is
  // what the last part of the test needs.
  static constexpr jsonr::ArgNote kFirstSet[] = {{.key = "mode", .values = {.what = "mode", .values = kA}}};
  static constexpr jsonr::ArgNote kSecondSet[] = {{.key = "mode", .values = {.what = "mode", .values = kB}}};
  // The record's only argument takes any JSON value and the entry says nothing of it, so the check
  // must find the gap through the declaration rather than through a listed argument.
  static constexpr ops::OperationEntry kBareRecord[] = {
      ops::call_with<[](db::Database&, const json&) { return Status(); }, "thing:json">(
          {.name = "bare_record", .summary = "A declared operation with a bare value."}),
  };
  // `args` and `notes` are used only when `declared` is false. A declared case leaves them empty,
  // because its arguments come from the operation record.
  struct Case {
    std::string name;
    commands::ArgList args;
    std::span<const jsonr::ArgNote> notes;
    bool declared;
    std::vector<std::string> want;  // one fault naming each, none when empty
  } cases[] = {
      {"object with nothing said", {"thing:object"}, {}, false, {"thing (object) has no members or note"}},
      {"object with a note", {"thing:object"}, kDescribed, false, {}},
      {"array with nothing said", {"?things:array"}, {}, false, {"things (array) has no members or note"}},
      {"any value with nothing said", {"?thing:json"}, {}, false, {"thing (any JSON value) has no members"}},
      {"a note naming no argument",
       {"thing:object"},
       kStray,
       false,
       {"thing (object) has no members", "a note names other"}},
      {"a declared record's bare value", {}, {}, true, {"thing (any JSON value) has no members or note"}},
      {"strings need nothing", {"name", "?count:u32", "?tags:strings"}, {}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each case keeps the faults of one case out of the count of the next.
    commands::CommandRegistry r;
    if (c.declared) {
      commands::add_operations(r, kBareRecord);
    } else {
      // An empty handler is enough, since the test runs no command and looks only at how the entry
      // is described.
      r.add({.name = "probe", .summary = "A probe.", .args = c.args, .handler = commands::Handler(), .notes = c.notes});
    }
    const std::vector<std::string> faults = reference_faults(r);
    // The count and the loop below work together: the count rules out faults nobody expected, the
    // loop checks that the expected ones are worded as wanted. For the stray note both are needed,
    // as it leaves `thing` undescribed and names `other`, which makes two faults.
    EXPECT_EQ(faults.size(), c.want.size()) << joined(faults);
    for (const std::string& w : c.want) {
      bool named = false;
      // Faults may come in any order, so each wanted text is looked for in all of them.
      for (const std::string& f : faults) named = named || f.find(w) != std::string::npos;
      EXPECT_TRUE(named) << w << " in:\n" << joined(faults);
    }
  }
  // Neither command has a fault of its own; the clash shows only when the sets of the whole
  // registry are compared. Exactly one fault is expected for the pair, not one for each command.
  commands::CommandRegistry two;
  two.add({.name = "one", .summary = "One.", .args = {"mode"}, .handler = commands::Handler(), .notes = kFirstSet});
  two.add({.name = "two", .summary = "Two.", .args = {"mode"}, .handler = commands::Handler(), .notes = kSecondSet});
  const std::vector<std::string> faults = reference_faults(two);
  // This must stop the test on an empty list, because the first element is read next.
  ASSERT_EQ(faults.size(), 1u) << joined(faults);
  EXPECT_NE(faults[0].find("two sets are named mode"), std::string::npos);
}

TEST(ReferenceTest, EveryObjectArgumentAndSetHasAnEntry) {
  auto registry = build_registry();
  ASSERT_TRUE(registry.ok());
  const std::vector<std::string> commands = reference_faults(**registry);
  EXPECT_TRUE(commands.empty()) << joined(commands);
  const std::vector<std::string> tools = tools_reference_faults();
  EXPECT_TRUE(tools.empty()) << joined(tools);
}

// Every set of texts declared in the sources is listed under its name, so a
// set a check holds input to cannot be left out of the reference.
TEST(ReferenceTest, EveryDeclaredSetIsListed) {
  auto registry = build_registry();
  ASSERT_TRUE(registry.ok());
  // The two texts are searched as one, so a set counts as listed when either the commands or the
  // tools list it.
  const std::string listed = commands_reference(**registry) + tools_reference();
  // Three spellings are matched: a `ValueSet` constant whose name starts with k, `values = {.what
  // =` and `one_of({.what =`. Group 1 is the quoted name, so `.values = {.what = "mode", .values =
  // kA}` yields mode. A set declared in another way is not seen here. The `re` delimiter is needed
  // because the pattern itself contains a closing parenthesis followed by a quote.
  const std::regex declared(R"re((?:ValueSet\s+k\w+\s*\{|(?:values\s*=\s*|one_of\(\s*)\{\s*\.what\s*=)\s*"([^"]+)")re");
  // A set keeps a name found in several sources once, so the count below is of distinct names.
  std::set<std::string> names;
  // Only src is walked, so sets made up by tests, such as those in FaultsAreFound, are not
  // expected in the reference.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::string(TAVRIN_SOURCE_DIR) + "/src")) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".h" && ext != ".cc") continue;
    std::istringstream text(read_file(entry.path().string()));
    std::string file_text, line;
    while (std::getline(text, line)) {
      // Only lines that start with the comment sign after leading spaces are dropped. Blank lines,
      // and code with a comment behind it, stay in the text.
      if (line.find_first_not_of(' ') != std::string::npos &&
          line.substr(line.find_first_not_of(' ')).starts_with("//")) {
        continue;  // an example in a comment
      }
      // The lines are put together again before matching, because the pattern allows white space,
      // line breaks included, between its parts. Matching line by line would miss a declaration
      // that is wrapped.
      file_text += line + "\n";
    }
    for (std::sregex_iterator it(file_text.begin(), file_text.end(), declared), end; it != end; ++it) {
      names.insert((*it)[1].str());
    }
  }
  // The lower bound keeps the test from passing on nothing: if the pattern stopped matching or the
  // folder held no sources, the loop below would have no name to check.
  EXPECT_GE(names.size(), 45u);  // the sets declared today
  for (const std::string& name : names) {
    // The line breaks on both sides make the heading match as a whole, so a set named `mode` is
    // not satisfied by a longer heading that begins with the same word.
    EXPECT_NE(listed.find("\n## " + name + "\n\n"), std::string::npos) << "the set " << name << " is not listed";
  }
}

// A command with a handler of its own lists its arguments (or that it takes
// none) beside it, each of a kind the reference can name; the keys are
// checked against what the handler reads in argument_list_test.cc.
TEST(ReferenceTest, EveryCommandListsItsArguments) {
  auto registry = build_registry();
  ASSERT_TRUE(registry.ok());
  for (std::string_view name : (*registry)->names()) {
    const commands::CommandEntry* e = (*registry)->find(name);
    // A declared operation is documented from its record, so arguments, notes or a reply given
    // beside it would be a second description of the same thing.
    if (e->operation != nullptr) {
      EXPECT_FALSE(e->args.listed()) << name << " is declared and lists arguments besides";
      EXPECT_TRUE(e->notes.empty() && e->reply == nullptr) << name << " is declared and has notes besides";
      continue;
    }
    // Having no arguments has to be stated as well; leaving the list out is not the same as
    // listing none.
    EXPECT_TRUE(e->args.listed()) << name << " lists no arguments";
    std::set<std::string_view> keys;
    for (std::string_view spec : e->args.keys()) {
      // A spec such as `?count:u32` holds the key `count` and the kind `u32`. The checks below
      // want a key, a kind with a text to print, and no key used twice in one command.
      const commands::ArgSpec a = commands::parse_arg_spec(spec);
      EXPECT_FALSE(a.key.empty()) << name << ": " << spec;
      EXPECT_FALSE(commands::arg_kind_text(a.kind).empty()) << name << ": unknown kind in " << spec;
      // `insert` reports false in `second` when the key is already there, which is how a repeated
      // argument is caught.
      EXPECT_TRUE(keys.insert(a.key).second) << name << ": " << a.key << " listed twice";
    }
  }
  const std::string text = commands_reference(**registry);
  EXPECT_NE(text.find("## `poll_agent_events`\n\nThe events of an AI task from a position on.\n\nRead-only: "),
            std::string::npos);
  EXPECT_NE(text.find("| `taskId` (or `task_id`) | string | required |  |\n| `since` | integer | optional |  |\n"),
            std::string::npos);
}

template <size_t... I>
std::vector<agent::AgentEvent> one_of_each_kind(std::index_sequence<I...>) {
  return {agent::AgentEvent(std::in_place_index<I>)...};
}

// Only the names at the top level are taken. Values and order drop out, so written JSON can be
// compared with documentation.
std::set<std::string> keys_of(const json& object) {
  std::set<std::string> out;
  for (const auto& [key, value] : object.items()) out.insert(key);
  return out;
}

// Gives the documented side the same form as the written one, so that the two overloads can be
// compared directly.
std::set<std::string> keys_of(const std::vector<jsonr::ArgDoc>& members) {
  std::set<std::string> out;
  for (const jsonr::ArgDoc& m : members) out.insert(m.key);
  return out;
}

// The event kinds and their members, as poll_agent_events documents them,
// are what the events are written with.
TEST(ReferenceTest, EventKindsAreWhatTheWriterWrites) {
  const jsonr::ArgDoc doc = agent::agent_event_doc();
  // The sequence is as long as the variant, so a newly added event type is covered without a
  // change here, and fails the size check until it is documented.
  const auto events = one_of_each_kind(std::make_index_sequence<std::variant_size_v<agent::AgentEvent>>());
  ASSERT_EQ(doc.variants.size(), events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    // One index serves three lists: the variant's alternatives, `kAgentEventKinds` and the
    // documented variants. They must stay in the same order.
    SCOPED_TRACE(std::string(agent::kAgentEventKinds[i]));
    const json written = agent::serialize_agent_event(events[i]);
    EXPECT_EQ(written["type"], agent::kAgentEventKinds[i]);
    ASSERT_EQ(doc.variants[i].when, std::vector<std::string>{std::string(agent::kAgentEventKinds[i])});
    std::set<std::string> keys = keys_of(written);
    // `type` is written with each event but is what selects the variant, so the members documented
    // for a variant leave it out.
    keys.erase("type");
    EXPECT_EQ(keys, keys_of(doc.variants[i].members));
  }
}

// A poll answers the members its reference lists: all of them for a task
// that has events, the ones always there for an unknown task.
TEST(ReferenceTest, PollAnswersTheDocumentedMembers) {
  auto registry = build_registry();
  ASSERT_TRUE(registry.ok());
  const commands::CommandEntry* poll = (*registry)->find("poll_agent_events");
  ASSERT_TRUE(poll != nullptr && poll->reply != nullptr);
  const jsonr::ArgDoc doc = poll->reply();
  // Collects only the members marked as required; the answer for an unknown task must consist of
  // exactly these.
  std::set<std::string> always;
  for (const jsonr::ArgDoc& m : doc.members) {
    if (m.required) always.insert(m.key);
  }
  agent::TaskRegistry tasks;
  // The task is registered before its event is recorded, so the first poll meets a known task with
  // one event and the second, for `none`, an unknown one.
  tasks.register_task("t", agent::CancelToken());
  tasks.record_task_event("t", agent::event::Token{.text = "hi"});
  const json known = json::parse(tasks.poll_task_events("t", 0).text);
  EXPECT_EQ(keys_of(known), keys_of(doc.members));
  EXPECT_EQ(keys_of(known["events"][0]), (std::set<std::string>{"taskId", "text", "type"}));
  const json unknown = json::parse(tasks.poll_task_events("none", 3).text);
  EXPECT_EQ(keys_of(unknown), always);
}

// A diagnosis answers the members its reference lists, its
// recommendations included.
TEST(ReferenceTest, DiagnosisAnswersTheDocumentedMembers) {
  auto registry = build_registry();
  ASSERT_TRUE(registry.ok());
  const commands::CommandEntry* diagnose = (*registry)->find("diagnose_block_connections");
  ASSERT_TRUE(diagnose != nullptr && diagnose->reply != nullptr);
  const jsonr::ArgDoc doc = diagnose->reply();
  agent::ConnectionDiagnosis d;
  // One default recommendation is added so that the written array has an element whose members can
  // be compared.
  d.recommendations.emplace_back();
  const json written = agent::serialize_connection_diagnosis(d);
  EXPECT_EQ(keys_of(written), keys_of(doc.members));
  // The comparison above covers the top level only; this goes one level down, into the members of
  // a recommendation.
  for (const jsonr::ArgDoc& m : doc.members) {
    if (m.key == "recommendations") EXPECT_EQ(keys_of(written["recommendations"][0]), keys_of(m.members));
  }
}

// A declared operation's tool is described by its record: its schema parses
// and names only members the record reads, under the tool's keys.
TEST(ReferenceTest, DeclaredToolsNameOnlyTheirRecordsMembers) {
  auto registry = build_registry();
  ASSERT_TRUE(registry.ok());
  const agent::ToolTable& tools = agent::agent_tool_table();
  size_t checked = 0;
  for (std::string_view name : (*registry)->names()) {
    const ops::OperationEntry* op = (*registry)->find(name)->operation;
    // Operations without a handler record or without a tool description are passed over, as there
    // is no described tool to compare.
    if (op == nullptr || op->facts.tool_description.empty()) continue;
    SCOPED_TRACE(std::string(name));
    const agent::ToolDefinition* tool = tools.find(op->tool());
    ASSERT_NE(tool, nullptr);
    std::set<std::string> keys;
    // A tool may use another key than the command does: `tool_key` replaces `key` when it is set,
    // and an empty one means that both use the same.
    for (const auto& m : op->record().members) keys.insert(m.tool_key.empty() ? m.key : m.tool_key);
    const json& schema = tool->parameters;
    ASSERT_TRUE(schema.is_object() && schema.value("type", "") == "object");
    for (const auto& [key, member] : schema.at("properties").items()) {
      // The check goes one way. A schema may leave out a member that the record reads, but may not
      // offer one that the record does not know.
      EXPECT_TRUE(keys.contains(key)) << key;
      EXPECT_TRUE(member.is_object()) << key;
    }
    // A schema without `required` counts as an empty list, so the loop simply does nothing.
    for (const json& key : schema.value("required", json::array())) EXPECT_TRUE(keys.contains(key.get<std::string>()));
    ++checked;
  }
  // The count shows that tools were really compared; without it the test would pass if the loop
  // skipped every operation.
  EXPECT_GE(checked, 64u);  // the declared tools today
}

}  // namespace
}  // namespace tavrin::dispatch
