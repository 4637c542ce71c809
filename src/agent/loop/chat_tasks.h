// Agent chat tasks: start_agent_chat and continue_agent_chat prepare a run on
// the connection thread (arguments, system text, stored conversation, model
// provider) and hand it to a background AI task whose events the client
// polls; run_agent_task is that task's work.
#pragma once

#include <memory>
#include <string>

#include "agent/loop/agent_loop.h"
#include "agent/tasks.h"

namespace tavrin::commands {
class CommandRegistry;
}
namespace tavrin::config {
class SettingsStore;
}

namespace tavrin::agent {

// The run limits from the AI behaviour settings (the defaults when they
// cannot be read) and the active profile's input limit.
AgentRunConfig agent_run_config(config::SettingsStore& settings);

// Registers and spawns the task: every event goes into the task's window
// until the task is cancelled; a run that ends without a terminal event
// gets `done`, a cancelled one "Task cancelled", a failed one its text.
void spawn_agent_run(std::shared_ptr<AiTaskState> state, const std::string& task_id, CancelToken cancel,
                     std::shared_ptr<AgentRunContext> context);

// start_agent_chat and continue_agent_chat; they run without the shared
// connection lock (each task opens its own connection).
void register_chat_commands(commands::CommandRegistry& r, std::shared_ptr<AiTaskState> state);

}  // namespace tavrin::agent
