// Helpers shared by the files of the agent's own read tools and its action
// and automation tools; each file exports its entries to read_tools.cc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/tool_executor.h"
#include "common/json.h"
#include "common/record_shape.h"
#include "common/status.h"

namespace tavrin::agent::read_tools {

// The families of each file, in that file's catalogue order.
std::vector<ToolEntry> action_tool_entries();       // the 17 action and automation tools
std::vector<ToolEntry> block_tool_entries();        // block reads, page outline, expansion
std::vector<ToolEntry> search_tool_entries();       // search_blocks
std::vector<ToolEntry> tag_tool_entries();          // supertag reads
std::vector<ToolEntry> chain_tool_entries();        // chains, annotations, semantic relations
std::vector<ToolEntry> overview_tool_entries();     // workspace overview, time entries, date and time
std::vector<ToolEntry> visualization_tool_entries();  // emit_visualization

// The answer of get_current_datetime for the instant `unix_seconds`, in
// the machine's local time zone.
std::string current_datetime_text(int64_t unix_seconds, bool include_utc);

// The schema of a tool whose one argument is a block id.
inline constexpr std::string_view kBlockIdSchema =
    R"({"type":"object","properties":{"blockId":{"type":"string"}},"required":["blockId"]})";

// An entry whose schema is JSON text, so the entry reads like what the
// model receives. Requires: `schema` is valid JSON.
ToolEntry tool_entry(std::string_view name, std::string_view description, std::string_view schema, bool mutates,
                     TextToolBody run);

// The arguments as one JSON value (white space around it, nothing else);
// the reader's description of the problem otherwise.
Result<json> parse_arguments_value(std::string_view arguments);

// The member when the value is an object holding it as a JSON string.
const std::string* string_member(const json& value, std::string_view key);
// The member when it is a non-negative JSON integer.
std::optional<uint64_t> count_member(const json& value, std::string_view key);

// A list of records as a JSON array, each in record order.
template <class T>
std::string records_text(const std::vector<T>& list) {
  const auto& shape = record_shape(static_cast<const T*>(nullptr));
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    shape.append_text(list[i], out);
  }
  out += ']';
  return out;
}

// The run's connection held for the whole of one call.
class LockedDb {
 public:
  explicit LockedDb(TaskConnection& conn) : lock_(conn.mu), db_(*conn.db) {}
  db::Database& operator*() const { return db_; }

 private:
  std::lock_guard<std::mutex> lock_;
  db::Database& db_;
};

}  // namespace tavrin::agent::read_tools
