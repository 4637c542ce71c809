// End-to-end: the real server through a spell of a failing disk, its file
// layer told by a control file to refuse every write and sync of the data
// directory's files (with EIO, or EROFS as a read-only remount would),
// four writers and a reader running. During the spell writes answer "disk
// I/O error" and reads go on; once the disk is back every write answers
// 200 at once, without a restart, each one flushed before its answer (the
// server's durability witness watches) and there after a restart;
// standard error says once that writes fail and once that they succeed
// again.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include "support/test_db.h"
#include "support/test_server.h"

namespace tavrin::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWriters = 4;
constexpr size_t kFailedInSpell = 12;
constexpr int kWritesAfter = 3;
constexpr size_t kFaultsKept = 8;

std::string command_request(std::string_view name, const json& args) {
  const std::string body = args.dump();
  return "POST /api/commands/" + std::string(name) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(WriterRecoveryE2e, WritesSucceedAgainOnceTheDiskIsBack) {
  for (const char* error : {"EIO", "EROFS"}) {
    SCOPED_TRACE(error);
    TempDir control;
    const auto spell = control.path() / "spell";
    TestServer::Options options;
    options.env = {{"TAVRIN_TEST_DISK_SPELL", spell.string()}};
    std::unique_ptr<TestServer> server = TestServer::start_checked(options);
    ASSERT_NE(server, nullptr);
    const std::string page = server->data("create_page", {{"title", "Disk"}})["id"];
    ASSERT_FALSE(page.empty());
    const int port = server->port();

    enum Phase { kBefore, kSpell, kHealed };
    std::atomic<int> phase{kBefore};
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::condition_variable changed;
    std::map<std::string, std::string> answered;  // id -> content
    std::vector<std::string> faults;
    size_t failed = 0;
    size_t reads_in_spell = 0;
    std::vector<int> written_after(kWriters, 0);
    Clock::duration first_after{};
    bool first_after_seen = false;
    Clock::time_point healed_at;
    auto note = [&](std::string fault) {
      if (faults.size() < kFaultsKept) faults.push_back(std::move(fault));
    };
    auto write = [&](int writer) {
      for (int i = 0; !stop.load(); ++i) {
        const int began = phase.load();
        const std::string content = "w" + std::to_string(writer) + "-" + std::to_string(i);
        HttpReply r = send_raw(port, command_request("create_block", {{"pageId", page}, {"content", content}}));
        const auto done = Clock::now();
        std::lock_guard<std::mutex> lock(mu);
        if (r.status == 200) {
          answered[r.body_json()["data"]["id"]] = content;
          if (began == kHealed) {
            ++written_after[writer];
            if (!first_after_seen) first_after = done - healed_at;
            first_after_seen = true;
          }
        } else {
          ++failed;
          if (began == kHealed) note(content + " begun after the spell: " + r.body);
          if (r.status != 400 || r.body_json().value("error", "") != "disk I/O error") note(content + ": " + r.body);
        }
        changed.notify_all();
      }
    };
    auto read = [&] {
      while (!stop.load()) {
        const int began = phase.load();
        HttpReply r = send_raw(port, command_request("get_page_blocks", {{"pageId", page}}));
        std::lock_guard<std::mutex> lock(mu);
        if (r.status != 200) note("read: " + r.body);
        if (began == kSpell) ++reads_in_spell;
        changed.notify_all();
      }
    };
    auto wait_for = [&](auto done) {
      std::unique_lock<std::mutex> lock(mu);
      return changed.wait_until(lock, Clock::now() + std::chrono::seconds(30), done);
    };

    std::vector<std::thread> clients;
    for (int w = 0; w < kWriters; ++w) clients.emplace_back(write, w);
    clients.emplace_back(read);
    const bool before = wait_for([&] { return answered.size() >= 8; });
    write_file(spell, error);
    phase = kSpell;
    const bool spelled = before && wait_for([&] { return failed >= kFailedInSpell && reads_in_spell >= 4; });
    {
      std::lock_guard<std::mutex> lock(mu);
      healed_at = Clock::now();
    }
    std::filesystem::remove(spell);
    phase = kHealed;
    const bool healed =
        spelled && wait_for([&] {
          return std::all_of(written_after.begin(), written_after.end(), [](int n) { return n >= kWritesAfter; });
        });
    stop = true;
    for (auto& t : clients) t.join();
    EXPECT_TRUE(before && spelled && healed) << failed << " writes failed, " << reads_in_spell << " reads in the spell";
    for (const std::string& fault : faults) ADD_FAILURE() << fault;
    std::printf("%s: first write after the spell answered %.1f ms after it ended\n", error,
                std::chrono::duration<double, std::milli>(first_after).count());
    server->check_durability_witness();
    const std::string file = (server->data_dir() / "tavrin.db").string();
    const std::string err = server->stderr_text();
    EXPECT_EQ(count_of(err, "Database writes failing on " + file), 1u) << err;
    EXPECT_EQ(count_of(err, "Database writes succeed again on " + file + "\n"), 1u) << err;

    // Every answered write is there once the server, killed, starts again
    // (its folder goes with it: what it left is copied first).
    server->signal(SIGKILL);
    EXPECT_TRUE(server->wait_for_exit(std::chrono::seconds(10)).in_time);
    TempDir keep;
    std::filesystem::copy(server->data_dir(), keep.path() / "data", std::filesystem::copy_options::recursive);
    server.reset();
    TestServer::Options again;
    again.own_data_dir = false;
    again.args = {"--app-data-dir", (keep.path() / "data").string()};
    std::unique_ptr<TestServer> restarted = TestServer::start_checked(again);
    ASSERT_NE(restarted, nullptr);
    std::map<std::string, std::string> found;
    for (const json& block : restarted->data("get_page_blocks", {{"pageId", page}})) {
      found[block["id"]] = block["content"];
    }
    for (const auto& [id, content] : answered) EXPECT_EQ(found[id], content) << id;
  }
}

}  // namespace
}  // namespace tavrin::testing
