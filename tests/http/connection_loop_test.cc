// The connection loop on a real listener on 127.0.0.1, with answers the
// test controls: slow and silent clients hold no worker, the bound on
// requests answered at once and the place a long wait (the log's flush, an
// outbound call) gives back, the bound on open connections and who makes
// room at it, the one memory budget that bytes arriving, requests to
// answer and replies share, its wait and refusal at each stage, the
// places large requests may take, the time a reply may take, and the
// drain.
#include "http/connection_loop.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>

#include "db/database.h"
#include "db/wal_keeper.h"
#include "http/request.h"
#include "platform/long_wait.h"
#include "support/raw_connection.h"
#include "support/test_db.h"

namespace tavrin::http {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
constexpr milliseconds kPatience{10000};

// Waits until `done()` holds, looking every few milliseconds; false at the deadline.
template <typename F>
bool eventually(F done, milliseconds patience = kPatience) {
  auto deadline = Clock::now() + patience;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    ::poll(nullptr, 0, 2);
  }
  return true;
}

// A latch answers wait at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

using Client = testing::RawConnection;

// Everything until the server ends the connection; none when it has not
// within the patience.
std::optional<std::string> read_all(Client& c) {
  std::string all;
  if (!c.read_until_closed(Clock::now() + kPatience, &all)) return std::nullopt;
  return all;
}

std::string request(std::string_view path, uint64_t need = 0) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nx-need: " + std::to_string(need) + "\r\n\r\n";
}

// A request whose body of `body_bytes` is still to be sent.
std::string post_head(std::string_view path, size_t body_bytes) {
  return "POST " + std::string(path) + " HTTP/1.1\r\ncontent-length: " + std::to_string(body_bytes) + "\r\n\r\n";
}

int status_of(const std::string& reply) {
  return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
}

// The status of the reply `c` gets; 0 for none.
int reply_status(Client& c) {
  auto reply = read_all(c);
  return reply ? status_of(*reply) : 0;
}

constexpr size_t kBigReply = size_t{32} << 20;

// A loop whose answers are the request's path, except "/hold" and
// "/static/hold" (wait at the gate), "/long-wait" (waits at the gate inside
// a long wait), "/big" and "/static/big" (a reply far larger than the
// socket buffers), "/big-write" (the same, from a request that may not be
// answered twice), "/static/hold-big" (waits, then a big reply), "/mib/N"
// (a reply of N MiB) and "/grows" (a big reply, twice as big when made
// again), and what `on_answer` does first when set; each request reserves
// what its x-need header says, and those under "/static/" are quick.
struct Served {
  explicit Served(ConnectionLoop::Limits limits) {
    auto listener = platform::Listener::bind("127.0.0.1", 0, 64);
    EXPECT_TRUE(listener.ok());
    port = listener->local_address()->port;
    auto started = ConnectionLoop::start(
        std::move(*listener),
        {.answer =
             [this](const RequestBuffer& r) {
               const std::string& path = r.head().path;
               ++answers_begun;
               if (on_answer) on_answer(path);
               if (path == "/hold" || path.starts_with("/static/hold")) hold.wait();
               if (path == "/long-wait") {
                 platform::LongWait waiting;
                 hold.wait();
               }
               const bool big = path == "/big" || path == "/big-write" || path == "/static/big" || path == "/static/hold-big";
               std::string body = big ? std::string(kBigReply, 'b') : path;
               if (path.starts_with("/mib/")) body.assign(std::stoull(path.substr(5)) << 20, 'm');
               if (path == "/grows") body.assign(kBigReply * (grows_made++ == 0 ? 1 : 2), 'g');
               return Answer{.response = text_response(200, "text/plain", std::move(body)),
                             .repeatable = path != "/big-write"};
             },
         .quick = [](const RequestBuffer& r) { return r.head().path.starts_with("/static/"); },
         .reservation =
             [](const RequestBuffer& r) -> uint64_t {
               auto need = header_value(r.head().lines, "x-need");
               return need ? std::stoull(*need) : 0;
             }},
        limits);
    EXPECT_TRUE(started.ok());
    loop = std::move(*started);
  }
  ~Served() { hold.open(); }

  // A request whose answer waits at the gate, reserving `need`, once its
  // answer has begun.
  Client hold_a_worker(uint64_t need = 0) {
    const int before = answers_begun;  // before sending: the answer may begin at once
    Client c(port);
    EXPECT_TRUE(c.send(request("/hold", need)));
    EXPECT_TRUE(eventually([&] { return answers_begun > before; }));
    return c;
  }

  Gate hold;
  std::function<void(const std::string& path)> on_answer;  // set before the first request
  std::atomic<int> answers_begun{0};
  std::atomic<int> grows_made{0};
  int port = 0;
  std::unique_ptr<ConnectionLoop> loop;
};

