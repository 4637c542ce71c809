// The automation operations that a command and an agent tool both reach,
// declared once: their argument records, what each door needs to know of
// them, and their bodies (commands/operation.h). The commands and the
// definitions of the agent's automation tools are built from this table.
//
// The tools read the model's argument text with the record reader itself,
// whose errors (positions included) the model repairs its call from, and
// answer record text: each keeps a body of its own (agent/read_tools),
// reading the records below where it takes arguments.
#pragma once

#include <span>
#include <string>

#include "commands/operation.h"
#include "common/record_shape.h"

namespace tavrin::automation {

struct RuleEnabledArgs {
  std::string id;
  bool enabled = false;
};
const jsonr::RecordShape<RuleEnabledArgs>& rule_enabled_shape();

// The id of a rule (deletion) or of a run (running, cancelling): the two
// records differ only in the name their errors carry.
struct AutomationIdArgs {
  std::string id;
};
const jsonr::RecordShape<AutomationIdArgs>& rule_id_shape();
const jsonr::RecordShape<AutomationIdArgs>& run_id_shape();

// In the order of the command list.
std::span<const ops::OperationEntry> operations();

}  // namespace tavrin::automation
