// A simulated power cut under writers of every kind the server runs: the
// writers run commands through the dispatcher on a server-style database
// (group commit, the keeper's checkpoints, read connections), the power
// goes at a random point, every write not yet synced is kept, dropped or
// torn, and the reopened file must hold every write that was answered,
// pass integrity_check and have no broken foreign key.
#include <atomic>
#include <condition_variable>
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
#include "dispatch/all_commands.h"
#include "support/power_loss_vfs.h"
#include "support/run_command.h"
#include "support/test_db.h"

namespace tavrin::db {
namespace {

constexpr int kRounds = 5;
constexpr int kWriters = 4;
constexpr int kRestoreBatch = 20;

uint64_t power_loss_seed() {
  if (const char* env = std::getenv("TAVRIN_TEST_SEED")) return std::strtoull(env, nullptr, 10);
  return std::random_device{}();
}

// What was answered, and so must survive; and what a writer's last command,
// cut off before its answer, may or may not have left in place of it.
struct Acknowledged {
  std::mutex mu;
  std::map<std::string, std::string> content;                            // block id -> content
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

std::vector<std::string> text_rows(Database& db, const std::string& sql) {
  Stmt stmt = db.prepare_uncached(sql);
  auto rows = stmt.read_text_column();
  EXPECT_OK(rows);
  return rows.ok() ? *rows : std::vector<std::string>{"<unreadable>"};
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
    EXPECT_EQ(text_rows(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_TRUE(text_rows(db, "PRAGMA foreign_key_check").empty());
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

}  // namespace
}  // namespace tavrin::db
