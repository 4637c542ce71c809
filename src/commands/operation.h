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
// The row holds the facts of every door, those read away from the door
// too: the tool's routing groups and how the agent previews its change, the
// action's catalogue entry and input schema. Where an order is fixed
// elsewhere (the action catalogue, a routing group, a tool family), the
// name is listed there again, and a test holds the list to the rows.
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
//
// An operation only clients reach, whose body needs more of the server
// than one connection (the data folder, the settings store, the handle of a
// command that manages its own storage), is declared with declare_command:
// its body takes the command's context, and it has no other door.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "commands/lock_mode.h"
#include "common/arg_doc.h"
#include "common/arg_reader.h"
#include "common/json.h"
#include "common/status.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::commands {
class CommandContext;
class CommandRegistry;
}

namespace tavrin::ops {

using jsonr::Door;

// How an action reports the entity its operation touched: the record the
// body returned (created or changed, by its `id`), or the entity the
// argument `entity_key` names (deleted).
enum class ActionEffect : uint8_t { kNone, kCreated, kChanged, kDeleted };

// How the agent shows what a mutating tool call would change before it is
// approved: by one of the kinds it builds from these facts alone ("create":
// a new `entity` named by the argument `key`, showing the arguments `keys`,
// names separated by commas; "id_update" and "id_delete": the `entity` whose
// id the argument `key` holds, an update showing `keys`), or by a builder of
// its own that the agent knows by the name `kind`.
struct PreviewFacts {
  std::string_view kind;  // empty: no preview
  std::string_view entity = {};
  std::string_view key = {};
  std::string_view keys = {};
};

// What is said of an operation, apart from its record and body.
struct OperationFacts {
  std::string_view name;     // the command's name, and the tool's where it has one
  std::string_view summary;  // one line for the command list
  // The command writes nothing, on every path: it may run on a read
  // connection beside writers.
  bool read_only = false;
  // Why a read-only command that manages its own storage still takes the
  // writing connection where it reads (the reference says so); empty where
  // it reads on read connections or touches no database.
  std::string_view writer_reason = {};
  // How the command reaches the database; kNone only for a body declared
  // with declare_command, which then reaches it through the context.
  commands::LockMode lock = commands::LockMode::kConnection;
  // The tool: what the model reads of it (empty: the operation has no tool
  // door) and whether a successful call changes workspace data.
  std::string_view tool_description = {};
  bool mutates = false;
  std::string_view tool_name = {};  // where the tool is named otherwise than the command
  // The routing groups that load the tool (their ids, separated by single
  // spaces); where in a group it stands is the group's own order.
  std::string_view tool_groups = {};
  // How the agent previews a mutating tool's change for approval.
  PreviewFacts preview = {};
  // The action: its id ("workbenches.update"; empty: no action door), its
  // catalogue entry (display name, description, the tables it writes joined
  // by ", " where they are more than the entity's), how its result names
  // the entity, the entity's table and, for a deletion, the argument that
  // names it.
  std::string_view action_id = {};
  std::string_view action_title = {};
  std::string_view action_description = {};
  std::string_view action_affects = {};  // empty: the entity's table alone
  // The input schema lists as required the members the record requires and
  // offers the others it reads; where it offers fewer, their names here,
  // separated by single spaces.
  std::string_view action_optional = {};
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
  // For the reference: what it says of arguments beyond their declaration
  // (the texts a check takes, what a value read by hand holds), by key, and
  // the members of the answer where a client follows them (a task's
  // events); null where the reference says nothing of the answer.
  std::span<const jsonr::ArgNote> notes = {};
  jsonr::ArgDoc (*reply)() = nullptr;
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
// The body of a command-only operation, over the command's context.
using CommandRun = Result<Outcome> (*)(commands::CommandContext& ctx, const json& args);

struct OperationEntry {
  OperationFacts facts;
  const jsonr::internal::RecordDesc& (*record)() = nullptr;
  OperationRun run = nullptr;  // null for a command-only operation
  CommandRun command_run = nullptr;  // set instead of run by declare_command

