// The server's connections, served by a fixed set of threads that take
// turns at the event loops (Limits::loops, one per two cores in the server).
// Each loop has one leader at a time: it waits for its socket events and
// handles them (accepting, reading requests as their bytes come, writing
// what slow clients take, time-outs), never blocking on a client. Every
// loop watches the one listener, and the system hands a new connection to
// one loop whose leader waits, so the connections spread over the loops
// as they get busy; a connection stays on the loop that accepted it. Once
// a request has arrived whole, the leader hands its loop to an idle thread
// and answers the request itself, so that no request waits for another
// thread to wake; other requests that arrived whole in the same turn go
// to idle threads. So a client that sends slowly, or nothing, or reads its
// reply slowly holds a buffer and a descriptor, never a thread that could
// run a command, and many more connections can be open than commands run.
// While every thread answers, a loop may have no leader: its new bytes
// wait in the system's buffers until a thread is free.
//
// Places. At most `running` requests are answered at once, a few per core,
// so that the cores are not time-sliced among dozens of threads (the
// holder of the writing connection among them); the requests beyond wait
// in one queue that all loops share, first come first served, not in a
// thread. A thread that enters a long wait (platform/long_wait.h: the
// log's flush, a model, a peer) gives its place to the next queued request
// meanwhile, and takes one again the moment its wait ends, even when that
// makes one more than `running` for a while: a thread coming back never
// waits for a place, so one that holds a lock another running request
// waits for cannot be kept from it. Threads are many more than places,
// to carry the waits. Large requests (those whose answering reserves
// memory, below) queue apart and take at most `large_running` places at
// once, not counting those in a long wait; the others go first, except
// that a large request waiting while none runs takes the next place free.
// Work on large bodies (most often writes that wait for the writing
// connection in turn) so never holds every place, and the health report
// and small commands pass beside any number of them.
//
// Memory. Requests share one budget (http/memory_budget.h), each
// connection holding one reservation that follows it: while it is read,
// the most its bytes can grow to before the next check (once the head
// has come, the head and its content length; a head that goes on past an
// ordinary size, the request limit); once it has arrived whole, what
// answering it takes (Handlers::reservation: its bytes, its parsed body
// and the command's work on it); once answered, the bytes of its reply
// until its client has taken them (a reply of a command that wrote, even
// when they do not fit). Each stage has an ordinary size up to which
// nothing is reserved: there is at most one such per open connection,
// small together, and nothing ordinary ever waits on a large one; nor is
// a request alone ever refused for its size. Bytes still arriving may take only half the budget, so that the
// requests that have arrived always find room to be answered: a flood of
// large bodies cannot fill the budget with bytes that all wait for room
// to be answered.
//
// Quick requests (Handlers::quick: a static file, which waits on nothing
// but the page cache) are answered by the leader of their loop itself,
// which then goes on leading, with no place and no thread woken for them:
// the loops share the cores.
//
// States of a connection (time-outs from IoTimeouts):
//   reading   loop. The head must arrive within head_ms of the accept, no
//             pause in the body may last body_stall_ms, and the whole
//             request must arrive within request_ms of its first byte;
//             past that it is closed without a reply (draining first when
//             bytes arrived). What waits in the system's buffers when a
//             time-out is due is read first: while every thread answered,
//             nobody read, and that is not the client's delay. More than
//             the request limit: 413, draining.
//   waiting   loop, for room in the budget, asked again whenever a
//             reservation of it shrinks or ends:
//             - to read: its next bytes do not fit, so they are not read
//               (they wait in the system's buffers); after budget_wait, 413;
//             - to be answered: it arrived whole, but what answering it
//               takes does not fit; after budget_wait, 413 "Request too
//               large";
//             - to be answered again: it was answered, but its reply's
//               bytes did not fit and answering again changes nothing
//               (Answer::repeatable): the reply was dropped, to be made
//               again once what answering takes and the reply's bytes fit
//               together, the request kept with what it reserved;
//               budget_wait after it first did not fit, 503 "Server busy".
//             The refusals drain.
//   queued    arrived whole with its reservation; answered by the thread
//             that led when it arrived, when a place is free, else by the
//             next thread a place frees for; a quick one by the leader at
//             once.
//   answering a thread, not leading. answer() makes the reply, and the
//             reservation becomes the reply's bytes: a reply that does not
//             fit goes back to wait (repeatable), giving back what it was
//             granted beyond the request's own, or is kept all the same
//             (its command wrote: refusing it now would hide that). Then
//             the request's bytes are dropped, and the thread sends what
//             the socket takes at once; the rest goes back to the loop.
//   writing   loop. The rest of the reply as the client takes it; closed
//             once the client takes nothing for write_stall_ms, or, for a
//             reply of known length, once it has not taken it whole within
//             reply_ms plus its length at reply_bytes_per_s from the first
//             write. A streamed reply (a file read as it is sent) holds a
//             piece at a time, so it reserves nothing and has only the
//             stall limit; a file sent straight from itself (a static
//             file) reserves nothing either, its length known.
//   draining  loop. The write side is shut and what the client still
//             sends is read and dropped for a moment, so it reads our
//             reply (or our end) instead of a reset.
//   closed.
// A connection never returns to reading: one request per connection. A
// connection that closes, in whatever state, gives back what it holds (its
// reply's bytes freed with it).
//
// At most max_open connections are open at once, in all states and loops
// together (the loops count and accept one at a time). At the bound, a
// connection waiting to be accepted takes the place of the open one that
// has waited longest without sending a whole head (reading, waiting for
// room to be read on, or draining once its time ran out), on whichever loop:
// a loop at the bound asks the loop that holds it to close it, without a
// reply, and accept in its place. Idle sockets keep no client out for
// more than a moment. A connection whose head has come is never closed for
// another; when every open one has, further connections wait in the listen
// backlog. A failed accept (most often: out of descriptors) is reported
// and tried again once a connection has closed, or after accept_retry.
//
// Thread safety: drain() and open_connections() may be called from any
// thread; the destructor from any thread but those it started.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/status.h"
#include "http/memory_budget.h"
#include "http/response.h"
#include "platform/long_wait.h"
#include "platform/poller.h"
#include "platform/socket.h"

