// ApiProfile: both JSON forms, the stored text, masking and key merging.
#include "config/api_profile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavrin::config {
namespace {

// Every optional field is set, which the tests below depend on when they dereference them. The
// quotes in the name force escaping in the written text.
ApiProfile full_profile() {
  return ApiProfile{.id = "p1",
                    .name = "Local \"model\"",
                    .provider_type = "gemini",
                    .base_url = "http://127.0.0.1:11434",
                    .api_key = "sk-secret-1234",
                    .model = "m",
                    .created_at = "2026-01-02T03:04:05+00:00",
                    .last_verified_at = "2026-01-03T00:00:00+00:00",
                    .last_verified_ok = true,
                    .max_input_tokens = 8192};
}

// Holds just the six required members. The keyed tests add to or remove from a fresh copy, so no
// row affects another.
json minimal_object() {
  return json{{"id", "p"}, {"name", "n"}, {"baseUrl", "u"}, {"apiKey", "k"}, {"model", "m"}, {"createdAt", "t"}};
}

TEST(ApiProfileJson, StoredTextHasAllMembersInFieldOrder) {
  // Optional fields left unset are written as null, not dropped, so the stored text has the same
  // ten members for every profile.
  ApiProfile bare{.id = "p", .name = "n", .base_url = "u", .api_key = "k", .model = "m", .created_at = "t"};
  EXPECT_EQ(write_api_profile_json(bare),
            R"({"id":"p","name":"n","providerType":null,"baseUrl":"u","apiKey":"k","model":"m","createdAt":"t",)"
            R"("lastVerifiedAt":null,"lastVerifiedOk":null,"maxInputTokens":null})");
  EXPECT_EQ(write_api_profile_list_json({}), "[]");
  // The list is the single-profile texts joined by commas without spaces, so both writers must
  // agree byte for byte.
  EXPECT_EQ(write_api_profile_list_json({bare, bare}),
            "[" + write_api_profile_json(bare) + "," + write_api_profile_json(bare) + "]");
}

TEST(ApiProfileJson, WrittenTextReadsBackEqual) {
  ApiProfile p = full_profile();
  auto back = read_api_profile_json(write_api_profile_json(p));
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(*back, p);

  // The array form carries the same ten fields in the same order as the stored text, here without
  // their names.
  json positional = json::array({p.id, p.name, *p.provider_type, p.base_url, p.api_key, p.model, p.created_at,
                                 *p.last_verified_at, *p.last_verified_ok, *p.max_input_tokens});
  auto from_array = parse_api_profile_value(positional);
  ASSERT_TRUE(from_array.ok()) << from_array.status().message();
  EXPECT_EQ(*from_array, p);

  // The second element has empty strings and no optional values. It must read back as it was,
  // because empty text still counts as a present member.
  auto list = read_api_profile_list_json(write_api_profile_list_json({p, ApiProfile{}}));
  ASSERT_TRUE(list.ok()) << list.status().message();
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(*list, (std::vector<ApiProfile>{p, ApiProfile{}}));
}

TEST(ApiProfileJson, KeyedValueReading) {
  auto with = [](std::string_view key, json v) {
    json o = minimal_object();
    o[std::string(key)] = std::move(v);
    return o;
  };
  auto without = [](std::string_view key) {
    json o = minimal_object();
    o.erase(std::string(key));
    return o;
  };
  // base_url is skipped as an unknown member and does not stand in for baseUrl, so the required
  // URL counts as missing.
  json snake_url = without("baseUrl");
  snake_url["base_url"] = "u";
  // name comes before createdAt in field order, so it is the one reported, although createdAt was
  // removed first.
  json two_missing = without("createdAt");
  two_missing.erase("name");
  struct Case {
    std::string name;
    json value;
    std::string error;  // empty: reads
    // The budget must fit in 32 unsigned bits: 4294967295 is read, while 4294967296 is refused
    // instead of wrapping to 0.
    std::optional<uint32_t> max_tokens = std::nullopt;
  } cases[] = {
      {"required members only", minimal_object(), ""},
      {"unknown members skipped", with("base_url", 5), ""},
      {"optional members null", with("lastVerifiedOk", nullptr), ""},
      {"token budget", with("maxInputTokens", 8192), "", 8192},
      {"token budget at the top of u32", with("maxInputTokens", 4294967295u), "", 4294967295u},
      {"snake_case URL is not the URL", snake_url, "missing field `baseUrl`"},
      {"first missing in field order", two_missing, "missing field `name`"},
      {"fractional budget", with("maxInputTokens", 8192.5), "invalid type: floating point `8192.5`, expected u32"},
      {"negative budget", with("maxInputTokens", -1), "invalid value: integer `-1`, expected u32"},
      {"budget over u32", with("maxInputTokens", 4294967296ull), "invalid value: integer `4294967296`, expected u32"},
      {"null required text", with("apiKey", nullptr), "invalid type: null, expected a string"},
      {"string", json("p"), "invalid type: string \"p\", expected struct ApiProfile"},
      {"number", json(5), "invalid type: integer `5`, expected struct ApiProfile"},
      {"null", json(nullptr), "invalid type: null, expected struct ApiProfile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_api_profile_value(c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      // Rows that give no budget expect none, so this also checks that a missing member does not
      // turn into 0.
      EXPECT_EQ(got->max_input_tokens, c.max_tokens);
      // This tests whether the optionals are present, not what they hold: a last_verified_ok of
      // false would count as present and fail.
      if (!c.max_tokens) EXPECT_FALSE(got->provider_type || got->last_verified_at || got->last_verified_ok);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), c.error);
    }
  }
}

