// The task registry with its event window, the pending replies and the
// pool of task connections.
#include "agent/tasks.h"

#include <exception>
#include <limits>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "common/json_text.h"
#include "db/database.h"

namespace tavrin::agent {

// Registering an id again replaces the old entry, with its events and cancel token. The fresh
// serial tells the new entry from the old one, whose id may still stand in the `finished_` queue.
void TaskRegistry::register_task(const std::string& task_id, CancelToken cancel) {
  std::lock_guard<std::mutex> lock(mu_);
  tasks_.insert_or_assign(task_id, Entry{.cancel = std::move(cancel), .serial = ++next_serial_});
}

void TaskRegistry::append_task_event(std::string_view task_id, json value, bool terminal) {
  // Objects get the id of their task, overwriting a `taskId` already there; other JSON values have
  // no place for it and are stored as they are.
  if (value.is_object()) value["taskId"] = task_id;
  // Written once here, outside the lock: a poll then copies texts only.
  std::string text = jsontext::compact(value);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tasks_.find(std::string(task_id));
  // An id never registered or already dropped loses the event without an error.
  if (it == tasks_.end()) return;
  Entry& e = it->second;
  e.events.push_back(std::move(text));
  // Dropping from the front raises first_index by one each time, so an event keeps its absolute
  // position while the window moves. Pollers rely on this when they come back with `since`.
  while (e.events.size() > kMaxTaskEvents) {
    e.events.pop_front();
    if (e.first_index < std::numeric_limits<uint64_t>::max()) ++e.first_index;
  }
  // Only the first terminal event queues the task for removal. A later one is still stored, but a
  // second queue record for the same entry would count it twice against the limit.
  if (!terminal || e.finished) return;
  e.finished = true;
  finished_.push_back({std::string(task_id), e.serial});
  while (finished_.size() > kMaxFinishedTasks) {
    // Only the entry that finished goes: one registered again under its id
    // since then is another task.
    auto old = tasks_.find(finished_.front().id);
    // With a different serial the id belongs to a newer task: its entry stays, and only the
    // outdated queue record is removed.
    if (old != tasks_.end() && old->second.serial == finished_.front().serial) tasks_.erase(old);
    finished_.pop_front();
  }
}

void TaskRegistry::record_task_event(std::string_view task_id, const AgentEvent& event) {
  append_task_event(task_id, serialize_agent_event(event), is_terminal_event(event));
}

PollReply TaskRegistry::poll_task_events(std::string_view task_id, uint64_t since) const {
  PollReply reply;
  std::string& out = reply.text;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tasks_.find(std::string(task_id));
  if (it == tasks_.end()) {
    // An unknown task is reported as done so that its client stops polling. `nextIndex` repeats
    // `since`, and `firstIndex` and `truncated` are left out.
    out = "{\"done\":true,\"events\":[],\"nextIndex\":";
    jsontext::append(out, since);
    out.push_back('}');
    return reply;
  }
  const Entry& e = it->second;
  uint64_t count = e.events.size();
  // The position after the newest event, held at the 64-bit maximum instead of wrapping round to a
  // small number.
  uint64_t next = e.first_index > std::numeric_limits<uint64_t>::max() - count ? std::numeric_limits<uint64_t>::max()
                                                                              : e.first_index + count;
  bool truncated = since < e.first_index;
  // With first_index 5 and four events, positions 5 to 8 are kept and `next` is 9. `since` 7
  // starts at offset 2; `since` 3 is truncated and starts at 0; `since` 12 is held to 4 and sends
  // nothing. Testing `truncated` first keeps the subtraction from going below zero.
  uint64_t start = truncated ? 0 : std::min(since - e.first_index, count);
  // The members around the events, and room for the reply envelope the
  // HTTP layer writes around this text in place.
  size_t bytes = 160;
  // The extra byte for each event is its comma.
  for (uint64_t i = start; i < count; ++i) bytes += e.events[i].size() + 1;
  out.reserve(bytes);
  out = "{\"done\":";
  jsontext::append(out, e.finished);
  out += ",\"events\":[";
  for (uint64_t i = start; i < count; ++i) {
    // Compared with `start`, not 0, because the first event sent need not be the first one kept.
    if (i > start) out.push_back(',');
    out += e.events[i];
  }
  out += "],\"firstIndex\":";
  jsontext::append(out, e.first_index);
  out += ",\"nextIndex\":";
  jsontext::append(out, next);
  out += ",\"truncated\":";
  jsontext::append(out, truncated);
  out.push_back('}');
  return reply;
}

void TaskRegistry::cancel_task(std::string_view task_id) const {
  CancelToken token;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = tasks_.find(std::string(task_id));
    if (it == tasks_.end()) return;
    // Copied out under the lock, so the token stays usable after the lock is released even if the
    // entry is dropped meanwhile.
    token = it->second.cancel;
  }
  // Woken waiters take their own locks: never under the registry's.
  token.cancel();
}

