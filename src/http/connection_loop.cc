// The connection loop and the threads that take turns at it.
#include "http/connection_loop.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>

#include <malloc.h>

#include "common/log.h"
#include "http/reply_writer.h"
#include "http/request.h"
#include "platform/long_wait.h"

namespace tavrin::http {

namespace {

using Interest = platform::Poller::Interest;
using std::chrono::milliseconds;

constexpr uint64_t kListenerKey = 1;
constexpr uint64_t kFirstConnectionKey = 2;
constexpr size_t kEventsPerWait = 256;
// Reads of one connection per event, so one fast upload cannot hold the
// loop; the rest is read on its next event.
constexpr int kReadsPerTurn = 8;
// Reads of a connection just accepted.
constexpr int kReadsOnAccept = 1;
// Connections accepted per turn of the loop. One: the listener is watched
// level-triggered, so a turn that leaves connections waiting is followed at
// once by another that reports them, and no turn ends with an accept that
// finds none (a system call for nothing, on every connection that comes
// alone). But after a long turn (many uploads being read), as many as have
// come meanwhile, up to a bound: one a turn, each waiting connection would
// wait for as many long turns as there are before it.
constexpr int kAcceptsPerTurn = 1;
constexpr int kAcceptsAfterALongTurn = 64;
constexpr std::chrono::microseconds kLongTurn{1000};
// How long the rest of a refused or abandoned request is read and dropped.
constexpr milliseconds kDrainTime{200};
// The allocator keeps the memory that answering large requests freed, and
// does not always use it again for the next (a parsed body of small
// values freed, the next one's takes as much again): after a burst,
// several hundred MiB. It goes back to the system once a request that
// took at least this much has been answered and no large request is
// answered, queued or waiting for room; giving it back holds the
// allocator's locks for tens of milliseconds, even over a hundred, and so
// holds up the requests beside a burst. Only after one that took half the
// budget or more is it given back at once all the same: two of those
// would otherwise take more than the budget. At most this often.
constexpr uint64_t kReturnMemoryAfterBytes = uint64_t{64} << 20;
constexpr milliseconds kReturnMemoryEvery{1000};

void return_free_memory() {
  malloc_trim(0);
}

// The request this thread answers is a large one: a long wait gives back
// its place among the large ones too.
thread_local bool answering_large = false;

// Milliseconds from `now` until `t`, rounded up, for a wait that must not
// end before `t`; -1 for no deadline.
int wait_ms_until(ConnectionLoop::Clock::time_point t, ConnectionLoop::Clock::time_point now) {
  if (t == ConnectionLoop::Clock::time_point::max()) return -1;
  if (t <= now) return 0;
  auto ms = std::chrono::ceil<milliseconds>(t - now).count();
  return static_cast<int>(std::min<long long>(ms, 24LL * 3600 * 1000));
}

}  // namespace

struct ConnectionLoop::Conn {
  enum class Phase { kReading, kWaiting, kQueued, kWriting, kDraining };

  Conn(ConnectionLoop& loop, Shard& shard, uint64_t id, platform::Socket sock, Clock::time_point now)
      : loop(loop), shard(shard), id(id), sock(std::move(sock)), accepted(now), since(now) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // Every connection is counted open from its accept to here, wherever it
  // ends, and gives back what it holds of the budget.
  ~Conn() {
    loop.release(*this);
    sock.close();
    loop.on_closed();
  }

  ConnectionLoop& loop;
  Shard& shard;  // the loop it was accepted on, which it returns to
  const uint64_t id;
  platform::Socket sock;
  RequestBuffer request;
  Phase phase = Phase::kReading;
  bool watched = false;  // known to the poller
  const Clock::time_point accepted;
  std::optional<Clock::time_point> first_byte;
  Clock::time_point last_byte{};
  Clock::time_point since;  // waiting: parked; writing: last progress; draining: begun
  Clock::time_point deadline = Clock::time_point::max();
  uint64_t received = 0;  // bytes of the request read so far
  // Of the budget, as counted, and the stage that holds it.
  uint64_t held = 0;
  Stage held_for = kReading;
  uint64_t answer_need = 0;        // what answering it takes, as counted
  uint64_t reply_need = 0;         // its reply's bytes, while it waits to be answered again
  bool large = false;              // answering it reserves memory
  std::optional<Stage> waits_for;  // while waiting
  // When its reply first did not fit the budget.
  std::optional<Clock::time_point> reply_wait_began;
  std::optional<ReplyWriter> writer;
  Clock::time_point reply_by = Clock::time_point::max();  // taken whole by then, or closed
  bool drain_after_reply = false;
  bool quick = false;  // see "Quick requests" (connection_loop.h)
};

// One event loop: its poller and the connections accepted on it. Whichever
// thread leads it uses its state, one at a time (the hand-over goes
// through the owner's mu_); wake() and the atomics from any thread.
struct ConnectionLoop::Shard {
  // What waits for room in the budget here.
  struct WaitList {
    std::deque<uint64_t> ids;         // waiting, oldest first
    std::atomic<bool> wanted{false};  // someone waits: a release wakes the loop
  };

  Shard(ConnectionLoop& loop, platform::Poller poller)
      : loop(loop), poller_(std::move(poller)), events_(kEventsPerWait), read_chunk_(std::make_unique<char[]>(kReadChunk)) {}

