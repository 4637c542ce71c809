// The argument lists beside the commands' own handlers, against what the
// handlers read: each command is called with every listed key, and with
// each left out in turn, while its key lookups are noted. The handler looks
// up no key its list leaves out and every key (and second spelling) it
// names, and a key listed as required is refused by name when left out, an
// optional one never is. So docs/commands.md, written from the lists,
// cannot drift from the code.
#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/tasks.h"
#include "commands/args.h"
#include "commands/registry.h"
#include "config/settings_store.h"
#include "dispatch/all_commands.h"
#include "dispatch/dispatcher.h"
#include "support/scoped_env.h"
#include "support/test_db.h"

namespace tavrin::dispatch {
namespace {

using commands::ArgSpec;
using commands::CommandEntry;

class ArgumentListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing here may leave the machine: no provider but loopback, no
    // proxy controller, no outbound proxy.
    auto settings = config::load_local_config(tdb_.dir());
    ASSERT_TRUE(settings.ok()) << settings.status().message();
    settings_ = *settings;
    ASSERT_TRUE(settings_->set_setting("local_only", "true").ok());
    auto built = build_registry(ai_);
    ASSERT_TRUE(built.ok()) << built.status().message();
    registry_ = std::move(*built);

    page_ = json::parse(run("create_page", {{"title", "Seed"}}).value())["id"];
    block_ = json::parse(run("create_block", {{"pageId", page_}, {"content", "Seed #seed"}}).value())["id"];
    ast_ = json::parse(run("parse_query", {{"dsl", "#seed"}}).value());
  }

