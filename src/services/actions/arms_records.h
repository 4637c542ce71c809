// The result shapes most arms end with, built from what their operation
// gave: a record (data its own JSON form, the reference its `id`) or a
// deletion by the id the arm read from its input (data null).
//
// The record's JSON form comes from its area's JSON header, which the arm's
// file includes.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "common/status.h"
#include "services/actions/arms.h"

namespace tavrin::actions {

// The entity type of results that name a block.
inline constexpr std::string_view kBlocksEntity = "blocks";

// The created shape for a new record, or the operation's failure as it is.
template <class T>
Result<ActionResult> created_record_result(const DispatchContext& ctx, Result<T>&& record,
                                           std::string_view entity_type) {
  if (!record.ok()) return record.status();
  std::string id = record->id;
  return created_action_result(ctx, json(std::move(*record)), std::string(entity_type), std::move(id));
}

// The changed shape for an updated record, or the operation's failure.
template <class T>
Result<ActionResult> changed_record_result(const DispatchContext& ctx, Result<T>&& record,
                                           std::string_view entity_type) {
  if (!record.ok()) return record.status();
  std::string id = record->id;
  return changed_action_result(ctx, json(std::move(*record)), std::string(entity_type), std::move(id));
}

// Reads the required text `key`, runs `op` on it and reports the deleted
// shape with that id, whether or not a row went; only the operation's
// failure fails it. (Defined with the page and block arms.)
Result<ActionResult> delete_by_input_id(DispatchContext& ctx, std::string_view key, std::string_view entity_type,
                                        Status (*op)(db::Database&, std::string_view));

}  // namespace tavrin::actions
