// The settings commands through the registry, on a real local store: keys
// masked on the way out, masked keys merged on the way in, local-only
// checks, and the behaviour settings' validation.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/registry.h"
#include "config/local_store.h"
#include "config/settings_store.h"
#include "support/test_db.h"

namespace tavrin::config {
namespace {

// Runs commands the way a caller would, by name and with JSON arguments, while the tests can look
// at the same store directly through store_. That allows checking both what a command shows and
// what was really kept.
class SettingsCommands : public ::testing::Test {
 protected:
  SettingsCommands() {
    register_commands(registry_);
    auto s = load_local_config_file(tdb_.dir() / "config.json");
    if (s.ok()) store_ = *s;
  }

  // Looks the command up, builds a fresh context on the shared database and store, and calls the
  // handler directly. An unknown name comes back as a not-found status, so ok() reports it with
  // its message.
  Result<json> run(std::string_view name, const json& args) {
    const commands::CommandEntry* entry = registry_.find(name);
    if (entry == nullptr) return Status::not_found("no command " + std::string(name));
    // Each command run here has to be registered without a lock, because this helper takes none
    // before calling it.
    EXPECT_EQ(entry->lock, commands::LockMode::kNone) << name;
    commands::CommandContext ctx(tdb_.handle(), store_.get(), nullptr);
    // std::get throws if the entry holds another kind of handler, so only plain handlers can be
    // run this way.
    return std::get<commands::Handler>(entry->handler)(ctx, args);
  }
  // Gives a null JSON value on failure after marking the test as failed, so the caller can carry
  // on.
  json ok(std::string_view name, const json& args) {
    auto r = run(name, args);
    EXPECT_TRUE(r.ok()) << name << ": " << r.status().message();
    return r.ok() ? *r : json();
  }
  // Returns the error text, so a test can compare the exact message that a client would get.
  std::string fails(std::string_view name, const json& args) {
    auto r = run(name, args);
    EXPECT_FALSE(r.ok()) << name << " succeeded: " << (r.ok() ? r->dump() : "");
    return r.status().message();
  }

  // Members are destroyed in reverse order, so the store goes before the database and folder it
  // works on. Keep tdb_ first.
  testing::TestDb tdb_;
  commands::CommandRegistry registry_;
  std::shared_ptr<LocalSettingsStore> store_;
};

json profile_json(std::string id, std::string key, std::string base_url = "http://127.0.0.1:11434") {
  return json{{"id", id},      {"name", "Local"}, {"baseUrl", base_url},
              {"apiKey", key}, {"model", "m"},    {"createdAt", "2026-01-01T00:00:00+00:00"}};
}

// A long key shows its first three and last four characters, a key as short as "abcd" shows none
// of them, and an empty key stays empty with hasKey false.
TEST_F(SettingsCommands, ListingMasksKeys) {
  struct Case {
    std::string key;
    std::string masked;
    bool has_key;
  } cases[] = {{"sk-abcdefgh1234", "sk-...1234", true}, {"abcd", "***", true}, {"", "", false}};
  int n = 0;
  for (const auto& c : cases) {
    // The ids p0, p1 and p2 are appended in this order, which is why list[i] below can be compared
    // with cases[i].
    ok("upsert_api_profile", {{"profile", profile_json("p" + std::to_string(n++), c.key)}});
  }
  ok("set_active_api_profile", {{"id", "p1"}});
  json list = ok("list_api_profiles", json::object());
  ASSERT_EQ(list.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i]["apiKeyMasked"], cases[i].masked);
    EXPECT_EQ(list[i]["hasKey"], cases[i].has_key);
    EXPECT_EQ(list[i]["isActive"], i == 1);
    EXPECT_FALSE(list[i].contains("apiKey"));
    EXPECT_TRUE(list[i]["providerType"].is_null());
    EXPECT_TRUE(list[i]["maxInputTokens"].is_null());
  }
  // The exact count makes an added member fail here, so a new field cannot reach clients
  // unnoticed.
  EXPECT_EQ(list[0].size(), 12u);
}