  void TearDown() override {
    // A task a call started (a chat, a diagnosis) runs on in its own
    // thread; it ends before the database it uses goes away.
    // A task the registry no longer knows has finished and been let go.
    for (const std::string& task : started_) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (ai_->tasks->finished(task) == std::optional<bool>(false)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "task " << task << " did not end";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }

  Result<std::string> run(std::string_view name, const json& args) {
    std::vector<FeatureGroup> none;
    DispatchContext ctx{tdb_.handle(), settings_.get(), none, *registry_};
    return dispatch_command(ctx, name, args);
  }

  // A value the handlers take past their first checks, so that they go on
  // to read the keys after it; any other key gets a value of its kind.
  json value_for(const ArgSpec& a) const {
    const json by_key = {{"pageId", page_},
                         {"blockId", block_},
                         {"ast", ast_},
                         {"dsl", "#seed"},
                         {"startAt", "2026-01-01T09:00:00+00:00"},
                         {"endAt", "2026-01-01T10:00:00+00:00"},
                         {"mode", "outline"},
                         {"conversationMode", "mirror"},
                         {"joinBefore", "space"},
                         {"textQuote", "a passage"},
                         {"updates", json::array()},
                         {"blocksToRestore", json::array()},
                         {"relatedBlockIds", json::array()},
                         {"edgeIds", json::array()},
                         {"peerBaseUrl", "not a url"}};
    if (auto it = by_key.find(std::string(a.key)); it != by_key.end()) return *it;
    if (a.kind.empty()) return "x";
    if (a.kind == "u32" || a.kind == "i64" || a.kind == "i32") return 1;
    if (a.kind == "f64") return 1.5;
    if (a.kind == "bool") return true;
    if (a.kind == "strings") return json::array({"x"});
    if (a.kind == "object") return json::object();
    if (a.kind == "array") return json::array();
    if (a.kind == "bytes") return json::parse("[104, 105]");  // parsed, as a body is: unsigned
    return "x";
  }

  // Runs one call, noting the keys its handler looks up.
  Result<std::string> recorded(const CommandEntry& e, const json& args, std::set<std::string>& read) {
    Result<std::string> r = [&] {
      args::KeyRecorder recorder(args);
      Result<std::string> out = run(e.name, args);
      read.insert(recorder.keys().begin(), recorder.keys().end());
      return out;
    }();
    if (r.ok()) {
      json answer = json::parse(*r, nullptr, false);
      if (answer.is_object() && answer["taskId"].is_string()) started_.push_back(answer["taskId"]);
    }
    return r;
  }

  testing::TestDb tdb_;
  std::shared_ptr<config::SettingsStore> settings_;
  std::shared_ptr<agent::AiTaskState> ai_ = std::make_shared<agent::AiTaskState>();
  std::unique_ptr<commands::CommandRegistry> registry_;
  std::string page_, block_;
  json ast_;
  std::vector<std::string> started_;
};

TEST_F(ArgumentListTest, HandlersReadWhatTheyList) {
  testing::ScopedEnv no_controller("TAVRIN_MIHOMO_CONTROLLER_URL", std::nullopt);
  testing::ScopedEnv no_proxy("TAVRIN_OUTBOUND_PROXY", std::nullopt);
  size_t checked = 0, replies = 0;
  for (std::string_view name : registry_->names()) {
    const CommandEntry& e = *registry_->find(name);
    if (e.operation != nullptr) continue;  // its record is its list
    SCOPED_TRACE(std::string(name));
    std::vector<ArgSpec> specs;
    std::set<std::string> listed;
    json full = json::object();
    for (std::string_view spec : e.args.keys()) {
      specs.push_back(commands::parse_arg_spec(spec));
      listed.emplace(specs.back().key);
      if (!specs.back().alias.empty()) listed.emplace(specs.back().alias);
      full[std::string(specs.back().key)] = value_for(specs.back());
    }

    std::set<std::string> read;
    (void)recorded(e, json::object(), read);
    Result<std::string> answer = recorded(e, full, read);
    if (e.reply != nullptr && answer.ok()) {
      // An answer names only members its reference lists, and those it
      // lists as always there.
      const jsonr::ArgDoc reply = e.reply();
      const json given = json::parse(*answer);
      ASSERT_TRUE(given.is_object()) << *answer;
      std::set<std::string> documented;
      for (const jsonr::ArgDoc& m : reply.members) {
        documented.insert(m.key);
        if (m.required) EXPECT_TRUE(given.contains(m.key)) << m.key << " is always answered: " << *answer;
      }
      for (const auto& [key, value] : given.items()) EXPECT_TRUE(documented.contains(key)) << "answers " << key;
      ++replies;
    }
    for (const ArgSpec& a : specs) {
      json without = full;
      without.erase(std::string(a.key));
      Result<std::string> r = recorded(e, without, read);
      const std::string error = r.ok() ? std::string() : r.status().message();
      const bool named = error.find(std::string(a.key)) != std::string::npos ||
                         (!a.alias.empty() && error.find(std::string(a.alias)) != std::string::npos);
      if (a.required) {
        EXPECT_TRUE(named) << a.key << " is listed as required, but without it: "
                           << (r.ok() ? "success" : error);
      } else {
        EXPECT_FALSE(named && error.starts_with("Missing")) << a.key << " is listed as optional: " << error;
      }
      if (!a.alias.empty()) {
        // The second spelling alone stands for the first.
        json spelled = without;
        spelled[std::string(a.alias)] = full[std::string(a.key)];
        Result<std::string> by_alias = recorded(e, spelled, read);
        const std::string refusal = by_alias.ok() ? std::string() : by_alias.status().message();
        EXPECT_FALSE(refusal.starts_with("Missing") && refusal.find(std::string(a.alias)) != std::string::npos)
            << a.alias << " is not taken for " << a.key << ": " << refusal;
      }
    }
    for (const std::string& key : read) EXPECT_TRUE(listed.contains(key)) << "reads " << key << ", not listed";
    for (const std::string& key : listed) EXPECT_TRUE(read.contains(key)) << "lists " << key << ", never read";
    ++checked;
  }
  EXPECT_GE(checked, 52u);  // the commands with handlers of their own today
  EXPECT_GE(replies, 3u);   // of those with a documented answer, the ones that answer here
}

}  // namespace
}  // namespace tavrin::dispatch