namespace tavrin::http {

class RequestBuffer;

inline constexpr int kHeadTimeoutMs = 30000;
inline constexpr int kBodyStallTimeoutMs = 30000;
inline constexpr int kRequestTimeoutMs = 60000;
inline constexpr int kWriteStallTimeoutMs = 30000;
inline constexpr int kReplyTimeoutMs = 60000;
inline constexpr uint64_t kReplyBytesPerSecond = 64 * 1024;

// How long a connection waits on its client; tests shorten them.
struct IoTimeouts {
  int head_ms = kHeadTimeoutMs;               // for the whole head, from the accept
  int body_stall_ms = kBodyStallTimeoutMs;    // between two reads of the body
  int request_ms = kRequestTimeoutMs;         // for the whole request, from its first byte
  int write_stall_ms = kWriteStallTimeoutMs;  // between two writes of the reply
  // A reply of known length is taken whole within reply_ms plus its length
  // at reply_bytes_per_s (> 0), from its first write.
  int reply_ms = kReplyTimeoutMs;
  uint64_t reply_bytes_per_s = kReplyBytesPerSecond;
};

// What answering makes of a request: the reply and the value of its
// access-control-allow-origin header. Status kCloseWithoutReply: closed
// without a reply.
struct Answer {
  HttpResponse response;
  std::string allow_origin = "*";
  // Answering the request again changes nothing and gives the same reply
  // (a read): a reply whose bytes do not fit the budget is dropped
  // and made again once they do.
  bool repeatable = false;
};

class ConnectionLoop {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    size_t max_open = 1;  // > 0
    size_t workers = 1;   // threads, > 0
    // Event loops, each led by one thread at a time, the connections
    // spread over them as they are accepted (> 0, fewer than workers).
    size_t loops = 1;
    // Requests answered at once, not counting those in a long wait (> 0);
    // as many as there are threads unless set.
    size_t running = SIZE_MAX;
    // Of those, large ones (> 0); half the places (at least one) unless set.
    size_t large_running = 0;
    IoTimeouts timeouts;
    // The memory budget; unbounded unless set, and nothing reserved for a
    // stage whose ordinary size is not set.
    struct Memory {
      uint64_t total_bytes = UINT64_MAX;
      // Bytes of a request being read. This is what a head may take before
      // it reserves the request limit, so it must be at least a read
      // (kReadChunk).
      uint64_t ordinary_read_bytes = UINT64_MAX;
      // What answering a request takes (Handlers::reservation).
      uint64_t ordinary_answer_bytes = UINT64_MAX;
      // Bytes of a reply not yet taken by its client.
      uint64_t ordinary_reply_bytes = UINT64_MAX;
    } memory;
    std::chrono::milliseconds budget_wait{2000};  // for room in the budget
    std::chrono::milliseconds accept_retry{50};
  };

