// The export command: reads the scope and answers the collected payload.
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "common/time.h"
#include "services/export/export.h"
#include "services/export/export_json.h"

namespace tavrin::exporting {

namespace {

using commands::CommandContext;

// A present scope of any type, null included, goes to the reader; the
// payload can be large and is written as text.
Result<std::string> handle_collect_export_payload(CommandContext& ctx, const json& args) {
  const json* value = args::find(args, "scope");
  if (value == nullptr) return Status::invalid_argument("Missing argument: scope");
  TAVRIN_ASSIGN_OR_RETURN(ExportScope scope, parse_export_scope(*value));
  TAVRIN_ASSIGN_OR_RETURN(ExportPayload payload, collect_export_payload(ctx.db(), scope, now_rfc3339()));
  return payload_text(payload);
}

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  r.add({.name = "collect_export_payload",
         .summary = "Collect the pages, blocks, supertags, views, annotations, field values and attachment list of "
                    "an export scope.",
         .read_only = true,
         .handler = handle_collect_export_payload});
}

}  // namespace tavrin::exporting
