// AiBehaviorSettings: defaults, both JSON forms, stored text, range checks.
#include "config/ai_behavior.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavrin::config {
namespace {

// Changes one field and leaves the others at their defaults, which is what reading an object with
// only nodeCap must give.
AiBehaviorSettings with_node_cap(uint32_t n) {
  AiBehaviorSettings s;
  s.node_cap = n;
  return s;
}

TEST(AiBehaviorJson, StoredTextAndReplyForm) {
  AiBehaviorSettings d;
  // The stored text follows the order of the record's fields. The reply form below is a json
  // object, which sorts its keys, so the same defaults appear in a different order.
  EXPECT_EQ(write_ai_behavior_settings_json(d),
            R"({"searchTopN":10,"readConfirmBlockThreshold":20,"expandDefaultDepth":1,"expandMaxDepth":3,)"
            R"("customInstruction":"","maxToolCalls":10,"nodeCap":50})");
  EXPECT_EQ(serialize_ai_behavior_settings(d).dump(),
            R"({"customInstruction":"","expandDefaultDepth":1,"expandMaxDepth":3,"maxToolCalls":10,)"
            R"("nodeCap":50,"readConfirmBlockThreshold":20,"searchTopN":10})");
  // The six numbers all differ, so two swapped fields would show. The quotes and line break in the
  // instruction check that escaping survives the round trip.
  AiBehaviorSettings s{1, 2, 3, 4, "be \"brief\"\n", 5, 6};
  auto back = read_ai_behavior_settings_json(write_ai_behavior_settings_json(s));
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(*back, s);
}

TEST(AiBehaviorJson, ValueReading) {
  // The array form fills fields by position: [5, 30] sets the first two and leaves the other five
  // at their defaults.
  AiBehaviorSettings five_thirty;
  five_thirty.search_top_n = 5;
  five_thirty.read_confirm_block_threshold = 30;
  // Reading checks types, not ranges. A count of 0 and a default depth of 9 above a maximum of 2
  // come back unchanged; refusing them is left to validate_ai_behavior_settings.
  AiBehaviorSettings unclamped;
  unclamped.search_top_n = 0;
  unclamped.expand_default_depth = 9;
  unclamped.expand_max_depth = 2;
  struct Case {
    std::string name;
    // An array may be shorter than the seven fields but not longer, so eight elements fail. For
    // numbers, 10.0 is refused as a floating point value even though it is whole.
    json value;
    std::optional<AiBehaviorSettings> want;  // none: fails
    // Compared only when want is empty, so rows that succeed can leave it out.
    std::string error = "";
  } cases[] = {
      {"empty object", json::object(), AiBehaviorSettings{}},
      {"empty array", json::array(), AiBehaviorSettings{}},
      {"one member", json{{"nodeCap", 200}}, with_node_cap(200)},
      {"short array", json::array({5, 30}), five_thirty},
      {"snake_case skipped", json{{"search_top_n", 5}}, AiBehaviorSettings{}},
      {"no range checks in the record", json{{"searchTopN", 0}, {"expandDefaultDepth", 9}, {"expandMaxDepth", 2}},
       unclamped},
      {"fraction", json{{"searchTopN", 10.0}}, std::nullopt, "invalid type: floating point `10.0`, expected u32"},
      {"negative", json{{"searchTopN", -1}}, std::nullopt, "invalid value: integer `-1`, expected u32"},
      {"string number", json{{"searchTopN", "10"}}, std::nullopt, "invalid type: string \"10\", expected u32"},
      {"null instruction", json{{"customInstruction", nullptr}}, std::nullopt, "invalid type: null, expected a string"},
      {"eight elements", json::array({1, 2, 3, 4, "x", 5, 6, 7}), std::nullopt,
       "invalid length 8, expected fewer elements in array"},
      {"string", json("x"), std::nullopt, "invalid type: string \"x\", expected struct AiBehaviorSettings"},
      {"null", json(nullptr), std::nullopt, "invalid type: null, expected struct AiBehaviorSettings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_ai_behavior_settings_value(c.value);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), c.error);
    }
  }
  // This has to start from text, because a parsed json object holds each key once and the
  // repetition would already be gone.
  auto repeated = read_ai_behavior_settings_json(R"({"nodeCap":1,"nodeCap":2})");
  ASSERT_FALSE(repeated.ok());
  // Only the start is compared, which leaves the message free to say more after the field name.
  EXPECT_TRUE(repeated.status().message().starts_with("duplicate field `nodeCap`")) << repeated.status().message();
}

TEST(ValidateAiBehaviorSettings, FirstFailingCheckInFixedOrder) {
  // Starts from valid defaults and applies one edit, so a row fails only because of the fields it
  // names.
  auto make = [](auto edit) {
    AiBehaviorSettings s;
    edit(s);
    return s;
  };
  // The checks run in a fixed order and the first failure is reported: with search_top_n and
  // node_cap both 0, the message names search_top_n. A default depth of 4 with a maximum of 3
  // passes both range checks, since each lies in 1 to 10, and fails only the comparison between
  // them.
  struct Case {
    std::string name;
    AiBehaviorSettings settings;
    std::string error;  // empty: valid
  } cases[] = {
      {"defaults", {}, ""},
      {"all at their upper bounds", make([](auto& s) {
         s.search_top_n = 50, s.read_confirm_block_threshold = 1000, s.expand_default_depth = 10;
         s.expand_max_depth = 10, s.max_tool_calls = 1000, s.node_cap = 1000;
       }),
       ""},
      {"threshold zero allowed", make([](auto& s) { s.read_confirm_block_threshold = 0; }), ""},
      {"search 0 wins over later faults", make([](auto& s) { s.search_top_n = 0, s.node_cap = 0; }),
       "search_top_n must be between 1 and 50"},
      {"search 51", make([](auto& s) { s.search_top_n = 51; }), "search_top_n must be between 1 and 50"},
      {"threshold 1001", make([](auto& s) { s.read_confirm_block_threshold = 1001; }),
       "read_confirm_block_threshold must not exceed 1000"},
      {"default depth 0", make([](auto& s) { s.expand_default_depth = 0; }),
       "expand_default_depth must be between 1 and 10"},
      {"max depth 11", make([](auto& s) { s.expand_max_depth = 11; }), "expand_max_depth must be between 1 and 10"},
      {"default above max", make([](auto& s) { s.expand_default_depth = 4, s.expand_max_depth = 3; }),
       "expand_default_depth must not exceed expand_max_depth"},
      {"tool calls 0", make([](auto& s) { s.max_tool_calls = 0; }), "max_tool_calls must be between 1 and 1000"},
      {"node cap 1001", make([](auto& s) { s.node_cap = 1001; }), "node_cap must be between 1 and 1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = validate_ai_behavior_settings(c.settings);
    // An OK status has an empty message, so the same comparison serves valid and invalid rows. The
    // next line makes sure that an empty message really goes with success.
    EXPECT_EQ(st.message(), c.error);
    EXPECT_EQ(st.ok(), c.error.empty());
  }
}

}  // namespace
}  // namespace tavrin::config