  struct Handlers {
    // On a thread not leading: the reply to a request that arrived whole.
    // May throw: the connection is then closed without a reply.
    std::function<Answer(const RequestBuffer&)> answer;
    // On the leader, once a request has arrived whole: whether answering
    // it waits on nothing but the page cache, so that it needs no place
    // and may be answered on the leader (see "Quick requests" above).
    // Unset: none is.
    std::function<bool(const RequestBuffer&)> quick;
    // On the leader, once a request has arrived whole: the memory that
    // answering it takes, its own bytes included (0: none to speak of),
    // reserved until it has been answered.
    std::function<uint64_t(const RequestBuffer&)> reservation;
    // On the leader: an accept that failed.
    std::function<void(const Status&)> accept_failed;
  };

  // Starts the threads on `listener`; fails when a thread or the poller
  // cannot be made.
  static Result<std::unique_ptr<ConnectionLoop>> start(platform::Listener listener, Handlers handlers,
                                                       Limits limits);
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;
  // Stops at once: requests being answered finish, everything else is
  // closed, and every thread has left when it returns.
  ~ConnectionLoop();

  // Stops accepting (the listener is closed, so new connections are
  // refused) and closes the connections whose request has not arrived
  // whole or waits for the budget; requests queued or being answered are
  // answered, and their replies written. Returns true once nothing is
  // left, false when `deadline` comes first (what is left goes on).
  bool drain(Clock::time_point deadline);

  // Connections open now, in every state.
  size_t open_connections() const { return open_.load(); }
  // Requests so far that waited for room to be answered.
  uint64_t budget_waits() const { return waits_[kAnswering].load(); }
  // Requests so far that waited for room to be read on.
  uint64_t raw_budget_waits() const { return waits_[kReading].load(); }
  // Times so far that a reply's bytes did not fit.
  uint64_t reply_budget_waits() const { return waits_[kReplying].load(); }
  // What requests being read hold of the budget now.
  uint64_t raw_bytes_reserved() const { return held_[kReading].load(); }
  // What requests that arrived whole hold of it, until answered.
  uint64_t answer_bytes_reserved() const { return held_[kAnswering].load(); }
  // What replies not yet taken hold of it.
  uint64_t reply_bytes_reserved() const { return held_[kReplying].load(); }
  // What everything holds of it.
  uint64_t bytes_reserved() const { return memory_.reserved(); }
  // Connections closed so far to make room for a new one.
  uint64_t connections_displaced() const { return displaced_.load(); }
  // Requests being answered now, not counting those in a long wait.
  size_t running() const;
  // Requests that arrived whole and wait for a place now.
  size_t queued() const;

 private:
  struct Conn;
  struct Shard;
  using ConnPtr = std::unique_ptr<Conn>;
  enum class ReadOutcome { kMore, kWhole, kTooLarge, kClose, kOverBudget };
  // What a reservation is for: the stages of a connection that hold one.
  enum Stage : size_t { kReading, kAnswering, kReplying, kStages };

  ConnectionLoop(platform::Listener listener, Handlers handlers, Limits limits);

