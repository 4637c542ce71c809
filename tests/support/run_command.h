// Runs one command through the dispatcher on a test database, the way a
// request runs it, and parses its reply.
#pragma once

#include <string_view>

#include "commands/registry.h"
#include "common/json.h"
#include "common/status.h"
#include "db/handle.h"

namespace tavrin::testing {

// The parsed JSON reply, or the command's error; no feature group disabled,
// no settings store.
Result<json> run_command(db::DatabaseHandle& db, const commands::CommandRegistry& registry, std::string_view name,
                         const json& args);

}  // namespace tavrin::testing
