// End-to-end: requests and replies whose size once held the connection
// lock or the server's memory without bound: a search of a million words,
// file replies many times larger than the read buffer, which are streamed
// while the file is read, and bodies whose parsed value would be many
// times their size, the bytes of bodies still arriving and the replies of
// large writes, which share one memory budget while small requests are
// answered beside them.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>

#include "db/database.h"
#include "http/request.h"
#include "support/fake_upstream.h"
#include "support/raw_connection.h"
#include "support/test_server.h"

namespace tavrin::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A file of `size` bytes that takes almost no disk: `head` at its start,
// `tail` at its end and a hole of zeros between.
void write_sparse_file(const std::filesystem::path& path, size_t size, std::string_view head, std::string_view tail) {
  write_file(path, head);
  std::filesystem::resize_file(path, size);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(size - tail.size()));
  f.write(tail.data(), static_cast<std::streamsize>(tail.size()));
}

// Every word is new, so none can be dropped as a repeat, and the index has
// nothing to find: the time is all in taking the words apart and in the
// statements built from them.
TEST(LargeRequestsE2eTest, ASearchOfAMillionWordsAnswersPromptly) {
  auto server = TestServer::start_checked();
  ASSERT_TRUE(server);
  std::string query;
  for (int i = 0; i < 1000000; ++i) query += "w" + std::to_string(i) + " ";
  const auto start = Clock::now();
  HttpReply r = server->command("search_all", {{"query", query}});
  const auto took = Clock::now() - start;
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_EQ(r.body, R"({"data":[]})");
  EXPECT_LT(took, std::chrono::seconds(30));  // once it held the lock for many minutes
  EXPECT_EQ(server->data("search_all", {{"query", "w1 w2"}}), json::array());
}

// The reply's text is the same array of numbers it always was; a large one
// comes in chunks while the file is read, so the server's memory does not
// grow with the file.
TEST(LargeRequestsE2eTest, FileRepliesStreamInBoundedMemory) {
  auto server = TestServer::start_checked();
  ASSERT_TRUE(server);
  TempDir files;
  constexpr size_t kLarge = 32 * 1024 * 1024;
  write_file(files.path() / "small.txt", "abc");
  write_sparse_file(files.path() / "large.bin", kLarge, "\x01\x02\x03", "\x04\x05\x06");
  {
    auto db = db::Database::open(server->data_dir() / "tavrin.db");
    ASSERT_TRUE(db.ok()) << db.status().message();
    for (const char* name : {"small.txt", "large.bin"}) {
      ASSERT_OK((*db)->exec("INSERT INTO sources (id, format, title, file_path, created_at, updated_at) VALUES ('" +
                            std::string(name) + "', 'pdf', 'T', '" + (files.path() / name).string() +
                            "', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')"));
    }
  }
  const json asset = server->data("import_asset_bytes", {{"fileName", "large.bin"}, {"bytes", {9}}})["asset"];
  write_sparse_file(server->data_dir() / asset["relativePath"].get<std::string>(), kLarge, "\x01\x02\x03",
                    "\x04\x05\x06");
  std::string large_text = "{\"data\":[1,2,3";
  large_text.reserve(2 * kLarge + 32);
  for (size_t i = 6; i < kLarge; ++i) large_text += ",0";
  large_text += ",4,5,6]}";

  struct Case {
    std::string name;
    std::string command;
    json args;
    const std::string* want;
    bool chunked;
  };
  const std::string small_text = R"({"data":[97,98,99]})";
  const Case cases[] = {
      {"small source file, sent whole", "get_source_file_bytes", {{"sourceId", "small.txt"}}, &small_text, false},
      {"large source file", "get_source_file_bytes", {{"sourceId", "large.bin"}}, &large_text, true},
      {"large asset file", "get_asset_file_bytes", {{"assetId", asset["id"]}}, &large_text, true},
  };
  const size_t before = server->peak_memory_bytes();
  ASSERT_GT(before, 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = server->command(c.command, c.args);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("transfer-encoding") == "chunked", c.chunked);
    EXPECT_EQ(r.header("content-length").empty(), c.chunked);
    EXPECT_TRUE(r.body == *c.want) << r.body.size() << " bytes, want " << c.want->size();
  }
  // Building the text whole would take twice the file's size at least.
  EXPECT_LT(server->peak_memory_bytes() - before, kLarge / 2);
}

