// The field value records (members, keys, rows) and their JSON forms.
#include "db/supertags/field_values_json.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/json_text.h"
#include "db/blocks/blocks_json.h"

namespace tavrin::supertags {

using jsonr::Presence;

// The unnamed pointer parameter only selects the overload, so a caller passes a typed null, as
// aggregation_bundle_text does. The lambda builds the shape on the first call, and the object is
// never deleted, so the returned reference stays valid until the process ends.
const jsonr::RecordShape<FieldValue>& record_shape(const FieldValue*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<FieldValue>("struct FieldValue");
    s->field<&FieldValue::id>("id", Presence::kRequired)
        .field<&FieldValue::block_id>("blockId", Presence::kRequired)
        .field<&FieldValue::field_def_id>("fieldDefId", Presence::kRequired)
        .field<&FieldValue::value>("value", Presence::kRequired)
        .columns(kFieldValueColumns.view());
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<WorkflowTransitionEvent>& record_shape(const WorkflowTransitionEvent*) {
  static const auto* shape = [] {
    using E = WorkflowTransitionEvent;
    auto* s =
        new jsonr::RecordShape<E>("struct WorkflowTransitionEvent");
    s->field<&E::id>("id", Presence::kRequired)
        .field<&E::block_id>("blockId", Presence::kRequired)
        .field<&E::field_def_id>("fieldDefId", Presence::kRequired)
        .field<&E::from_state_id>("fromStateId", Presence::kOptional)
        .field<&E::to_state_id>("toStateId", Presence::kRequired)
        .field<&E::actor>("actor", Presence::kRequired)
        .field<&E::note>("note", Presence::kRequired)
        .field<&E::created_at>("createdAt", Presence::kRequired)
        .columns(kWorkflowEventColumns.view());
    return s;
  }();
  return *shape;
}

// Unlike the two shapes above, this one names no columns, so it describes the JSON form only and
// not a row.
const jsonr::RecordShape<AggregationBundlePage>& record_shape(const AggregationBundlePage*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<AggregationBundlePage>("struct AggregationBundlePage");
    s->field<&AggregationBundlePage::page_id>("pageId", Presence::kRequired)
        .field<&AggregationBundlePage::page_title>("pageTitle", Presence::kRequired);
    return s;
  }();
  return *shape;
}

void to_json(json& j, const AggregationBundle& b) {
  // Starting from json::object() makes a bundle without values give {} here; a default json would
  // give null. A member added to this function must also go into aggregation_bundle_text, or the
  // two forms stop agreeing.
  json values = json::object();
  for (const auto& [block_id, list] : b.field_values) values[block_id] = list;
  j = json{{"blocks", b.blocks}, {"fieldValues", std::move(values)}, {"pages", b.pages}, {"truncated", b.truncated}};
}

namespace {

// One value as the record writer puts it with sorted keys (all four are
// always present), without walking the record's members.
void append_value_text(std::string& out, const FieldValue& v) {
  // The keys are literals in alphabetical order, so a new FieldValue member has to be added here
  // by hand at its sorted place.
  out += "{\"blockId\":";
  jsontext::append(out, v.block_id);
  out += ",\"fieldDefId\":";
  jsontext::append(out, v.field_def_id);
  out += ",\"id\":";
  jsontext::append(out, v.id);
  out += ",\"value\":";
  jsontext::append(out, v.value);
  out.push_back('}');
}

}  // namespace

std::string aggregation_bundle_text(const AggregationBundle& bundle) {
  // The estimate only sizes the reservation: too low costs a regrowth, never a wrong result. For
  // one value the braces, keys, quotes and colons take 49 bytes, so 60 leaves room for the comma;
  // escaped characters can still exceed it.
  size_t estimate = 64;
  for (const blocks::Block& b : bundle.blocks) estimate += 300 + b.content.size() + b.meta.size();
  for (const auto& [block_id, list] : bundle.field_values) {
    estimate += block_id.size() + 8;
    for (const FieldValue& v : list)
      estimate += 60 + v.id.size() + v.block_id.size() + v.field_def_id.size() + v.value.size();
  }
  std::string out;
  out.reserve(estimate);
  // Members in key order, as the value writer sorts them.
  out += "{\"blocks\":[";
  const auto& block_shape = blocks::record_shape(static_cast<const blocks::Block*>(nullptr));
  for (size_t k = 0; k < bundle.blocks.size(); ++k) {
    if (k != 0) out.push_back(',');
    block_shape.append_text(bundle.blocks[k], out, /*sorted=*/true);
  }
  out += "],\"fieldValues\":{";
  // A range loop has no index, hence the flag for the comma. Entries come out in the container's
  // iteration order, so the text equals the sorted dump only while that order is ascending by
  // block id.
  bool first = true;
  for (const auto& [block_id, list] : bundle.field_values) {
    if (!first) out.push_back(',');
    first = false;
    jsontext::append_key(out, block_id);
    out.push_back('[');
    for (size_t k = 0; k < list.size(); ++k) {
      if (k != 0) out.push_back(',');
      append_value_text(out, list[k]);
    }
    out.push_back(']');
  }
  out += "},\"pages\":[";
  const auto& page_shape = record_shape(static_cast<const AggregationBundlePage*>(nullptr));
  for (size_t k = 0; k < bundle.pages.size(); ++k) {
    if (k != 0) out.push_back(',');
    page_shape.append_text(bundle.pages[k], out, /*sorted=*/true);
  }
  out += "],\"truncated\":";
  jsontext::append(out, bundle.truncated);
  out.push_back('}');
  return out;
}

}  // namespace tavrin::supertags
