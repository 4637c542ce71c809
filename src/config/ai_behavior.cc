// AiBehaviorSettings: the record, its stored text and reply form, and the
// range checks.
#include "config/ai_behavior.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"

namespace tavrin::config {

using jsonr::Presence;

// Every member may be missing in both forms and then keeps its default.
const jsonr::RecordShape<AiBehaviorSettings>& record_shape(const AiBehaviorSettings*) {
  // Built once on the first call and deliberately not freed, so the returned reference stays valid
  // until the process ends. The pointer parameter only selects the overload and is not read, which
  // is why the parsers below can pass a typed null.
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<AiBehaviorSettings>("struct AiBehaviorSettings");
    // The order of these calls is the order of the positional array and of the stored text. Moving
    // a field would make existing arrays read into the wrong members.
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

// Fills in defaults but does not look at ranges: a searchTopN of 0 parses and is refused only by
// validate_ai_behavior_settings.
Result<AiBehaviorSettings> parse_ai_behavior_settings_value(const json& value) {
  return jsonr::parse_record_value(record_shape(static_cast<const AiBehaviorSettings*>(nullptr)), value);
}

Result<AiBehaviorSettings> read_ai_behavior_settings_json(std::string_view text) {
  return jsonr::parse_record_text(record_shape(static_cast<const AiBehaviorSettings*>(nullptr)), text);
}

namespace {

// The range of one member, checked in this order; the reference prints it.
struct Range {
  // A pointer to member lets one loop check every numeric field. `custom_instruction` is a string
  // and has no row, so its length is not limited here.
  uint32_t AiBehaviorSettings::*member;
  std::string_view key;   // as the record names it
  std::string_view name;  // as the refusal names it
  // Both bounds are inclusive.
  uint32_t lo, hi;
};
// Row order decides which failure is reported first. The first kDepthRanges rows must be those up
// to and including both depths, so a row added among them means raising that constant.
constexpr Range kRanges[] = {
    {&AiBehaviorSettings::search_top_n, "searchTopN", "search_top_n", 1, 50},
    {&AiBehaviorSettings::read_confirm_block_threshold, "readConfirmBlockThreshold", "read_confirm_block_threshold", 0,
     1000},
    {&AiBehaviorSettings::expand_default_depth, "expandDefaultDepth", "expand_default_depth", 1, 10},
    {&AiBehaviorSettings::expand_max_depth, "expandMaxDepth", "expand_max_depth", 1, 10},
    {&AiBehaviorSettings::max_tool_calls, "maxToolCalls", "max_tool_calls", 1, 1000},
    {&AiBehaviorSettings::node_cap, "nodeCap", "node_cap", 1, 1000},
};
// The ranges checked before the two depths are compared.
constexpr size_t kDepthRanges = 4;

Status check_range(const AiBehaviorSettings& s, const Range& r) {
  const uint32_t v = s.*r.member;
  if (v >= r.lo && v <= r.hi) return Status();
  // An unsigned value cannot fall below 0, so only the upper bound is worth naming: 1001 gives
  // "read_confirm_block_threshold must not exceed 1000".
  if (r.lo == 0) return Status::invalid_argument(std::string(r.name) + " must not exceed " + std::to_string(r.hi));
  return Status::invalid_argument(std::string(r.name) + " must be between " + std::to_string(r.lo) + " and " +
                                  std::to_string(r.hi));
}

}  // namespace

Status validate_ai_behavior_settings(const AiBehaviorSettings& s) {
  for (size_t i = 0; i < kDepthRanges; ++i) TAVRIN_RETURN_IF_ERROR(check_range(s, kRanges[i]));
  // Each depth is already known to lie in 1 to 10. Equal depths pass, while a default of 5 with a
  // maximum of 3 fails here, before a bad max_tool_calls or node_cap is reported.
  if (s.expand_default_depth > s.expand_max_depth) {
    return Status::invalid_argument("expand_default_depth must not exceed expand_max_depth");
  }
  for (size_t i = kDepthRanges; i < std::size(kRanges); ++i) TAVRIN_RETURN_IF_ERROR(check_range(s, kRanges[i]));
  return Status();
}

jsonr::ArgDoc ai_behavior_settings_doc() {
  jsonr::ArgDoc doc = jsonr::shape_doc<AiBehaviorSettings>();
  for (jsonr::ArgDoc& m : doc.members) {
    // Rows are matched by JSON key, not by the name used in refusals. A member without a row, such
    // as customInstruction, gets no range note.
    for (const Range& r : kRanges) {
      if (r.key != m.key) continue;
      m.note = "from " + std::to_string(r.lo) + " to " + std::to_string(r.hi);
      // A Range row cannot express a relation between two members, so this part is written by hand
      // and must be kept in step with the comparison in validate_ai_behavior_settings.
      if (m.key == "expandDefaultDepth") m.note += ", at most `expandMaxDepth`";
    }
  }
  doc.note = "a member left out takes its default";
  return doc;
}

}  // namespace tavrin::config
