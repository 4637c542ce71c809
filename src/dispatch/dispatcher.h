// The one entry point of every named command: feature gate, lock, lookup,
// run, and the checks that keep one failing command from hurting the next.
#pragma once

#include <string_view>
#include <vector>

#include "commands/registry.h"
#include "common/json.h"
#include "common/status.h"
#include "dispatch/features.h"

namespace tavrin::dispatch {

struct DispatchContext {
  db::DatabaseHandle& db;
  config::SettingsStore* settings;
  const std::vector<FeatureGroup>& disabled;
  const commands::CommandRegistry& registry;
};

// Runs one command and returns the JSON text of its result. Errors come
// back as their text; the caller answers 400. Never throws: a fault inside
// a handler becomes an error reply.
Result<std::string> dispatch_command(DispatchContext& ctx, std::string_view name, const json& args);

}  // namespace tavrin::dispatch
