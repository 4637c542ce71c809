// The AI behaviour store, prompt template rendering, and the preparation
// and recording of queued runs.
#include "services/ai_behaviors/ai_behaviors.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/strings.h"
#include "common/time.h"
#include "db/actions/recovery.h"
#include "db/database.h"
#include "db/sql_text.h"
#include "db/statement_records.h"
#include "db/transaction.h"
#include "services/conversations/conversations.h"

namespace tavrin::ai_behaviors {

using jsonr::Presence;

namespace {

// Keeps AI behaviours in SQLite and turns one, or an inline template, into a queued run. A run
// takes two calls: prepare_ai_behavior_run loads the behaviour, renders its template and settles
// every option without writing, then record_ai_behavior_run writes the resulting request in one
// transaction. Rendering finds placeholders in the template and resolves their paths through
// lookup_json_path. The column list here serves the select, the insert and the record shape, so
// its order must agree with the insert's values.
inline constexpr db::SqlText kAiBehaviorColumns =
    "id, name, description, prompt_template, tool_mode, conversation_mode, enabled, created_by, created_at, "
    "updated_at";

}  // namespace

// The pointer argument only selects the overload and is not read. The shape is built on the first
// call and never deleted, so the reference stays valid until the process ends.
const jsonr::RecordShape<AiBehavior>& record_shape(const AiBehavior*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<AiBehavior>("struct AiBehavior");
    s->field<&AiBehavior::id>("id", Presence::kRequired)
        .field<&AiBehavior::name>("name", Presence::kRequired)
        .field<&AiBehavior::description>("description", Presence::kRequired)
        .field<&AiBehavior::prompt_template>("promptTemplate", Presence::kRequired)
        .field<&AiBehavior::tool_mode>("toolMode", Presence::kRequired)
        .field<&AiBehavior::conversation_mode>("conversationMode", Presence::kRequired)
        .field<&AiBehavior::enabled>("enabled", Presence::kRequired)
        .field<&AiBehavior::created_by>("createdBy", Presence::kRequired)
        .field<&AiBehavior::created_at>("createdAt", Presence::kRequired)
        .field<&AiBehavior::updated_at>("updatedAt", Presence::kRequired)
        .columns(kAiBehaviorColumns.view());
    return s;
  }();
  return *shape;
}

// Names no columns, unlike the shape above: the run reported here is assembled in memory from the
// request.
const jsonr::RecordShape<AiBehaviorRun>& record_shape(const AiBehaviorRun*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<AiBehaviorRun>("struct AiBehaviorRun");
    s->field<&AiBehaviorRun::run_id>("runId", Presence::kRequired)
        .field<&AiBehaviorRun::behavior_id>("behaviorId", Presence::kOptional)
        .field<&AiBehaviorRun::conversation_id>("conversationId", Presence::kRequired)
        .field<&AiBehaviorRun::rendered_prompt>("renderedPrompt", Presence::kRequired)
        .field<&AiBehaviorRun::status>("status", Presence::kRequired)
        .field<&AiBehaviorRun::tool_mode>("toolMode", Presence::kRequired)
        .field<&AiBehaviorRun::conversation_mode>("conversationMode", Presence::kRequired);
    return s;
  }();
  return *shape;
}

// ---- The store ----

constexpr std::string_view kGetBehavior =
    db::sql<"SELECT ", kAiBehaviorColumns, " FROM ai_behaviors WHERE id = ?1">;

Result<AiBehavior> get_ai_behavior(db::Database& db, std::string_view id) {
  return db::read_one<AiBehavior>(db, kGetBehavior, id);
}

// Ten columns take nine values: ?9 is used twice, which makes the creation and update times equal.
constexpr std::string_view kInsertBehavior =
    db::sql<"INSERT INTO ai_behaviors (", kAiBehaviorColumns,
            ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)">;

// Reads the row back after the insert, so the caller gets what was stored, defaults included. The
// flags are bound as integers 0 and 1.
Result<AiBehavior> create_ai_behavior(db::Database& db, const NewAiBehavior& b, std::string_view actor) {
  const std::string id = b.id.value_or(new_uuid_v4());
  TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertBehavior, id, b.name, b.description.value_or(""), b.prompt_template,
                                 int64_t{b.tool_mode.value_or(true)},
                                 b.conversation_mode.value_or(std::string(kDefaultConversationMode)),
                                 int64_t{b.enabled.value_or(true)}, actor, now_rfc3339()));
  return get_ai_behavior(db, id);
}

