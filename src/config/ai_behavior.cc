// AiBehaviorSettings: the record, its stored text and reply form, and the
// range checks.
#include "config/ai_behavior.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"

namespace tavrin::config {

using jsonr::Presence;

// Every member may be missing in both forms and then keeps its default.
const jsonr::RecordShape<AiBehaviorSettings>& record_shape(const AiBehaviorSettings*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<AiBehaviorSettings>("struct AiBehaviorSettings");
    s->field<&AiBehaviorSettings::search_top_n>("searchTopN", Presence::kDefault)
        .field<&AiBehaviorSettings::read_confirm_block_threshold>("readConfirmBlockThreshold", Presence::kDefault)
        .field<&AiBehaviorSettings::expand_default_depth>("expandDefaultDepth", Presence::kDefault)
        .field<&AiBehaviorSettings::expand_max_depth>("expandMaxDepth", Presence::kDefault)
        .field<&AiBehaviorSettings::custom_instruction>("customInstruction", Presence::kDefault)
        .field<&AiBehaviorSettings::max_tool_calls>("maxToolCalls", Presence::kDefault)
        .field<&AiBehaviorSettings::node_cap>("nodeCap", Presence::kDefault);
    return s;
  }();
  return *shape;
}

std::string write_ai_behavior_settings_json(const AiBehaviorSettings& settings) {
  return record_shape(&settings).text(settings);
}

json serialize_ai_behavior_settings(const AiBehaviorSettings& settings) {
  return record_shape(&settings).to_value(settings);
}

Result<AiBehaviorSettings> parse_ai_behavior_settings_value(const json& value) {
  return jsonr::parse_record_value(record_shape(static_cast<const AiBehaviorSettings*>(nullptr)), value);
}

Result<AiBehaviorSettings> read_ai_behavior_settings_json(std::string_view text) {
  return jsonr::parse_record_text(record_shape(static_cast<const AiBehaviorSettings*>(nullptr)), text);
}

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
