// A simulated power cut under writers of every kind the server runs: the
// writers run commands through the dispatcher on a server-style database
// (group commit, the keeper's checkpoints, read connections), the power
// goes at a random point, every write not yet synced is kept, dropped or
// torn, and the reopened file must hold every write that was answered,
// pass integrity_check and have no broken foreign key.
//
// A spell of a failing disk under the same writers: writes (and syncs) of
// the data directory's files fail for a while with EIO or EROFS, then
// succeed again. During the spell writes answer SQLite's "disk I/O error"
// and a write refused writes nothing; once the disk is back the first
// write succeeds, with no restart, and is durable: a power cut right after
// it, which drops or tears every write not synced (and every write a failed
// sync left in doubt), keeps it, and every write answered before. Standard
// error says once that writes fail and once that they succeed again.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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

constexpr int kRounds = 5;
constexpr int kWriters = 4;
constexpr int kRestoreBatch = 20;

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

std::vector<std::string> text_rows(Database& db, const std::string& sql) {
  Stmt stmt = db.prepare_uncached(sql);
  auto rows = stmt.read_text_column();
  EXPECT_OK(rows);
  return rows.ok() ? *rows : std::vector<std::string>{"<unreadable>"};
}

// The reopened file passes integrity_check and has no broken foreign key.
void expect_whole(Database& db) {
  EXPECT_EQ(text_rows(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_TRUE(text_rows(db, "PRAGMA foreign_key_check").empty());
}

uint64_t power_loss_seed() {
  if (const char* env = std::getenv("TAVRIN_TEST_SEED")) return std::strtoull(env, nullptr, 10);
  return std::random_device{}();
}

// What was answered, and so must survive; and what a writer's last command,
// cut off before its answer, may or may not have left in place of it.
struct Acknowledged {
  std::mutex mu;
  std::map<std::string, std::string> content;                               // block id -> content
  std::map<std::pair<std::string, std::string>, std::string> field_values;  // (block, field) -> value
  std::map<std::string, std::string> unanswered_content;
  std::map<std::pair<std::string, std::string>, std::string> unanswered_values;
  size_t count = 0;
  int writing = kWriters;
  std::condition_variable grew;
};

class PowerLossTest : public ::testing::Test {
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
    expect_whole(db);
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
testing::PowerLossVfs* PowerLossTest::vfs_ = nullptr;
commands::CommandRegistry* PowerLossTest::registry_ = nullptr;

// One writer: a random mix of the write shapes until a command fails (the
// power is off) or the round is over.
void write_until_cut(DatabaseHandle& handle, const commands::CommandRegistry& registry, uint64_t seed, int writer,
                     const std::string& page, const std::string& supertag, const std::vector<std::string>& fields,
                     const std::atomic<bool>& cutting, Acknowledged& acked) {
  struct Done {
    Acknowledged& acked;
    ~Done() {
      std::lock_guard<std::mutex> lock(acked.mu);
      --acked.writing;
      acked.grew.notify_all();
    }
  } done{acked};
  std::mt19937_64 random(seed);
  std::vector<std::string> tagged;
  // A failure before the power goes is a fault of the test or the server.
  auto run = [&](std::string_view name, const json& args) {
    auto r = testing::run_command(handle, registry, name, args);
    if (!r.ok() && !cutting.load()) ADD_FAILURE() << name << " failed with the power on: " << r.status().message();
    return r;
  };
  for (int i = 0; !cutting.load(); ++i) {
    const std::string text = "w" + std::to_string(writer) + "-" + std::to_string(i);
    std::map<std::string, std::string> content;
    std::map<std::pair<std::string, std::string>, std::string> values;
    const int kind = tagged.empty() ? 1 : static_cast<int>(random() % 5);
    bool answered = true;
    if (kind == 0) {
      auto r = run("create_block", {{"pageId", page}, {"content", text}});
      if (!r.ok()) return;
      content[(*r)["id"]] = text;
    } else if (kind == 1) {
      auto r = run("create_block_with_meta", {{"pageId", page}, {"content", text}, {"supertagId", supertag}});
      if (!r.ok()) return;
      tagged.push_back((*r)["block"]["id"]);
      content[tagged.back()] = text;
    } else if (kind == 2) {
      // The upsert that commits inside a reset.
      const std::string& block = tagged[random() % tagged.size()];
      const std::string& field = fields[random() % fields.size()];
      values[{block, field}] = text;
      answered = run("set_field_value", {{"blockId", block}, {"fieldDefId", field}, {"value", text}}).ok();
    } else if (kind == 3) {
      const std::string& block = tagged[random() % tagged.size()];
      content[block] = text;
      answered = run("update_block", {{"id", block}, {"content", text}}).ok();
    } else {
      json blocks = json::array();
      for (int b = 0; b < kRestoreBatch; ++b) {
        const std::string id = text + "-r" + std::to_string(b);
        blocks.push_back({{"id", id},
                          {"pageId", page},
                          {"parentId", b == 0 ? json(nullptr) : json(text + "-r0")},
                          {"leftPos", b + 1.0},
                          {"content", id},
                          {"collapsed", false},
                          {"heading", 0},
                          {"meta", "{}"},
                          {"createdAt", "2024-01-01T00:00:00+00:00"},
                          {"updatedAt", "2024-01-01T00:00:00+00:00"}});
        content[id] = id;
      }
      if (!run("restore_blocks", {{"blocksToRestore", blocks}}).ok()) return;
    }
    std::lock_guard<std::mutex> lock(acked.mu);
    if (!answered) {
      // Committed or not: either value may be found.
      for (auto& [k, v] : content) acked.unanswered_content[k] = v;
      for (auto& [k, v] : values) acked.unanswered_values[k] = v;
      return;
    }
    for (auto& [k, v] : content) acked.content[k] = v;
    for (auto& [k, v] : values) acked.field_values[k] = v;
    ++acked.count;
    acked.grew.notify_all();
  }
}

TEST_F(PowerLossTest, EveryAnsweredWriteSurvivesACutAtARandomPoint) {
  const uint64_t seed = power_loss_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (TAVRIN_TEST_SEED repeats it)");
  std::mt19937_64 random(seed);
  size_t checked = 0;
  size_t lost_writes = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing::TempDir dir;
    const auto file = dir.path() / "tavrin.db";
    Acknowledged acked;
    {
      auto opened = schema::open_database(dir.path(), file);
      ASSERT_OK(opened);
      std::shared_ptr<DatabaseHandle> handle = *opened;
      auto run = [&](std::string_view name, const json& args) {
        auto r = testing::run_command(*handle, *registry_, name, args);
        EXPECT_OK(r);
        return r.ok() ? *r : json();
      };
      const std::string page = run("create_page", {{"title", "Power " + std::to_string(round)}})["id"];
      const std::string supertag = run("create_supertag", {{"name", "Cut" + std::to_string(round)}})["id"];
      std::vector<std::string> fields;
      for (const char* name : {"Hours", "Owner"}) {
        fields.push_back(run("define_field", {{"supertagId", supertag}, {"name", name}, {"fieldType", "text"}})["id"]);
      }
      ASSERT_FALSE(page.empty());
      const size_t cut_after = 10 + random() % 120;
      std::atomic<bool> cutting{false};
      std::vector<std::thread> writers;
      for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back(write_until_cut, std::ref(*handle), std::cref(*registry_), random(), w, page, supertag,
                             fields, std::cref(cutting), std::ref(acked));
      }
      {
        std::unique_lock<std::mutex> lock(acked.mu);
        acked.grew.wait(lock, [&] { return acked.count >= cut_after || acked.writing == 0; });
      }
      cutting = true;
      lost_writes += vfs_->cut(random);
      for (auto& t : writers) t.join();
    }
    vfs_->restore();

    auto reopened = Database::open(file, ConnectionOptions{.create = false});
    ASSERT_OK(reopened);
    Database& db = **reopened;
    expect_whole(db);
    Stmt block = db.prepare_uncached("SELECT content FROM blocks WHERE id = ?1");
    for (const auto& [id, content] : acked.content) {
      block.reset();
      block.bind(1, id);
      ASSERT_TRUE(block.step_row().ok()) << "answered block " << id << " is missing";
      const auto later = acked.unanswered_content.find(id);
      if (later == acked.unanswered_content.end() || block.text(0) != later->second) {
        EXPECT_EQ(block.text(0), content) << id;
      }
    }
    Stmt value = db.prepare_uncached("SELECT value FROM field_values WHERE block_id = ?1 AND field_def_id = ?2");
    for (const auto& [key, text] : acked.field_values) {
      value.reset();
      value.bind(1, key.first).bind(2, key.second);
      ASSERT_TRUE(value.step_row().ok()) << "answered field value of " << key.first << " is missing";
      const auto later = acked.unanswered_values.find(key);
      if (later == acked.unanswered_values.end() || value.text(0) != later->second) {
        EXPECT_EQ(value.text(0), text) << key.first;
      }
    }
    checked += acked.content.size() + acked.field_values.size();
  }
  // The cuts did take writes away (else nothing was tested).
  EXPECT_GT(lost_writes, 0u);
  RecordProperty("writes_checked", static_cast<int>(checked));
  std::printf("power loss: %d rounds, %zu answered writes checked, %zu unsynced writes torn or dropped\n", kRounds,
              checked, lost_writes);
}

// One writer through the dispatcher, command by command: what is refused
// during the spell writes nothing (a commit whose flush failed stays, as
// answered by its error), the first write after it succeeds, and a power
// cut right after keeps it. Standard error names the file once when
// writes fail and once when they succeed again.
TEST_F(PowerLossTest, TheFirstWriteAfterTheSpellSucceedsAndIsDurable) {
  const uint64_t seed = power_loss_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (TAVRIN_TEST_SEED repeats it)");
  std::mt19937_64 random(seed);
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
TEST_F(PowerLossTest, WritersAndReadersThroughASpellAllSucceedOnceTheDiskIsBack) {
  constexpr int kReaders = 2;
  constexpr size_t kFailedInSpell = 16;
  constexpr int kWritesAfter = 3;
  constexpr size_t kFaultsKept = 8;
  const uint64_t seed = power_loss_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (TAVRIN_TEST_SEED repeats it)");
  std::mt19937_64 random(seed);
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