// Three answers: none for an id the registry does not hold, false for a running task, true for an
// ended one that is still kept.
std::optional<bool> TaskRegistry::finished(std::string_view task_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tasks_.find(std::string(task_id));
  if (it == tasks_.end()) return std::nullopt;
  return it->second.finished;
}

namespace {

// Puts a new slot under key and task and returns the receiving end, which shares it. The slot is
// in the map before the caller gets its reply object, so an answer sent right afterwards finds it.
// A second wait under the same pair replaces the first slot.
template <class T>
PendingReply<T> expect(std::mutex& mu, auto& map, const std::string& task_id, const std::string& key) {
  auto slot = std::make_shared<internal::Slot<T>>();
  std::lock_guard<std::mutex> lock(mu);
  map[key][task_id] = slot;
  return PendingReply<T>(slot);
}

// Hands `value` to the slot; false when its receiver is gone.
template <class T>
bool send(internal::Slot<T>& slot, T value) {
  std::lock_guard<std::mutex> lock(slot.mu);
  // Checked under the slot's lock, the same one that covers the write, and nothing is stored once
  // the receiver is gone.
  if (!slot.receiver_alive) return false;
  slot.value = std::move(value);
  slot.cv.notify_all();
  return true;
}

}  // namespace

// Removes the slot from the map and hands it over, so a pending id can be answered once. The value
// is sent later by the caller, under the slot's own lock and not the map's.
template <class T>
Result<std::shared_ptr<internal::Slot<T>>> PendingReplies::take(std::mutex& mu, Map<T>& map,
                                                                const std::optional<std::string>& task_id,
                                                                std::string_view key) {
  std::lock_guard<std::mutex> lock(mu);
  auto by_key = map.find(key);
  if (by_key == map.end()) return Status::not_found("");
  auto& by_task = by_key->second;
  auto it = by_task.end();
  if (task_id) {
    it = by_task.find(*task_id);
  } else if (by_task.size() > 1) {
    // Nothing has been removed at this point: every task keeps waiting, and the caller can repeat
    // the call with a task id.
    return Status::conflict("Pending id is waiting in more than one task; give taskId");
  } else {
    it = by_task.begin();
  }
  if (it == by_task.end()) return Status::not_found("");
  auto slot = std::move(it->second);
  by_task.erase(it);
  // An inner map is never left empty. Without this, a later lookup without a task id would find
  // the key with no waiting task under it.
  if (by_task.empty()) map.erase(by_key);
  return slot;
}

// Approvals and form answers have separate maps and mutexes, so equal ids of the two kinds do not
// meet.
PendingReply<ApprovalDecision> PendingReplies::expect_approval(const std::string& task_id, const std::string& key) {
  return expect<ApprovalDecision>(approvals_mu_, approvals_, task_id, key);
}

PendingReply<json> PendingReplies::expect_user_input(const std::string& task_id, const std::string& request_id) {
  return expect<json>(inputs_mu_, inputs_, task_id, request_id);
}

Status PendingReplies::resolve_approval(const std::optional<std::string>& task_id, std::string_view key,
                                        ApprovalDecision decision) {
  auto slot = take(approvals_mu_, approvals_, task_id, key);
  if (!slot.ok()) {
    // The conflict passes through because its text tells the caller what to add. The other failure
    // has an empty message and gets a readable one below.
    if (slot.status().code() == StatusCode::kConflict) return slot.status();
    return Status::not_found(
        "This approval request is no longer pending. Refresh the proposal instead of approving it again.");
  }
  // The run can stop waiting between its registration and this answer. The slot has already been
  // taken, so repeating the approval then gives the "no longer pending" error.
  if (!send(**slot, std::move(decision))) {
    return Status::unavailable("The agent is no longer waiting for this approval.");
  }
  return Status();
}

