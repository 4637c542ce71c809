// The third step of a command handler: an operation's outcome as the reply.
//
//   TAVRIN_ASSIGN_OR_RETURN(auto id, args::require_string(args, "id"));
//   return commands::reply(get_block(ctx.db(), id));
#pragma once

#include <utility>

#include "common/json.h"
#include "common/status.h"

namespace tavrin::commands {

// The value as JSON (through its record shape, or its area's own to_json),
// or the failure as it is.
template <class T>
Result<json> reply(Result<T>&& result) {
  if (!result.ok()) return result.status();
  return json(std::move(*result));
}

// null on success, or the failure as it is.
Result<json> reply(const Status& status);

}  // namespace tavrin::commands
