// Command registry.
#include "commands/registry.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "commands/reply.h"

namespace tavrin::commands {

void CommandRegistry::add(CommandEntry cmd) {
  auto owned = std::make_unique<CommandEntry>(std::move(cmd));
  std::string_view key = owned->name;
  if (commands_.count(key) != 0) {
    if (duplicate_.empty()) duplicate_ = owned->name;
    return;
  }
  commands_.emplace(key, std::move(owned));
}

const CommandEntry* CommandRegistry::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : it->second.get();
}

std::vector<std::string_view> CommandRegistry::names() const {
  std::vector<std::string_view> out;
  out.reserve(commands_.size());
  for (const auto& [name, entry] : commands_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tavrin::commands

namespace tavrin::commands {

Result<json> reply(const Status& status) {
  if (!status.ok()) return status;
  return json(nullptr);
}

}  // namespace tavrin::commands
