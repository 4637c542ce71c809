// An operation of the workspace, declared once: its name, its argument
// record (a record shape, which also gives the JSON Schema the model sees),
// the facts the doors need, and one typed body. The three doors an
// operation is reached through are adapters over the declaration:
//   - the command (add_operations below) reads the record with the command
//     wording and replies with the body's result as JSON;
//   - the agent tool (agent/workspace/tool_args.h) reads it with the tool
//     wording and describes it to the model with the record's schema;
//   - the action (services/actions/arms.h) reads it with the action wording
//     and reports the entity the body touched.
// Each door signs what it writes with its own actor ("user" for commands,
// "ai" for tools, the invocation's actor for actions): an argument record
// with a member `actor` receives it before its members are read (so a
// record that reads an `actor` of its own from the arguments keeps that).
//
// An area declares its operations in one table (a function returning a
// span of OperationEntry) and hands that table to each door's registration.
//
//   struct DeleteNoteArgs { std::string note_id; std::string actor; };
//   Status delete_note_op(db::Database& db, const DeleteNoteArgs& a);
//   constexpr OperationEntry kOps[] = {
//       declare<&note_args_shape, &delete_note_op>({.name = "delete_note", ...}),
//   };
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/arg_reader.h"
#include "common/json.h"
#include "common/status.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::ops {

using jsonr::Door;

// How an action reports the entity its operation touched: the record the
// body returned (created or changed, by its `id`), or the entity the
// argument `entity_key` names (deleted).
enum class ActionEffect : uint8_t { kNone, kCreated, kChanged, kDeleted };

// What is said of an operation, apart from its record and body.
struct OperationFacts {
  std::string_view name;     // the command's name, and the tool's where it has one
  std::string_view summary;  // one line for the command list
  // The command only reads, on every path: it may run on a read connection
  // beside writers.
  bool read_only = false;
  // The tool: what the model reads of it (empty: the operation has no tool
  // door) and whether a successful call changes workspace data.
  std::string_view tool_description = {};
  bool mutates = false;
  std::string_view tool_name = {};  // where the tool is named otherwise than the command
  // The action: its id ("workbenches.update"; empty: no action door), how
  // its result names the entity, the entity's table and, for a deletion,
  // the argument that names it.
  std::string_view action_id = {};
  ActionEffect action_effect = ActionEffect::kNone;
  std::string_view action_entity = {};
  // The argument that names the entity where the body returns no record
  // with an id (a deletion, or a change answered with null).
  std::string_view entity_key = {};
  // False: the command keeps a handler of its own (or there is none), and
  // add_operations leaves the entry out; the other doors are still built
  // from the declaration.
  bool command_door = true;
  // Set by declare_text: the body answers JSON text, which the command door
  // sends as it stands and the other doors parse.
  bool text_reply = false;
};

// The body's result as a door takes it: the JSON value (or, for a
// text_reply operation, its JSON text, with data null), and the id of the
// record it returned (empty when it returned none).
struct Outcome {
  json data;
  std::string id;
  std::string text;

  // The value, parsed from the text where the body answered text.
  json value() &&;
};

using OperationRun = Result<Outcome> (*)(db::Database& db, const json& args, Door door, std::string_view actor);

struct OperationEntry {
  OperationFacts facts;
  const jsonr::internal::RecordDesc& (*record)() = nullptr;
  OperationRun run = nullptr;

  std::string_view tool() const { return facts.tool_name.empty() ? facts.name : facts.tool_name; }
};

// The record of an operation that takes no arguments.
struct NoArgs {};
const jsonr::RecordShape<NoArgs>& no_args_shape();

// The entry of `entries` named `name` (its command name), or null.
const OperationEntry* find_operation(std::span<const OperationEntry> entries, std::string_view name);

namespace internal {

template <class T>
struct ShapeOf;
template <class T>
struct ShapeOf<const jsonr::RecordShape<T>& (*)()> {
  using Args = T;
};

template <auto Shape>
const jsonr::internal::RecordDesc& record_of() {
  return Shape().desc();
}

template <class R>
std::string id_of(const R& r) {
  if constexpr (requires { r.id; }) {
    return std::string(r.id);
  } else {
    return std::string();
  }
}

template <auto Shape, auto Body>
Result<Outcome> run_operation(db::Database& db, const json& args, Door door, std::string_view actor) {
  using Args = typename ShapeOf<decltype(Shape)>::Args;
  // The signer goes in before the members are read, so a member the record
  // itself reads from the arguments is never overwritten by it.
  Result<Args> a = Shape().initial_value();
  if constexpr (requires { a->actor = std::string(actor); }) a->actor = std::string(actor);
  if (Status st = jsonr::read_args_into(Shape().desc(), args, door, &*a); !st.ok()) return st;
  using Returned = decltype(Body(db, *a));
  if constexpr (std::is_same_v<Returned, Status>) {
    Status st = Body(db, *a);
    if (!st.ok()) return st;
    return Outcome{json(), std::string()};
  } else {
    Returned r = Body(db, *a);
    if (!r.ok()) return r.status();
    std::string id = id_of(*r);
    return Outcome{json(std::move(*r)), std::move(id)};
  }
}

template <auto Shape, auto Body>
Result<Outcome> run_text_operation(db::Database& db, const json& args, Door door, std::string_view actor) {
  using Args = typename ShapeOf<decltype(Shape)>::Args;
  Result<Args> a = Shape().initial_value();
  if constexpr (requires { a->actor = std::string(actor); }) a->actor = std::string(actor);
  if (Status st = jsonr::read_args_into(Shape().desc(), args, door, &*a); !st.ok()) return st;
  Result<std::string> text = Body(db, *a);
  if (!text.ok()) return text.status();
  Outcome out;
  out.text = std::move(*text);
  return out;
}

}  // namespace internal

// The entry of an operation whose record has the shape `Shape()` (a
// function returning the record's shape) and whose body is `Body`
// (Result<R> or Status of (db::Database&, const Args&)).
template <auto Shape, auto Body>
constexpr OperationEntry declare(OperationFacts facts) {
  return OperationEntry{facts, &internal::record_of<Shape>, &internal::run_operation<Shape, Body>};
}

// The same for a body that answers JSON text (Result<std::string>): large
// answers written straight from their rows.
template <auto Shape, auto Body>
constexpr OperationEntry declare_text(OperationFacts facts) {
  facts.text_reply = true;
  return OperationEntry{facts, &internal::record_of<Shape>, &internal::run_text_operation<Shape, Body>};
}

}  // namespace tavrin::ops

namespace tavrin::commands {

// Registers the command door of every entry that has one: the record read
// with the command wording, signed "user", the result (null for none) as
// the reply, or its text for a text_reply operation.
void add_operations(CommandRegistry& registry, std::span<const ops::OperationEntry> entries);

}  // namespace tavrin::commands
