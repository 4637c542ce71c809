// Command dispatch.
#include "dispatch/dispatcher.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "common/log.h"
#include "db/durability_witness.h"
#include "db/handle.h"
#include "dispatch/command_trace.h"

namespace tavrin::dispatch {

using commands::CommandContext;
using commands::CommandEntry;
using commands::LockMode;

namespace {

// Runs the handler and turns its result into JSON text (or the file it
// opened); strings that are not valid UTF-8 are written with U+FFFD rather
// than failing the reply.
Result<CommandReply> run_guarded(const CommandEntry& cmd, CommandContext& cc, const json& args) {
  try {
    if (const auto* file_handler = std::get_if<commands::FileHandler>(&cmd.handler)) {
      Result<commands::FileReply> file = (*file_handler)(cc, args);
      if (!file.ok()) return file.status();
      return CommandReply(std::move(*file));
    }
    if (const auto* text_handler = std::get_if<commands::TextHandler>(&cmd.handler)) {
      Result<std::string> text = (*text_handler)(cc, args);
      if (!text.ok()) return text.status();
      return CommandReply(std::move(*text));
    }
    Result<json> r = std::get<commands::Handler>(cmd.handler)(cc, args);
    if (!r.ok()) return r.status();
    return CommandReply(jsontext::compact(*r));
  } catch (const std::exception& e) {
    log::line("Command " + cmd.name + " failed: " + e.what());
    return Status::internal(std::string("Internal error: ") + e.what());
  } catch (...) {
    log::line("Command " + cmd.name + " failed");
    return Status::internal("Internal error");
  }
}

Result<CommandReply> dispatch_durably(DispatchContext& ctx, std::string_view name, const json& args);

}  // namespace

Result<CommandReply> dispatch_reply(DispatchContext& ctx, std::string_view name, const json& args) {
  db::witness::begin_command();
  Result<CommandReply> reply = dispatch_durably(ctx, name, args);
  // Only a test server watches; there a success answered over a commit
  // left unflushed is a fault of the durability rule, whatever the
  // command. (An error may be: its flush failed.)
  if (reply.ok() && !db::witness::command_flushed()) {
    log::line(std::string(db::witness::kViolation) + std::string(name));
  }
  trace_command(name, db::witness::command_committed(), reply.ok());
  return reply;
}

namespace {

// The command run, and its commits made durable before it returns: a
// command whose connection committed anything, by whatever statement
// shape (db/database.h), waits for a flush that began after its last
// statement.
Result<CommandReply> dispatch_durably(DispatchContext& ctx, std::string_view name, const json& args) {
  if (auto group = feature_group_of(name)) {
    if (std::find(ctx.disabled.begin(), ctx.disabled.end(), *group) != ctx.disabled.end()) {
      return Status::forbidden("FEATURE_DISABLED: " + std::string(name));
    }
  }
  const CommandEntry* cmd = ctx.registry.find(name);
  if (cmd != nullptr && cmd->lock == LockMode::kNone) {
    // It takes the lock itself where it writes: the writer is restored
    // first, as below.
    if (Status usable = ctx.db.restore_writer(); !usable.ok() && !cmd->read_only) return usable;
    CommandContext cc(ctx.db, ctx.settings, nullptr);
    return run_guarded(*cmd, cc, args);
  }
  // A read-only command runs on a read connection, in one read
  // transaction, beside any writer. Without one (none configured, or none
  // can be opened) it runs under the lock as every other command does,
  // and answers the same.
  if (cmd != nullptr && cmd->read_only && ctx.db.readers().size() > 0) {
    Result<db::ReadPool::Lease> lease = ctx.db.readers().acquire();
    if (lease.ok()) {
      CommandContext cc(ctx.db, ctx.settings, &lease->db());
      return run_guarded(*cmd, cc, args);
    }
  }

  if (cmd == nullptr) return Status::not_found("Unsupported command in HTTP runtime: " + std::string(name));
  db::Database& conn = ctx.db.connection();
  uint64_t undurable = 0;
  std::shared_ptr<db::CommitObserver> flusher;  // the one the command's commits went to
  Result<CommandReply> result = [&]() -> Result<CommandReply> {
    std::unique_lock<std::mutex> lock = ctx.db.lock_connection();
    // After an I/O failure the writer is restored before anything runs on
    // it; while it cannot be, a command that may write is refused and
    // writes nothing.
    if (Status usable = ctx.db.restore_writer(lock); !usable.ok() && !cmd->read_only) return usable;
    conn.begin_deferred_durability();
    CommandContext cc(ctx.db, ctx.settings, &conn);
    Result<CommandReply> r = run_guarded(*cmd, cc, args);
    // A command must leave the shared connection in autocommit mode; one
    // that did not is rolled back so the next command starts clean, and
    // its answer becomes an error: a success must never be reported for
    // work that was just undone.
    if (!conn.autocommit()) {
      std::string line = "Command " + cmd->name + " left a transaction open; rolled back";
      log::line(line);
      (void)conn.exec("ROLLBACK");
      if (r.ok()) r = Status::internal(line);
    }
    // A statement left running would hold a read transaction (and the
    // log) until the next command touched it; one that commits on reset
    // commits here, inside the span.
    (void)conn.reset_running_statements();
    // Only a help to the planner: a failure changes no answer. Mostly
    // handed to the keeper; when run here, inside the span, so the
    // statistics' own commit is flushed with the command's.
    (void)conn.refresh_statistics_if_grown();
    undurable = conn.end_deferred_durability();
    if (undurable != 0) flusher = conn.shared_commit_observer();
    return r;
  }();
  // What the command committed is on disk before it answers; the wait is
  // outside the lock, so the next writer commits meanwhile and shares the
  // flush. A flush that fails turns a success into its error.
  if (undurable != 0) {
    Status durable = conn.wait_durable(*flusher, undurable);
    if (!durable.ok() && result.ok()) return durable;
  }
  return result;
}

}  // namespace

Result<std::string> dispatch_command(DispatchContext& ctx, std::string_view name, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(CommandReply reply, dispatch_reply(ctx, name, args));
  if (auto* file = std::get_if<commands::FileReply>(&reply)) return file->read_all();
  return std::get<std::string>(std::move(reply));
}

}  // namespace tavrin::dispatch