TEST(ApiProfileJson, PositionalValueReading) {
  // Positions 2, 7 and 8 are null, which the array form accepts for optional fields. Position 9 is
  // the token budget.
  json ten = json::array({"p", "n", nullptr, "u", "k", "m", "t", nullptr, nullptr, 7});
  // Builds an array from the first n elements, so each short row is cut off at a known position.
  auto first = [&](size_t n) {
    json a = json::array();
    for (size_t i = 0; i < n; ++i) a.push_back(ten[i]);
    return a;
  };
  json eleven = ten;
  eleven.push_back(1);
  // Leaving an element out is not the same as sending null. With two elements, the missing
  // provider type at position 2 is tolerated and the error names position 3, the URL. With eight,
  // position 8 is an error although that field may be null, whereas a missing position 9 just
  // leaves the budget unset.
  struct Case {
    std::string name;
    json value;
    std::string error;
  } cases[] = {
      {"ten elements", ten, ""},
      {"nine leave the budget none", first(9), ""},
      {"eight fail at position 8", first(8), "invalid length 8, expected struct ApiProfile with 10 elements"},
      {"two fail at the required URL", first(2), "invalid length 3, expected struct ApiProfile with 10 elements"},
      {"empty array", json::array(), "invalid length 0, expected struct ApiProfile with 10 elements"},
      {"eleven fail", eleven, "invalid length 11, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_api_profile_value(c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      // The URL follows the optional provider type, so finding it in place shows that the null at
      // position 2 used up its own slot.
      EXPECT_EQ(got->base_url, "u");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), c.error);
    }
  }
}