// The rows build on one stored profile. The replacing row must stay last, because after it the
// stored key is no longer the secret that the first two expect.
TEST_F(SettingsCommands, PlaceholderKeysKeepTheStoredKey) {
  const std::string secret = "sk-live-secret-7777";
  json p = profile_json("p", secret);
  p["providerType"] = "gemini";
  ok("upsert_api_profile", {{"profile", p}});
  struct Case {
    std::string name;
    std::string sent;
    std::string want;
  } cases[] = {
      {"masked display sent back", "sk-...7777", secret},
      {"white space only", "  \t", secret},
      {"a new key replaces", "sk-other-key", "sk-other-key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json sent = profile_json("p", c.sent);  // no providerType: the stored one stays
    ok("upsert_api_profile", {{"profile", sent}});
    auto stored = store_->list_api_profiles();
    ASSERT_OK(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ(stored->front().api_key, c.want);
    EXPECT_EQ(stored->front().provider_type, "gemini");
  }
  // No profile with this id is stored, so the placeholder has no key to stand for. It is saved as
  // an empty key, not as the text "***".
  ok("upsert_api_profile", {{"profile", profile_json("fresh", "***")}});
  EXPECT_EQ(store_->list_api_profiles()->back().api_key, "");
}

TEST_F(SettingsCommands, GetAppConfigNeverShowsAKey) {
  ok("upsert_api_profile", {{"profile", profile_json("p", "sk-very-secret-4321")}});
  // This goes through the generic command, so the legacy key must be masked there as well as
  // inside the profile list.
  ok("set_app_config", {{"key", "api_key"}, {"value", "sk-legacy-secret-9876"}});

  json profiles = ok("get_app_config", {{"key", "api_profiles"}});
  ASSERT_TRUE(profiles.is_string());
  EXPECT_EQ(profiles.get<std::string>().find("very-secret"), std::string::npos);
  // The list comes back as JSON text inside a string. Only the key in it is shortened, to
  // "sk-...4321", and the rest stays usable.
  EXPECT_NE(profiles.get<std::string>().find("\"apiKey\":\"sk-...4321\""), std::string::npos);
  EXPECT_EQ(ok("get_app_config", {{"key", "api_key"}}), "sk-...9876");
  EXPECT_EQ(ok("get_app_config", {{"key", "never_set"}}), nullptr);

  // Unreadable stored lists are masked as far as they can be.
  ASSERT_OK(store_->set_setting("api_profiles", R"([{"apiKey":"sk-raw-secret-1111"}])"));
  EXPECT_EQ(ok("get_app_config", {{"key", "api_profiles"}}), R"([{"apiKey":"sk-...1111"}])");
  ASSERT_OK(store_->set_setting("api_profiles", "sk-not-json-secret"));
  // Text that is not JSON is masked as if it were one key, which leaves "cret" from the end of
  // "secret".
  EXPECT_EQ(ok("get_app_config", {{"key", "api_profiles"}}), "sk-...cret");
  ASSERT_OK(store_->set_setting("api_profiles", R"("sk-quoted-secret-2222")"));
  // A bare JSON string is masked inside its quotes, so the result is still valid JSON.
  EXPECT_EQ(ok("get_app_config", {{"key", "api_profiles"}}), R"("sk-...2222")");
}

TEST_F(SettingsCommands, SetAppConfigOnProfilesMergesMaskedKeys) {
  ok("upsert_api_profile", {{"profile", profile_json("p", "sk-keep-this-5555")}});
  std::string masked = ok("get_app_config", {{"key", "api_profiles"}}).get<std::string>();
  // A client writes back the list it read: the masked key must not win.
  ok("set_app_config", {{"key", "api_profiles"}, {"value", masked}});
  EXPECT_EQ(store_->list_api_profiles()->front().api_key, "sk-keep-this-5555");
  // Only the start of the message is compared, because the rest depends on the value that was
  // rejected.
  EXPECT_TRUE(fails("set_app_config", {{"key", "api_profiles"}, {"value", "[1]"}}).starts_with("invalid type"));
}

// A stored key belongs to the base URL it was saved with. If a mask were merged under a new URL,
// the old key would be paired with an address it was never entered for. Both ways of writing
// profiles must refuse this.
TEST_F(SettingsCommands, AMaskedKeyWithAChangedBaseUrlIsRefused) {
  const std::string secret = "sk-stay-home-3333";
  ok("upsert_api_profile", {{"profile", profile_json("p", secret)}});
  auto before = store_->get_setting("api_profiles");
  ASSERT_OK(before);
  // Still a loopback address, and local-only mode is not on, so the refusal can only come from the
  // key rule.
  const std::string elsewhere = "http://127.0.0.1:9";
  EXPECT_EQ(fails("upsert_api_profile", {{"profile", profile_json("p", "sk-...3333", elsewhere)}}),
            "A changed base URL needs its API key again");
  std::string masked_list = ok("get_app_config", {{"key", "api_profiles"}}).get<std::string>();
  json edited = json::parse(masked_list);
  // Changes nothing but the URL; the masked key stays just as the client read it.
  edited[0]["baseUrl"] = elsewhere;
  EXPECT_EQ(fails("set_app_config", {{"key", "api_profiles"}, {"value", edited.dump()}}),
            "A changed base URL needs its API key again");
  // Compares the stored text as a whole, so neither refused call may have changed anything.
  EXPECT_EQ(store_->get_setting("api_profiles").value(), *before);
  // With its key given again the profile moves.
  ok("upsert_api_profile", {{"profile", profile_json("p", "sk-new-home-4444", elsewhere)}});
  EXPECT_EQ(store_->list_api_profiles()->front().api_key, "sk-new-home-4444");
}

TEST_F(SettingsCommands, LocalOnlyModeConfinesEndpoints) {
  // Has to come first: the checks below depend on the mode already being stored.
  ok("set_app_config", {{"key", "local_only"}, {"value", "true"}});
  const std::string refused =
      "Host '10.1.2.3' resolved to a non-loopback IP (10.1.2.3). Local-Only mode strictly "
      "forbids external or private LAN networks.";
  // The same rule guards three ways in: the legacy base_url, a single profile, and a whole profile
  // list written as text.
  EXPECT_EQ(fails("set_app_config", {{"key", "base_url"}, {"value", "http://10.1.2.3/v1"}}), refused);
  EXPECT_EQ(fails("upsert_api_profile", {{"profile", profile_json("p", "k", "http://10.1.2.3/v1")}}), refused);
  EXPECT_EQ(fails("set_app_config",
                  {{"key", "api_profiles"}, {"value", "[" + profile_json("p", "k", "http://10.1.2.3").dump() + "]"}}),
            "Host '10.1.2.3' resolved to a non-loopback IP (10.1.2.3). Local-Only mode strictly forbids external or "
            "private LAN networks.");
  // The check runs before the write, so the refused calls leave no profile and no base_url behind.
  EXPECT_TRUE(store_->list_api_profiles()->empty());
  EXPECT_EQ(*store_->get_setting("base_url"), std::nullopt);

  // An empty URL is accepted here although validate_local_only_url("") fails, so the commands skip
  // the check when no endpoint is given. Otherwise a user in this mode could not clear the
  // setting.
  ok("set_app_config", {{"key", "base_url"}, {"value", ""}});
  ok("set_app_config", {{"key", "base_url"}, {"value", "http://127.0.0.1:8080"}});
  ok("upsert_api_profile", {{"profile", profile_json("p", "k", "")}});
  ok("check_loopback_url", {{"url", "http://[::1]:9"}});
  EXPECT_EQ(fails("check_loopback_url", {{"url", "http://10.1.2.3"}}),
            "Host '10.1.2.3' resolved to a non-loopback IP (10.1.2.3). Local-Only mode strictly forbids external or "
            "private LAN networks.");
  // Outside local-only mode any endpoint is stored.
  ok("set_app_config", {{"key", "local_only"}, {"value", "TRUE"}});
  ok("upsert_api_profile", {{"profile", profile_json("q", "k", "http://10.1.2.3/v1")}});
}

// A string argument of another type, such as the number 1 for key, is reported as missing. A
// profile or settings argument that is present but unsuitable gets a type error, and null counts
// as present.
TEST_F(SettingsCommands, ArgumentErrorsComeFirst) {
  struct Case {
    std::string command;
    json args;
    std::string error;
  } cases[] = {
      {"get_app_config", json::object(), "Missing string argument: key"},
      {"set_app_config", {{"key", "k"}}, "Missing string argument: value"},
      {"set_app_config", {{"key", 1}, {"value", "v"}}, "Missing string argument: key"},
      {"upsert_api_profile", json::object(), "Missing arg: profile"},
      {"upsert_api_profile", {{"profile", nullptr}}, "invalid type: null, expected struct ApiProfile"},
      {"delete_api_profile", json::object(), "Missing string argument: id"},
      {"set_active_api_profile", {{"id", 3}}, "Missing string argument: id"},
      {"check_loopback_url", json::object(), "Missing string argument: url"},
      {"set_ai_behavior_settings", json::object(), "Missing arg: settings"},
      {"set_ai_behavior_settings",
       {{"settings", "x"}},
       "invalid type: string \"x\", expected struct AiBehaviorSettings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    EXPECT_EQ(fails(c.command, c.args), c.error);
  }
  // None of the failing calls got as far as writing a setting.
  EXPECT_TRUE(store_->working_copy().empty());
}

TEST_F(SettingsCommands, BehaviourSettingsAreValidatedBeforeStoring) {
  json defaults = ok("get_default_ai_behavior_settings", json::object());
  EXPECT_EQ(defaults.dump(),
            R"({"customInstruction":"","expandDefaultDepth":1,"expandMaxDepth":3,"maxToolCalls":10,"nodeCap":50,)"
            R"("readConfirmBlockThreshold":20,"searchTopN":10})");
  // With nothing stored, the current settings equal the defaults.
  EXPECT_EQ(ok("get_ai_behavior_settings", json::object()), defaults);

  // An object with only some of the members is accepted.
  ok("set_ai_behavior_settings", {{"settings", {{"nodeCap", 200}, {"customInstruction", "short answers"}}}});
  json stored = ok("get_ai_behavior_settings", json::object());
  EXPECT_EQ(stored["nodeCap"], 200);
  EXPECT_EQ(stored["customInstruction"], "short answers");

  // Here the fault lies in the relation between the two members: a default depth of 4 exceeds a
  // maximum of 3.
  EXPECT_EQ(fails("set_ai_behavior_settings", {{"settings", {{"expandDefaultDepth", 4}, {"expandMaxDepth", 3}}}}),
            "expand_default_depth must not exceed expand_max_depth");
  // Both members are 0, but the message names only search_top_n, so the order of the checks
  // decides which error a client sees.
  EXPECT_EQ(fails("set_ai_behavior_settings", {{"settings", {{"searchTopN", 0}, {"nodeCap", 0}}}}),
            "search_top_n must be between 1 and 50");
  // The refused settings must not replace the ones stored earlier, not even in part.
  EXPECT_EQ(ok("get_ai_behavior_settings", json::object()), stored);
  EXPECT_EQ(ok("get_default_ai_behavior_settings", json::object()), defaults);
}

}  // namespace
}  // namespace tavrin::config