std::string sse_text(const std::string& text) {
  return "data: " + json{{"choices", json::array({json{{"delta", {{"content", text}}}}})}}.dump() + "\n\n";
}

// About `size` bytes of arrays nested 100 deep: its parsed value takes
// some 30 times its size, its bound some 40 times.
std::string nested_arrays(size_t size) {
  const std::string one = std::string(100, '[') + std::string(100, ']');
  std::string s = "[";
  while (s.size() < size) {
    if (s.size() > 1) s += ',';
    s += one;
  }
  return s + "]";
}

TEST(BodyBudgetE2E, ABodyBeyondTheBudgetWaitsAndIsRefusedWhileOrdinaryOnesPass) {
  FakeUpstream model;
  auto gate = std::make_shared<FakeUpstream::Gate>();
  FakeUpstream::Reply held = FakeUpstream::Reply::sse({sse_text("done"), "data: [DONE]\n\n"});
  held.gate = gate;
  model.enqueue(held);
  // Answering two bodies of 1 MiB takes about 80 MiB.
  auto s = TestServer::start_checked({.env = {{"TAVRIN_TEST_MEMORY_BUDGET_BYTES", std::to_string(64 << 20)}}});
  ASSERT_TRUE(s);
  s->data("upsert_api_profile", {{"profile",
                                  {{"id", "p1"}, {"name", "Local"}, {"baseUrl", model.url("/v1")}, {"apiKey", "k"},
                                   {"model", "m"}, {"createdAt", "2026-01-01T00:00:00+00:00"}}}});
  s->data("set_active_api_profile", {{"id", "p1"}});
  const std::string pad = nested_arrays(1 << 20);

  // A command in flight holds its body's reservation until it answers.
  HttpReply first;
  std::thread in_flight(
      [&] { first = s->command_text("ai_rewrite_text", R"({"text":"t","instruction":"i","pad":)" + pad + "}"); });
  ASSERT_TRUE(FakeUpstream::wait_for([&] { return model.request_count() == 1; }));
  HttpReply refused = s->command_text("create_page", R"({"title":"refused","pad":)" + pad + "}");
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, R"({"error":"Request too large"})");
  EXPECT_EQ(s->data("create_page", {{"title", "ordinary"}})["title"], "ordinary");

  gate->open();
  in_flight.join();
  EXPECT_EQ(first.status, 200) << first.body;
  HttpReply served = s->command_text("create_page", R"({"title":"served","pad":)" + pad + "}");
  EXPECT_EQ(served.status, 200);
  std::set<std::string> titles;
  for (const json& p : s->data("list_pages", json::object())) titles.insert(p["title"].get<std::string>());
  EXPECT_EQ(titles, (std::set<std::string>{"ordinary", "served"}));
}

