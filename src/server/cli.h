// The command line of tavrin-server.
#pragma once

#include <string>
#include <vector>

#include "common/status.h"
#include "server/server.h"

namespace tavrin::server {

// Outcome of reading the command line: a config to run, or an exit.
struct CliOutcome {
  bool run = false;
  ServerConfig config;
  int exit_code = 0;
  std::string out;  // for standard output (help)
  std::string err;  // for standard error
};

// Parses arguments (argv[0] included) and resolves the paths. Reads
// TAVRIN_SERVER_TOKEN when --token is absent.
CliOutcome parse_command_line(const std::vector<std::string>& argv);

// The process entry: parse, run_server, print failures; the exit status.
int run_main(int argc, char** argv);

}  // namespace tavrin::server