// The author and creation time are left out of the SET list, which is what keeps them unchanged.
constexpr std::string_view kUpdateBehavior =
    "UPDATE ai_behaviors SET name = ?2, description = ?3, prompt_template = ?4, tool_mode = ?5, "
    "conversation_mode = ?6, enabled = ?7, updated_at = ?8 WHERE id = ?1";

// Merges the changes into the loaded row and writes all the editable columns back. An empty string
// is a change and replaces the stored text; only an absent member keeps it. The update time moves
// even when no member is given.
Result<AiBehavior> update_ai_behavior(db::Database& db, std::string_view id, const AiBehaviorChanges& c) {
  TAVRIN_ASSIGN_OR_RETURN(AiBehavior b, get_ai_behavior(db, id));
  if (c.name) b.name = *c.name;
  if (c.description) b.description = *c.description;
  if (c.prompt_template) b.prompt_template = *c.prompt_template;
  if (c.tool_mode) b.tool_mode = *c.tool_mode;
  if (c.conversation_mode) b.conversation_mode = *c.conversation_mode;
  if (c.enabled) b.enabled = *c.enabled;
  TAVRIN_RETURN_IF_ERROR(db::run(db, kUpdateBehavior, id, b.name, b.description, b.prompt_template,
                                 int64_t{b.tool_mode}, b.conversation_mode, int64_t{b.enabled}, now_rfc3339()));
  return get_ai_behavior(db, id);
}

constexpr std::string_view kDeleteBehavior = "DELETE FROM ai_behaviors WHERE id = ?1";

Status delete_ai_behavior(db::Database& db, std::string_view id) {
  return db::run(db, kDeleteBehavior, id);
}

// ---- Prompt templates ----

namespace {

// An array position: decimal digits with at most one leading "+".
std::optional<size_t> parse_position(std::string_view piece) {
  // from_chars accepts no plus sign, so one is removed here: "+2" gives 2, while "++2" fails.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  size_t pos = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), pos);
  // The whole piece must be used up, so "2x" is refused; so are "-1" and a number too large for
  // size_t.
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return pos;
}

// The dollar sign is not included, so "{{ $.a }}" in a template is no placeholder and stays as
// text.
bool is_path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// The text a resolved placeholder value stands for.
std::string value_text(const json& v) {
  if (v.is_null()) return std::string();
  // Taken apart from the other kinds because JSON text would put quotes and escapes around the
  // characters.
  if (v.is_string()) return v.get<std::string>();
  return jsontext::compact(v);
}

}  // namespace

// Walks one piece at a time: in {"items":[{"name":"Tea"}]} the path "items.0.name" goes through
// the array and its first object to "Tea". The result points into root, so it is valid only while
// root lives unchanged. A stored JSON null gives a pointer to that null, not a null pointer; the
// renderer relies on the difference.
const json* lookup_json_path(const json& root, std::string_view path) {
  if (path.size() > 1 && path.substr(0, 2) == "$.") path.remove_prefix(2);
  const json* at = &root;
  while (!path.empty()) {
    size_t dot = path.find('.');
    std::string_view piece = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (piece.empty()) continue;
    // The value reached decides how a piece is read: "0" is a member name in an object and a
    // position in an array.
    if (at->is_object()) {
      auto it = at->find(piece);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      auto pos = parse_position(piece);
      if (!pos || *pos >= at->size()) return nullptr;
      at = &(*at)[*pos];
    } else {
      // A number, string, boolean or null has nothing to step into while pieces remain.
      return nullptr;
    }
  }
  return at;
}

// For "Hi {{ name }}!" with name "Ann", the match starts at 3, the path covers 6 to 10 and the
// match ends at 13; "Hi ", "Ann" and finally "!" are appended. Inserted values are not scanned
// again, so braces inside them stay plain text.
std::string render_prompt_template(std::string_view tmpl, const json& input) {
  std::string out;
  out.reserve(tmpl.size());
  size_t copied = 0;  // tmpl[copied, from) is waiting to be copied
  size_t from = 0;
  while ((from = tmpl.find("{{", from)) != std::string_view::npos) {
    // {{ \s* path \s* }}: the pieces are disjoint classes, so one forward
    // scan decides the match, and a failed start moves on by one byte.
    size_t i = from + 2;
    i += unicode_space_prefix(tmpl.substr(i));
    const size_t path_start = i;
    while (i < tmpl.size() && is_path_char(tmpl[i])) ++i;
    const size_t path_end = i;
    i += unicode_space_prefix(tmpl.substr(i));
    if (path_end == path_start || tmpl.substr(i, 2) != "}}") {
      // One byte, not two, so that "{{{name}}" fails at 0, matches at 1 and keeps the first brace
      // as text.
      ++from;
      continue;
    }
    const size_t match_end = i + 2;
    const std::string_view path = tmpl.substr(path_start, path_end - path_start);
    out.append(tmpl.substr(copied, from - copied));
    // Tested before the input, so a member called "now" is hidden by the clock; ".now" still
    // reaches it, since the empty piece is skipped.
    if (path == "now") {
      out += now_rfc3339();
    } else if (const json* v = lookup_json_path(input, path)) {
      out += value_text(*v);
    } else {
      out.append(tmpl.substr(from, match_end - from));
    }
    copied = from = match_end;
  }
  out.append(tmpl.substr(copied));
  return out;
}