TEST(BodyBudgetE2E, BytesBeyondTheRawBudgetWaitAndAreRefusedWhileOrdinaryOnesPass) {
  // One body of 2 MiB being received spends most of what bytes still
  // arriving may take (half the budget).
  auto s = TestServer::start_checked({.env = {{"TAVRIN_TEST_MEMORY_BUDGET_BYTES", std::to_string(6 << 20)}}});
  ASSERT_TRUE(s);
  const std::string pad(2 << 20, 'p');
  auto create_page = [&](std::string_view title) {
    std::string body = R"({"title":")" + std::string(title) + R"(","pad":")" + pad + R"("})";
    return "POST /api/commands/create_page HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  auto reply_of = [](RawConnection& c) {
    std::string reply;
    EXPECT_TRUE(c.read_until_closed(Clock::now() + std::chrono::seconds(20), &reply));
    return reply;
  };
  const std::string first_request = create_page("first");
  const size_t held_back = 1000;
  RawConnection first(s->port());
  ASSERT_TRUE(first.send(std::string_view(first_request).substr(0, first_request.size() - held_back)));
  // Ordinary requests pass; and once one is answered, the loop has read
  // what the first had sent before it.
  EXPECT_EQ(s->data("create_page", {{"title", "ordinary"}})["title"], "ordinary");

  // Another large one is not read, and refused after the wait.
  RawConnection refused(s->port());
  ASSERT_TRUE(refused.send(create_page("refused").substr(0, 4000)));
  const std::string refusal = reply_of(refused);
  EXPECT_TRUE(refusal.starts_with("HTTP/1.1 413 ")) << refusal;
  EXPECT_TRUE(refusal.ends_with(R"({"error":"Request too large"})")) << refusal;

  ASSERT_TRUE(first.send(std::string_view(first_request).substr(first_request.size() - held_back)));
  EXPECT_TRUE(reply_of(first).starts_with("HTTP/1.1 200 "));
  RawConnection served(s->port());
  ASSERT_TRUE(served.send(create_page("served")));
  EXPECT_TRUE(reply_of(served).starts_with("HTTP/1.1 200 "));
  std::set<std::string> titles;
  for (const json& p : s->data("list_pages", json::object())) titles.insert(p["title"].get<std::string>());
  EXPECT_EQ(titles, (std::set<std::string>{"ordinary", "first", "served"}));
}

// Times a health report, a static file and the blocks of a small page,
// one after another, until stopped: the slowest of each.
class Prober {
 public:
  Prober(const TestServer& s, std::string small_page) : s_(s), page_(std::move(small_page)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Prober() { stop(); }
  // Stops and answers the slowest of each, in ms, and whether all were 200.
  std::array<double, 3> stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    return slowest_;
  }
  bool all_ok() const { return all_ok_; }
  int rounds() const { return rounds_; }