  // Leads until a request has arrived whole that this thread is to answer
  // (holding a place): returns it, or null once the loop is to stop.
  ConnPtr lead();
  // One wait and what it brought; false once the loop is to stop.
  bool run_loop_once();
  void on_event(const platform::Poller::Event& event, Clock::time_point now);
  void on_wake(Clock::time_point now);
  void accept_waiting(Clock::time_point now);
  // Takes in what one accept gave (counted open already); false when it
  // gave none, or failed and accepting paused.
  bool took_connection(Result<std::optional<platform::Socket>> got, Clock::time_point now);
  // At the bound: closes the connection that has waited longest without a
  // whole head, when one has and a connection waits to take its place.
  bool displace_for_waiting_connection();
  void pause_accepting(bool after_failure, Clock::time_point now);
  void resume_accepting_if_possible(Clock::time_point now);
  void add_headless(uint64_t id);
  void erase_headless(uint64_t id);
  // Reads what has arrived, up to `reads` reads, and goes on as it says.
  void read_request(uint64_t id, Clock::time_point now, int reads = kReadsPerTurn);
  ReadOutcome read_available(Conn& c, Clock::time_point now, int reads);
  // The most the connection's buffer can grow to before its next check.
  uint64_t raw_need(const Conn& c) const;
  void request_whole(uint64_t id, Clock::time_point now);
  // Queues the connection once what answering it takes fits, else parks it.
  void admit(uint64_t id, Clock::time_point now);
  // Waits for room for `stage` until `since` + budget_wait.
  void park(Conn& c, Stage stage, Clock::time_point since);
  void retry_waiting(Clock::time_point now);
  void queue(ConnPtr c);
  void answer_from_loop(Conn& c, int status, std::string_view message, Clock::time_point now);
  void write_from_loop(Conn& c, Clock::time_point now);
  void start_draining(Conn& c, Clock::time_point now);
  void drain_read(Conn& c, Clock::time_point now);
  // (Re)arms the one event the connection waits for, and its deadline.
  void watch(Conn& c, Interest interest);
  void expire_due(Clock::time_point now);
  // Reads what has arrived for a reading connection that is due; true
  // when it is still reading and still due.
  bool read_before_expiring(uint64_t id, Clock::time_point now);
  void close(uint64_t id);
  void stop_accepting_and_close_unstarted();
  void report_drained_if_done();
  // The requests that arrived whole in this turn join the queue; the
  // first of the queue is returned when a place is free for it, which it
  // then holds.
  ConnPtr enqueue_ready();
  // Answers a quick request on the leader.
  void answer_in_loop(ConnPtr c, Clock::time_point now);

  ConnectionLoop& loop;
  platform::Poller poller_;
  WaitList waiting_;

  // The leader's.
  std::unordered_map<uint64_t, ConnPtr> conns_;
  // Those of conns_ without a whole head yet; ids grow with the accept, so
  // the first has waited longest.
  std::set<uint64_t> headless_;
  std::vector<ConnPtr> ready_;  // arrived whole in this turn
  std::vector<ConnPtr> turn_;   // ready_ while its quick ones are answered
  Clock::time_point next_check_ = Clock::time_point::max();  // no deadline of conns_ is earlier
  bool accepting_ = true;                                    // the listener is watched
  bool paused_after_failure_ = false;
  Clock::time_point accept_retry_at_{};
  int accepts_per_turn_ = kAcceptsPerTurn;  // after a long turn, more
  bool draining_started_ = false;
  std::vector<platform::Poller::Event> events_;
  std::unique_ptr<char[]> read_chunk_;

  // The first of headless_ (UINT64_MAX: none), for the other loops.
  std::atomic<uint64_t> oldest_headless_{UINT64_MAX};
  // Another loop at the bound asks this one to make room.
  std::atomic<bool> displace_asked_{false};
  // The loop has stopped accepting and waits for a connection to close.
  std::atomic<bool> accept_paused_{false};

  // Guarded by the owner's mu_.
  bool leading_ = false;
  std::vector<ConnPtr> handed_back_;  // replies the loop is to finish, requests to wait
  bool quiet_ = false;                // draining, and nothing left here
};

Result<std::unique_ptr<ConnectionLoop>> ConnectionLoop::start(platform::Listener listener, Handlers handlers,
                                                              Limits limits) {
  std::unique_ptr<ConnectionLoop> loop(new ConnectionLoop(std::move(listener), std::move(handlers), limits));
  // A loop needs a thread to lead it.
  for (size_t i = 0; i < std::clamp<size_t>(limits.loops, 1, limits.workers); ++i) {
    TAVRIN_ASSIGN_OR_RETURN(platform::Poller poller, platform::Poller::create());
    TAVRIN_RETURN_IF_ERROR(poller.watch_shared(loop->listener_.fd(), kListenerKey));
    loop->shards_.push_back(std::make_unique<Shard>(*loop, std::move(poller)));
  }
  try {
    for (size_t i = 0; i < limits.workers; ++i) loop->threads_.emplace_back([p = loop.get()] { p->run_thread(); });
  } catch (const std::system_error& e) {
    return Status::unavailable(std::string("failed to spawn thread: ") + e.what());  // the destructor joins
  }
  return loop;
}

ConnectionLoop::ConnectionLoop(platform::Listener listener, Handlers handlers, Limits limits)
    : handlers_(std::move(handlers)),
      limits_(limits),
      listener_(std::move(listener)),
      memory_(limits.memory.total_bytes),
      large_running_bound_(limits.large_running != 0
                               ? limits.large_running
                               : std::max<size_t>(1, std::min(limits.running, limits.workers) / 2)),
      next_id_(kFirstConnectionKey) {}

ConnectionLoop::~ConnectionLoop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (auto& s : shards_) s->poller_.wake();
  for (std::thread& t : threads_) t.join();
  // Each connection tells every loop it closed: all close while the
  // loops are still whole.
  jobs_.clear();
  large_jobs_.clear();
  for (auto& s : shards_) {
    s->ready_.clear();
    s->turn_.clear();
    s->handed_back_.clear();
    s->conns_.clear();
  }
}

