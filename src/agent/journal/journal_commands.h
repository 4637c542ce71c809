// The journal's command for clients: the preview of a pending tool call.
#pragma once

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::agent {

// preview_agent_tool_diff: the preview (change records and fingerprint) a
// client shows before the user approves a mutating call. Reads only.
void register_journal_commands(commands::CommandRegistry& r);

}  // namespace tavrin::agent
