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

// Every command in name order: its summary, whether it only reads, its
// arguments (key, second spelling, type, presence) with the members of
// object arguments nested as their readers read them, the texts a closed
// set takes and what the declarations add (jsonr::ArgDoc), and, where a
// client follows it, the members of its answer; then every named set of
// texts with the arguments that take it.
std::string commands_reference(const commands::CommandRegistry& registry);

// What keeps the commands' reference from saying what to write: an object
// argument or member with no members or note, a node with no type, a note
// naming no argument, two sets under one name, a member held to a set its
// tool's schema offers other values for. Empty when there is none.
std::vector<std::string> reference_faults(const commands::CommandRegistry& registry);

// Every tool in catalogue order: whether it changes data, its arguments
// from its schema, nested (key, type, presence, allowed values, default),
// with what its declaration adds where the schema leaves an object bare,
// and what the model is told of it; then the named sets the tools take.
std::string tools_reference();

// As reference_faults, for the tools: an object argument or member whose
// schema and declaration give no members or note, a note naming no
// argument.
std::vector<std::string> tools_reference_faults();

}  // namespace tavrin::dispatch
