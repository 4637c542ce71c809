// Shared fixture of the journal tests: the note store's builders on a
// fresh database, the run connection a journaled call locks, and a preview
// that stands in where a tool has no preview builder.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/journal/journal.h"
#include "agent/journal/mutation_preview.h"
#include "db/database.h"
#include "db/notes_fixture.h"

namespace tavrin::agent_test {

// The real preview where its builder exists; otherwise one update record,
// so the journaled road can be exercised for every tool.
inline Result<json> preview_or_stand_in(db::Database& db, std::string_view tool, std::string_view args) {
  auto real = agent::preview_tool_mutation(db, tool, args);
  if (real.ok() || real.status().message().rfind("No mutation diff adapter", 0) != 0) return real;
  return json{{"toolName", tool},
              {"actions", {{{"type", "update"}, {"entity", "page"}, {"id", "p"}}}},
              {"fingerprint", std::string(64, 'f')}};
}

class JournalTest : public notes_test::NotesTest {
 protected:
  void SetUp() override {
    agent::set_journal_preview_for_testing(preview_or_stand_in);
    auto opened = db::Database::open(tdb_.handle().db_path());
    ASSERT_TRUE(opened.ok());
    conn_.db = std::move(*opened);
  }
  void TearDown() override { agent::set_journal_preview_for_testing(nullptr); }

  // The run's connection (the builders of NotesTest write through another
  // connection to the same file).
  db::Database& run_db() { return *conn_.db; }

  // Runs `tool` through the journaled road on the run's connection.
  Result<json> journaled(std::string_view tool, const std::string& args) {
    std::optional<agent::ToolResult> r = agent::execute_journaled_workspace_tool(tool, args, conn_, limits_, &sender_);
    if (!r) return Status::not_found("no workspace tool");
    if (r->failed) return Status::invalid_argument(r->text);
    return json::parse(r->text);
  }

  // A journaled call that must succeed; its mutation id ("" for a no-op).
  std::string mutate(std::string_view tool, const std::string& args) {
    auto r = journaled(tool, args);
    EXPECT_TRUE(r.ok()) << tool << ": " << r.status().message();
    if (!r.ok()) return "";
    const json& id = (*r)["receipt"]["mutationId"];
    return id.is_string() ? id.get<std::string>() : "";
  }

  std::string undo_args(const std::string& id) { return json{{"mutationId", id}}.dump(); }

  agent::TaskConnection conn_;
  agent::ToolLimits limits_{.max_items = 50, .default_items = 20};
  std::vector<json> events_;
  agent::EventSender sender_ = [this](const agent::AgentEvent& e) {
    events_.push_back(agent::serialize_agent_event(e));
    return true;
  };
};

}  // namespace tavrin::agent_test
