// AiBehaviorSettings: stored text, reply form and range checks. The JSON
// readers are in ai_behavior_reader.cc.
#include "config/ai_behavior.h"

#include <nlohmann/json.hpp>

namespace tavrin::config {

namespace {

constexpr std::string_view kFieldNames[kAiBehaviorFieldCount] = {
    "searchTopN", "readConfirmBlockThreshold", "expandDefaultDepth", "expandMaxDepth",
    "customInstruction", "maxToolCalls", "nodeCap"};

template <typename J>
J members(const AiBehaviorSettings& s) {
  J o = J::object();
  o[kFieldNames[0]] = s.search_top_n;
  o[kFieldNames[1]] = s.read_confirm_block_threshold;
  o[kFieldNames[2]] = s.expand_default_depth;
  o[kFieldNames[3]] = s.expand_max_depth;
  o[kFieldNames[4]] = s.custom_instruction;
  o[kFieldNames[5]] = s.max_tool_calls;
  o[kFieldNames[6]] = s.node_cap;
  return o;
}

}  // namespace

std::optional<int> match_ai_behavior_settings_field(std::string_view key) {
  for (int i = 0; i < kAiBehaviorFieldCount; ++i) {
    if (kFieldNames[i] == key) return i;
  }
  return std::nullopt;
}

std::string write_ai_behavior_settings_json(const AiBehaviorSettings& settings) {
  return members<nlohmann::ordered_json>(settings).dump(-1, ' ', false, json::error_handler_t::replace);
}

json serialize_ai_behavior_settings(const AiBehaviorSettings& settings) { return members<json>(settings); }

Status validate_ai_behavior_settings(const AiBehaviorSettings& s) {
  auto in = [](uint32_t v, uint32_t lo, uint32_t hi) { return v >= lo && v <= hi; };
  if (!in(s.search_top_n, 1, 50)) return Status::invalid_argument("search_top_n must be between 1 and 50");
  if (s.read_confirm_block_threshold > 1000) {
    return Status::invalid_argument("read_confirm_block_threshold must not exceed 1000");
  }
  if (!in(s.expand_default_depth, 1, 10)) {
    return Status::invalid_argument("expand_default_depth must be between 1 and 10");
  }
  if (!in(s.expand_max_depth, 1, 10)) return Status::invalid_argument("expand_max_depth must be between 1 and 10");
  if (s.expand_default_depth > s.expand_max_depth) {
    return Status::invalid_argument("expand_default_depth must not exceed expand_max_depth");
  }
  if (!in(s.max_tool_calls, 1, 1000)) return Status::invalid_argument("max_tool_calls must be between 1 and 1000");
  if (!in(s.node_cap, 1, 1000)) return Status::invalid_argument("node_cap must be between 1 and 1000");
  return Status();
}

}  // namespace tavrin::config
