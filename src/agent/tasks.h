// The AI task state: the registry of background AI tasks with the event
// window a client polls, the pending replies (approvals, form answers) a
// running agent waits for, and the pool of the tasks' own connections.
//
// Task life:
//   registered (register_task: no events, first_index 0, not finished)
//     -> running (events appended as the task works; the newest 2000 kept,
//        the dropped ones counted in first_index)
//     -> finished (an `error` or `done` event appended; later events are
//        still kept, the task stays finished).
// A finished task's events stay for later polls while it is among the
// newest kMaxFinishedTasks finished tasks; finishing one more removes the
// oldest finished entry (a poll of it then answers as for an unknown task),
// so the registry holds at most the running tasks and that many finished
// ones. A running task is never removed. A poll never changes an entry.
//
// Pending replies are keyed by the task and the call together: providers
// reuse call ids such as "call_0" across runs, so an answer can only ever
// release the call of the task it names.
//
// Thread safety: every operation takes the registry's (or the map's) own
// mutex for its duration only, never while anything waits; no operation
// holds two of these locks. Shared by every connection thread and every
// task thread for the life of the process.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/cancel.h"
#include "agent/events.h"
#include "common/json.h"
#include "common/status.h"

namespace tavrin::commands {
class CommandRegistry;
}
namespace tavrin::db {
class Database;
}

namespace tavrin::agent {

inline constexpr size_t kMaxTaskEvents = 2000;
// A client polls a task while it runs and soon after; older finished tasks
// are kept only up to this count.
inline constexpr size_t kMaxFinishedTasks = 128;

// What poll_task_events answers, as the JSON text of the reply: for an
// unknown task {done: true, events: [], nextIndex: since}; otherwise
// {done, events (from absolute index `since` on), firstIndex, nextIndex,
// truncated (since < firstIndex)}.
struct PollReply {
  std::string text;
};

class TaskRegistry {
 public:
  // Puts a fresh entry under `task_id`, replacing one with the same id
  // (running or finished).
  void register_task(const std::string& task_id, CancelToken cancel);

  // Appends `value` (given `taskId` when it is an object) to the task's
  // events, finishing the task when `terminal` (which may remove the oldest
  // finished task); an unknown task drops it.
  void append_task_event(std::string_view task_id, json value, bool terminal);
  // The event's JSON form, terminal when it is `error` or `done`.
  void record_task_event(std::string_view task_id, const AgentEvent& event);

  PollReply poll_task_events(std::string_view task_id, uint64_t since) const;

  // Cancels the task's token; an unknown id does nothing.
  void cancel_task(std::string_view task_id) const;

  // Whether the task is registered and finished (for waiting on a task in
  // tests and in callers that follow one task).
  std::optional<bool> finished(std::string_view task_id) const;

 private:
  struct Entry {
    std::deque<std::string> events;  // compact JSON texts, oldest first
    uint64_t first_index = 0;        // absolute index of events.front()
    bool finished = false;
    CancelToken cancel;
    uint64_t serial = 0;  // tells an entry from a later one under the same id
  };
  // A finished entry, as it was when it finished.
  struct FinishedTask {
    std::string id;
    uint64_t serial = 0;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> tasks_;
  std::deque<FinishedTask> finished_;  // oldest first; at most kMaxFinishedTasks
  uint64_t next_serial_ = 0;
};

struct ApprovalDecision {
  bool approved = false;
  bool allow_session_read = false;
  std::optional<std::string> preview_fingerprint;  // the fingerprint of the diff the user saw
};

namespace internal {
// A one-shot channel: the waiting run holds the receiving end, the map the
// sending end.
template <class T>
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool receiver_alive = true;
};
}  // namespace internal

// The receiving end of one pending reply, held by the waiting run. Dropping
// it tells a later sender that nobody waits any more. Move-only.
template <class T>
class PendingReply {
 public:
  explicit PendingReply(std::shared_ptr<internal::Slot<T>> slot) : slot_(std::move(slot)) {}
  PendingReply(PendingReply&&) noexcept = default;
  PendingReply& operator=(PendingReply&&) noexcept = default;
  ~PendingReply() {
    if (!slot_) return;
    std::lock_guard<std::mutex> lock(slot_->mu);
    slot_->receiver_alive = false;
  }

