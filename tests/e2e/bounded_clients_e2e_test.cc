// End-to-end: what idle and slow clients can hold is bounded. A full
// connection table admits a new client by closing the socket idle longest,
// however fast the idle ones reconnect; replies their readers do not take,
// or take too slowly, share one memory budget and a time limit, and other
// clients are served meanwhile.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>

#include "support/raw_connection.h"
#include "support/test_server.h"

namespace tavrin::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kEndPatience{20000};

// Waits until `done()` holds, looking every 10 ms; false at the deadline.
bool holds_by(Clock::time_point deadline, const std::function<bool()>& done) {
  while (!done()) {
    if (Clock::now() > deadline) return false;
    ::poll(nullptr, 0, 10);
  }
  return true;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

TEST(ConnectionSlotsE2E, IdleSocketsThatReconnectKeepNoClientOut) {
  constexpr int kBound = 32;
  constexpr int kIdle = 48;  // the rest wait in the backlog
  auto s = TestServer::start_checked({.env = {{"TAVRIN_TEST_MAX_CONNECTIONS", std::to_string(kBound)}}});
  ASSERT_TRUE(s);
  const json page = s->data("create_page", {{"title", "slots"}});
  std::vector<std::optional<RawConnection>> idle(kIdle);
  int reconnects = 0;
  // Every socket the server closed is opened again at once, as a client
  // that means to keep the table full would.
  auto reconnect_closed = [&] {
    for (auto& c : idle) {
      if (c && c->read_some(1, Clock::now()) != 0) continue;
      reconnects += c.has_value();
      c.emplace(s->port());
      ASSERT_TRUE(c->connected());
    }
  };
  double slowest_ms = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    reconnect_closed();
    const auto start = Clock::now();
    EXPECT_EQ(s->get("/health").status, 200);
    EXPECT_EQ(s->command("get_page", {{"id", page["id"]}}).status, 200);
    slowest_ms = std::max(slowest_ms, ms_since(start));
  }
  // The head time-out is 30 s: once a new client waited for it.
  EXPECT_LT(slowest_ms, 2000);
  EXPECT_GT(reconnects, 0);
  std::cout << "cap of " << kBound << " full of " << kIdle << " idle sockets (" << reconnects
            << " reconnects): slowest round " << slowest_ms << " ms\n";
}

// A page whose blocks answer some 10 MB, more than the system's socket
// buffers hold for a client that reads nothing.
std::string add_large_page(const TestServer& s) {
  const std::string id = s.data("create_page", {{"title", "large"}})["id"];
  const std::string content(100 * 1000, 'x');
  for (int i = 0; i < 100; ++i) s.data("create_block", {{"pageId", id}, {"content", content}, {"leftPos", i + 1}});
  return id;
}

constexpr size_t kLargeReply = 100 * 100 * 1000;

