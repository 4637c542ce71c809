// The one entry point of every named command: feature gate, lookup, the
// connection lock (or a read connection for a read-only command), run, and
// the checks that keep one failing command from hurting the next.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/file_reply.h"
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

// What a command answers: the JSON text of its result, or a file whose
// bytes are the result, opened under the connection lock and read by the
// caller after the lock is released (commands/file_reply.h).
using CommandReply = std::variant<std::string, commands::FileReply>;

// Runs one command. Errors come back as their text; the caller answers
// 400. Never throws: a fault inside a handler becomes an error reply.
Result<CommandReply> dispatch_reply(DispatchContext& ctx, std::string_view name, const json& args);

// dispatch_reply with a file's text read whole: the JSON text of the
// result, for callers that keep answers in memory.
Result<std::string> dispatch_command(DispatchContext& ctx, std::string_view name, const json& args);

}  // namespace tavrin::dispatch