TEST(ApiProfileJson, TextReadingRefusesRepeatedMembersAndBadLists) {
  // These rows are text because a repeated member can only be noticed while parsing. An error in
  // one element fails the whole list; no partial list is returned.
  struct Case {
    std::string name;
    std::string text;
    std::string error_prefix;
  } cases[] = {
      {"repeated member", R"([{"id":"p","id":"q","name":"n","baseUrl":"u","apiKey":"k","model":"m","createdAt":"t"}])",
       "duplicate field `id`"},
      {"not JSON", "[{", "EOF while parsing"},
      {"not a list", R"({"id":"p"})", "invalid type: map, expected a sequence"},
      {"bad element", R"([1])", "invalid type: integer `1`, expected struct ApiProfile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_api_profile_list_json(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.status().message().starts_with(c.error_prefix)) << got.status().message();
  }
  // White space around and inside the brackets is allowed, and an empty list is a success, not an
  // error.
  auto empty = read_api_profile_list_json(" [ ] ");
  ASSERT_TRUE(empty.ok()) << empty.status().message();
  EXPECT_TRUE(empty->empty());
}

TEST(MaskApiKey, ShowsOnlyTheLastFourCharacters) {
  // A key of four characters or fewer becomes plain stars, since its last four would be the whole
  // key. The count is in characters, not bytes: the four Chinese characters take twelve bytes in
  // UTF-8, and a cut by bytes would show only the last of them and part of another.
  struct Case {
    std::string key;
    std::string want;
  } cases[] = {
      {"", ""},
      {"a", "***"},
      {"abcd", "***"},
      {"abcde", "sk-...bcde"},
      {"sk-proj-ABCDEFGH", "sk-...EFGH"},
      {"key-名字名字", "sk-...名字名字"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(mask_api_key(c.key), c.want);
  }
}

TEST(MergeApiProfileKey, PlaceholdersKeepTheStoredKey) {
  ApiProfile stored = full_profile();
  // The masked form of this key is sk-...9999, the text a form would send back when the key was
  // not edited.
  stored.api_key = "sk-real-key-9999";
  // Three kinds of submitted key mean that the stored one stays: blank text, exactly three stars
  // once trimmed, and anything that starts with sk-... whatever follows it. Near misses such as
  // sk-.. and four stars are taken as real keys. A real key is stored with its outer spaces, as
  // trimming only serves the comparison.
  struct Case {
    std::string name;
    std::string submitted_key;
    bool has_stored;
    std::string want_key;
  } cases[] = {
      {"masked display", "sk-...9999", true, "sk-real-key-9999"},
      {"mask prefix with other four", "sk-...zzzz", true, "sk-real-key-9999"},
      {"mask prefix alone", "sk-...", true, "sk-real-key-9999"},
      {"empty", "", true, "sk-real-key-9999"},
      {"three spaces", "   ", true, "sk-real-key-9999"},
      {"stars with spaces", " *** ", true, "sk-real-key-9999"},
      {"prefix less its last stop is a key", "sk-..", true, "sk-.."},
      {"four stars are a key", "****", true, "****"},
      {"real key replaces, untrimmed", " sk-new ", true, " sk-new "},
      {"new profile with stars", "***", false, ""},
      {"new profile with masked display", "sk-...9999", false, ""},
      {"new profile with a key", "abc", false, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Submitted and stored profiles share a base URL here, so only the key decides the result.
    ApiProfile submitted = full_profile();
    submitted.api_key = c.submitted_key;
    // Without a stored profile there is nothing to keep, so a placeholder becomes an empty key
    // instead of being saved as if it were one.
    ApiProfile got = merge_api_profile_key(submitted, c.has_stored ? std::optional(stored) : std::nullopt);
    EXPECT_EQ(got.api_key, c.want_key);
  }
}

TEST(MergeApiProfileKey, AStoredKeyNeverFollowsAChangedBaseUrl) {
  ApiProfile stored = full_profile();
  stored.api_key = "sk-real-key-9999";
  // Differs from the stored profile only in having no key, which separates a changed URL that
  // would lose a key from one that has none to lose.
  ApiProfile keyless = stored;
  keyless.api_key = "";
  struct Case {
    std::string name;
    // Null means that there is no stored profile. The pointers refer to the two locals above,
    // which outlive the loop.
    const ApiProfile* stored;
    // Any difference counts as another URL, even an added /v1 path on the same host and port.
    std::string submitted_url;
    std::string submitted_key;
    std::string want_key;  // of merge_api_profile_key
    bool refused;          // by merge_api_profile_to_store
  } cases[] = {
      {"masked display, same URL", &stored, "http://127.0.0.1:11434", "sk-...9999", "sk-real-key-9999", false},
      {"masked display, other URL", &stored, "http://127.0.0.1:9999", "sk-...9999", "", true},
      {"empty, other URL", &stored, "http://127.0.0.1:11434/v1", "", "", true},
      {"stars, other URL", &stored, "http://attacker.example", "***", "", true},
      {"a new key with another URL", &stored, "http://127.0.0.1:9999", "sk-new", "sk-new", false},
      {"stored without a key, other URL", &keyless, "http://127.0.0.1:9999", "sk-...9999", "", false},
      {"new profile, masked display", nullptr, "http://127.0.0.1:9999", "sk-...9999", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiProfile submitted = full_profile();
    submitted.base_url = c.submitted_url;
    submitted.api_key = c.submitted_key;
    std::optional<ApiProfile> old = c.stored ? std::optional(*c.stored) : std::nullopt;
    // Given a placeholder and a changed URL, this merge returns an empty key without an error.
    // merge_api_profile_to_store turns the same situation into a failure, so that a stored key is
    // not silently replaced by an empty one.
    EXPECT_EQ(merge_api_profile_key(submitted, old).api_key, c.want_key);
    auto to_store = merge_api_profile_to_store(submitted, old);
    if (c.refused) {
      // Refusal takes all three conditions: a stored key, a different URL and a placeholder. A new
      // key lifts it, and so does a stored profile without a key.
      EXPECT_EQ(to_store.status().message(), kChangedBaseUrlNeedsKey);
    } else {
      ASSERT_TRUE(to_store.ok()) << to_store.status().message();
      EXPECT_EQ(to_store->api_key, c.want_key);
    }
  }
}

TEST(MergeApiProfileKey, BlankProviderTypeKeepsTheStoredOne) {
  // A missing or blank provider type falls back to the stored one. With no stored profile there is
  // no fallback, and two spaces stay two spaces.
  struct Case {
    std::string name;
    std::optional<std::string> submitted;
    std::optional<std::string> stored;
    bool has_stored;
    std::optional<std::string> want;
  } cases[] = {
      {"none keeps stored", std::nullopt, "gemini", true, "gemini"},
      {"two spaces keep stored", "  ", "gemini", true, "gemini"},
      {"a value replaces", "openai", "gemini", true, "openai"},
      {"stored none stays none", std::nullopt, std::nullopt, true, std::nullopt},
      {"new profile keeps blank as sent", "  ", std::nullopt, false, "  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiProfile submitted = full_profile();
    submitted.provider_type = c.submitted;
    submitted.name = "renamed";
    ApiProfile stored = full_profile();
    stored.provider_type = c.stored;
    ApiProfile got = merge_api_profile_key(submitted, c.has_stored ? std::optional(stored) : std::nullopt);
    EXPECT_EQ(got.provider_type, c.want);
    EXPECT_EQ(got.name, "renamed");  // every other field as submitted
  }
}

}  // namespace
}  // namespace tavrin::config