bool ConnectionLoop::drain(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  drain_requested_ = true;
  for (auto& s : shards_) s->poller_.wake();
  return drained_cv_.wait_until(lock, deadline, [this] { return drained_; });
}

// ---- The threads ----

void ConnectionLoop::run_thread() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    ConnPtr job = take_job();  // with the place it holds
    if (job) {
      // Someone must go on leading, and the next job find its thread.
      if (unled_shard() != nullptr || job_waits()) work_cv_.notify_one();
    } else if (Shard* shard = unled_shard()) {
      shard->leading_ = true;
      lock.unlock();
      job = shard->lead();
      lock.lock();
      shard->leading_ = false;
      // An idle thread takes the loop over while this one answers.
      work_cv_.notify_one();
      if (!job) continue;
    } else {
      work_cv_.wait(lock);
      continue;
    }
    ++busy_;
    const bool large = job->large;
    const bool huge = job->answer_need >= kReturnMemoryAfterBytes;
    const bool vast = job->answer_need >= memory_.total_bytes() / 2;
    lock.unlock();
    answering_large = large;
    platform::listen_for_long_waits(&place_keeper_);
    try {
      answer(std::move(job));
    } catch (const std::exception& e) {
      log::line(std::string("Connection error: ") + e.what());
    } catch (...) {
      log::line("Connection error");
    }
    platform::listen_for_long_waits(nullptr);
    answering_large = false;
    lock.lock();
    --busy_;
    // This thread takes the next queued job itself, if any: no wake needed.
    --running_;
    if (large) --large_answering_;
    memory_to_return_ = memory_to_return_ || huge;
    if (memory_to_return_ && (vast || (large_answering_ == 0 && large_jobs_.empty() && !room_awaited()))) {
      const Clock::time_point now = Clock::now();
      if (now - memory_returned_at_ >= kReturnMemoryEvery) {
        memory_to_return_ = false;
        memory_returned_at_ = now;
        lock.unlock();
        return_free_memory();
        lock.lock();
      }
    }
    if (drain_requested_) {
      for (auto& s : shards_) s->poller_.wake();
    }
  }
}

ConnectionLoop::Shard* ConnectionLoop::unled_shard() const {
  for (const auto& s : shards_) {
    if (!s->leading_) return s.get();
  }
  return nullptr;
}

bool ConnectionLoop::job_waits() const {
  if (running_ >= limits_.running) return false;
  if (!jobs_.empty()) return true;
  return !large_jobs_.empty() && large_answering_ < large_running_bound_;
}

ConnectionLoop::ConnPtr ConnectionLoop::take_job() {
  if (running_ >= limits_.running) return nullptr;
  std::deque<ConnPtr>* from = nullptr;
  if (!large_jobs_.empty() && (large_answering_ == 0 || (jobs_.empty() && large_answering_ < large_running_bound_))) {
    from = &large_jobs_;
  } else if (!jobs_.empty()) {
    from = &jobs_;
  }
  if (from == nullptr) return nullptr;
  ConnPtr c = std::move(from->front());
  from->pop_front();
  ++running_;
  if (c->large) ++large_answering_;
  return c;
}

void ConnectionLoop::PlaceKeeper::wait_begins() {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(loop_.mu_);
    --loop_.running_;
    if (answering_large) --loop_.large_answering_;
    wake = loop_.job_waits();
  }
  if (wake) loop_.work_cv_.notify_one();
}

void ConnectionLoop::PlaceKeeper::wait_ends() {
  std::lock_guard<std::mutex> lock(loop_.mu_);
  ++loop_.running_;  // even past the bound: see "Places" above
  if (answering_large) ++loop_.large_answering_;
}

size_t ConnectionLoop::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

size_t ConnectionLoop::queued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return jobs_.size() + large_jobs_.size();
}

ConnectionLoop::ConnPtr ConnectionLoop::Shard::lead() {
  while (true) {
    try {
      if (!run_loop_once()) return nullptr;
      // Quick requests are answered here, with no thread to wake: the
      // other loops share the cores. Answering may queue others (a reply
      // budget given back), so ready_ is not walked while it grows.
      const Clock::time_point now = Clock::now();
      turn_.swap(ready_);
      for (ConnPtr& c : turn_) {
        if (c->quick) {
          answer_in_loop(std::move(c), now);
        } else {
          ready_.push_back(std::move(c));
        }
      }
    } catch (const std::exception& e) {
      log::line(std::string("Connection loop error: ") + e.what());
    } catch (...) {
      log::line("Connection loop error");
    }
    // What a failure left unanswered goes to the queue.
    for (ConnPtr& c : turn_) {
      if (c) ready_.push_back(std::move(c));
    }
    turn_.clear();
    if (ready_.empty()) continue;
    if (ConnPtr mine = enqueue_ready()) return mine;
  }
}