Status PendingReplies::resolve_user_input(const std::optional<std::string>& task_id, std::string_view request_id,
                                          json answers) {
  auto slot = take(inputs_mu_, inputs_, task_id, request_id);
  if (!slot.ok()) return slot.status().code() == StatusCode::kConflict ? slot.status() : Status();
  (void)send(**slot, std::move(answers));  // a run that stopped waiting drops it
  return Status();
}

TaskConnectionPool::TaskConnectionPool() = default;
TaskConnectionPool::~TaskConnectionPool() = default;

// Reuses an idle connection to the same file or opens a new one. The returned pointer gives the
// connection back to the pool when its last copy goes away.
Result<std::shared_ptr<TaskConnection>> TaskConnectionPool::acquire(const std::filesystem::path& file) {
  std::unique_ptr<db::Database> db;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Searched from the back, so the connection returned last is used first.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->path() == file) {
        db = std::move(*it);
        // erase needs a forward iterator. The base of a reverse iterator lies one element further
        // on, hence the step with std::next. The loop must end here, as erasing invalidates `it`.
        idle_.erase(std::next(it).base());
        break;
      }
    }
  }
  if (!db) {
    // Opened after the lock is released, so a slow open does not hold up tasks that take or return
    // other connections.
    TAVRIN_ASSIGN_OR_RETURN(db, db::Database::open(file));
  }
  // Weak, so a connection still in use does not keep the pool alive. The pool itself must be owned
  // by a shared_ptr; otherwise this stays empty and nothing ever comes back to it.
  std::weak_ptr<TaskConnectionPool> pool = weak_from_this();
  std::shared_ptr<TaskConnection> conn(new TaskConnection, [pool](TaskConnection* c) {
    // If the pool is gone or no database was set, nothing is returned and the delete below closes
    // whatever the wrapper still owns.
    if (auto owner = pool.lock(); owner && c->db) owner->give_back(std::move(c->db));
    delete c;
  });
  conn->db = std::move(db);
  return conn;
}

size_t TaskConnectionPool::idle_count() {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

namespace {

// A statement stepped and not reset holds a read snapshot open even in
// autocommit mode: the next task would read an old state through it.
bool has_busy_statement(db::Database& db) {
  // SQLite walks the connection's prepared statements: null asks for the first one, and a null
  // result ends the list.
  for (sqlite3_stmt* s = sqlite3_next_stmt(db.raw(), nullptr); s != nullptr; s = sqlite3_next_stmt(db.raw(), s)) {
    if (sqlite3_stmt_busy(s)) return true;
  }
  return false;
}

}  // namespace

void TaskConnectionPool::give_back(std::unique_ptr<db::Database> db) {
  // A connection with a fault, an open transaction or a running statement is not pooled. Returning
  // here destroys it, since this function owns it. No lock is needed yet, because no other task
  // can reach it.
  if (db->faulted() || !db->autocommit() || has_busy_statement(*db)) return;
  std::lock_guard<std::mutex> lock(mu_);
  // When the pool is full, the connection is closed as `db` goes out of scope.
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(db));
}

void spawn_ai_task_thread(std::shared_ptr<AiTaskState> state, const std::string& task_id, CancelToken cancel,
                          TaskWork work) {
  // Must come before the thread starts: events for an unregistered id are dropped, and a client
  // that polls early would be told the task is done.
  state->tasks->register_task(task_id, std::move(cancel));
  // Holds its own copies of the pointer and the id, because the detached thread can outlive this
  // call.
  auto fail = [tasks = state->tasks, task_id](const char* what) {
    tasks->record_task_event(task_id, event::Error{.message = what});
  };
  try {
    std::thread([fail, work = std::move(work)] {
      // A throwing task must still end its entry, or its client polls a
      // running task forever.
      try {
        // A normal return adds no event, so the work has to record its own terminal event before
        // it ends.
        work();
      } catch (const std::exception& e) {
        fail(e.what());
      } catch (...) {
        fail("The AI task failed");
      }
    }).detach();
  } catch (const std::system_error& e) {
    fail(e.what());
  }
}

}  // namespace tavrin::agent
