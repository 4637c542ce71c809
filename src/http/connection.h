// One connection: read one request, route it, write one reply, close.
//
// States and what ends each one early (time-outs as in IoTimeouts):
//   reading the head  - the whole head must arrive within 30 s;
//   reading the body  - at most 30 s may pass without a byte, 16 MiB in all
//                       (larger: 413, then the write side is shut and the
//                       rest drained briefly so the client sees the reply);
//   routing           - no I/O;
//   answering         - a reply the client takes no byte of for 30 s is
//                       abandoned; a file's bytes are read as they are
//                       written (in chunks when over 1 MiB of text), with
//                       no lock held, and a read that fails part way ends
//                       the connection before the last chunk;
//   closed.
// A connection never returns to reading; there is no keep-alive. So a
// silent or stalled client holds its thread and descriptor for 30 s at most.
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

inline constexpr int kHeadTimeoutMs = 30000;
inline constexpr int kBodyStallTimeoutMs = 30000;
inline constexpr int kWriteStallTimeoutMs = 30000;

// How long a connection waits on a silent client; tests shorten them.
struct IoTimeouts {
  int head_ms = kHeadTimeoutMs;               // for the whole head
  int body_stall_ms = kBodyStallTimeoutMs;    // between two reads of the body
  int write_stall_ms = kWriteStallTimeoutMs;  // between two writes of the reply
};

// What every connection thread shares; built once at start-up, read-only
// afterwards (the database and settings guard themselves).
struct ServerState {
  std::shared_ptr<db::DatabaseHandle> db;
  std::shared_ptr<config::SettingsStore> settings;
  AuthState auth;
  std::vector<dispatch::FeatureGroup> disabled;
  std::optional<std::filesystem::path> web_dir;
  std::unique_ptr<commands::CommandRegistry> registry;
  IoTimeouts timeouts;
};

// Serves one request on `sock` and closes it. Never throws.
void handle_connection(platform::Socket sock, ServerState& state);

// Routes a complete request to its reply (no socket I/O), for tests.
HttpResponse route_request(ServerState& state, const struct RequestHead& head, std::string_view body);

// Parses a command body: empty -> {}, else one JSON document; too deep or
// malformed input fails with a text that says so.
Result<json> parse_command_body(std::string_view body);

}  // namespace tavrin::http