ConnectionLoop::ConnPtr ConnectionLoop::Shard::enqueue_ready() {
  ConnPtr mine;
  bool more = false;
  {
    std::lock_guard<std::mutex> lock(loop.mu_);
    for (ConnPtr& c : ready_) (c->large ? loop.large_jobs_ : loop.jobs_).push_back(std::move(c));
    // The first a place is free for is answered by this thread, so it
    // waits for no other to wake; the rest go to idle threads as places
    // allow.
    mine = loop.take_job();
    more = loop.job_waits();
  }
  ready_.clear();
  // One wakes for the first; each that takes a job wakes the next.
  if (more) loop.work_cv_.notify_one();
  return mine;
}

bool ConnectionLoop::Shard::run_loop_once() {
  Clock::time_point now = Clock::now();
  if (now >= next_check_) expire_due(now);
  Clock::time_point wake_at = next_check_;
  if (!accepting_ && paused_after_failure_) wake_at = std::min(wake_at, accept_retry_at_);
  // A request that came whole while expiring is answered without a wait.
  if (!ready_.empty()) wake_at = now;
  platform::Poller::Waited waited = poller_.wait(events_, wait_ms_until(wake_at, now));
  now = Clock::now();
  for (size_t i = 0; i < waited.events; ++i) {
    // A failure while serving one connection ends that one only.
    try {
      on_event(events_[i], now);
    } catch (const std::exception& e) {
      log::line(std::string("Connection error: ") + e.what());
      close(events_[i].key);
    } catch (...) {
      log::line("Connection error");
      close(events_[i].key);
    }
  }
  if (waited.woken) {
    {
      std::lock_guard<std::mutex> lock(loop.mu_);
      if (loop.stopping_) return false;
    }
    on_wake(now);
  }
  resume_accepting_if_possible(now);
  if (draining_started_) report_drained_if_done();
  accepts_per_turn_ = Clock::now() - now > kLongTurn ? kAcceptsAfterALongTurn : kAcceptsPerTurn;
  return true;
}

void ConnectionLoop::Shard::on_event(const platform::Poller::Event& event, Clock::time_point now) {
  if (event.key == kListenerKey) {
    accept_waiting(now);
    return;
  }
  auto it = conns_.find(event.key);
  if (it == conns_.end()) return;
  Conn& c = *it->second;
  switch (c.phase) {
    case Conn::Phase::kReading: read_request(c.id, now); return;
    case Conn::Phase::kWriting: write_from_loop(c, now); return;
    case Conn::Phase::kDraining: drain_read(c, now); return;
    case Conn::Phase::kWaiting:
    case Conn::Phase::kQueued: return;  // not watched in these states
  }
}

void ConnectionLoop::Shard::on_wake(Clock::time_point now) {
  std::vector<ConnPtr> back;
  bool drain = false;
  {
    std::lock_guard<std::mutex> lock(loop.mu_);
    back.swap(handed_back_);
    if (!back.empty()) quiet_ = false;
    drain = loop.drain_requested_;
  }
  for (ConnPtr& c : back) {
    Conn& conn = *c;
    if (conn.phase == Conn::Phase::kWaiting) {
      if (draining_started_) continue;  // closed, as every request not yet answered
      conns_.emplace(conn.id, std::move(c));
      park(conn, kReplying, *conn.reply_wait_began);
      continue;
    }
    conn.phase = Conn::Phase::kWriting;
    conn.since = now;
    conns_.emplace(conn.id, std::move(c));
    watch(conn, Interest::kWrite);
  }
  if (waiting_.wanted.load()) retry_waiting(now);
  if (drain && !draining_started_) stop_accepting_and_close_unstarted();
  // Another loop at the bound found the oldest connection without a head
  // here: it makes room, and the waiting connection is accepted.
  if (displace_asked_.exchange(false) && !draining_started_ && !paused_after_failure_) {
    if (!accepting_) {
      accepting_ = true;
      accept_paused_.store(false);
      (void)poller_.watch_shared(loop.listener_.fd(), kListenerKey);
    }
    accept_waiting(now);
  }
}

ConnectionLoop::Shard* ConnectionLoop::shard_with_oldest_headless() const {
  Shard* oldest = nullptr;
  uint64_t first = UINT64_MAX;
  for (const auto& s : shards_) {
    const uint64_t id = s->oldest_headless_.load();
    if (id < first) {
      first = id;
      oldest = s.get();
    }
  }
  return oldest;
}

void ConnectionLoop::Shard::accept_waiting(Clock::time_point now) {
  // Bounded per turn: clients that reconnect at once would otherwise keep
  // the loop accepting while the connections already open wait for it (the
  // listener reports the rest on the next wait).
  for (int accepted = 0; accepting_ && accepted < accepts_per_turn_; ++accepted) {
    // Far from the bound the loops accept side by side, each claiming its
    // place in the count first: all of them at once stay under the bound,
    // and none sleeps on the lock while another is in the kernel.
    const size_t slack = loop.shards_.size();
    if (loop.open_.load() + slack < loop.limits_.max_open) {
      loop.claiming_.fetch_add(1);
      if (loop.open_.fetch_add(1) + slack < loop.limits_.max_open) {
        Result<std::optional<platform::Socket>> got = loop.listener_.accept();
        if (!got.ok() || !*got) loop.open_.fetch_sub(1);
        loop.claiming_.fetch_sub(1);
        if (!took_connection(std::move(got), now)) return;
        continue;
      }
      loop.open_.fetch_sub(1);
      loop.claiming_.fetch_sub(1);
    }
    // Near it, one loop at a time counts and accepts, so that the count it
    // goes by is exact: the claims under way land first (each is one call
    // that does not block, and no new one begins this near the bound).
    std::unique_lock<std::mutex> accept_lock(loop.accept_mu_);
    while (loop.claiming_.load() != 0) std::this_thread::yield();
    if (loop.open_.load() >= loop.limits_.max_open) {
      accept_lock.unlock();
      Shard* oldest = loop.shard_with_oldest_headless();
      if (oldest == nullptr) {
        pause_accepting(false, now);
        return;
      }
      if (oldest != this) {
        // That loop closes it and accepts in its place; this one waits
        // until a connection closes.
        if (!loop.listener_.has_waiting()) return;
        pause_accepting(false, now);
        oldest->displace_asked_.store(true);
        oldest->poller_.wake();
        return;
      }
      // The listener reports the next one to come.
      if (!displace_for_waiting_connection()) return;
      continue;
    }
    Result<std::optional<platform::Socket>> got = loop.listener_.accept();
    if (got.ok() && *got) loop.open_.fetch_add(1);
    accept_lock.unlock();
    if (!took_connection(std::move(got), now)) return;
  }
}