// Each case runs on one event loop and on several: the same bounds hold
// whichever loop a connection was accepted on.
class ConnectionLoops : public ::testing::TestWithParam<size_t> {
 protected:
  // `l` on GetParam() loops, with a thread more for each loop's leader.
  static ConnectionLoop::Limits limits(ConnectionLoop::Limits l) {
    l.loops = GetParam();
    l.workers += l.loops - 1;
    return l;
  }
};

INSTANTIATE_TEST_SUITE_P(OneAndSeveral, ConnectionLoops, ::testing::Values(1, 3));

TEST_P(ConnectionLoops, SlowAndSilentClientsHoldNoWorker) {
  Served s(limits({.max_open = 64, .workers = 1}));
  std::vector<Client> slow;
  for (int i = 0; i < 10; ++i) {
    slow.emplace_back(s.port);  // silent
    slow.emplace_back(s.port);
    ASSERT_TRUE(slow.back().send("GET /slow HTTP/1.1\r\nHost: a"));  // a head that trickles
  }
  // A reply the client does not read goes back to the loop.
  Client reader_that_stalls(s.port);
  ASSERT_TRUE(reader_that_stalls.send(request("/big")));
  ASSERT_TRUE(eventually([&] { return s.answers_begun == 1; }));

  // The one worker is free for everyone else.
  for (int i = 0; i < 3; ++i) {
    Client c(s.port);
    ASSERT_TRUE(c.send(request("/quick")));
    auto reply = read_all(c);
    ASSERT_TRUE(reply);
    EXPECT_EQ(status_of(*reply), 200);
    EXPECT_TRUE(reply->ends_with("\r\n\r\n/quick")) << *reply;
  }
  // And the stalled reply is whole once its client reads.
  auto big = read_all(reader_that_stalls);
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->ends_with(std::string(1000, 'b')));
  EXPECT_EQ(big->size() - big->find("\r\n\r\n") - 4, size_t{32} << 20);
}

TEST_P(ConnectionLoops, RequestsBeyondThePlacesWaitInTheLoop) {
  Served s(limits({.max_open = 64, .workers = 4, .running = 2}));
  std::vector<Client> held;
  for (int i = 0; i < 2; ++i) held.push_back(s.hold_a_worker());
  // Idle threads there are, but no place: the rest wait in the queue,
  // their answers not begun.
  std::vector<Client> queued;
  for (int i = 0; i < 3; ++i) {
    queued.emplace_back(s.port);
    ASSERT_TRUE(queued.back().send(request("/next")));
  }
  ASSERT_TRUE(eventually([&] { return s.loop->queued() == 3; }));
  EXPECT_EQ(s.answers_begun, 2);
  EXPECT_EQ(s.loop->running(), 2u);
  s.hold.open();
  for (Client& c : held) EXPECT_EQ(reply_status(c), 200);
  for (Client& c : queued) EXPECT_EQ(reply_status(c), 200);
  EXPECT_TRUE(eventually([&] { return s.loop->running() == 0 && s.loop->queued() == 0; }));
}

TEST_P(ConnectionLoops, ARequestInALongWaitGivesItsPlaceBack) {
  Served s(limits({.max_open = 64, .workers = 3, .running = 1}));
  // One place, taken by a request that waits (an outbound call, say).
  Client waiting(s.port);
  ASSERT_TRUE(waiting.send(request("/long-wait")));
  ASSERT_TRUE(eventually([&] { return s.answers_begun == 1 && s.loop->running() == 0; }));
  // Others are answered meanwhile, one after another.
  for (int i = 0; i < 3; ++i) {
    Client c(s.port);
    ASSERT_TRUE(c.send(request("/quick")));
    EXPECT_EQ(reply_status(c), 200);
  }
  // A request that holds its place without a long wait keeps the rest out.
  Client holding = s.hold_a_worker();
  Client next(s.port);
  ASSERT_TRUE(next.send(request("/next")));
  ASSERT_TRUE(eventually([&] { return s.loop->queued() == 1; }));
  // Back from its wait, a request takes a place at once, past the bound.
  s.hold.open();
  EXPECT_EQ(reply_status(waiting), 200);
  EXPECT_EQ(reply_status(holding), 200);
  EXPECT_EQ(reply_status(next), 200);
  EXPECT_TRUE(eventually([&] { return s.loop->running() == 0; }));
}

