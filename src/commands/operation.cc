// The command door of declared operations.
#include "commands/operation.h"

#include <nlohmann/json.hpp>

#include "commands/registry.h"

namespace tavrin::ops {

// Turns operation rows into command registry entries and unpacks their outcomes. add_operations
// picks a handler form for each row; when called, the handler runs the row's body, passes a failed
// status on, and otherwise moves out the JSON value or the text. value() gives JSON in either
// case, parsing only when the text is not empty.
json Outcome::value() && {
  if (text.empty()) return std::move(data);
  // The body wrote the text from records, so it parses.
  return json::parse(text);
}

const jsonr::RecordShape<NoArgs>& no_args_shape() {
  // Built on the first call, which the language makes thread-safe for a local static, and never
  // deleted, so the returned reference stays valid through shutdown.
  static const auto* s = new jsonr::RecordShape<NoArgs>("struct NoArgs");
  return *s;
}

const OperationEntry* find_operation(std::span<const OperationEntry> entries, std::string_view name) {
  for (const OperationEntry& e : entries) {
    if (e.facts.name == name) return &e;
  }
  return nullptr;
}

}  // namespace tavrin::ops

namespace tavrin::commands {

void add_operations(CommandRegistry& registry, std::span<const ops::OperationEntry> entries) {
  for (const ops::OperationEntry& e : entries) {
    if (!e.facts.command_door) continue;
    const ops::OperationRun run = e.run;
    // The entry copies the name and texts but keeps a pointer to the row itself, so the table
    // behind `entries` must outlive the registry.
    CommandEntry entry{.name = std::string(e.facts.name),
                       .summary = std::string(e.facts.summary),
                       .read_only = e.facts.read_only,
                       .writer_reason = std::string(e.facts.writer_reason),
                       .lock = e.facts.lock,
                       .operation = &e};
    // Tested first because such a row has a null `run`, which the two handlers below would call.
    if (e.command_run != nullptr) {
      entry.handler = Handler([run = e.command_run](CommandContext& ctx, const json& args) -> Result<json> {
        Result<ops::Outcome> out = run(ctx, args);
        if (!out.ok()) return out.status();
        return std::move(out->data);
      });
    } else if (e.facts.text_reply) {
      entry.handler = TextHandler([run](CommandContext& ctx, const json& args) -> Result<std::string> {
        Result<ops::Outcome> out = run(ctx.db(), args, ops::Door::kCommand, kCommandActor);
        if (!out.ok()) return out.status();
        return std::move(out->text);
      });
    } else {
      entry.handler = Handler([run](CommandContext& ctx, const json& args) -> Result<json> {
        Result<ops::Outcome> out = run(ctx.db(), args, ops::Door::kCommand, kCommandActor);
        if (!out.ok()) return out.status();
        return std::move(out->data);
      });
    }
    registry.add(std::move(entry));
  }
}

}  // namespace tavrin::commands
