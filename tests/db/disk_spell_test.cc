// A spell of a failing disk under the server's writer: writes (and syncs)
// of the data directory's files fail for a while with EIO or EROFS, then
// succeed again. During the spell writes answer SQLite's "disk I/O error"
// and a write refused writes nothing; once the disk is back the first
// write succeeds, with no restart, and is durable: a power cut right after
// it, which drops or tears every write not yet synced, keeps it, and every
// write answered before. Standard error says once that writes fail and
// once that they succeed again.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/registry.h"
#include "db/database.h"
#include "db/schema/open.h"
#include "db/vfs_shim.h"
#include "db/wal_keeper.h"
#include "dispatch/all_commands.h"
#include "support/power_loss_vfs.h"
#include "support/run_command.h"
#include "support/test_db.h"

namespace tavrin::db {
namespace {

using Clock = std::chrono::steady_clock;
using Spell = VfsShim::Spell;

constexpr std::string_view kDiskError = "disk I/O error";
constexpr auto kPatience = std::chrono::seconds(20);

struct SpellCase {
  const char* name;
  Spell spell;
  bool writes_fail;  // else only syncs do: commits reach the log and their flush fails
};

const SpellCase kSpells[] = {
    {"EIO: writes and syncs fail", {.error = EIO}, true},
    {"EROFS: writes and syncs fail, files open read-only", {.error = EROFS}, true},
    {"EIO: writes fail, syncs succeed", {.error = EIO, .syncs_fail = false}, true},
    {"EIO: writes succeed, syncs fail", {.error = EIO, .writes_fail = false}, false},
};

size_t count_lines(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

class DiskSpellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vfs_ = new testing::PowerLossVfs();  // never destroyed: SQLite keeps using it
    ASSERT_OK(vfs_->install());
    auto registry = dispatch::build_registry();
    ASSERT_OK(registry);
    registry_ = registry->release();
  }

  // The server's database: group commit, the keeper merging the index,
  // read connections.
  std::shared_ptr<DatabaseHandle> open_server_db(const std::filesystem::path& file) {
    auto opened = schema::open_database(file.parent_path(), file);
    EXPECT_OK(opened);
    if (!opened.ok()) return nullptr;
    std::lock_guard<std::mutex> lock((*opened)->connection_mutex());
    EXPECT_OK(hand_index_merges_to_keeper(**opened));
    return *opened;
  }
  static Result<json> run(DatabaseHandle& handle, std::string_view name, const json& args) {
    return testing::run_command(handle, *registry_, name, args);
  }
  static Result<json> create(DatabaseHandle& handle, const std::string& page, const std::string& content) {
    return run(handle, "create_block", {{"pageId", page}, {"content", content}});
  }

  // After a power cut: the file opens whole, and holds each block of
  // `present` (by id) with its content, one block of each content of
  // `kept` and none of `absent`.
  static void expect_after_cut(const std::filesystem::path& file, const std::map<std::string, std::string>& present,
                               const std::vector<std::string>& kept, const std::vector<std::string>& absent) {
    auto reopened = Database::open(file, ConnectionOptions{.create = false});
    ASSERT_OK(reopened);
    Database& db = **reopened;
    Stmt check = db.prepare_uncached("PRAGMA integrity_check");
    ASSERT_OK(check.step_row());
    EXPECT_EQ(check.text(0), "ok");
    Stmt keys = db.prepare_uncached("PRAGMA foreign_key_check");
    auto broken = keys.step();
    ASSERT_OK(broken);
    EXPECT_FALSE(*broken);
    Stmt by_id = db.prepare_uncached("SELECT content FROM blocks WHERE id = ?1");
    for (const auto& [id, content] : present) {
      by_id.reset();
      by_id.bind(1, id);
      ASSERT_TRUE(by_id.step_row().ok()) << "answered block " << content << " is missing";
      EXPECT_EQ(by_id.text(0), content);
    }
    Stmt by_content = db.prepare_uncached("SELECT count(*) FROM blocks WHERE content = ?1");
    for (const auto* contents : {&kept, &absent}) {
      for (const std::string& content : *contents) {
        by_content.reset();
        by_content.bind(1, content);
        ASSERT_OK(by_content.step_row());
        EXPECT_EQ(by_content.int64(0), contents == &kept ? 1 : 0) << content;
      }
    }
  }

