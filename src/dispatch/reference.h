// The generated reference of the commands and the agent's tools, written
// from the registry and the tool catalogue: what docs/commands.md and
// docs/tools.md hold (tools/make_reference.cc writes them, a test checks
// the checked-in files against these texts).
#pragma once

#include <string>
#include <vector>

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::dispatch {

// Every command in name order: its summary, whether it only reads, and,
// for a command declared as an operation, its arguments (key, where it is
// read from, type, presence).
std::string commands_reference(const commands::CommandRegistry& registry);

// What keeps the commands' reference from saying what to write: an object
// argument or member with no members or note, a node with no type, a note
// naming no argument, two sets under one name. Empty when there is none.
std::vector<std::string> reference_faults(const commands::CommandRegistry& registry);

// Every tool in catalogue order: whether it changes data, its arguments
// from its schema (key, type, presence, allowed values, default), and
// what the model is told of it.
std::string tools_reference();

// As reference_faults, for the tools: an object argument or member whose
// schema and declaration give no members or note, a note naming no
// argument.
std::vector<std::string> tools_reference_faults();

}  // namespace tavrin::dispatch