TEST_P(ConnectionLoops, AQuickRequestAloneIsAnsweredByTheLoopWithoutAPlace) {
  Served s(limits({.max_open = 64, .workers = 2, .running = 1}));
  Client holding = s.hold_a_worker();  // the one place; the other thread leads
  Client next(s.port);
  ASSERT_TRUE(next.send(request("/next")));
  ASSERT_TRUE(eventually([&] { return s.loop->queued() == 1; }));
  for (int i = 0; i < 3; ++i) {
    Client quick(s.port);
    ASSERT_TRUE(quick.send(request("/static/app.js")));
    auto reply = read_all(quick);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ends_with("\r\n\r\n/static/app.js")) << *reply;
  }
  // One far larger than the socket's buffers: the loop writes the rest.
  Client large(s.port);
  ASSERT_TRUE(large.send(request("/static/big")));
  EXPECT_EQ(s.loop->queued(), 1u);
  s.hold.open();
  EXPECT_EQ(reply_status(holding), 200);
  EXPECT_EQ(reply_status(next), 200);
  auto big = read_all(large);
  ASSERT_TRUE(big);
  EXPECT_EQ(status_of(*big), 200);
}

// The writing connection's durability wait: a command whose commit waits
// for the log's flush gives its place to the others while the disk works.
TEST(ConnectionLoop, ACommandWaitingForTheLogFlushKeepsNoneFromRunning) {
  testing::TempDir dir;
  auto opened = db::Database::open(dir.path() / "t.db");
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  db::Database& conn = **opened;
  ASSERT_TRUE(conn.exec("CREATE TABLE t (x INTEGER)").ok());
  Gate disk;  // the flush ends when the test opens it
  std::atomic<int> flushes{0};
  ASSERT_TRUE(conn.install_commit_observer(std::make_unique<db::WalKeeper>([&] {
                    ++flushes;
                    disk.wait();
                    return Status();
                  })).ok());

  Served s({.max_open = 64, .workers = 2, .running = 1});
  // A failure below must not leave the flush waiting while the loop stops.
  struct OpenAtEnd {
    Gate& gate;
    ~OpenAtEnd() { gate.open(); }
  } open_at_end{disk};
  std::atomic<bool> durable{false};
  s.on_answer = [&](const std::string& path) {
    if (path != "/commit") return;
    conn.begin_deferred_durability();
    EXPECT_TRUE(conn.exec("INSERT INTO t VALUES (1)").ok());
    EXPECT_TRUE(conn.wait_durable(conn.end_deferred_durability()).ok());
    durable = true;
  };
  Client writer(s.port);
  ASSERT_TRUE(writer.send(request("/commit")));
  ASSERT_TRUE(eventually([&] { return flushes == 1 && s.loop->running() == 0; }));
  for (int i = 0; i < 3; ++i) {
    Client reader(s.port);
    ASSERT_TRUE(reader.send(request("/read")));
    EXPECT_EQ(reply_status(reader), 200);
  }
  EXPECT_FALSE(durable);
  disk.open();
  auto reply = read_all(writer);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ends_with("\r\n\r\n/commit")) << *reply;
  EXPECT_TRUE(durable);
}

// The bytes of a reply after its head; none when the server ended the
// connection before a whole head.
std::optional<std::string> body_of(const std::string& reply) {
  const size_t end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  return reply.substr(end + 4);
}

TEST_P(ConnectionLoops, AtMostMaxOpenAtOnce) {
  Served s(limits({.max_open = 3, .workers = 4}));
  // Requests being answered are never closed for another: the rest wait
  // in the backlog.
  std::vector<Client> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(s.hold_a_worker());
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back(s.port);
    ASSERT_TRUE(clients.back().send(request("/x")));
  }
  ASSERT_TRUE(eventually([&] { return s.loop->open_connections() == 3; }));
  EXPECT_EQ(s.answers_begun, 3);
  s.hold.open();
  for (Client& c : clients) {
    // Each one served makes room for the next.
    EXPECT_LE(s.loop->open_connections(), 3u);
    EXPECT_EQ(reply_status(c), 200);
  }
  EXPECT_EQ(s.answers_begun, 5);
  EXPECT_EQ(s.loop->connections_displaced(), 0u);
  EXPECT_TRUE(eventually([&] { return s.loop->open_connections() == 0; }));
}

