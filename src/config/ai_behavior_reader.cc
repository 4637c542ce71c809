// Reading AiBehaviorSettings from JSON text or a parsed value. Every member
// may be missing in both forms and then keeps its default.
#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "config/ai_behavior.h"

namespace tavrin::config {

namespace {

// Made on first use and kept for the life of the process, so callers may hold the reference.
const jsonr::RecordSpec<AiBehaviorSettings>& ai_behavior_settings_spec() {
  using jsonr::Presence;
  static const auto* shape = [] {
    // The second text spells out the number of fields, so it has to change whenever a field is
    // added or removed below.
    auto* s = new jsonr::RecordSpec<AiBehaviorSettings>("struct AiBehaviorSettings",
                                                        "struct AiBehaviorSettings with 7 elements");
    // Keys serve the object form and the order of the calls serves the array form: `[5, 30]` sets
    // searchTopN and readConfirmBlockThreshold and leaves the other five at their defaults.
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

}  // namespace

// Shares one spec with the text reader below, so a change to the fields reaches both inputs.
Result<AiBehaviorSettings> parse_ai_behavior_settings_value(const json& value) {
  return jsonr::parse_record_value(ai_behavior_settings_spec(), value);
}

Result<AiBehaviorSettings> read_ai_behavior_settings_json(std::string_view text) {
  return jsonr::parse_record_text(ai_behavior_settings_spec(), text);
}

}  // namespace tavrin::config
