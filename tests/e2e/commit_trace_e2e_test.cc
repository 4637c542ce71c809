// The read-only marks against what the commands did in the end-to-end
// suite. Every server the suite starts notes, per command run, whether it
// committed and whether it succeeded (tests/support/test_server.h); ctest
// runs this check once after the whole suite. A command marked read-only
// commits in no call; one not marked commits in some successful call,
// unless it is listed below as writing only sometimes or elsewhere.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "commands/registry.h"
#include "dispatch/all_commands.h"
#include "support/test_server.h"

namespace tavrin::testing {
namespace {

// Commands not marked read-only that may succeed without committing
// anything to the database: what they change lies elsewhere, or they
// change the database only in some states.
const std::map<std::string_view, std::string_view> kWritesOnlySometimes = {
    // Elsewhere: a running task, a file, the proxy core.
    {"answer_agent_user_input", "hands the answers to the task waiting for them"},
    {"approve_tool_call", "hands the decision to the task waiting for it"},
    {"cancel_ai_task", "stops a running task"},
    {"continue_agent_chat", "starts a task, which writes the conversation"},
    {"start_connection_diagnosis", "starts a task"},
    {"cleanup_sync_bootstrap", "removes a prepared archive file"},
    {"import_asset_by_hash", "writes an attachment's file; its row came before"},
    {"set_cloud_proxy_mode", "changes the proxy core's routing mode"},
    {"set_cloud_proxy_group", "changes the node of a proxy group"},
    // Only in some states; an id no row has is a success that changes nothing.
    {"delete_agent_conversation", "an unknown id"},
    {"rename_agent_conversation", "an unknown id"},
    {"delete_annotation", "an unknown id"},
    {"delete_supertag_view", "an unknown id"},
    {"update_semantic_relation_type", "an unknown id"},
    {"delete_orphan_annotations", "only when annotations lost their targets"},
    {"get_page_editor_view_config", "only a stored mindmap mode, which it turns into outline"},
    {"process_automation_queue", "only when runs are queued"},
};

struct Seen {
  int succeeded = 0;
  int committed_successes = 0;
  int committed = 0;  // failed calls included
};

TEST(CommitTraceCheck, ReadOnlyMarksMatchWhatCommandsCommitted) {
  const char* dir = std::getenv(kCommitTraceDirVariable);
  if (std::getenv("TAVRIN_CHECK_COMMIT_TRACES") == nullptr || dir == nullptr) {
    GTEST_SKIP() << "runs once after the whole end-to-end suite (ctest: commit_traces_check)";
  }
  // Only the whole suite tells: a part of it may call a command only where
  // it changes nothing.
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  std::string missing;
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
    if (std::string_view(suite.name()) == "CommitTraceCheck") continue;
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const std::string mark = commit_trace_mark(suite.name(), suite.GetTestInfo(j)->name());
      if (!std::filesystem::exists(std::filesystem::path(dir) / mark)) missing += " " + mark;
    }
  }
  if (!missing.empty()) GTEST_SKIP() << "the end-to-end suite did not run whole; not run:" << missing;

  std::map<std::string, Seen> seen;
  std::error_code ec;
  for (const auto& file : std::filesystem::directory_iterator(dir, ec)) {
    if (!file.path().string().ends_with(kCommitTraceSuffix)) continue;
    std::ifstream in(file.path());
    std::string name;
    int committed = 0, succeeded = 0;
    while (in >> name >> committed >> succeeded) {
      Seen& s = seen[name];
      s.succeeded += succeeded;
      s.committed += committed;
      s.committed_successes += committed != 0 && succeeded != 0 ? 1 : 0;
    }
  }

  auto registry = dispatch::build_registry();
  ASSERT_TRUE(registry.ok()) << registry.status().message();
  for (const auto& [name, why] : kWritesOnlySometimes) {
    const commands::CommandEntry* e = (*registry)->find(name);
    EXPECT_TRUE(e != nullptr && !e->read_only) << "listed as writing sometimes: " << name;
  }
  size_t judged = 0;
  for (const auto& [name, s] : seen) {
    const commands::CommandEntry* e = (*registry)->find(name);
    if (e == nullptr) continue;  // an unknown name, refused
    SCOPED_TRACE(name);
    if (e->read_only) {
      EXPECT_EQ(s.committed, 0) << "marked read-only, but committed in " << s.committed << " calls";
    } else if (s.succeeded > 0 && !kWritesOnlySometimes.contains(name)) {
      EXPECT_GT(s.committed_successes, 0) << "not marked read-only, but committed nothing in " << s.succeeded
                                          << " successful calls";
    }
    ++judged;
  }
  EXPECT_GT(judged, 300u);
}

}  // namespace
}  // namespace tavrin::testing
