// AiBehaviorSettings: the user's limits and defaults for the assistant, its
// JSON forms, its stored text, and the range checks applied before storing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/arg_doc.h"
#include "common/json.h"
#include "common/record_shape.h"
#include "common/status.h"

namespace tavrin::config {

// A plain value. The record itself enforces no range; callers that store it
// from client input run validate_ai_behavior_settings first.
struct AiBehaviorSettings {
  uint32_t search_top_n = 10;
  uint32_t read_confirm_block_threshold = 20;
  uint32_t expand_default_depth = 1;
  uint32_t expand_max_depth = 3;
  std::string custom_instruction;
  uint32_t max_tool_calls = 10;
  uint32_t node_cap = 50;

  bool operator==(const AiBehaviorSettings&) const = default;
};

// The record: members, keys and both JSON forms.
const jsonr::RecordShape<AiBehaviorSettings>& record_shape(const AiBehaviorSettings*);

// Compact stored text, all seven members in field order.
std::string write_ai_behavior_settings_json(const AiBehaviorSettings& settings);
// The reply form: a JSON object with the seven members.
json serialize_ai_behavior_settings(const AiBehaviorSettings& settings);

// Keyed object or positional array (shorter arrays keep the defaults of the
// fields after their end); other JSON types fail naming
// "struct AiBehaviorSettings".
Result<AiBehaviorSettings> parse_ai_behavior_settings_value(const json& value);
Result<AiBehaviorSettings> read_ai_behavior_settings_json(std::string_view text);

// The ranges a client-submitted record must meet; the first failing check's
// text, in a fixed order.
Status validate_ai_behavior_settings(const AiBehaviorSettings& settings);

// The record with the ranges its members must meet, for the reference.
jsonr::ArgDoc ai_behavior_settings_doc();

}  // namespace tavrin::config
