// The agent's small records with the JSON forms they travel in (the block
// summary read from tool results, the citation of the agent's events, the
// fields of an ask-the-user form, the routing tool's arguments), and the
// three rules the agent loop applies to what a model produces and what its
// tools return: whether a call's arguments may run at all, whether a call
// must wait for the user's approval, and the citation labels of a result.
//
// The rules are pure functions of their inputs; the run's own state enters
// through the small interfaces below, which the agent loop fills from its
// run state and catalogue.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/chat.h"
#include "common/json.h"
#include "common/record_shape.h"
#include "common/status.h"
#include "services/conversations/conversations.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::agent {

// A block as the run keeps it in its context. Read as an object with
// snake_case members only (id, content and level required; page_id and
// parent_id may be null or absent; other keys skipped) or as an array of
// the five in that order; errors name `struct SimplifiedBlock`.
struct SimplifiedBlock {
  std::string id;
  std::optional<std::string> page_id;
  std::optional<std::string> parent_id;
  std::string content;
  uint32_t level = 0;

  bool operator==(const SimplifiedBlock&) const = default;
};
const jsonr::RecordShape<SimplifiedBlock>& record_shape(const SimplifiedBlock*);
// An array in the positional form, an object in the keyed form; any other
// value fails with the reader's invalid-type message.
Result<SimplifiedBlock> read_simplified_block(const json& value);

// The citation as the agent's events write it: {blockId, ordinal,
// preview} and pageId only when the page is known.
json citation_event_json(const conversations::CitationSource& s);

enum class UserInputFieldType { kText, kTextarea, kSingleChoice, kMultiChoice, kConfirm };
std::span<const std::string_view> variant_names(const UserInputFieldType*);
void to_json(json& j, UserInputFieldType t);

struct UserInputOption {
  std::string value;
  std::string label;
  std::optional<std::string> description;  // written only when present
};
const jsonr::RecordShape<UserInputOption>& record_shape(const UserInputOption*);

struct UserInputField {
  std::string id;
  std::string label;
  UserInputFieldType type = UserInputFieldType::kText;
  bool required = false;
  std::vector<UserInputOption> options;  // always written
  std::optional<std::string> placeholder;  // written only when present
  std::optional<json> default_value;       // `defaultValue`, written only when present
};
const jsonr::RecordShape<UserInputField>& record_shape(const UserInputField*);

enum class RouteMode { kAdd, kReplace };
std::span<const std::string_view> variant_names(const RouteMode*);

// The arguments of route_tool_groups.
struct RouteArgs {
  std::vector<std::string> group_ids;  // `groupIds`, required
  std::optional<RouteMode> mode;       // absent: add; null does not read
  std::string reason;                  // required
};
const jsonr::RecordShape<RouteArgs>& record_shape(const RouteArgs*);
// One whole JSON document (only white space after it), object or
// positional array; the JSON reader's message otherwise.
Result<RouteArgs> read_route_args(std::string_view text);

// A row of the routing catalogue.
struct ToolGroup {
  std::string id;
  std::string title;
  std::string description;
  std::string scope;
  std::vector<std::string> tools;
};
// "- {id} ({title}): {description} 作用域：{scope} 能力：{tools joined by ", "}"
std::string format_tool_group_line(const ToolGroup& group);

// The block's parent id; none for a root block or an id not stored.
Result<std::optional<std::string>> find_block_parent(db::Database& db, std::string_view block_id);
// The lower-cased (Unicode) names of the block's tags, once each; a row that
// cannot be read is skipped.
Result<std::set<std::string>> collect_block_tag_names(db::Database& db, std::string_view block_id);

// None when the call's argument text may run; otherwise why not:
// "arguments contain a UTF-8 replacement character", the JSON reader's
// message, or "arguments must be a JSON object".
std::optional<std::string> validate_tool_call_arguments(std::string_view text);

// What the approval rule reads of a run.
struct ApprovalInputs {
  std::span<const chat::ToolDefinition> offered;    // the tools this run offers
  std::span<const chat::ToolDefinition> catalogue;  // every tool the agent can be offered
  bool skip_read_confirmation = false;
  bool session_read_approved = false;
  uint32_t loaded_block_count = 0;
  uint32_t read_confirm_block_threshold = 0;
};
// True when the call must wait for the user: a tool that changes data, a
// name no tool has, or a get_blocks read that would take the loaded blocks
// (at most 50 new distinct ids counted) past the threshold. Never fails.
bool tool_call_requires_approval(const chat::ToolCall& call, const ApprovalInputs& run);

// Registers a block with the run and returns its citation ordinal (the same
// one for a block met again).
using RecordLoadedBlock = std::function<uint32_t(const SimplifiedBlock&)>;
// Walks a tool's JSON result: every object with a non-blank string `id` and
// a string `content` (or `snippet`) is registered, gets the member
// `citation` "s<ordinal>", and adds a CitationSource to `collected` unless
// one with that ordinal is already there. Never fails.
void tag_citations_in_tool_result(const RecordLoadedBlock& record_loaded_block, json& value,
                                  std::vector<conversations::CitationSource>& collected);

// The first `n` characters of `text` followed by "..." when it is longer;
// otherwise the text unchanged.
std::string truncate_chars(std::string_view text, size_t n);

}  // namespace tavrin::agent