  std::string_view tool() const { return facts.tool_name.empty() ? facts.name : facts.tool_name; }
};

// The record of an operation that takes no arguments.
struct NoArgs {
  std::tuple<> tie() const { return {}; }
};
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

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A plain value becomes a successful result; Status and Result pass as they
// are, except that a result holding an optional answers null for none.
template <class R>
auto as_result(R&& r) {
  using Plain = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<Plain, Status>) {
    return std::forward<R>(r);
  } else if constexpr (IsResult<Plain>::value) {
    if constexpr (IsOptional<std::remove_cvref_t<decltype(*r)>>::value) {
      if (!r.ok()) return Result<json>(r.status());
      return *r ? Result<json>(json(std::move(**r))) : Result<json>(json());
    } else {
      return std::forward<R>(r);
    }
  } else {
    return Result<Plain>(std::forward<R>(r));
  }
}

// The body's answer for the record `a`, as a result. A record of keys
// (commands/forward.h: one that ties its members) is handed to the body
// member by member, in key order.
template <auto Body, class First, class Args>
auto run_body(First& first, const Args& a) {
  if constexpr (requires { a.tie(); } && !std::is_invocable_v<decltype(Body), First&, const Args&>) {
    return std::apply([&first](const auto&... v) { return as_result(Body(first, v...)); }, a.tie());
  } else {
    return as_result(Body(first, a));
  }
}

// The record read through `door`, signed by `actor`.
template <auto Shape>
auto read_record(const json& args, Door door, std::string_view actor) {
  using Args = typename ShapeOf<decltype(Shape)>::Args;
  // The signer goes in before the members are read, so a member the record
  // itself reads from the arguments is never overwritten by it.
  Result<Args> a = Shape().initial_value();
  if constexpr (requires { a->actor = std::string(actor); }) a->actor = std::string(actor);
  if (Status st = jsonr::read_args_into(Shape().desc(), args, door, &*a); !st.ok()) return Result<Args>(st);
  return a;
}

// A body's answer (Status or Result<R>) as the doors take it.
template <class Returned>
Result<Outcome> outcome_of(Returned&& r) {
  if constexpr (std::is_same_v<std::remove_cvref_t<Returned>, Status>) {
    if (!r.ok()) return r;
    return Outcome{json(), std::string()};
  } else {
    if (!r.ok()) return r.status();
    std::string id = id_of(*r);
    return Outcome{json(std::move(*r)), std::move(id)};
  }
}

template <auto Shape, auto Body>
Result<Outcome> run_operation(db::Database& db, const json& args, Door door, std::string_view actor) {
  auto a = read_record<Shape>(args, door, actor);
  if (!a.ok()) return a.status();
  return outcome_of(run_body<Body>(db, *a));
}

template <auto Shape, auto Body>
Result<Outcome> run_command_operation(commands::CommandContext& ctx, const json& args);

template <auto Shape, auto Body>
Result<Outcome> run_text_operation(db::Database& db, const json& args, Door door, std::string_view actor) {
  auto a = read_record<Shape>(args, door, actor);
  if (!a.ok()) return a.status();
  Result<std::string> text = run_body<Body>(db, *a);
  if (!text.ok()) return text.status();
  Outcome out;
  out.text = std::move(*text);
  return out;
}

// A row the declarations refuse calls one of these: they are not constexpr,
// so the table that holds the row does not build, and the compiler's error
// names the fault.
void row_refused_only_a_context_body_manages_its_own_storage();
void row_refused_a_command_only_operation_has_no_other_door();

// The checks every row of a connection body passes.
consteval void check_connection_row(const OperationFacts& facts) {
  if (facts.lock != commands::LockMode::kConnection) row_refused_only_a_context_body_manages_its_own_storage();
}

}  // namespace internal

// The entry of an operation whose record has the shape `Shape()` (a
// function returning the record's shape) and whose body is `Body`
// (Result<R> or Status of (db::Database&, const Args&)). Entries are made
// while the program is compiled, so a wrong row fails the build.
template <auto Shape, auto Body>
consteval OperationEntry declare(OperationFacts facts) {
  internal::check_connection_row(facts);
  return OperationEntry{facts, &internal::record_of<Shape>, &internal::run_operation<Shape, Body>};
}

// The same for a body that answers JSON text (Result<std::string>): large
// answers written straight from their rows.
template <auto Shape, auto Body>
consteval OperationEntry declare_text(OperationFacts facts) {
  internal::check_connection_row(facts);
  facts.text_reply = true;
  return OperationEntry{facts, &internal::record_of<Shape>, &internal::run_text_operation<Shape, Body>};
}

// The entry of a command-only operation whose body takes the command's
// context: Result<R> or Status of (commands::CommandContext&, const Args&).
// The record is read with the command wording and signed "user".
template <auto Shape, auto Body>
consteval OperationEntry declare_command(OperationFacts facts) {
  if (!facts.tool_description.empty() || !facts.action_id.empty() || facts.text_reply || !facts.command_door) {
    internal::row_refused_a_command_only_operation_has_no_other_door();
  }
  OperationEntry e{facts, &internal::record_of<Shape>, nullptr};
  e.command_run = &internal::run_command_operation<Shape, Body>;
  return e;
}

}  // namespace tavrin::ops

namespace tavrin::commands {

// Registers the command door of every entry that has one: the record read
// with the command wording, signed "user", the result (null for none) as
// the reply, or its text for a text_reply operation.
void add_operations(CommandRegistry& registry, std::span<const ops::OperationEntry> entries);

// The signer of what a command writes.
inline constexpr std::string_view kCommandActor = "user";

}  // namespace tavrin::commands

namespace tavrin::ops::internal {

template <auto Shape, auto Body>
Result<Outcome> run_command_operation(commands::CommandContext& ctx, const json& args) {
  auto a = read_record<Shape>(args, Door::kCommand, commands::kCommandActor);
  if (!a.ok()) return a.status();
  return outcome_of(run_body<Body>(ctx, *a));
}

}  // namespace tavrin::ops::internal