// The bound full of idle sockets that reconnect as soon as they are
// closed: each new client is answered at once, the one idle longest
// making room, never one whose head has come or whose reply is being
// written.
TEST_P(ConnectionLoops, AtTheBoundTheLongestIdleMakesRoom) {
  constexpr size_t kBound = 8;
  Served s(limits({.max_open = kBound, .workers = 2}));
  Client answering = s.hold_a_worker();
  Client not_reading(s.port);
  ASSERT_TRUE(not_reading.send(request("/big")));
  ASSERT_TRUE(eventually([&] { return s.answers_begun == 2; }));
  Client body_to_come(s.port);
  ASSERT_TRUE(body_to_come.send(post_head("/body", 4)));
  std::deque<Client> idle;
  for (size_t i = 3; i < kBound; ++i) {
    idle.emplace_back(s.port);
    if (i % 2 == 0) ASSERT_TRUE(idle.back().send("GET /half-a-head HTTP/1.1\r\n"));
  }
  ASSERT_TRUE(eventually([&] { return s.loop->open_connections() == kBound; }));

  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const auto start = Clock::now();
    Client fresh(s.port);
    ASSERT_TRUE(fresh.send(request("/fresh")));
    auto reply = read_all(fresh);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ends_with("\r\n\r\n/fresh")) << *reply;
    // The head time-out is 30 s: this is the displacement alone.
    EXPECT_LT(Clock::now() - start, milliseconds(2000));
    // The idle one that came first was closed, unanswered; it reconnects.
    std::string got;
    ASSERT_TRUE(idle.front().read_until_closed(Clock::now() + kPatience, &got));
    EXPECT_EQ(got, "");
    idle.pop_front();
    ASSERT_TRUE(eventually([&] { return s.loop->open_connections() == kBound - 1; }));
    idle.emplace_back(s.port);
    ASSERT_TRUE(eventually([&] { return s.loop->open_connections() == kBound; }));
  }
  EXPECT_EQ(s.loop->connections_displaced(), uint64_t{kRounds});
  // Those that had sent their head are all still served.
  ASSERT_TRUE(body_to_come.send("body"));
  EXPECT_EQ(reply_status(body_to_come), 200);
  s.hold.open();
  EXPECT_EQ(reply_status(answering), 200);
  auto big = read_all(not_reading);
  ASSERT_TRUE(big);
  EXPECT_EQ(body_of(*big)->size(), kBigReply);
}

// At the bound, the connection without a head that has waited longest
// makes room, whichever loop holds it. The first connections go to the
// first loop while every leader waits; once that loop's leader is busy
// answering a quick request, the others go to the second loop, which
// must not close its own idle one, newer, in the oldest's place.
TEST(ConnectionLoop, AtTheBoundTheLongestIdleOfAnyLoopMakesRoom) {
  Served s({.max_open = 3, .workers = 3, .loops = 2});
  Client oldest(s.port);
  ASSERT_TRUE(eventually([&] { return s.loop->open_connections() == 1; }));
  Client busy(s.port);  // then its reply, not read, keeps it open
  ASSERT_TRUE(busy.send(request("/static/hold-big")));
  ASSERT_TRUE(eventually([&] { return s.answers_begun == 1; }));
  Client newer(s.port);
  ASSERT_TRUE(eventually([&] { return s.loop->open_connections() == 3; }));
  Client fresh(s.port);
  ASSERT_TRUE(fresh.send(request("/fresh")));
  s.hold.open();
  auto reply = read_all(fresh);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ends_with("\r\n\r\n/fresh")) << *reply;
  EXPECT_EQ(read_all(oldest), std::string());
  ASSERT_TRUE(newer.send(request("/newer")));
  EXPECT_EQ(reply_status(newer), 200);
  EXPECT_EQ(s.loop->connections_displaced(), 1u);
  auto big = read_all(busy);
  ASSERT_TRUE(big);
  EXPECT_EQ(body_of(*big)->size(), kBigReply);
}

