// The export command: reads the scope and answers the collected payload.
#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "commands/registry.h"
#include "common/json_reader.h"
#include "common/time.h"
#include "services/export/export.h"
#include "services/export/export_json.h"

namespace tavrin::exporting {

namespace {

struct ExportArgs {
  ExportScope scope;
};

// A present scope of any type, null included, goes to the scope's reader,
// whose message refuses what it does not take.
const jsonr::RecordShape<ExportArgs>& export_args_shape() {
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<ExportArgs>("struct ExportArgs");
    s->field<&ExportArgs::scope>("scope", jsonr::Presence::kRequired).argument();
    return s;
  }();
  return *s;
}

// The payload can be large and is written as text.
Result<std::string> export_payload_text(db::Database& db, const ExportArgs& a) {
  TAVRIN_ASSIGN_OR_RETURN(ExportPayload payload, collect_export_payload(db, a.scope, now_rfc3339()));
  return payload_text(payload);
}

constexpr ops::OperationEntry kExportCalls[] = {
    ops::declare_text<&export_args_shape, &export_payload_text>({
        .name = "collect_export_payload",
        .summary = "Collect the pages, blocks, supertags, views, annotations, field values and attachment list of "
                   "an export scope.",
        .read_only = true,
    }),
};

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, kExportCalls);
}

}  // namespace tavrin::exporting