 private:
  void run() {
    while (!stop_) {
      const std::array<std::function<HttpReply()>, 3> probes = {
          [&] { return s_.get("/health"); },
          [&] { return s_.get("/index.html"); },
          [&] { return s_.command("get_page_blocks", {{"pageId", page_}}); },
      };
      for (size_t i = 0; i < probes.size(); ++i) {
        const auto start = Clock::now();
        const HttpReply r = probes[i]();
        slowest_[i] = std::max(slowest_[i], std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        all_ok_ = all_ok_ && r.status == 200;
      }
      ++rounds_;
      ::poll(nullptr, 0, 10);  // a client's pace, not a wait for the server
    }
  }

  const TestServer& s_;
  const std::string page_;
  std::atomic<bool> stop_{false};
  std::array<double, 3> slowest_{};
  bool all_ok_ = true;
  int rounds_ = 0;
  std::thread thread_;
};

// Many clients create blocks of several MiB at once (writes wait for the
// writing connection in turn), reading their replies or never: what they
// take stays within the one budget (a create that does not fit waits,
// then is refused, and writes nothing), and the health report, a static
// file and a small page are answered beside them all the while.
TEST(HeavyWritesE2E, SmallRequestsAreAnsweredBesideLargeWritesWithinOneMemoryBudget) {
  constexpr size_t kMiB = 1 << 20;
  struct Case {
    std::string name;
    int writers;
    size_t content_bytes;
    uint64_t budget;
    bool read_replies;
  } cases[] = {
      {"writers that read their replies", 40, 4 * kMiB, 256 * kMiB, true},
      // Their replies are held for them, in the budget, as long as they
      // stay connected.
      {"writers that never read", 50, 2 * kMiB, 96 * kMiB, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir web;
    write_file(web.path() / "index.html", std::string(4096, 'w'));
    auto s = TestServer::start_checked({.args = {"--web-dir", web.path().string()},
                                        .env = {{"TAVRIN_TEST_MEMORY_BUDGET_BYTES", std::to_string(c.budget)}}});
    ASSERT_TRUE(s);
    const std::string page = s->data("create_page", {{"title", "large"}})["id"];
    const std::string small = s->data("create_page", {{"title", "small"}})["id"];
    for (int i = 0; i < 20; ++i) {
      s->data("create_block", {{"pageId", small}, {"content", "small " + std::to_string(i)}});
    }
    const std::string body = json{{"pageId", page}, {"content", std::string(c.content_bytes, 'c')}}.dump();
    const std::string request = "POST /api/commands/create_block HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    const size_t before = s->peak_memory_bytes();
    const auto test_began = Clock::now();

    Prober prober(*s, small);
    std::vector<RawConnection> writers;
    for (int i = 0; i < c.writers; ++i) writers.emplace_back(s->port());
    std::vector<std::string> replies(c.writers);
    std::vector<std::thread> sending;
    for (int i = 0; i < c.writers; ++i) {
      sending.emplace_back([&, i] {
        // A refused one may be closed before it has sent all.
        (void)writers[i].send(request);
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        if (c.read_replies) {
          EXPECT_TRUE(writers[i].read_until_closed(deadline, &replies[i]));
        } else {
          // The status line only: the rest is left to wait.
          while (replies[i].size() < 13 && writers[i].read_some(13 - replies[i].size(), deadline, &replies[i]) > 0) {
          }
        }
      });
    }
    for (std::thread& t : sending) t.join();
    const std::array<double, 3> slowest = prober.stop();
    const size_t grew = s->peak_memory_bytes() - before;
    EXPECT_TRUE(prober.all_ok());

    int served = 0, refused = 0;
    for (const std::string& r : replies) {
      if (r.starts_with("HTTP/1.1 200 ")) {
        ++served;
      } else {
        ASSERT_TRUE(r.starts_with("HTTP/1.1 413 ")) << r.substr(0, 200);
        if (c.read_replies) EXPECT_TRUE(r.ends_with(R"({"error":"Request too large"})")) << r.substr(0, 200);
        ++refused;
      }
    }
    // Far more than can be written in the time a create may wait for room.
    EXPECT_GE(served, 1);
    EXPECT_GE(refused, 1);
    writers.clear();
    // What was refused wrote nothing.
    {
      auto db = db::Database::open(s->data_dir() / "tavrin.db");
      ASSERT_TRUE(db.ok()) << db.status().message();
      db::Stmt count = (*db)->prepare_uncached("SELECT count(*) FROM blocks WHERE page_id = ?1");
      count.bind(1, page);
      int64_t blocks = -1;
      ASSERT_TRUE(*count.step());
      ASSERT_OK(count.read(0, blocks));
      EXPECT_EQ(blocks, served);
    }
    // Once every body was read and parsed at once, and each create's work
    // held several times its size: some 1.5 GB for the first case. Beside
    // the budget, the allocator keeps part of what was freed meanwhile.
    EXPECT_LT(grew, c.budget + 224 * kMiB);
    // Once they waited behind every create for seconds.
    for (double ms : slowest) EXPECT_LT(ms, 1000);
    const auto took = Clock::now() - test_began;
    std::cout << c.name << ": " << served << " served, " << refused << " refused; peak memory grew " << (grew >> 20)
              << " MiB (budget " << (c.budget >> 20) << " MiB); slowest health, static file, small page "
              << slowest[0] << ", " << slowest[1] << ", " << slowest[2] << " ms over " << prober.rounds()
              << " rounds, " << std::chrono::duration<double>(took).count() << " s\n";
  }
}

// The most bytes a 16 MiB body can carry: single-digit numbers.
TEST(BodyBudgetE2E, TheLargestAssetImportsAreServedSideBySide) {
  auto s = TestServer::start_checked();
  ASSERT_TRUE(s);
  std::string body = R"({"fileName":"max.bin","bytes":[7)";
  size_t file_bytes = 1;
  const size_t room = http::kMaxRequestBytes - 512;  // the head fits in what is left
  for (; body.size() + 4 < room; ++file_bytes) body += ",0";
  body += "]}";
  HttpReply replies[2];
  std::thread other([&] { replies[1] = s->command_text("import_asset_bytes", body); });
  replies[0] = s->command_text("import_asset_bytes", body);
  other.join();
  for (const HttpReply& r : replies) {
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    EXPECT_EQ(r.body_json()["data"]["asset"]["sizeBytes"], file_bytes);
  }
}

}  // namespace
}  // namespace tavrin::testing
