// Start-up, and the threads that accept and serve connections.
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
// ready record, then the connection threads (http/connection_pool.h).
// Returns only on a start-up failure.
Status run_server(ServerConfig config);

}  // namespace tavrin::server