std::string blocks_request(const std::string& page_id) {
  const std::string body = json{{"pageId", page_id}}.dump();
  return "POST /api/commands/get_page_blocks HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Readers of a large reply that read nothing, or take it a little at a
// time: the budget holds a few replies, the rest are refused 503 "Server
// busy" after waiting for room, those held are closed when they stall or
// run out of time, and the server's memory stays far below what all the
// replies would take.
TEST(ReplyBudgetE2E, ReadersThatTakeNothingOrTrickleStayWithinTheBudget) {
  constexpr uint64_t kBudget = uint64_t{32} << 20;
  constexpr size_t kWorkers = 4;
  struct Case {
    std::string name;
    int readers;
    size_t bytes_per_read;  // 0: reads nothing
  } cases[] = {
      {"read nothing", 60, 0},
      // 16 KiB every 20 ms: never a stall, but 12 s for the reply, which
      // has 2 s plus 2.4 s for its length.
      {"trickle", 40, 16 << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = TestServer::start_checked({.env = {
                                            {"TAVRIN_TEST_MEMORY_BUDGET_BYTES", std::to_string(kBudget)},
                                            {"TAVRIN_TEST_WORKERS", std::to_string(kWorkers)},
                                            {"TAVRIN_TEST_IO_TIMEOUT_MS", "1000"},
                                            {"TAVRIN_TEST_REPLY_BYTES_PER_S", std::to_string(4 << 20)},
                                        }});
    ASSERT_TRUE(s);
    const std::string large = add_large_page(*s);
    const json small = s->data("create_page", {{"title", "small"}});
    const size_t before = s->peak_memory_bytes();
    const size_t idle_sockets = s->open_sockets();

    std::vector<RawConnection> readers;
    std::vector<std::string> got(c.readers);
    for (int i = 0; i < c.readers; ++i) {
      readers.emplace_back(s->port());
      ASSERT_TRUE(readers.back().send(blocks_request(large)));
    }
    // Others are served while the readers hold what they hold.
    double slowest_ms = 0;
    for (int i = 0; i < 5; ++i) {
      const auto start = Clock::now();
      EXPECT_EQ(s->get("/health").status, 200);
      EXPECT_EQ(s->command("get_page_blocks", {{"pageId", small["id"]}}).status, 200);
      EXPECT_EQ(s->command("create_page", {{"title", "beside " + std::to_string(i)}}).status, 200);
      slowest_ms = std::max(slowest_ms, ms_since(start));
    }
    // Generous for two cores: four workers make the large replies.
    EXPECT_LT(slowest_ms, 5000);

    // Every reader's connection ends: refused, stalled or out of time.
    const auto deadline = Clock::now() + kEndPatience;
    if (c.bytes_per_read == 0) {
      // Once the server has let them all go (a socket closed with bytes
      // still queued shows its end only once they are read), what each
      // received.
      ASSERT_TRUE(holds_by(deadline, [&] { return s->open_sockets() <= idle_sockets; }));
      for (int i = 0; i < c.readers; ++i) ASSERT_TRUE(readers[i].read_until_closed(deadline, &got[i]));
    } else {
      std::vector<bool> ended(c.readers, false);
      int left = c.readers;
      while (left > 0 && Clock::now() < deadline) {
        for (int i = 0; i < c.readers; ++i) {
          if (ended[i] || readers[i].read_some(c.bytes_per_read, Clock::now(), &got[i]) != 0) continue;
          ended[i] = true;
          --left;
        }
        ::poll(nullptr, 0, 20);  // the trickle's pace
      }
      ASSERT_EQ(left, 0);
    }
    int held = 0, refused = 0;
    for (const std::string& r : got) {
      if (r.starts_with("HTTP/1.1 503 ")) {
        EXPECT_TRUE(r.ends_with(R"({"error":"Server busy"})")) << r.substr(0, 300);
        ++refused;
      } else {
        ASSERT_TRUE(r.starts_with("HTTP/1.1 200 ")) << r.substr(0, 300);
        EXPECT_LT(r.size(), kLargeReply);  // closed before it was taken whole
        ++held;
      }
    }
    EXPECT_GE(held, 1);
    EXPECT_GE(refused, 1);
    const size_t grew = s->peak_memory_bytes() - before;
    // All the replies held at once would take 400 MB and more. The budget
    // holds 32 MiB; beside it four workers make at most four replies at a
    // time (some 30 MB each, the records and their text), and the
    // allocator keeps some of what was freed.
    EXPECT_LT(grew, size_t{256} << 20);
    std::cout << c.name << ": " << c.readers << " readers, " << held << " held, " << refused
              << " refused; peak memory grew " << (grew >> 20) << " MiB; others answered within " << slowest_ms
              << " ms\n";
    // What they held is given back: a reader that takes its reply gets it.
    HttpReply whole = s->command("get_page_blocks", {{"pageId", large}});
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body_json()["data"].size(), 100u);
  }
}

}  // namespace
}  // namespace tavrin::testing