bool ConnectionLoop::Shard::took_connection(Result<std::optional<platform::Socket>> got, Clock::time_point now) {
  if (!got.ok()) {
    if (loop.handlers_.accept_failed) loop.handlers_.accept_failed(got.status());
    pause_accepting(true, now);
    return false;
  }
  if (!*got) return false;  // none waits
  const uint64_t id = loop.next_id_.fetch_add(1);
  conns_.emplace(id, std::make_unique<Conn>(loop, *this, id, std::move(**got), now));
  add_headless(id);
  // The request has most often arrived with the connection; an upload is
  // read on from its next event, so that accepting many is quick.
  read_request(id, now, kReadsOnAccept);
  return true;
}

bool ConnectionLoop::Shard::displace_for_waiting_connection() {
  // Closing one for a client that has gone meanwhile would only lose it.
  if (headless_.empty() || !loop.listener_.has_waiting()) return false;
  // Counted before it closes, so that whoever sees it closed sees it counted.
  loop.displaced_.fetch_add(1);
  // Without a reply: it has asked nothing yet.
  close(*headless_.begin());
  return true;
}

void ConnectionLoop::Shard::pause_accepting(bool after_failure, Clock::time_point now) {
  if (accepting_) (void)poller_.forget(loop.listener_.fd());
  accepting_ = false;
  paused_after_failure_ = after_failure;
  accept_retry_at_ = now + loop.limits_.accept_retry;
  accept_paused_.store(true);
}

void ConnectionLoop::Shard::resume_accepting_if_possible(Clock::time_point now) {
  if (accepting_ || draining_started_) return;
  // A connection that closes after the pause clears accept_paused_ and
  // wakes the loop (on_closed); one that closed before shows in the count.
  bool can = paused_after_failure_ ? (now >= accept_retry_at_ || !accept_paused_.load())
                                   : loop.open_.load() < loop.limits_.max_open;
  if (!can) return;
  accept_paused_.store(false);
  accepting_ = true;
  (void)poller_.watch_shared(loop.listener_.fd(), kListenerKey);
  accept_waiting(now);
}

void ConnectionLoop::Shard::add_headless(uint64_t id) {
  headless_.insert(id);
  oldest_headless_.store(*headless_.begin());
}

void ConnectionLoop::Shard::erase_headless(uint64_t id) {
  if (headless_.erase(id) == 0) return;
  oldest_headless_.store(headless_.empty() ? UINT64_MAX : *headless_.begin());
}

void ConnectionLoop::Shard::read_request(uint64_t id, Clock::time_point now, int reads) {
  Conn& c = *conns_.at(id);
  const ReadOutcome got = read_available(c, now, reads);
  if (c.request.has_head()) erase_headless(id);
  switch (got) {
    case ReadOutcome::kMore: watch(c, Interest::kRead); return;
    case ReadOutcome::kWhole: request_whole(id, now); return;
    case ReadOutcome::kTooLarge: answer_from_loop(c, 413, "Request too large", now); return;
    case ReadOutcome::kClose: close(id); return;
    case ReadOutcome::kOverBudget: park(c, kReading, now); return;
  }
}

ConnectionLoop::ReadOutcome ConnectionLoop::Shard::read_available(Conn& c, Clock::time_point now, int reads) {
  for (int i = 0; i < reads; ++i) {
    if (!loop.reserve(c, kReading, loop.counted(kReading, raw_need(c)))) return ReadOutcome::kOverBudget;
    platform::ReadResult got = c.sock.read_some(read_chunk_.get(), kReadChunk, 0);
    switch (got.kind) {
      case platform::ReadResult::Kind::kBytes: {
        if (!c.first_byte) c.first_byte = now;
        c.last_byte = now;
        c.received += got.size;
        RequestBuffer::State st = c.request.append(std::string_view(read_chunk_.get(), got.size));
        if (st == RequestBuffer::State::kComplete) return ReadOutcome::kWhole;
        if (st == RequestBuffer::State::kTooLarge) return ReadOutcome::kTooLarge;
        continue;
      }
      case platform::ReadResult::Kind::kPeerClosed:
        return c.request.complete_at_eof() ? ReadOutcome::kWhole : ReadOutcome::kClose;
      case platform::ReadResult::Kind::kTimedOut: return ReadOutcome::kMore;
      case platform::ReadResult::Kind::kError: return ReadOutcome::kClose;
    }
  }
  // Read on at the next event: what that may take is held from now.
  if (!loop.reserve(c, kReading, loop.counted(kReading, raw_need(c)))) return ReadOutcome::kOverBudget;
  return ReadOutcome::kMore;
}

