// The task registry's event window, the poll reply and its `since` forms,
// cancellation, and the pending replies keyed by task and call.
#include "agent/tasks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "commands/registry.h"
#include "db/database.h"
#include "db/statement_records.h"
#include "support/run_command.h"
#include "support/test_db.h"

namespace tavrin::agent {
namespace {

// Parses the reply's text back into json, so tests compare fields and not bytes. A reply that is
// not valid JSON makes the parse throw, which fails the calling test.
json poll(const TaskRegistry& r, std::string_view id, uint64_t since) {
  return json::parse(r.poll_task_events(id, since).text);
}

// Token number i carries i as its text, so an event's text tells its index in the whole history
// even after older events have left the window. The registration has to come first, because events
// for an unknown id are dropped.
void record_events(TaskRegistry& r, size_t n) {
  r.register_task("t1", CancelToken());
  for (size_t i = 0; i < n; ++i) r.record_task_event("t1", event::Token{.text = std::to_string(i)});
}

TEST(TaskRegistryTest, EventWindowBoundaries) {
  struct Case {
    std::string name;
    size_t recorded;
    uint64_t since;
    size_t events;
    // Index of the oldest event still kept, not of the first one returned: with 2050 recorded and
    // since 2049, one event comes back while this stays 50.
    uint64_t first_index;
    // The number of events ever recorded, which is also the `since` for the next poll. A `since`
    // past the end is brought back: 10 asked with 3 recorded answers 3.
    uint64_t next_index;
    // True when `since` lies below first_index, so events the caller asked for are gone. With 2050
    // recorded the window is 50 to 2049: since 49 is truncated, while since 2050 returns nothing
    // and is not.
    bool truncated;
    std::string first_text;
  } cases[] = {
      {"2050 recorded, from 0: the newest 2000", 2050, 0, 2000, 50, 2050, true, "50"},
      {"2050 recorded, from the end", 2050, 2050, 0, 50, 2050, false, ""},
      {"2050 recorded, from inside the window", 2050, 2049, 1, 50, 2050, false, "2049"},
      {"2050 recorded, from just before the window", 2050, 49, 2000, 50, 2050, true, "50"},
      {"exactly 2000 kept whole", 2000, 0, 2000, 0, 2000, false, "0"},
      {"2500 recorded, from 0", 2500, 0, 2000, 500, 2500, true, "500"},
      {"since beyond the end answers the count recorded", 3, 10, 0, 0, 3, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each case, so nothing recorded by an earlier case is left in the window.
    TaskRegistry r;
    record_events(r, c.recorded);
    json reply = poll(r, "t1", c.since);
    ASSERT_EQ(reply["events"].size(), c.events);
    EXPECT_EQ(reply["firstIndex"], c.first_index);
    EXPECT_EQ(reply["nextIndex"], c.next_index);
    EXPECT_EQ(reply["truncated"], c.truncated);
    EXPECT_EQ(reply["done"], false);
    // Guarded because indexing an empty json array with [0] would add a null element instead of
    // failing cleanly.
    if (c.events > 0) EXPECT_EQ(reply["events"][0]["text"], c.first_text);
  }
}

TEST(TaskRegistryTest, UnknownTasksAreNoErrors) {
  TaskRegistry r;
  // An unknown id reads as done, so a poller stops, and the caller's own `since` comes back as
  // nextIndex. The whole object is compared: firstIndex and truncated are absent here.
  EXPECT_EQ(poll(r, "nope", 7), json({{"done", true}, {"events", json::array()}, {"nextIndex", 7}}));
  r.append_task_event("nope", json{{"type", "token"}}, false);  // dropped
  r.cancel_task("nope");
  // finished() has three answers: empty for an unknown id, false while running, true once ended.
  // Empty here also shows that neither the dropped event nor the cancel created an entry.
  EXPECT_FALSE(r.finished("nope").has_value());
}

TEST(TaskRegistryTest, TerminalEventsFinishTheTaskAndEveryEventCarriesTaskId) {
  TaskRegistry r;
  r.register_task("t1", CancelToken());
  r.record_task_event("t1", event::Trace{.phase = "model", .status = "running", .label = "x"});
  EXPECT_EQ(r.finished("t1"), false);
  r.record_task_event("t1", event::Done{});
  // An event arriving after the terminal one is still recorded, and the task stays done.
  r.record_task_event("t1", event::Token{.text = "late"});
  json reply = poll(r, "t1", 0);
  EXPECT_EQ(reply["done"], true);
  ASSERT_EQ(reply["events"].size(), 3u);
  EXPECT_EQ(reply["events"][1], json({{"taskId", "t1"}, {"type", "done"}}));
  for (const json& e : reply["events"]) EXPECT_EQ(e["taskId"], "t1");
  // Registering the id again starts a fresh record.
  r.register_task("t1", CancelToken());
  // The count starts again at 0, so a client must not carry an old `since` over to the new record.
  EXPECT_EQ(poll(r, "t1", 0)["events"].size(), 0u);
}

// The registry keeps every running task and the newest finished ones: the
// oldest finished task goes when one more finishes, and an id registered
// again since it finished is another task, which stays.
TEST(TaskRegistryTest, OnlyTheNewestFinishedTasksAreKept) {
  TaskRegistry r;
  r.register_task("running", CancelToken());
  r.register_task("again", CancelToken());
  r.record_task_event("again", event::Done{});
  r.register_task("again", CancelToken());  // its first record finished; this one runs
  // Fills the limit exactly. If the first finish of "again" still counted, the last of these would
  // push a record out, either t0 or the running "again"; both are checked below.
  for (size_t i = 0; i < kMaxFinishedTasks; ++i) {
    const std::string id = "t" + std::to_string(i);
    r.register_task(id, CancelToken());
    r.record_task_event(id, event::Done{});
  }
  EXPECT_EQ(r.finished("running"), false);
  EXPECT_EQ(r.finished("again"), false);
  EXPECT_EQ(r.finished("t0"), true);
  r.register_task("last", CancelToken());
  r.record_task_event("last", event::Error{.message = "x"});
  // Were this counted as another finish, t1 would be pushed out as well as t0; the check on t1
  // below rules that out.
  r.record_task_event("last", event::Done{});  // a second terminal event finishes nothing more
  EXPECT_FALSE(r.finished("t0").has_value());
  // A record that was pushed out answers just like an id that was never registered.
  EXPECT_EQ(poll(r, "t0", 3), json({{"done", true}, {"events", json::array()}, {"nextIndex", 3}}));
  EXPECT_EQ(r.finished("t1"), true);
  EXPECT_EQ(r.finished("last"), true);
  EXPECT_EQ(r.finished("running"), false);
  EXPECT_EQ(r.finished("again"), false);
}

TEST(TaskRegistryTest, CancelSetsTheTasksToken) {
  TaskRegistry r;
  CancelToken token;
  r.register_task("t1", token);
  r.cancel_task("t1");
  // Cancelling twice must do no harm. The test sees the result through its own token, so the
  // registry has to signal the token it was given and not a separate one.
  r.cancel_task("t1");
  EXPECT_TRUE(token.cancelled());
}

// Polls until the task is finished, or fails after a deadline.
bool wait_finished(const TaskRegistry& r, std::string_view id) {
  // The steady clock keeps the deadline right even if the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // An empty optional is not equal to true, so an unknown id keeps the loop going until the
    // deadline instead of passing as finished.
    if (r.finished(id) == true) return true;
    std::this_thread::yield();
  }
  return false;
}

TEST(SpawnTaskTest, TheEntryExistsBeforeTheWorkRunsAndAThrowEndsTheTask) {
  auto state = std::make_shared<AiTaskState>();
  std::promise<void> go;
  // A shared_future can be copied, so the lambda capturing it stays copyable; a plain future would
  // make it move-only.
  std::shared_future<void> started = go.get_future().share();
  spawn_ai_task_thread(state, "t1", CancelToken(), [started, tasks = state->tasks] {
    started.wait();
    tasks->record_task_event("t1", event::Token{.text = "a"});
    throw std::runtime_error("provider exploded");
  });
  // The work is held at started.wait(), so this check cannot race with the end of the task. It
  // must be false, not empty: the entry is already there when the spawn call returns.
  EXPECT_EQ(state->tasks->finished("t1"), false);  // registered, still waiting to start
  go.set_value();
  ASSERT_TRUE(wait_finished(*state->tasks, "t1"));
  json events = poll(*state->tasks, "t1", 0)["events"];
  ASSERT_EQ(events.size(), 2u);
  // The exception's text becomes the message of an error event, recorded after the token. That
  // event is what ends the task, since the work itself records no terminal one.
  EXPECT_EQ(events[1], json({{"message", "provider exploded"}, {"taskId", "t1"}, {"type", "error"}}));
}

TEST(AgentEventTest, JsonForms) {
  struct Case {
    std::string name;
    AgentEvent event;
    json want;
  } cases[] = {
      {"requires_user_input without a call id",
       event::RequiresUserInput{.id = "u1",
                                .prompt = "Pick",
                                .fields = {UserInputField{.id = "f", .label = "F",
                                                          .type = UserInputFieldType::kSingleChoice}}},
       json::parse(R"({"fields":[{"id":"f","label":"F","options":[],"required":false,"type":"single_choice"}],
                       "id":"u1","prompt":"Pick","tool_call_id":null,"type":"requires_user_input"})")},
      {"sources_registered writes pageId only when known",
       event::SourcesRegistered{.sources = {{.ordinal = 1, .block_id = "b", .preview = "p"},
                                            {.ordinal = 2, .block_id = "c", .preview = "q", .page_id = "pg"}}},
       json::parse(R"({"sources":[{"blockId":"b","ordinal":1,"preview":"p"},
                       {"blockId":"c","ordinal":2,"pageId":"pg","preview":"q"}],"type":"sources_registered"})")},
      {"trace", event::Trace{.phase = "tool", .status = "error", .label = "l", .step = 2, .max_steps = 10},
       json::parse(R"({"label":"l","max_steps":10,"max_tool_call_rounds":0,"message_count":0,"phase":"tool",
                       "status":"error","step":2,"tool_call_rounds":0,"type":"trace"})")},
      {"requires_continuation", event::RequiresContinuation{}, json({{"type", "requires_continuation"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unset members come out in three ways: tool_call_id as null, pageId left out, and the trace's
    // counters as 0. Parsed json is compared, so key order does not matter.
    EXPECT_EQ(serialize_agent_event(c.event), c.want);
  }
  EXPECT_TRUE(is_terminal_event(event::Error{.message = "x"}));
  EXPECT_FALSE(is_terminal_event(event::RequiresContinuation{}));
}

TEST(PendingRepliesTest, ApprovalsAreKeyedByTaskAndCall) {
  PendingReplies p;
  // Nothing cancels this token, so the waits below can end only through a reply.
  CancelToken never;
  auto a = p.expect_approval("task-a", "call_0");
  auto b = p.expect_approval("task-b", "call_0");
  // Without a task id the shared call id names two waits: nothing released.
  EXPECT_EQ(p.resolve_approval(std::nullopt, "call_0", {.approved = true}).message(),
            "Pending id is waiting in more than one task; give taskId");
  // The answer comes before anyone waits on b. It must be kept for the wait that follows, not
  // lost.
  ASSERT_TRUE(p.resolve_approval(std::string("task-b"), "call_0", {.approved = false}).ok());
  auto got_b = b.wait(never);
  ASSERT_TRUE(got_b.has_value());
  EXPECT_FALSE(got_b->approved);
  // Now only task-a waits: the id alone is enough.
  std::thread sender([&] {
    EXPECT_TRUE(p.resolve_approval(std::nullopt, "call_0", {.approved = true, .preview_fingerprint = "fp"}).ok());
  });
  // The reply may arrive before or during this wait, and both orders must work. The sender cannot
  // be too early to find the entry, because expect_approval has already made it.
  auto got_a = a.wait(never);
  // Joined before the next ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  sender.join();
  ASSERT_TRUE(got_a.has_value());
  EXPECT_TRUE(got_a->approved);
  EXPECT_EQ(got_a->preview_fingerprint, "fp");
  const std::string gone =
      "This approval request is no longer pending. Refresh the proposal instead of approving it again.";
  // An answered call, an id never asked for and the wrong task all give the same message, so a
  // second click on an approval cannot be taken as a new one.
  EXPECT_EQ(p.resolve_approval(std::string("task-a"), "call_0", {}).message(), gone);
  EXPECT_EQ(p.resolve_approval(std::nullopt, "other", {}).message(), gone);
  EXPECT_EQ(p.resolve_approval(std::string("task-c"), "call_0", {}).message(), gone);
}

TEST(PendingRepliesTest, ARunThatStoppedWaitingIsReported) {
  PendingReplies p;
  { auto dropped = p.expect_approval("t", "c"); }
  // The entry outlives the dropped wait, which is how this case is told apart from an id that is
  // not pending at all.
  EXPECT_EQ(p.resolve_approval(std::string("t"), "c", {.approved = true}).message(),
            "The agent is no longer waiting for this approval.");
  { auto dropped = p.expect_user_input("t", "u"); }
  // User input is more lenient than approval: an answer nobody waits for, or to a question never
  // asked, still succeeds.
  EXPECT_TRUE(p.resolve_user_input(std::string("t"), "u", json(1)).ok());
  EXPECT_TRUE(p.resolve_user_input(std::nullopt, "never-asked", json(1)).ok());
}

TEST(PendingRepliesTest, CancellationEndsAWait) {
  PendingReplies p;
  CancelToken token;
  auto wait = p.expect_user_input("t", "u");
  std::thread canceller([&] { token.cancel(); });
  EXPECT_FALSE(wait.wait(token).has_value());
  canceller.join();
  CancelToken already;
  already.cancel();
  auto second = p.expect_approval("t", "c");
  // The token is cancelled before the wait begins, so the wait has to look at its state and not
  // only listen for a change, or it would block forever.
  EXPECT_FALSE(second.wait(already).has_value());
}

// A connection a task gave back serves the next task, and sees what was
// committed meanwhile; one left inside a transaction or with a read still
// open is closed instead; the pool keeps only a few; a connection that
// outlives its pool closes on its own.
TEST(TaskConnectionPoolTest, LendsFitConnectionsAgain) {
  testing::TestDb tdb;
  const auto file = tdb.dir() / "tavrin.db";
  auto pool = std::make_shared<TaskConnectionPool>();
  auto count_rows = [](TaskConnection& c) {
    // The statement is local to the lambda, so the read is over before the connection goes back;
    // an open read would make it unfit for the pool.
    db::Stmt s = c.db->statement("SELECT COUNT(*) FROM app_settings WHERE key LIKE 'pool-%'");
    auto row = s.step();
    // A failed step gives -1, which matches no expected count.
    return row.ok() && *row ? s.int64(0) : -1;
  };
  db::Database* first = nullptr;
  {
    auto c = pool->acquire(file);
    ASSERT_OK(c);
    // Kept only to compare addresses later; it is not dereferenced after the connection goes back.
    first = (*c)->db.get();
    EXPECT_EQ(count_rows(**c), 0);
  }
  EXPECT_EQ(pool->idle_count(), 1u);
  // Written through a different connection while the pooled one is idle. The count of 1 below
  // shows the reused connection holds no old snapshot.
  ASSERT_OK(db::run(tdb.db(), "INSERT INTO app_settings(key, value) VALUES('pool-1', 'x')"));
  {
    auto c = pool->acquire(file);
    ASSERT_OK(c);
    EXPECT_EQ((*c)->db.get(), first);
    EXPECT_EQ(count_rows(**c), 1);
  }

  // A holder that forgot to reset a statement: it stays stepped after the
  // connection went back (SQLite closes the connection once it is finalised).
  sqlite3_stmt* forgotten = nullptr;
  struct Case {
    std::string name;
    std::function<void(db::Database&)> leave;
  } unfit[] = {
      {"inside a transaction", [](db::Database& d) { ASSERT_OK(d.exec("BEGIN")); }},
      {"a read still open",
       [&](db::Database& d) {
         // Prepared on the raw handle, so that no wrapper finalises the statement when the
         // connection is given back.
         ASSERT_EQ(sqlite3_prepare_v2(d.raw(), "SELECT key FROM app_settings", -1, &forgotten, nullptr), SQLITE_OK);
         ASSERT_EQ(sqlite3_step(forgotten), SQLITE_ROW);
       }},
  };
  for (const Case& c : unfit) {
    SCOPED_TRACE(c.name);
    auto conn = pool->acquire(file);
    ASSERT_OK(conn);
    // The first round takes the one idle connection. The second finds none, because the first was
    // closed, and so opens its own.
    EXPECT_EQ(pool->idle_count(), 0u);
    c.leave(*(*conn)->db);
    // Dropping the last reference is what gives the connection back; there is no separate release
    // call.
    conn->reset();
    EXPECT_EQ(pool->idle_count(), 0u);
  }
  sqlite3_finalize(forgotten);

  std::vector<std::shared_ptr<TaskConnection>> held;
  // All are held at once, so none can be lent twice and each acquire needs its own connection.
  // That makes two more than the pool may keep.
  for (size_t i = 0; i < TaskConnectionPool::kMaxIdle + 2; ++i) {
    auto c = pool->acquire(file);
    ASSERT_OK(c);
    held.push_back(*c);
  }
  held.clear();
  EXPECT_EQ(pool->idle_count(), TaskConnectionPool::kMaxIdle);

  auto late = pool->acquire(file);
  ASSERT_OK(late);
  // Drops the test's only reference to the pool while a connection is still out, so giving that
  // connection back must not depend on the pool being there.
  pool.reset();
  late->reset();
}

// The commands, through the dispatcher, with their argument spellings.
class TaskCommandsTest : public ::testing::Test {
 protected:
  TaskCommandsTest() {
    agent::register_commands(registry_, state_);
    state_->tasks->register_task("t1", token_);
    // Five events, so a poll with `since` s returns 5 - s of them: 2 for 3, 1 for 4, and all 5
    // when `since` counts as 0.
    for (int i = 0; i < 5; ++i) state_->tasks->record_task_event("t1", event::Token{.text = "x"});
  }
  Result<json> run(std::string_view name, const json& args) {
    return testing::run_command(db_.handle(), registry_, name, args);
  }
  testing::TestDb db_;
  commands::CommandRegistry registry_;
  // Shared with the registered commands, so a test can set up waits and tasks directly and then
  // reach them through a command.
  std::shared_ptr<AiTaskState> state_ = std::make_shared<AiTaskState>();
  CancelToken token_;
};

TEST_F(TaskCommandsTest, PollArguments) {
  struct Case {
    std::string name;
    json args;
    std::optional<uint64_t> events;  // none: the call fails
    std::string error;
  } cases[] = {
      {"camelCase id, no since", {{"taskId", "t1"}}, 5, ""},
      {"snake_case id", {{"task_id", "t1"}, {"since", 3}}, 2, ""},
      {"camelCase not a string falls back to snake_case", {{"taskId", 5}, {"task_id", "t1"}, {"since", 4}}, 1, ""},
      {"fractional since counts as 0", {{"taskId", "t1"}, {"since", 3.5}}, 5, ""},
      {"negative since counts as 0", {{"taskId", "t1"}, {"since", -1}}, 5, ""},
      {"text since counts as 0", {{"taskId", "t1"}, {"since", "3"}}, 5, ""},
      {"neither spelling", {{"taskId", 5}}, std::nullopt, "Missing string argument: task_id"},
      {"not an object", json::array(), std::nullopt, "Missing string argument: task_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run("poll_agent_events", c.args);
    if (!c.events) {
      // The message names the snake_case spelling even when the caller sent only taskId.
      EXPECT_EQ(r.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ((*r)["events"].size(), *c.events);
  }
}

TEST_F(TaskCommandsTest, CancelAndApprovalCommands) {
  EXPECT_EQ(*run("cancel_ai_task", {{"task_id", "t1"}}), json(nullptr));
  EXPECT_TRUE(token_.cancelled());
  EXPECT_EQ(*run("cancel_ai_task", {{"taskId", "unknown"}}), json(nullptr));
  EXPECT_EQ(run("cancel_ai_task", json::object()).status().message(), "Missing string argument: task_id");

  EXPECT_EQ(run("approve_tool_call", {{"id", "c"}}).status().message(), "Missing bool argument: approved");
  EXPECT_EQ(run("approve_tool_call", {{"approved", true}}).status().message(), "Missing string argument: id");
  // The wait must exist before the command runs, or the approval is refused as no longer pending.
  // Task t2 was never registered: replies do not depend on the task registry.
  auto wait = state_->replies->expect_approval("t2", "c");
  // Both spellings are mixed in one call on purpose, and the checks below show that each value
  // arrives.
  EXPECT_EQ(*run("approve_tool_call", {{"id", "c"}, {"taskId", "t2"}, {"approved", true},
                                       {"allow_session_read", true}, {"previewFingerprint", "f"}}),
            json(nullptr));
  auto got = wait.wait(CancelToken());
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->allow_session_read);
  EXPECT_EQ(got->preview_fingerprint, "f");
  EXPECT_EQ(run("approve_tool_call", {{"id", "c"}, {"approved", true}}).status().message(),
            "This approval request is no longer pending. Refresh the proposal instead of approving it again.");

  auto input = state_->replies->expect_user_input("t2", "user_input_1");
  // No task id is given; the id alone is enough because only one wait uses it.
  EXPECT_EQ(*run("answer_agent_user_input", {{"id", "user_input_1"}, {"answers", {{"a", 1}}}}), json(nullptr));
  EXPECT_EQ(input.wait(CancelToken()), json({{"a", 1}}));
  EXPECT_EQ(*run("answer_agent_user_input", {{"id", "nobody"}}), json(nullptr));
}

}  // namespace
}  // namespace tavrin::agent