  static testing::PowerLossVfs* vfs_;
  static commands::CommandRegistry* registry_;
};
testing::PowerLossVfs* DiskSpellTest::vfs_ = nullptr;
commands::CommandRegistry* DiskSpellTest::registry_ = nullptr;

// One writer through the dispatcher, command by command: what is refused
// during the spell writes nothing (a commit whose flush failed stays, as
// answered by its error), the first write after it succeeds, and a power
// cut right after keeps it. Standard error names the file once when
// writes fail and once when they succeed again.
TEST_F(DiskSpellTest, TheFirstWriteAfterTheSpellSucceedsAndIsDurable) {
  std::mt19937_64 random(std::random_device{}());
  for (const SpellCase& c : kSpells) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto file = dir.path() / "tavrin.db";
    std::map<std::string, std::string> answered;
    std::vector<std::string> kept;
    std::vector<std::string> refused;
    std::string stderr_text;
    {
      auto handle = open_server_db(file);
      ASSERT_NE(handle, nullptr);
      auto page = run(*handle, "create_page", {{"title", "Spell"}});
      ASSERT_OK(page);
      const std::string page_id = (*page)["id"];
      auto before = create(*handle, page_id, "before");
      ASSERT_OK(before);
      answered[(*before)["id"]] = "before";

      ::testing::internal::CaptureStderr();
      vfs_->begin_spell(c.spell);
      // When only syncs fail the first commits to the log: it is answered
      // by its failed flush, and stays.
      auto first = create(*handle, page_id, "first in the spell");
      ASSERT_FALSE(first.ok());
      EXPECT_EQ(first.status().message(), kDiskError);
      (c.writes_fail ? refused : kept).push_back("first in the spell");
      for (int i = 0; i < 3; ++i) {
        const std::string content = "refused " + std::to_string(i);
        auto r = create(*handle, page_id, content);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.status().message(), kDiskError);
        refused.push_back(content);
      }
      vfs_->end_spell();

      const auto started = Clock::now();
      auto after = create(*handle, page_id, "after");
      const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
      ASSERT_OK(after);
      answered[(*after)["id"]] = "after";
      auto next = create(*handle, page_id, "next");
      ASSERT_OK(next);
      answered[(*next)["id"]] = "next";
      stderr_text = ::testing::internal::GetCapturedStderr();
      std::printf("%s: first write after the spell answered in %.2f ms\n", c.name, took.count() / 1000.0);

      vfs_->cut(random);
    }
    vfs_->restore();
    EXPECT_EQ(count_lines(stderr_text, "Database writes failing on " + file.string()), 1u) << stderr_text;
    EXPECT_EQ(count_lines(stderr_text, "Database writes succeed again on " + file.string() + "\n"), 1u) << stderr_text;
    expect_after_cut(file, answered, kept, refused);
  }
}

// Four writers and two readers through a spell: every failed write says
// "disk I/O error", reads never fail (the read connections opened during
// the spell, read-only under EROFS, included), every write begun after
// the disk is back succeeds, and a power cut after the last keeps every
// write answered.
TEST_F(DiskSpellTest, WritersAndReadersThroughASpellAllSucceedOnceTheDiskIsBack) {
  constexpr int kWriters = 4;
  constexpr int kReaders = 2;
  constexpr size_t kFailedInSpell = 16;
  constexpr int kWritesAfter = 3;
  constexpr size_t kFaultsKept = 8;
  std::mt19937_64 random(std::random_device{}());
  for (const SpellCase& c : kSpells) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto file = dir.path() / "tavrin.db";
    enum Phase { kBefore, kSpell, kHealed };
    std::atomic<int> phase{kBefore};
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::condition_variable changed;
    std::map<std::string, std::string> answered;
    std::vector<std::string> faults;  // what a test of the promise must never see (the first few)
    size_t failed = 0;
    size_t reads_in_spell = 0;
    std::vector<int> written_after(kWriters, 0);
    {
      auto handle = open_server_db(file);
      ASSERT_NE(handle, nullptr);
      auto page = run(*handle, "create_page", {{"title", "Spell"}});
      ASSERT_OK(page);
      const std::string page_id = (*page)["id"];
      auto write = [&](int writer) {
        for (int i = 0; !stop.load(); ++i) {
          const int began = phase.load();
          const std::string content = "w" + std::to_string(writer) + "-" + std::to_string(i);
          auto r = create(*handle, page_id, content);
          std::lock_guard<std::mutex> lock(mu);
          if (faults.size() > kFaultsKept) faults.resize(kFaultsKept);
          if (r.ok()) {
            answered[(*r)["id"]] = content;
            if (began == kHealed) ++written_after[writer];
          } else {
            ++failed;
            if (began == kHealed) faults.push_back(content + " begun after the spell: " + r.status().message());
            if (r.status().message() != kDiskError) faults.push_back(content + ": " + r.status().message());
          }
          changed.notify_all();
        }
      };
      auto read = [&] {
        while (!stop.load()) {
          const int began = phase.load();
          auto r = run(*handle, "get_page_blocks", {{"pageId", page_id}});
          std::lock_guard<std::mutex> lock(mu);
          if (faults.size() > kFaultsKept) faults.resize(kFaultsKept);
          if (!r.ok()) faults.push_back("read: " + r.status().message());
          if (began == kSpell) ++reads_in_spell;
          changed.notify_all();
        }
      };
      auto wait_for = [&](auto done) {
        std::unique_lock<std::mutex> lock(mu);
        return changed.wait_until(lock, Clock::now() + kPatience, done);
      };
      std::vector<std::thread> threads;
      for (int w = 0; w < kWriters; ++w) threads.emplace_back(write, w);
      ASSERT_TRUE(wait_for([&] { return answered.size() >= 8; }));
      vfs_->begin_spell(c.spell);
      phase = kSpell;
      // The readers' connections open during the spell.
      for (int r = 0; r < kReaders; ++r) threads.emplace_back(read);
      const bool spelled = wait_for([&] { return failed >= kFailedInSpell && reads_in_spell >= 4; });
      vfs_->end_spell();
      phase = kHealed;
      const bool healed = wait_for([&] {
        return std::all_of(written_after.begin(), written_after.end(), [](int n) { return n >= kWritesAfter; });
      });
      stop = true;
      for (auto& t : threads) t.join();
      EXPECT_TRUE(spelled) << failed << " writes failed, " << reads_in_spell << " reads in the spell";
      EXPECT_TRUE(healed);
      vfs_->cut(random);
    }
    vfs_->restore();
    for (const std::string& fault : faults) ADD_FAILURE() << fault;
    expect_after_cut(file, answered, {}, {});
  }
}

}  // namespace
}  // namespace tavrin::db