TEST_P(ConnectionLoops, ABodyOverTheBudgetWaitsThenGoesOnOrIsRefused) {
  struct Case {
    std::string name;
    milliseconds budget_wait;
    bool given_back_in_time;
  } cases[] = {
      {"the wait ends first: refused", milliseconds(200), false},
      {"given back while it waits: answered", milliseconds(60000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s(limits({.max_open = 64, .workers = 4, .memory = {.total_bytes = 100, .ordinary_answer_bytes = 10},
              .budget_wait = c.budget_wait}));
    Client holder = s.hold_a_worker(80);
    Client large(s.port);
    ASSERT_TRUE(large.send(request("/large", 50)));
    ASSERT_TRUE(eventually([&] { return s.loop->budget_waits() == 1; }));
    // Ordinary bodies never wait, nor do large ones that fit beside.
    for (uint64_t need : {10, 20}) {
      Client other(s.port);
      ASSERT_TRUE(other.send(request("/fits", need)));
      EXPECT_EQ(reply_status(other), 200) << need;
    }
    if (c.given_back_in_time) {
      s.hold.open();
      EXPECT_EQ(reply_status(large), 200);
    } else {
      auto reply = read_all(large);
      ASSERT_TRUE(reply);
      EXPECT_EQ(status_of(*reply), 413);
      EXPECT_TRUE(reply->ends_with(R"({"error":"Request too large"})")) << *reply;
      EXPECT_EQ(s.answers_begun, 3);  // never answered
      s.hold.open();
    }
    EXPECT_EQ(reply_status(holder), 200);
    // A body alone is never refused for its size.
    Client alone(s.port);
    ASSERT_TRUE(alone.send(request("/huge", 1000)));
    EXPECT_EQ(reply_status(alone), 200);
  }
}

TEST_P(ConnectionLoops, RequestBytesOverTheRawBudgetWaitThenGoOnOrAreRefused) {
  constexpr size_t kBody = 150 << 10;  // two do not fit side by side in what arriving bytes may take
  const std::string first_head = post_head("/first", kBody);
  struct Case {
    std::string name;
    milliseconds budget_wait;
    std::string first_sends;  // and then holds its bytes
    uint64_t first_holds;
    bool first_closes;  // else it sends the rest of its body
    int second_status;
  } cases[] = {
      {"a body being received, then whole: the second is read on", milliseconds(60000),
       first_head + std::string(1000, 'a'), first_head.size() + kBody + kReadChunk, false, 200},
      {"a head past the ordinary size, then closed: its bytes are given back", milliseconds(60000),
       "GET /first HTTP/1.1\r\nx-pad: " + std::string(20 << 10, 'p'), kMaxRequestBytes + kReadChunk, true, 200},
      {"the wait ends first: refused", milliseconds(200), first_head + std::string(1000, 'a'),
       first_head.size() + kBody + kReadChunk, false, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s(limits({.max_open = 64,
              .workers = 4,
              .memory = {.total_bytes = 512 << 10, .ordinary_read_bytes = 16 << 10},
              .budget_wait = c.budget_wait}));
    std::optional<Client> first(s.port);
    ASSERT_TRUE(first->send(c.first_sends));
    ASSERT_TRUE(eventually([&] { return s.loop->raw_bytes_reserved() == c.first_holds; }));
    Client second(s.port);
    ASSERT_TRUE(second.send(post_head("/second", kBody)));
    ASSERT_TRUE(eventually([&] { return s.loop->raw_budget_waits() == 1; }));
    // Ordinary requests never wait.
    Client quick(s.port);
    ASSERT_TRUE(quick.send(post_head("/quick", 4000) + std::string(4000, 'q')));
    EXPECT_EQ(reply_status(quick), 200);

    if (c.second_status == 413) {
      auto reply = read_all(second);
      ASSERT_TRUE(reply);
      EXPECT_EQ(status_of(*reply), 413);
      EXPECT_TRUE(reply->ends_with(R"({"error":"Request too large"})")) << *reply;
      EXPECT_EQ(s.answers_begun, 1);  // the quick one only
    }
    if (c.first_closes) {
      first.reset();
    } else {
      ASSERT_TRUE(first->send(std::string(kBody - 1000, 'a')));
      EXPECT_EQ(reply_status(*first), 200);
    }
    if (c.second_status == 200) {
      ASSERT_TRUE(second.send(std::string(kBody, 'b')));
      auto reply = read_all(second);
      ASSERT_TRUE(reply);
      EXPECT_EQ(status_of(*reply), 200);
      EXPECT_TRUE(reply->ends_with("\r\n\r\n/second")) << *reply;
    }
    EXPECT_TRUE(eventually([&] { return s.loop->raw_bytes_reserved() == 0; }));
    // A request alone is never refused for its size.
    Client alone(s.port);
    ASSERT_TRUE(alone.send(post_head("/alone", 300 << 10) + std::string(300 << 10, 'z')));
    EXPECT_EQ(reply_status(alone), 200);
    EXPECT_EQ(s.loop->raw_budget_waits(), 1u);
  }
}

// Bytes arriving, requests to answer and replies not yet taken share one
// budget: a reply its client does not read keeps a large request out until
// it is taken, and bytes still arriving may take only half of it, so that
// what has arrived finds room to be answered.
TEST_P(ConnectionLoops, EveryStageSharesOneBudget) {
  constexpr uint64_t kMiB = 1 << 20;
  Served s(limits({.max_open = 64,
                   .workers = 4,
                   .memory = {.total_bytes = 2 * kBigReply,
                              .ordinary_read_bytes = 16 << 10,
                              .ordinary_answer_bytes = 16 << 10,
                              .ordinary_reply_bytes = 64 << 10},
                   .budget_wait = milliseconds(60000)}));
  Client not_read(s.port);
  ASSERT_TRUE(not_read.send(request("/big")));
  ASSERT_TRUE(eventually([&] { return s.loop->reply_bytes_reserved() == kBigReply; }));
  // What answering it takes does not fit beside the reply.
  Client to_answer(s.port);
  ASSERT_TRUE(to_answer.send(request("/answered", kBigReply + kMiB)));
  ASSERT_TRUE(eventually([&] { return s.loop->budget_waits() == 1; }));
  // Half the budget is taken, by the reply: a body is not read on.
  Client arriving(s.port);
  ASSERT_TRUE(arriving.send(post_head("/arrived", kMiB)));
  ASSERT_TRUE(eventually([&] { return s.loop->raw_budget_waits() == 1; }));
  // Ordinary ones pass.
  Client ordinary(s.port);
  ASSERT_TRUE(ordinary.send(post_head("/ordinary", 4000) + std::string(4000, 'o')));
  EXPECT_EQ(reply_status(ordinary), 200);
  EXPECT_EQ(s.answers_begun, 2);
  EXPECT_EQ(s.loop->bytes_reserved(), kBigReply);

  // Once the reply is taken, both go on.
  auto taken = read_all(not_read);
  ASSERT_TRUE(taken);
  EXPECT_EQ(body_of(*taken)->size(), kBigReply);
  EXPECT_EQ(reply_status(to_answer), 200);
  ASSERT_TRUE(arriving.send(std::string(kMiB, 'a')));
  EXPECT_EQ(reply_status(arriving), 200);
  EXPECT_TRUE(eventually([&] { return s.loop->bytes_reserved() == 0; }));
}

// Large requests (those whose answering reserves memory) take at most
// large_running places, those in a long wait aside: the others are
// answered beside them, and a large one that waits while none runs takes
// the next place before them.
TEST_P(ConnectionLoops, LargeRequestsLeavePlacesForTheOthers) {
  std::mutex mu;
  std::vector<std::string> order;  // of the answers begun
  {
    Served s(limits({.max_open = 64, .workers = 4, .running = 3, .large_running = 2,
                     .memory = {.ordinary_answer_bytes = 100}}));
    std::vector<Client> large;
    for (int i = 0; i < 2; ++i) large.push_back(s.hold_a_worker(1000));
    Client third(s.port);
    ASSERT_TRUE(third.send(request("/hold", 1000)));
    ASSERT_TRUE(eventually([&] { return s.loop->queued() == 1; }));
    for (int i = 0; i < 3; ++i) {
      Client other(s.port);
      ASSERT_TRUE(other.send(request("/small", 100)));
      EXPECT_EQ(reply_status(other), 200);
    }
    EXPECT_EQ(s.answers_begun, 5);
    s.hold.open();
    for (Client& c : large) EXPECT_EQ(reply_status(c), 200);
    EXPECT_EQ(reply_status(third), 200);
  }
  {
    // One in a long wait gives its place among the large ones back.
    Served s(limits({.max_open = 64, .workers = 3, .large_running = 1, .memory = {.ordinary_answer_bytes = 100}}));
    Client waiting(s.port);
    ASSERT_TRUE(waiting.send(request("/long-wait", 1000)));
    ASSERT_TRUE(eventually([&] { return s.answers_begun == 1 && s.loop->running() == 0; }));
    Client next(s.port);
    ASSERT_TRUE(next.send(request("/large", 1000)));
    EXPECT_EQ(reply_status(next), 200);
    s.hold.open();
    EXPECT_EQ(reply_status(waiting), 200);
  }
  Served s(limits({.max_open = 64, .workers = 2, .running = 1, .memory = {.ordinary_answer_bytes = 100}}));
  s.on_answer = [&](const std::string& path) {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(path);
  };
  Client holding = s.hold_a_worker();
  Client small(s.port);
  ASSERT_TRUE(small.send(request("/small")));
  ASSERT_TRUE(eventually([&] { return s.loop->queued() == 1; }));
  Client large(s.port);
  ASSERT_TRUE(large.send(request("/large", 1000)));
  ASSERT_TRUE(eventually([&] { return s.loop->queued() == 2; }));
  s.hold.open();
  EXPECT_EQ(reply_status(holding), 200);
  EXPECT_EQ(reply_status(small), 200);
  EXPECT_EQ(reply_status(large), 200);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"/hold", "/large", "/small"}));
}

