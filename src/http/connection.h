// One request's answer: the origin check, then routing by method and path
// to health, the command dispatcher, static files and the release routes.
// The connection itself (reading, writing, time-outs) is the connection
// loop's (http/connection_loop.h); nothing here touches a socket.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "dispatch/features.h"
#include "http/auth.h"
#include "http/connection_loop.h"
#include "http/response.h"
#include "http/static_files.h"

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

class RequestBuffer;

// What every worker shares; built once at start-up, read-only afterwards
// (the database and settings guard themselves).
struct ServerState {
  std::shared_ptr<db::DatabaseHandle> db;
  std::shared_ptr<config::SettingsStore> settings;
  AuthState auth;
  std::vector<dispatch::FeatureGroup> disabled;
  std::unique_ptr<WebDir> web_dir;  // null: none
  std::unique_ptr<commands::CommandRegistry> registry;
};

// The reply to a request that has arrived whole.
Answer answer_request(ServerState& state, const RequestBuffer& request);

// Whether answering the request waits on nothing but the page cache: a
// static file, which takes no command and no lock.
bool is_quick(const RequestBuffer& request);

// What answering the request takes, reserved from the memory budget
// before its body is parsed: when a command will parse it (an authorised
// command request with a body), the request's bytes, the bound of its
// parsed value and what the command makes of its strings; else 0.
uint64_t body_reservation(const ServerState& state, const RequestBuffer& request);

// Routes a complete request to its reply (no socket I/O), for tests.
HttpResponse route_request(ServerState& state, const struct RequestHead& head, std::string_view body);

// Parses a command body: empty -> {}, else one JSON document; too deep or
// malformed input fails with a text that says so.
Result<json> parse_command_body(std::string_view body);

}  // namespace tavrin::http
