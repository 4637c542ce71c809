// Command registry.
#include "commands/registry.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "commands/reply.h"

namespace tavrin::commands {

// Stores command entries by name and takes argument specs apart for the reference. Each entry
// lives on the heap and its map key is a view of its own name, so that name must not change once
// added. add() keeps the first entry of a name and drops later ones; find() and names() hand out
// pointers and views that last only as long as the entries.
void CommandRegistry::add(CommandEntry cmd) {
  auto owned = std::make_unique<CommandEntry>(std::move(cmd));
  std::string_view key = owned->name;
  if (commands_.count(key) != 0) {
    // Only the first repeated name is remembered; later ones leave it as it is.
    if (duplicate_.empty()) duplicate_ = owned->name;
    return;
  }
  commands_.emplace(key, std::move(owned));
}

const CommandEntry* CommandRegistry::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : it->second.get();
}

// Strips the marks in a fixed order: "?taskId|task_id:u32" loses `?` (not required), then gives
// `u32` as kind and `task_id` as alias, leaving `taskId` as key. The parts are views into the text
// of `spec`, which must outlive the result.
ArgSpec parse_arg_spec(std::string_view spec) {
  ArgSpec out;
  if (spec.starts_with('?')) {
    out.required = false;
    spec.remove_prefix(1);
  }
  if (const size_t colon = spec.find(':'); colon != std::string_view::npos) {
    out.kind = spec.substr(colon + 1);
    spec = spec.substr(0, colon);
  }
  if (const size_t bar = spec.find('|'); bar != std::string_view::npos) {
    out.alias = spec.substr(bar + 1);
    spec = spec.substr(0, bar);
  }
  out.key = spec;
  return out;
}

std::string_view arg_kind_text(std::string_view kind) {
  struct Kind {
    std::string_view name;
    std::string_view text;
  };
  // The kinds of commands/forward.h, and those of records and lists.
  static constexpr Kind kKinds[] = {
      {"", "string"},           {"u32", "integer"},          {"i64", "integer"},
      {"i32", "integer"},       {"f64", "number"},           {"bool", "boolean"},
      {"strings", "array of strings"}, {"json", "any JSON value"}, {"object", "object"},
      {"array", "array"},       {"bytes", "array of integers 0 to 255"},
  };
  for (const Kind& k : kKinds) {
    if (k.name == kind) return k.text;
  }
  return {};
}

std::vector<std::string_view> CommandRegistry::names() const {
  std::vector<std::string_view> out;
  out.reserve(commands_.size());
  for (const auto& [name, entry] : commands_) out.push_back(name);
  // The hash map iterates in no fixed order, so the sort is what makes the list stable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tavrin::commands

namespace tavrin::commands {

// Success carries no value here, so it is answered as JSON null.
Result<json> reply(const Status& status) {
  if (!status.ok()) return status;
  return json(nullptr);
}

}  // namespace tavrin::commands