// ---- Runs ----

Result<AiBehaviorRunRequest> prepare_ai_behavior_run(db::Database& db, const AiBehaviorRunOptions& o,
                                                     const json& input, std::string_view trigger_action_id) {
  // Stays empty for an inline template; the fallbacks below test it to choose between stored
  // values and defaults.
  std::optional<AiBehavior> behavior;
  std::string tmpl;
  if (o.behavior_id) {
    TAVRIN_ASSIGN_OR_RETURN(behavior, get_ai_behavior(db, *o.behavior_id));
    if (!behavior->enabled) return Status::invalid_argument("AI behavior is disabled: " + *o.behavior_id);
    tmpl = behavior->prompt_template;
  } else if (o.inline_template) {
    tmpl = *o.inline_template;
  } else {
    return Status::invalid_argument("Missing action input: behaviorId or promptTemplate");
  }

  AiBehaviorRunRequest r;
  r.rendered_prompt = render_prompt_template(tmpl, input);
  r.behavior_id = o.behavior_id;
  r.conversation_id = o.conversation_id.value_or(new_uuid_v4());
  r.context_block_id = o.context_block_id;
  r.page_id = o.page_id;
  // Precedence differs here: the behaviour's name beats a given title, whereas for the two modes
  // below the given option beats the behaviour.
  r.title = behavior ? behavior->name : o.title.value_or(std::string(kInlineRunTitle));
  r.tool_mode = o.tool_mode.value_or(behavior ? behavior->tool_mode : true);
  r.conversation_mode = o.conversation_mode.value_or(behavior ? behavior->conversation_mode
                                                              : std::string(kDefaultConversationMode));
  // Must precede the assignments by key below, which the JSON library rejects on values such as
  // arrays and strings.
  if (!input.is_object()) return Status::invalid_argument("AI behavior input must be a JSON object");
  // The resolved modes go into a copy made after rendering, so a "{{toolMode}}" placeholder sees
  // only what the caller sent and stays as written if that was nothing.
  json stored = input;
  stored["toolMode"] = r.tool_mode;
  stored["conversationMode"] = r.conversation_mode;
  r.input_json = jsontext::compact(stored);
  r.run_id = new_uuid_v4();
  r.trigger_action_id = std::string(trigger_action_id);
  return r;
}

Result<AiBehaviorRun> record_ai_behavior_run(db::Database& db, const AiBehaviorRunRequest& r) {
  const std::string now = now_rfc3339();
  // Immediate mode takes SQLite's write lock at the start, so a competing writer is met before any
  // of the rows are written. Each early return below leaves the transaction uncommitted.
  TAVRIN_ASSIGN_OR_RETURN(db::Transaction txn,
                          db::Transaction::begin(db, db::TxnMode::kImmediate, "record_ai_behavior_run"));
  const conversations::Conversation c{r.conversation_id, r.title, r.context_block_id, r.page_id, now, now};
  // Comes first because the message and the run row both refer to this conversation id.
  TAVRIN_RETURN_IF_ERROR(conversations::create_conversation_if_absent(db, c, now));
  const chat::ChatMessage user{chat::Role::kUser, r.rendered_prompt, std::nullopt, std::nullopt};
  TAVRIN_RETURN_IF_ERROR(conversations::append_messages(db, r.conversation_id, {&user, 1}, now));
  // The two modes are not passed as values of their own; they reach the run row inside input_json.
  TAVRIN_RETURN_IF_ERROR(actions::insert_ai_behavior_run(
      db, {r.run_id, r.behavior_id, r.conversation_id, r.trigger_action_id, r.input_json, r.rendered_prompt, now}));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  // Built from the request only after the commit succeeded, so a caller never receives a run that
  // was not stored.
  return AiBehaviorRun{r.run_id,  r.behavior_id, r.conversation_id,  r.rendered_prompt,
                       "queued", r.tool_mode,   r.conversation_mode};
}

}  // namespace tavrin::ai_behaviors
