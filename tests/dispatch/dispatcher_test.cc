#include "dispatch/dispatcher.h"

#include <stdexcept>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/database.h"
#include "support/test_db.h"

namespace tavrin::dispatch {
namespace {

using commands::CommandContext;
using commands::CommandRegistry;
using commands::LockMode;

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    registry_.add(
        {.name = "echo", .summary = "", .handler = [](CommandContext&, const json& a) -> Result<json> { return a; }});
    registry_.add({.name = "throws", .summary = "", .handler = [](CommandContext&, const json&) -> Result<json> {
                     throw std::runtime_error("boom");
                   }});
    registry_.add(
        {.name = "leaves_txn_open", .summary = "", .handler = [](CommandContext& c, const json&) -> Result<json> {
           Status st = c.db().exec("BEGIN; CREATE TABLE scratch (x);");
           if (!st.ok()) return st;
           return json(nullptr);
         }});
    registry_.add({.name = "bad_utf8", .summary = "", .handler = [](CommandContext&, const json&) -> Result<json> {
                     return json(std::string("a\xff"));
                   }});
    registry_.add({.name = "text",
                   .summary = "",
                   .handler = nullptr,
                   .text_handler = [](CommandContext&, const json&) -> Result<std::string> {
                     return std::string(R"({"b":1,"a":[]})");
                   }});
    registry_.add({.name = "unlocked",
                   .summary = "",
                   .handler = [](CommandContext& c, const json&) -> Result<json> {
                     // The connection lock is free while an unlocked command runs.
                     bool free = c.handle().connection_mutex().try_lock();
                     if (free) c.handle().connection_mutex().unlock();
                     return json(free);
                   },
                   .lock = LockMode::kNone});
  }
  Result<json> run(std::string_view name, const json& args = json::object()) {
    DispatchContext ctx{db_.handle(), nullptr, disabled_, registry_};
    Result<std::string> text = dispatch_command(ctx, name, args);
    if (!text.ok()) return text.status();
    return json::parse(*text);
  }
  testing::TestDb db_;
  CommandRegistry registry_;
  std::vector<FeatureGroup> disabled_;
};

TEST_F(DispatcherTest, RoutesAndRefuses) {
  EXPECT_EQ(run("echo", json{{"a", 1}}).value(), (json{{"a", 1}}));
  EXPECT_EQ(run("Echo").status().message(), "Unsupported command in HTTP runtime: Echo");
  EXPECT_EQ(run("unlocked").value(), json(true));
  EXPECT_EQ(run("text").value(), json::parse(R"({"a":[],"b":1})"));
  EXPECT_EQ(run("bad_utf8").value(), json("a\xEF\xBF\xBD"));
  disabled_ = {FeatureGroup::kSync};
  EXPECT_EQ(run("sync_echo").status().message(), "FEATURE_DISABLED: sync_echo");
  EXPECT_EQ(run("get_sync_status").status().message(), "Unsupported command in HTTP runtime: get_sync_status");
}

TEST_F(DispatcherTest, AFaultyCommandDoesNotHurtTheNext) {
  auto r = run("throws");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "Internal error: boom");
  EXPECT_TRUE(run("echo").ok());

  // The handler answered success, but its work was rolled back: the reply
  // must say so.
  auto left_open = run("leaves_txn_open");
  ASSERT_FALSE(left_open.ok());
  EXPECT_EQ(left_open.status().message(), "Command leaves_txn_open left a transaction open; rolled back");
  EXPECT_TRUE(db_.db().autocommit());
  db::Stmt s = db_.db().statement("SELECT COUNT(*) FROM sqlite_master WHERE name = 'scratch'");
  ASSERT_OK(s.step_row());
  EXPECT_EQ(s.int64(0), 0);  // rolled back
}

// A file's bytes are read after the command returns, with the connection
// lock released: a large file holds neither the lock nor memory.
TEST_F(DispatcherTest, AFileReplyIsReadWithoutTheLock) {
  testing::write_file(db_.dir() / "bytes.bin", std::string("\x01\xff", 2));
  registry_.add({.name = "file",
                 .summary = "",
                 .handler = nullptr,
                 .file_handler = [&](CommandContext&, const json&) -> Result<commands::FileReply> {
                   TAVRIN_ASSIGN_OR_RETURN(auto file, platform::FileReader::open(db_.dir() / "bytes.bin"));
                   return commands::FileReply(std::move(file));
                 }});
  DispatchContext ctx{db_.handle(), nullptr, disabled_, registry_};
  Result<CommandReply> reply = dispatch_reply(ctx, "file", json::object());
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  ASSERT_TRUE(std::holds_alternative<commands::FileReply>(*reply));
  ASSERT_TRUE(db_.handle().connection_mutex().try_lock());
  db_.handle().connection_mutex().unlock();
  EXPECT_EQ(std::get<commands::FileReply>(*reply).read_all().value(), "[1,255]");
  // Callers that keep answers whole get the same text.
  EXPECT_EQ(run("file").value(), json::array({1, 255}));
}

TEST(RegistryTest, DuplicateNamesAreReported) {
  CommandRegistry r;
  auto h = [](CommandContext&, const json&) -> Result<json> { return json(); };
  r.add({.name = "a", .summary = "", .handler = h});
  r.add({.name = "a", .summary = "", .handler = h});
  EXPECT_EQ(r.duplicate(), "a");
  EXPECT_EQ(r.size(), 1u);
}

}  // namespace
}  // namespace tavrin::dispatch