  // Blocks until the reply arrives (the value) or `cancel` fires (none).
  // Holds no lock of the maps while it waits.
  std::optional<T> wait(const CancelToken& cancel) {
    auto slot = slot_;
    CancelToken::Subscription sub = cancel.subscribe([slot] {
      std::lock_guard<std::mutex> lock(slot->mu);
      slot->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(slot->mu);
    slot->cv.wait(lock, [&] { return slot->value.has_value() || cancel.cancelled(); });
    if (!slot->value) return std::nullopt;
    std::optional<T> out = std::move(slot->value);
    slot->value.reset();
    return out;
  }

 private:
  std::shared_ptr<internal::Slot<T>> slot_;
};

// The two maps of pending replies, each behind its own mutex.
class PendingReplies {
 public:
  // Registers the approval the run is about to wait for under (task, key),
  // replacing an earlier one under the same pair. The key is the call id, or
  // the call id followed by ":read_limit" for a read-limit approval.
  PendingReply<ApprovalDecision> expect_approval(const std::string& task_id, const std::string& key);
  PendingReply<json> expect_user_input(const std::string& task_id, const std::string& request_id);

  // Removes the pending approval and hands it the decision. With a task id
  // only that task's entry counts; without one the key must name exactly
  // one pending entry ("Pending id is waiting in more than one task; give
  // taskId" otherwise, releasing nothing). No entry: "This approval request
  // is no longer pending. Refresh the proposal instead of approving it
  // again."; the run stopped waiting: "The agent is no longer waiting for
  // this approval."
  Status resolve_approval(const std::optional<std::string>& task_id, std::string_view key, ApprovalDecision decision);

  // The same for a form answer; no entry, or a run that stopped waiting, is
  // no error. Fails only with the ambiguity text above.
  Status resolve_user_input(const std::optional<std::string>& task_id, std::string_view request_id, json answers);

 private:
  template <class T>
  using Map = std::map<std::string, std::map<std::string, std::shared_ptr<internal::Slot<T>>, std::less<>>,
                       std::less<>>;  // key -> task -> slot
  template <class T>
  static Result<std::shared_ptr<internal::Slot<T>>> take(std::mutex& mu, Map<T>& map,
                                                         const std::optional<std::string>& task_id,
                                                         std::string_view key);

  std::mutex approvals_mu_;
  Map<ApprovalDecision> approvals_;
  std::mutex inputs_mu_;
  Map<json> inputs_;
};

// A task's own connection behind its own lock; the shared connection of
// the server is never used by a task.
struct TaskConnection {
  std::mutex mu;
  std::unique_ptr<db::Database> db;
};

// The connections of finished tasks, kept open for the next ones: a new
// connection parses the whole schema at its first statement, while a kept
// one also keeps its prepared statements and the objects its change
// capture made. Each is opened by Database::open and lent to one task at a
// time; it comes back when the task's last holder lets it go, and is kept
// only while it is in autocommit mode with no statement left stepping (no
// read snapshot held), not faulted, and the pool has room; else it is
// closed. Thread safe.
class TaskConnectionPool : public std::enable_shared_from_this<TaskConnectionPool> {
 public:
  static constexpr size_t kMaxIdle = 4;

  // Out of line, so that a file holding the pool need not see db::Database.
  TaskConnectionPool();
  ~TaskConnectionPool();

  // A kept connection to `file`, else a new one (its opening error).
  Result<std::shared_ptr<TaskConnection>> acquire(const std::filesystem::path& file);
  size_t idle_count();

 private:
  void give_back(std::unique_ptr<db::Database> db);

  std::mutex mu_;
  std::vector<std::unique_ptr<db::Database>> idle_;  // the most recently used last
};

// Created once at start-up, empty, shared by every connection thread and
// every background AI task for the life of the process. Each member is
// shared on its own, so a task keeps only what it needs.
struct AiTaskState {
  std::shared_ptr<TaskRegistry> tasks = std::make_shared<TaskRegistry>();
  std::shared_ptr<PendingReplies> replies = std::make_shared<PendingReplies>();
  std::shared_ptr<TaskConnectionPool> connections = std::make_shared<TaskConnectionPool>();
};

// The work of one background AI task, run on the task's own thread; it
// holds what it needs (the state, its id, its token) and records its own
// events, the terminal one included.
using TaskWork = std::function<void()>;

// Registers `task_id`, then runs `work` on a new detached thread; the entry
// exists before the thread starts, so a poll right after finds it. When the
// thread cannot be started, or the work throws, the task records an
// `error` event with the failure's text (and so is finished).
void spawn_ai_task_thread(std::shared_ptr<AiTaskState> state, const std::string& task_id, CancelToken cancel,
                          TaskWork work);

// Registers poll_agent_events, cancel_ai_task, approve_tool_call and
// answer_agent_user_input, which reach `state` and not the database (they
// run without the connection lock).
void register_commands(commands::CommandRegistry& r, std::shared_ptr<AiTaskState> state);

}  // namespace tavrin::agent