// Replies larger than ordinary share the budget with those their
// clients have not taken yet: one that does not fit is made again once it
// does, or refused; one whose request may not be answered twice goes out
// all the same; ordinary ones never wait.
TEST_P(ConnectionLoops, RepliesOverTheReplyBudgetWaitThenAreMadeAgainOrRefused) {
  struct Case {
    std::string name;
    milliseconds budget_wait;
    bool room_in_time;
  } cases[] = {
      {"room returns while it waits: made again and sent", milliseconds(60000), true},
      {"the wait ends first: 503", milliseconds(200), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s(limits({.max_open = 64,
              .workers = 4,
              .memory = {.total_bytes = kBigReply + kBigReply / 2, .ordinary_reply_bytes = 64 << 10},
              .budget_wait = c.budget_wait}));
    Client first(s.port);
    ASSERT_TRUE(first.send(request("/big")));
    ASSERT_TRUE(eventually([&] { return s.loop->reply_bytes_reserved() == kBigReply; }));
    Client second(s.port);
    ASSERT_TRUE(second.send(request("/big")));
    ASSERT_TRUE(eventually([&] { return s.loop->reply_budget_waits() == 1; }));
    EXPECT_EQ(s.answers_begun, 2);
    // Ordinary replies pass beside.
    Client quick(s.port);
    ASSERT_TRUE(quick.send(request("/quick")));
    EXPECT_EQ(reply_status(quick), 200);
    // A write's reply is never dropped: it is held over the budget.
    Client write(s.port);
    ASSERT_TRUE(write.send(request("/big-write")));
    ASSERT_TRUE(eventually([&] { return s.loop->reply_bytes_reserved() == 2 * kBigReply; }));
    auto written = read_all(write);
    ASSERT_TRUE(written);
    EXPECT_EQ(body_of(*written)->size(), kBigReply);

    if (!c.room_in_time) {
      auto refused = read_all(second);
      ASSERT_TRUE(refused);
      EXPECT_EQ(status_of(*refused), 503);
      EXPECT_TRUE(refused->ends_with(R"({"error":"Server busy"})")) << *refused;
    }
    auto taken = read_all(first);
    ASSERT_TRUE(taken);
    EXPECT_EQ(body_of(*taken)->size(), kBigReply);
    if (c.room_in_time) {
      auto made_again = read_all(second);
      ASSERT_TRUE(made_again);
      EXPECT_EQ(status_of(*made_again), 200);
      EXPECT_EQ(body_of(*made_again)->size(), kBigReply);
    }
    EXPECT_EQ(s.answers_begun, c.room_in_time ? 5 : 4);
    EXPECT_TRUE(eventually([&] { return s.loop->reply_bytes_reserved() == 0; }));
  }
}

// A reply given room on a retry that comes out larger when made again,
// and does not fit, gives that room back while it waits again: another
// waiting reply that fits in it is not kept out. On one loop, which asks
// its waiting replies again in the order they came.
TEST(ConnectionLoop, AReplyThatGrowsWhenMadeAgainGivesBackWhatItsRetryWasGranted) {
  constexpr size_t kMiB = 1 << 20;
  Served s({.max_open = 64,
            .workers = 4,
            .memory = {.total_bytes = 2 * kBigReply, .ordinary_reply_bytes = 64 << 10},
            .budget_wait = milliseconds(60000)});
  auto send = [&](std::string_view path) {
    Client c(s.port);
    EXPECT_TRUE(c.send(request(path)));
    return c;
  };
  Client first = send("/big");
  ASSERT_TRUE(eventually([&] { return s.loop->reply_bytes_reserved() == kBigReply; }));
  Client half = send("/mib/16");
  ASSERT_TRUE(eventually([&] { return s.loop->reply_bytes_reserved() == kBigReply + 16 * kMiB; }));
  // Neither fits beside the two held: both wait, the growing one first.
  Client grows = send("/grows");
  ASSERT_TRUE(eventually([&] { return s.loop->reply_budget_waits() == 1; }));
  Client other = send("/big");
  ASSERT_TRUE(eventually([&] { return s.loop->reply_budget_waits() == 2; }));

  // Taking the first reply makes room for one of them: the growing one,
  // which is made again, twice as big, and no longer fits beside `half`.
  auto taken = read_all(first);
  ASSERT_TRUE(taken);
  EXPECT_EQ(body_of(*taken)->size(), kBigReply);
  // What its retry was granted goes to the other, while `half` still holds.
  auto served = read_all(other);
  ASSERT_TRUE(served);
  EXPECT_EQ(status_of(*served), 200);
  EXPECT_EQ(body_of(*served)->size(), kBigReply);
  EXPECT_EQ(s.grows_made, 2);
  // Once `half` is taken too, the grown reply fits, alone.
  auto half_taken = read_all(half);
  ASSERT_TRUE(half_taken);
  EXPECT_EQ(body_of(*half_taken)->size(), 16 * kMiB);
  auto grown = read_all(grows);
  ASSERT_TRUE(grown);
  EXPECT_EQ(status_of(*grown), 200);
  EXPECT_EQ(body_of(*grown)->size(), 2 * kBigReply);
  EXPECT_TRUE(eventually([&] { return s.loop->reply_bytes_reserved() == 0; }));
}

// A reply of known length must be taken whole within reply_ms plus its
// length at reply_bytes_per_s: a client that reads nothing, or too slowly
// though it never stalls, is closed, and the reply's bytes given back.
TEST_P(ConnectionLoops, AReplyNotTakenInTimeIsClosed) {
  struct Case {
    std::string name;
    size_t bytes_per_read;  // 0: reads nothing until it is closed
    milliseconds between_reads;
    bool whole;
  } cases[] = {
      {"reads at once", 1 << 20, milliseconds(0), true},
      {"reads nothing", 0, milliseconds(0), false},
      {"trickles", 16 << 10, milliseconds(5), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 32 MiB at 64 MiB/s: the reply has 0.7 s; no stall lasts 60 s.
    Served s(limits({.max_open = 64,
              .workers = 2,
              .timeouts = {.write_stall_ms = 60000, .reply_ms = 200, .reply_bytes_per_s = uint64_t{64} << 20},
              .memory = {.total_bytes = kBigReply * 4, .ordinary_reply_bytes = 64 << 10}}));
    Client reader(s.port);
    ASSERT_TRUE(reader.send(request("/big")));
    ASSERT_TRUE(eventually([&] { return s.loop->reply_bytes_reserved() == kBigReply; }));
    const auto start = Clock::now();
    std::string got;
    const auto deadline = start + kPatience;
    long n = 1;
    while (n != 0 && Clock::now() < deadline) {
      if (c.bytes_per_read == 0) {
        ASSERT_TRUE(eventually([&] { return s.loop->open_connections() == 0; }));
        ASSERT_TRUE(reader.read_until_closed(deadline, &got));
        break;
      }
      n = reader.read_some(c.bytes_per_read, deadline, &got);
      if (n > 0 && c.between_reads.count() > 0) ::poll(nullptr, 0, static_cast<int>(c.between_reads.count()));
    }
    ASSERT_LT(Clock::now(), deadline);
    auto body = body_of(got);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size() == kBigReply, c.whole) << body->size();
    if (!c.whole) EXPECT_GE(Clock::now() - start, milliseconds(400));
    EXPECT_TRUE(eventually([&] { return s.loop->reply_bytes_reserved() == 0; }));
    EXPECT_TRUE(eventually([&] { return s.loop->open_connections() == 0; }));
  }
}

// A client whose request reached the system's buffers in time is not
// judged late because no thread was free to read it: with the one thread
// answering, nobody leads, and the head time-out passes meanwhile.
TEST(ConnectionLoop, ARequestThatCameWhileNobodyReadIsAnswered) {
  constexpr int kHeadMs = 100;
  Served s({.max_open = 64, .workers = 1, .timeouts = {.head_ms = kHeadMs}});
  Client late(s.port);
  ASSERT_TRUE(eventually([&] { return s.loop->open_connections() == 1; }));  // accepted, nothing read
  Client held = s.hold_a_worker();
  ASSERT_TRUE(late.send(request("/late")));
  const auto sent = Clock::now();
  // The time-out passes while the request waits unread.
  ASSERT_TRUE(eventually([&] { return Clock::now() - sent > milliseconds(3 * kHeadMs); }));
  s.hold.open();
  EXPECT_EQ(reply_status(held), 200);
  auto reply = read_all(late);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ends_with("\r\n\r\n/late")) << *reply;
  // One that sends nothing is still closed at the time-out, without a reply.
  Client silent(s.port);
  EXPECT_EQ(read_all(silent), std::string());
}

TEST_P(ConnectionLoops, DrainFinishesRequestsInFlightAndClosesTheRest) {
  for (bool finish : {true, false}) {
    SCOPED_TRACE(finish ? "finished in time" : "deadline first");
    Served s(limits({.max_open = 64, .workers = 2}));
    Client in_flight = s.hold_a_worker();
    Client unfinished(s.port);
    ASSERT_TRUE(unfinished.send("GET /never-ends HTTP/1.1\r\n"));
    ASSERT_TRUE(eventually([&] { return s.loop->open_connections() == 2; }));

    const auto deadline = Clock::now() + (finish ? kPatience : milliseconds(100));
    auto drained = std::async(std::launch::async, [&] { return s.loop->drain(deadline); });
    // New connections are refused, the unfinished request closed unanswered.
    EXPECT_TRUE(eventually([&] { return !Client(s.port).connected(); }));
    auto closed = read_all(unfinished);
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, "");
    if (finish) s.hold.open();
    EXPECT_EQ(drained.get(), finish);
    if (!finish) s.hold.open();
    EXPECT_EQ(reply_status(in_flight), 200);
  }
}

}  // namespace
}  // namespace tavrin::http
