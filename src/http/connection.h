// One connection: read one request, route it, write one reply, close.
//
// States: reading (the head must arrive within 30 s, the body has no time
// limit but is bounded at 16 MiB in all) -> routing -> answering -> closed.
// A connection never returns to reading; there is no keep-alive.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "dispatch/features.h"
#include "http/auth.h"
#include "http/response.h"
#include "platform/socket.h"

namespace tavrin::db {
class DatabaseHandle;
}
namespace tavrin::config {
class SettingsStore;
}
namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::http {

// What every connection thread shares; built once at start-up, read-only
// afterwards (the database and settings guard themselves).
struct ServerState {
  std::shared_ptr<db::DatabaseHandle> db;
  std::shared_ptr<config::SettingsStore> settings;
  AuthState auth;
  std::vector<dispatch::FeatureGroup> disabled;
  std::optional<std::filesystem::path> web_dir;
  std::unique_ptr<commands::CommandRegistry> registry;
};

inline constexpr int kHeadTimeoutMs = 30000;

// Serves one request on `sock` and closes it. Never throws.
void handle_connection(platform::Socket sock, ServerState& state);

// Routes a complete request to its reply (no socket I/O), for tests.
HttpResponse route_request(ServerState& state, const struct RequestHead& head, std::string_view body);

// Parses a command body: empty -> {}, else one JSON document; too deep or
// malformed input fails with a text that says so.
Result<json> parse_command_body(std::string_view body);

}  // namespace tavrin::http