uint64_t ConnectionLoop::Shard::raw_need(const Conn& c) const {
  // Reads of a whole chunk may bring bytes past the content length, or
  // past the limit before the request is refused.
  if (c.request.has_head()) {
    const RequestHead& h = c.request.head();
    return std::min<uint64_t>(uint64_t{h.head_length} + h.content_length, kMaxRequestBytes) + kReadChunk;
  }
  // A head is small; one that has not ended within an ordinary size may go
  // on up to the limit.
  const uint64_t next = c.received + kReadChunk;
  return next <= loop.limits_.memory.ordinary_read_bytes ? next : kMaxRequestBytes + kReadChunk;
}

void ConnectionLoop::Shard::request_whole(uint64_t id, Clock::time_point now) {
  Conn& c = *conns_.at(id);
  // What answering takes, and at least the request's bytes, which stay
  // until it is answered (one refused before its body is parsed reserves
  // nothing more).
  c.answer_need =
      std::max(loop.counted(kAnswering, loop.handlers_.reservation ? loop.handlers_.reservation(c.request) : 0),
               loop.counted(kReading, c.request.size()));
  c.large = c.answer_need != 0;
  c.quick = loop.handlers_.quick && loop.handlers_.quick(c.request);
  admit(id, now);
}

void ConnectionLoop::Shard::admit(uint64_t id, Clock::time_point now) {
  Conn& c = *conns_.at(id);
  if (!loop.reserve(c, kAnswering, c.answer_need)) {
    park(c, kAnswering, now);
    return;
  }
  auto node = conns_.extract(id);
  queue(std::move(node.mapped()));
}

uint64_t ConnectionLoop::counted(Stage stage, uint64_t bytes) const {
  const Limits::Memory& m = limits_.memory;
  const uint64_t ordinary = stage == kReading     ? m.ordinary_read_bytes
                            : stage == kAnswering ? m.ordinary_answer_bytes
                                                  : m.ordinary_reply_bytes;
  return bytes <= ordinary ? 0 : bytes;
}

bool ConnectionLoop::reserve(Conn& c, Stage stage, uint64_t bytes) {
  // Bytes still arriving leave half the budget to those that have arrived.
  const uint64_t ceiling = stage == kReading ? memory_.total_bytes() / 2 : UINT64_MAX;
  if (!memory_.try_replace(c.held, bytes, ceiling)) return false;
  now_holds(c, stage, bytes);
  return true;
}

void ConnectionLoop::reserve_anyway(Conn& c, Stage stage, uint64_t bytes) {
  memory_.replace_anyway(c.held, bytes);
  now_holds(c, stage, bytes);
}

void ConnectionLoop::now_holds(Conn& c, Stage stage, uint64_t bytes) {
  const uint64_t was = c.held;
  held_[c.held_for].fetch_sub(was);
  held_[stage].fetch_add(bytes);
  c.held = bytes;
  c.held_for = stage;
  if (bytes < was) room_returned();
}

void ConnectionLoop::room_returned() {
  for (auto& s : shards_) {
    if (s->waiting_.wanted.load()) s->poller_.wake();
  }
}

bool ConnectionLoop::room_awaited() const {
  for (const auto& s : shards_) {
    if (s->waiting_.wanted.load()) return true;
  }
  return false;
}

void ConnectionLoop::drop_request(Conn& c) {
  c.request = RequestBuffer();
}

void ConnectionLoop::Shard::park(Conn& c, Stage stage, Clock::time_point since) {
  loop.waits_[stage].fetch_add(1);
  c.phase = Conn::Phase::kWaiting;
  c.waits_for = stage;
  c.since = since;
  c.deadline = since + loop.limits_.budget_wait;
  next_check_ = std::min(next_check_, c.deadline);
  waiting_.ids.push_back(c.id);
  // A reservation given back before the flag was set woke nobody: ask
  // once more now that it is.
  waiting_.wanted.store(true);
  retry_waiting(Clock::now());
}

void ConnectionLoop::Shard::retry_waiting(Clock::time_point now) {
  WaitList& w = waiting_;
  std::deque<uint64_t> asked;
  asked.swap(w.ids);
  std::deque<uint64_t> still;
  for (uint64_t id : asked) {
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second->phase != Conn::Phase::kWaiting || !it->second->waits_for) continue;
    Conn& c = *it->second;
    const Stage stage = *c.waits_for;
    bool fits = false;
    switch (stage) {
      case kReading: fits = loop.reserve(c, kReading, loop.counted(kReading, raw_need(c))); break;
      case kAnswering: fits = loop.reserve(c, kAnswering, c.answer_need); break;
      // Made again once what answering takes and its reply fit together.
      case kReplying: fits = loop.reserve(c, kAnswering, c.answer_need + c.reply_need); break;
      case kStages: break;
    }
    if (!fits) {
      still.push_back(id);
      continue;
    }
    c.waits_for.reset();
    if (stage != kReading) {
      // What answering it takes fits now, or with its reply's bytes:
      // answered (again).
      auto node = conns_.extract(it);
      queue(std::move(node.mapped()));
      continue;
    }
    // Read on, as if its client had just sent: the pause was ours.
    c.phase = Conn::Phase::kReading;
    c.last_byte = now;
    read_request(id, now);
  }
  // Those parked meanwhile come after the ones that waited longer.
  still.insert(still.end(), w.ids.begin(), w.ids.end());
  w.ids.swap(still);
  w.wanted.store(!w.ids.empty());
}