  // Each thread: answers queued requests, leads a loop that nobody leads.
  void run_thread();
  // A loop nobody leads, or null. Requires: mu_ held.
  Shard* unled_shard() const;
  // The next queued request a free place may take, by the rule of
  // "Places" above, which it then holds; null for none. Requires: mu_ held.
  ConnPtr take_job();
  bool job_waits() const;  // take_job() would take one. Requires: mu_ held.
  // What a stage reserves for `bytes`: nothing up to its ordinary size.
  uint64_t counted(Stage stage, uint64_t bytes) const;
  // Makes the connection's reservation `bytes` (as counted) for `stage`,
  // when the budget has room for it (always, when it shrinks); false,
  // keeping what it holds, when not. On any thread.
  bool reserve(Conn& c, Stage stage, uint64_t bytes);
  // The same whether or not it fits.
  void reserve_anyway(Conn& c, Stage stage, uint64_t bytes);
  // What the connection holds, once the budget has been told.
  void now_holds(Conn& c, Stage stage, uint64_t bytes);
  // Gives back what the connection holds; on any thread.
  void release(Conn& c) { reserve_anyway(c, kReading, 0); }
  // After a reservation shrank: the loops whose connections wait for room
  // ask again.
  void room_returned();
  // Some connection waits for room.
  bool room_awaited() const;
  // The request's bytes are dropped.
  static void drop_request(Conn& c);
  // The writer of the connection's reply, and when it must be taken by.
  void start_reply(Conn& c, HttpResponse response, std::string_view allow_origin, Clock::time_point now);
  // The loop whose oldest connection without a whole head has waited
  // longest of all; null when no loop holds one.
  Shard* shard_with_oldest_headless() const;

  // Gives a running request's place back while its thread waits, and
  // takes one again after (platform/long_wait.h).
  class PlaceKeeper final : public platform::LongWaitListener {
   public:
    explicit PlaceKeeper(ConnectionLoop& loop) : loop_(loop) {}
    void wait_begins() override;
    void wait_ends() override;

   private:
    ConnectionLoop& loop_;
  };

  // Sends the reply `a` to the request: false when its bytes do not fit
  // and it is to be made again once they do (the request kept, with what
  // it holds). On any thread.
  bool send_answer(Conn& c, Answer a, Clock::time_point now);

  // Answering, on a thread not leading.
  void answer(ConnPtr c);
  // Turns the request's reservation into the bytes of the reply `a`;
  // false when they do not fit and it is to be made again once they do.
  bool reserve_reply(Conn& c, const Answer& a);
  // Back to its loop: the rest of the reply to write, or (waiting for
  // room for its reply) the request to answer again.
  void give_back(ConnPtr c);

  // A connection has closed, on any thread.
  void on_closed();

  const Handlers handlers_;
  const Limits limits_;
  platform::Listener listener_;  // watched by every loop
  MemoryBudget memory_;
  std::atomic<uint64_t> held_[kStages] = {};   // of memory_, by the stage that holds it
  std::atomic<uint64_t> waits_[kStages] = {};  // requests that waited for room so far, by stage
  size_t large_running_bound_;

  // Counted from the accept (claimed just before it) to the close.
  std::atomic<size_t> open_{0};
  std::mutex accept_mu_;  // held to accept near the bound
  std::atomic<size_t> claiming_{0};  // accepts under way outside accept_mu_
  std::atomic<uint64_t> displaced_{0};
  // Connection ids, across the loops: they grow with the accept.
  std::atomic<uint64_t> next_id_;
  std::vector<std::unique_ptr<Shard>> shards_;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;     // a job was queued, a loop is free to lead, or stopping_
  std::condition_variable drained_cv_;  // drained_
  // All guarded by mu_.
  std::deque<ConnPtr> jobs_;        // queued, waiting for a place
  std::deque<ConnPtr> large_jobs_;  // the same, large ones
  size_t busy_ = 0;                 // threads answering
  size_t running_ = 0;              // places held: threads answering, less those in a long wait
  size_t large_answering_ = 0;      // threads answering a large request
  // A large request freed memory the allocator may keep (connection_loop.cc).
  bool memory_to_return_ = false;
  Clock::time_point memory_returned_at_{};
  bool stopping_ = false;
  bool drain_requested_ = false;
  size_t shards_stopped_accepting_ = 0;  // the last to stop closes the listener
  bool drained_ = false;

  PlaceKeeper place_keeper_{*this};
  std::vector<std::thread> threads_;
};

}  // namespace tavrin::http
