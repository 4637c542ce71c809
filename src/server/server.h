// Start-up, serving, and the clean stop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/status.h"
#include "dispatch/features.h"

namespace tavrin::server {

struct ServerConfig {
  std::string host = "127.0.0.1";
  uint16_t port = 1428;
  std::filesystem::path data_dir;
  std::filesystem::path db_file;
  std::optional<std::filesystem::path> web_dir;
  std::optional<std::string> token;
  bool allow_unauthenticated = false;
  std::vector<dispatch::FeatureGroup> disabled;  // sorted, no duplicates
};

inline constexpr const char* kExposureError =
    "TAVRIN_SERVER_TOKEN or --token is required when tavrin-server is not bound to a loopback host";

// Exposure rule, bind, open the database, start-up maintenance, settings,
// the connection loop (http/connection_loop.h), ready record; then serves
// until SIGINT or SIGTERM. A stop finishes the commands in flight (10 s at
// most), empties the write-ahead log into the database and returns OK;
// the caller then ends the process at once, with threads still running.
// A stop during start-up returns OK between two steps; a second signal
// ends the process at once. Returns the error of a failed start-up.
Status run_server(ServerConfig config);

}  // namespace tavrin::server