void ConnectionLoop::Shard::queue(ConnPtr c) {
  c->phase = Conn::Phase::kQueued;
  ready_.push_back(std::move(c));
}

void ConnectionLoop::Shard::answer_from_loop(Conn& c, int status, std::string_view message, Clock::time_point now) {
  erase_headless(c.id);  // a reply being written is never closed for another
  c.waits_for.reset();
  loop.release(c);
  drop_request(c);
  loop.start_reply(c, error_response(status, message), "*", now);
  c.drain_after_reply = true;
  c.phase = Conn::Phase::kWriting;
  c.since = now;
  write_from_loop(c, now);
}

void ConnectionLoop::start_reply(Conn& c, HttpResponse response, std::string_view allow_origin,
                                 Clock::time_point now) {
  c.writer.emplace(std::move(response), allow_origin);
  const std::optional<uint64_t> length = c.writer->length();
  if (!length) return;
  const IoTimeouts& t = limits_.timeouts;
  const uint64_t at_rate_ms = *length * 1000 / std::max<uint64_t>(1, t.reply_bytes_per_s);
  c.reply_by = now + milliseconds(t.reply_ms) + milliseconds(static_cast<int64_t>(at_rate_ms));
}

void ConnectionLoop::Shard::write_from_loop(Conn& c, Clock::time_point now) {
  const uint64_t before = c.writer->bytes_sent();
  ReplyWriter::Progress progress = c.writer->write_now(c.sock);
  if (c.writer->bytes_sent() != before) c.since = now;
  switch (progress) {
    case ReplyWriter::Progress::kWouldBlock: watch(c, Interest::kWrite); return;
    case ReplyWriter::Progress::kDone:
      if (c.drain_after_reply) {
        start_draining(c, now);
        return;
      }
      close(c.id);
      return;
    case ReplyWriter::Progress::kFailed: close(c.id); return;
  }
}

void ConnectionLoop::Shard::start_draining(Conn& c, Clock::time_point now) {
  c.writer.reset();
  loop.release(c);
  drop_request(c);
  c.sock.shutdown_write();
  c.phase = Conn::Phase::kDraining;
  c.since = now;
  drain_read(c, now);
}

void ConnectionLoop::Shard::drain_read(Conn& c, Clock::time_point now) {
  for (int i = 0; i < kReadsPerTurn; ++i) {
    platform::ReadResult got = c.sock.read_some(read_chunk_.get(), kReadChunk, 0);
    if (got.kind == platform::ReadResult::Kind::kTimedOut) break;
    if (got.kind != platform::ReadResult::Kind::kBytes) {
      close(c.id);
      return;
    }
  }
  watch(c, Interest::kRead);
}

void ConnectionLoop::Shard::watch(Conn& c, Interest interest) {
  Status st = c.watched ? poller_.rearm(c.sock.fd(), c.id, interest) : poller_.watch_once(c.sock.fd(), c.id, interest);
  if (!st.ok()) {
    log::line("Connection error: " + st.message());
    close(c.id);
    return;
  }
  c.watched = true;
  const IoTimeouts& t = loop.limits_.timeouts;
  switch (c.phase) {
    case Conn::Phase::kReading:
      c.deadline = c.request.has_head() ? c.last_byte + milliseconds(t.body_stall_ms)
                                        : c.accepted + milliseconds(t.head_ms);
      if (c.first_byte) c.deadline = std::min(c.deadline, *c.first_byte + milliseconds(t.request_ms));
      break;
    case Conn::Phase::kWriting: c.deadline = std::min(c.since + milliseconds(t.write_stall_ms), c.reply_by); break;
    case Conn::Phase::kDraining: c.deadline = c.since + kDrainTime; break;
    case Conn::Phase::kWaiting:
    case Conn::Phase::kQueued: break;
  }
  next_check_ = std::min(next_check_, c.deadline);
}

void ConnectionLoop::Shard::expire_due(Clock::time_point now) {
  next_check_ = Clock::time_point::max();
  std::vector<uint64_t> due;
  for (const auto& [id, c] : conns_) {
    if (c->deadline <= now) {
      due.push_back(id);
    } else {
      next_check_ = std::min(next_check_, c->deadline);
    }
  }
  for (uint64_t id : due) {
    auto it = conns_.find(id);
    if (it == conns_.end()) continue;
    Conn& c = *it->second;
    switch (c.phase) {
      case Conn::Phase::kReading:
        // While every thread answered nobody read, and what the client sent
        // meanwhile waits in the system's buffers: take it before judging
        // the client late, else one that sent in time loses its request.
        if (!read_before_expiring(id, now)) break;
        // The client may still be sending: shut our side first, so it
        // reads our end rather than a reset.
        if (c.first_byte) {
          start_draining(c, now);
        } else {
          close(id);
        }
        break;
      case Conn::Phase::kWaiting:
        if (c.waits_for == kReplying) {
          answer_from_loop(c, 503, "Server busy", now);
        } else {
          answer_from_loop(c, 413, "Request too large", now);
        }
        break;
      case Conn::Phase::kWriting:
      case Conn::Phase::kDraining:
      case Conn::Phase::kQueued: close(id); break;
    }
  }
}

