/*
 * Builds a dispatch context for a single call and parses the text that comes back; an error from
 * the dispatcher returns before the parse.
 */
#include "support/run_command.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/dispatcher.h"

namespace tavrin::testing {

Result<json> run_command(db::DatabaseHandle& db, const commands::CommandRegistry& registry, std::string_view name,
                         const json& args) {
  std::vector<dispatch::FeatureGroup> none;
  dispatch::DispatchContext ctx{db, nullptr, none, registry};
  TAVRIN_ASSIGN_OR_RETURN(std::string text, dispatch::dispatch_command(ctx, name, args));
  return json::parse(text);
}

}  // namespace tavrin::testing
