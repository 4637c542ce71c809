// The commit trace of test servers: one line per command run, saying
// whether it committed anything (as the durability witness saw it) and
// whether it succeeded, so the end-to-end suite can check that a command
// not marked read-only writes in some call, and one marked read-only in
// none. Production never installs it; then a command pays one relaxed
// atomic load.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/status.h"

namespace tavrin::dispatch {

// Appends the trace to `file` (created when missing) from now on.
// Requires: the durability witness is installed, before the first command.
Status trace_commands_to(const std::filesystem::path& file);

// Notes one command: "<name> <committed 0|1> <succeeded 0|1>".
void trace_command(std::string_view name, bool committed, bool succeeded);

}  // namespace tavrin::dispatch