bool ConnectionLoop::Shard::read_before_expiring(uint64_t id, Clock::time_point now) {
  read_request(id, now);  // may answer, queue, park or close it
  auto it = conns_.find(id);
  return it != conns_.end() && it->second->phase == Conn::Phase::kReading && it->second->deadline <= now;
}

void ConnectionLoop::Shard::close(uint64_t id) {
  erase_headless(id);
  conns_.erase(id);  // the Conn closes its socket and counts itself out
}

void ConnectionLoop::Shard::stop_accepting_and_close_unstarted() {
  draining_started_ = true;
  if (accepting_) (void)poller_.forget(loop.listener_.fd());
  accepting_ = false;
  {
    // The listener is closed once no loop watches it: a descriptor closed
    // while another loop still asks about it could be another's by then.
    std::lock_guard<std::mutex> lock(loop.mu_);
    if (++loop.shards_stopped_accepting_ == loop.shards_.size()) loop.listener_.close();
  }
  std::vector<uint64_t> unstarted;
  for (const auto& [id, c] : conns_) {
    if (c->phase == Conn::Phase::kReading || c->phase == Conn::Phase::kWaiting) unstarted.push_back(id);
  }
  for (uint64_t id : unstarted) close(id);
  waiting_.ids.clear();
  waiting_.wanted.store(false);
}

void ConnectionLoop::Shard::report_drained_if_done() {
  if (!conns_.empty() || !ready_.empty()) return;
  std::lock_guard<std::mutex> lock(loop.mu_);
  quiet_ = true;
  if (loop.drained_ || !loop.jobs_.empty() || !loop.large_jobs_.empty() || loop.busy_ != 0) return;
  for (const auto& s : loop.shards_) {
    if (!s->quiet_ || !s->handed_back_.empty()) return;
  }
  loop.drained_ = true;
  loop.drained_cv_.notify_all();
}

void ConnectionLoop::on_closed() {
  open_.fetch_sub(1);
  // Clearing the flag tells the loop, once woken, that a descriptor is free.
  for (auto& s : shards_) {
    if (s->accept_paused_.load() && s->accept_paused_.exchange(false)) s->poller_.wake();
  }
}

// ---- Answering ----

void ConnectionLoop::answer(ConnPtr c) {
  Answer a;
  try {
    a = handlers_.answer(c->request);
  } catch (const std::exception& e) {
    log::line(std::string("Connection error: ") + e.what());
    a.response = close_without_reply();
  } catch (...) {
    log::line("Connection error");
    a.response = close_without_reply();
  }
  if (!send_answer(*c, std::move(a), Clock::now())) {
    c->phase = Conn::Phase::kWaiting;
    c->waits_for = kReplying;
    give_back(std::move(c));
    return;
  }
  if (!c->writer) return;  // closed without a reply: c closes here
  // Most replies fit into the socket's buffer at once; the rest is sent
  // by the loop as the client reads.
  if (c->writer->write_now(c->sock) == ReplyWriter::Progress::kWouldBlock) give_back(std::move(c));
}

void ConnectionLoop::Shard::answer_in_loop(ConnPtr c, Clock::time_point now) {
  Answer a;
  try {
    a = loop.handlers_.answer(c->request);
  } catch (const std::exception& e) {
    log::line(std::string("Connection error: ") + e.what());
    return;  // c closes here
  } catch (...) {
    log::line("Connection error");
    return;
  }
  Conn& conn = *c;
  if (!loop.send_answer(conn, std::move(a), now)) {
    conns_.emplace(conn.id, std::move(c));
    park(conn, kReplying, *conn.reply_wait_began);
    return;
  }
  if (!conn.writer) return;  // closed without a reply
  conn.phase = Conn::Phase::kWriting;
  conn.since = now;
  conns_.emplace(conn.id, std::move(c));
  write_from_loop(conn, now);
}

bool ConnectionLoop::send_answer(Conn& c, Answer a, Clock::time_point now) {
  if (a.response.status == kCloseWithoutReply) {
    release(c);
  } else if (!reserve_reply(c, a)) {
    // Made again once its bytes fit; the request stays, with what it holds.
    if (!c.reply_wait_began) c.reply_wait_began = now;
    return false;
  }
  // The parsed body is gone with the answer; so is the request's text.
  drop_request(c);
  if (a.response.status != kCloseWithoutReply) start_reply(c, std::move(a.response), a.allow_origin, now);
  return true;
}

bool ConnectionLoop::reserve_reply(Conn& c, const Answer& a) {
  const HttpResponse& r = a.response;
  // A streamed reply holds a piece at a time: nothing to reserve. The
  // head is small beside any body that could count; a file's bytes go
  // from the file, never through memory.
  const uint64_t bytes =
      r.stream ? 0 : counted(kReplying, uint64_t{r.body_before.size()} + r.body.size() + r.body_after.size());
  if (reserve(c, kReplying, bytes)) return true;
  if (a.repeatable) {
    // What a retry was granted for a reply that came out larger goes back
    // while it waits again, so that it keeps no other waiting reply out.
    reserve_anyway(c, kAnswering, c.answer_need);
    c.reply_need = bytes;
    return false;
  }
  // Its command wrote: the reply goes out, and what asks after it waits.
  reserve_anyway(c, kReplying, bytes);
  return true;
}

void ConnectionLoop::give_back(ConnPtr c) {
  Shard& shard = c->shard;
  {
    std::lock_guard<std::mutex> lock(mu_);
    shard.handed_back_.push_back(std::move(c));
  }
  shard.poller_.wake();
}

}  // namespace tavrin::http
