// Temporary until the settings store lands.
#include "server/server.h"

namespace tavrin::server {
Status run_server(ServerConfig) { return Status::internal("server not available"); }
}  // namespace tavrin::server
