// The command registry: name -> handler, filled once at start-up by each
// area's register_commands() (see dispatch/all_commands.cc), then frozen
// and read by every connection thread without locks.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "commands/file_reply.h"
#include "commands/lock_mode.h"
#include "common/arg_doc.h"
#include "common/json.h"
#include "common/status.h"

namespace tavrin::db {
class Database;
class DatabaseHandle;
}  // namespace tavrin::db

namespace tavrin::config {
class SettingsStore;
}

namespace tavrin::ops {
struct OperationEntry;
}

namespace tavrin::commands {

// What every command handler may reach. `db()` is the connection the
// command runs on, for handlers registered with LockMode::kConnection: the
// shared connection with its lock held, or, for a read-only command, a
// query-only read connection inside one read transaction, without the lock.
class CommandContext {
 public:
  CommandContext(db::DatabaseHandle& handle, config::SettingsStore* settings, db::Database* locked)
      : handle_(handle), settings_(settings), locked_(locked) {}

  db::Database& db() { return *locked_; }
  db::DatabaseHandle& handle() { return handle_; }
  // Null only in tests that build no settings store.
  config::SettingsStore* settings() { return settings_; }

 private:
  db::DatabaseHandle& handle_;
  config::SettingsStore* settings_;
  db::Database* locked_;
};

using Handler = std::function<Result<json>(CommandContext&, const json& args)>;
// For large replies: returns the JSON text of the result itself (compact,
// keys sorted, valid UTF-8), skipping the intermediate json value.
using TextHandler = std::function<Result<std::string>(CommandContext&, const json& args)>;
// For answers that are a file's bytes: resolves and opens the file under
// the lock; its bytes are read after the lock is released
// (commands/file_reply.h).
using FileHandler = std::function<Result<FileReply>(CommandContext&, const json& args)>;

// The arguments a handler of its own reads, for the reference: each key
// written as ops::call_with writes its keys ("key" a required string,
// "?key" an optional one, "limit:u32", "taskId|task_id" for a second
// spelling; commands/forward.h), with the kinds of records besides
// ("profile:object", "updates:array", "bytes:bytes"). A registry test checks
// the list against the keys the handler looks up, so it cannot drift.
class ArgList {
 public:
  // Not listed: the reference test refuses such a command.
  ArgList() = default;
  ArgList(std::initializer_list<std::string_view> keys) : keys_(keys), listed_(true) {}
  // Listed as taking none.
  static ArgList none() {
    ArgList a;
    a.listed_ = true;
    return a;
  }

  bool listed() const { return listed_; }
  const std::vector<std::string_view>& keys() const { return keys_; }

 private:
  std::vector<std::string_view> keys_;
  bool listed_ = false;
};

// One key of an ArgList, taken apart.
struct ArgSpec {
  std::string_view key;
  std::string_view alias;  // the second spelling, read where the key gives no value
  std::string_view kind;   // "" for a string
  bool required = true;
};
ArgSpec parse_arg_spec(std::string_view spec);
// The type of a kind, as the reference writes it; empty for an unknown kind.
std::string_view arg_kind_text(std::string_view kind);

struct CommandEntry {
  std::string name;
  std::string summary;
  // For a command with a handler of its own (operation null).
  ArgList args;
  // The command writes nothing, on every path (no backfill, lazily created
  // row, stamp, cursor, file or task): under LockMode::kConnection it runs
  // on a read connection beside writers, without the connection lock; one
  // that manages its own storage reads on read connections itself, or says
  // below why it does not.
  bool read_only = false;
  // Why a read-only command still takes the writing connection where it
  // reads, for the reference; empty where it does not.
  std::string writer_reason;
  // Its one handler, of the form its answer takes (a JSON value, the JSON
  // text, a file's bytes): the return type of the function given picks it.
  std::variant<Handler, TextHandler, FileHandler> handler;
  LockMode lock = LockMode::kConnection;
  // The declaration the command was made from (commands/operation.h), for
  // the generated reference; null for a command with a handler of its own.
  const ops::OperationEntry* operation = nullptr;
  // For a command with a handler of its own, as OperationFacts has them:
  // what the reference adds to its arguments by key, and the members of
  // its answer where a client follows them.
  std::span<const jsonr::ArgNote> notes = {};
  jsonr::ArgDoc (*reply)() = nullptr;
};

class CommandRegistry {
 public:
  // A duplicate name is a programming error; start-up fails on it.
  void add(CommandEntry cmd);
  const CommandEntry* find(std::string_view name) const;
  size_t size() const { return commands_.size(); }
  // Every registered name, in alphabetical order.
  std::vector<std::string_view> names() const;
  // Set by add() on a duplicate; checked once at start-up.
  const std::string& duplicate() const { return duplicate_; }

 private:
  std::unordered_map<std::string_view, std::unique_ptr<CommandEntry>> commands_;
  std::string duplicate_;
};

}  // namespace tavrin::commands
