// The typed settings operations over the three key-value operations.
#include "config/settings_store.h"

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_db.h"

namespace tavrin::config {
namespace {

// The key-value layer alone, in memory.
class MemoryStore final : public SettingsStore {
 public:
  // A missing key is a success with an empty optional, not an error. The typed operations rely on
  // this to tell "not set" from "could not be read".
  Result<std::optional<std::string>> get_setting(std::string_view key) override {
    std::lock_guard lock(mu_);
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status set_setting(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    // Checked before the map is touched, so a refused write leaves the old value in place.
    if (fail_writes) return Status::internal("write refused");
    values[std::string(key)] = std::string(value);
    return Status();
  }
  Status delete_setting(std::string_view key) override {
    std::lock_guard lock(mu_);
    // Erasing an absent key does nothing and still succeeds.
    values.erase(std::string(key));
    return Status();
  }
  // Public so that tests can plant raw text and see exactly what was stored. Such direct access
  // bypasses the mutex, so it belongs only where no other thread uses the store.
  std::map<std::string, std::string> values;
  bool fail_writes = false;

 private:
  std::mutex mu_;
};

ApiProfile profile(std::string id, std::string name = "n") {
  return ApiProfile{
      .id = std::move(id), .name = std::move(name), .base_url = "u", .api_key = "k", .model = "m", .created_at = "t"};
}

std::vector<std::string> ids(SettingsStore& s) {
  auto list = s.list_api_profiles();
  EXPECT_TRUE(list.ok()) << list.status().message();
  std::vector<std::string> out;
  if (list.ok()) {
    for (const auto& p : *list) out.push_back(p.id);
  }
  return out;
}

// Gives the id of the profile that the active id leads to, not the stored text, so an id without a
// matching profile shows as nullopt.
std::optional<std::string> active_id(SettingsStore& s) {
  auto a = s.get_active_profile_id();
  EXPECT_TRUE(a.ok()) << a.status().message();
  if (!a.ok() || !*a) return std::nullopt;
  return (*a)->id;
}

TEST(ApiProfileOperations, NothingStored) {
  MemoryStore s;
  EXPECT_TRUE(ids(s).empty());
  // An active id that matches no profile is treated as no active profile, without an error.
  s.values["active_profile_id"] = "ghost";
  EXPECT_EQ(active_id(s), std::nullopt);
}

TEST(ApiProfileOperations, UpsertAppendsOrReplacesInPlace) {
  MemoryStore s;
  ASSERT_OK(s.upsert_api_profile(profile("a")));
  EXPECT_FALSE(s.values.contains("active_profile_id"));  // never set by an upsert
  ASSERT_OK(s.upsert_api_profile(profile("b")));
  ASSERT_OK(s.set_active_api_profile("b"));
  // The id exists already, so the entry is replaced where it stands. The order stays a, b and the
  // active choice is not touched.
  ASSERT_OK(s.upsert_api_profile(profile("a", "renamed")));
  EXPECT_EQ(ids(s), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.list_api_profiles()->front().name, "renamed");
  EXPECT_EQ(active_id(s), "b");
  EXPECT_EQ(s.values["api_profiles"], write_api_profile_list_json(*s.list_api_profiles()));
}

// After a delete the active id must name a remaining profile or be gone. For example, a, x, b, x
// with x active and removed loses both entries, leaves a, b, and a becomes active as the first one
// left.
TEST(ApiProfileOperations, DeleteKeepsActiveProfileValid) {
  struct Case {
    std::string name;
    std::vector<std::string> stored;
    std::optional<std::string> active;
    std::string remove;
    std::vector<std::string> want_ids;
    std::optional<std::string> want_active;  // stored id text afterwards
  } cases[] = {
      {"active removed, first remaining takes over", {"a", "b", "c"}, "b", "b", {"a", "c"}, "a"},
      {"last profile removed drops the active id", {"a"}, "a", "a", {}, std::nullopt},
      {"other profile removed", {"a", "b"}, "a", "b", {"a"}, "a"},
      {"unknown id rewrites the list unchanged", {"a", "b"}, "b", "zz", {"a", "b"}, "b"},
      {"an id held twice goes twice", {"a", "x", "b", "x"}, "x", "x", {"a", "b"}, "a"},
      {"no active id stays none", {"a"}, std::nullopt, "a", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore s;
    std::vector<ApiProfile> stored;
    for (const auto& id : c.stored) stored.push_back(profile(id));
    // The list is written directly because an upsert would replace an entry with the same id, and
    // the row that holds "x" twice could not be built.
    s.values["api_profiles"] = write_api_profile_list_json(stored);
    if (c.active) s.values["active_profile_id"] = *c.active;
    ASSERT_OK(s.delete_api_profile(c.remove));
    EXPECT_EQ(ids(s), c.want_ids);
    auto it = s.values.find("active_profile_id");
    // Looks at the stored text itself, since active_id() would also report none for an id that was
    // left behind without its profile.
    EXPECT_EQ(it == s.values.end() ? std::nullopt : std::optional(it->second), c.want_active);
  }
  MemoryStore empty;
  ASSERT_OK(empty.delete_api_profile("x"));
  // Deleting from nothing still writes the list, as an empty array.
  EXPECT_EQ(empty.values["api_profiles"], "[]");
}

// Each profile operation has to read the list first. If that fails it must stop there with the
// read error, because writing a new list would destroy the text that could not be read.
TEST(ApiProfileOperations, UnreadableListFailsAndIsLeftAlone) {
  MemoryStore s;
  s.values["api_profiles"] = "not json";
  s.values["active_profile_id"] = "a";
  auto list = s.list_api_profiles();
  ASSERT_FALSE(list.ok());
  EXPECT_FALSE(s.get_active_profile_id().ok());
  Status up = s.upsert_api_profile(profile("a"));
  EXPECT_EQ(up.message(), list.status().message());
  EXPECT_FALSE(s.delete_api_profile("a").ok());
  EXPECT_EQ(s.values["api_profiles"], "not json");
  // The generic layer can still replace it whole.
  ASSERT_OK(s.set_setting("api_profiles", "[]"));
  EXPECT_TRUE(ids(s).empty());
}

// An upsert reads the list, changes it and writes it back. The mutex in MemoryStore covers only
// single calls, so SettingsStore itself must keep these steps together or one thread would
// overwrite another's profile.
TEST(ApiProfileOperations, ConcurrentUpsertsLoseNothing) {
  MemoryStore s;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&s, t] {
      // t * 10 + i gives the ids 0 to 79 without repeats, so 8 threads with 10 upserts each must
      // leave exactly 80 profiles.
      for (int i = 0; i < 10; ++i) ASSERT_OK(s.upsert_api_profile(profile(std::to_string(t * 10 + i))));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ids(s).size(), 80u);
}

// The comparison is exact: no other case, no surrounding spaces and no other word for yes. A
// missing value means off.
TEST(LocalOnly, OnlyTheExactWordTrue) {
  struct Case {
    std::optional<std::string> stored;
    bool want;
  } cases[] = {{std::nullopt, false}, {"true", true},   {"TRUE", false},  {"True", false}, {"1", false},
               {"yes", false},        {" true", false}, {"true ", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<none>"));
    MemoryStore s;
    if (c.stored) s.values["local_only"] = *c.stored;
    auto got = s.get_local_only();
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
}

// Reading never fails because of bad content. A single member that does not fit, such as a nodeCap
// of -5, makes the whole record count as unreadable, while members that are merely absent take
// their defaults.
TEST(AiBehaviorOperations, UnreadableStoredRecordGivesDefaults) {
  AiBehaviorSettings cap200;
  cap200.node_cap = 200;
  struct Case {
    std::string name;
    std::optional<std::string> stored;
    AiBehaviorSettings want;
  } cases[] = {
      {"nothing stored", std::nullopt, {}},
      {"not JSON", "{{{", {}},
      {"a JSON string", "\"text\"", {}},
      {"a JSON number", "12", {}},
      {"out-of-type member", R"({"nodeCap":-5})", {}},
      {"one member", R"({"nodeCap":200})", cap200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore s;
    if (c.stored) s.values["ai_behavior_settings"] = *c.stored;
    auto got = s.get_ai_behavior_settings();
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
  MemoryStore s;
  ASSERT_OK(s.set_ai_behavior_settings(cap200));
  EXPECT_EQ(s.values["ai_behavior_settings"], write_ai_behavior_settings_json(cap200));
  s.fail_writes = true;
  // The error of the key-value layer must reach the caller unchanged, not be hidden as bad content
  // is on reading.
  EXPECT_EQ(s.set_ai_behavior_settings({}).message(), "write refused");
}

}  // namespace
}  // namespace tavrin::config
