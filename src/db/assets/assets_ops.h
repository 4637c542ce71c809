// The asset operations whose command and tool read one argument record,
// declared once: the records, what each door needs to know of them, and
// their bodies (commands/operation.h). The commands and the agent's
// workspace tools are built from this one table.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "commands/operation.h"
#include "common/record_shape.h"

namespace tavrin::assets {

// In the order the command list gives them.
std::span<const ops::OperationEntry> operations();

// What rebuild_asset_refs reads: the space as given, none when absent, for
// each door to complete in its own way.
struct RebuildRefsArgs {
  std::optional<std::string> space_id;
};
const jsonr::RecordShape<RebuildRefsArgs>& rebuild_refs_shape();

}  // namespace tavrin::assets
