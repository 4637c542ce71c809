// The agent's records, their JSON forms and the tool-call rules.
#include "agent/records.h"

#include <algorithm>
#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/strings.h"
#include "db/database.h"
#include "db/statement_records.h"

namespace tavrin::agent {

namespace {

// Counted in characters, not bytes. truncate_chars adds its "..." on top, so a cut preview has 203
// characters.
constexpr size_t kCitationPreviewChars = 200;
// The most ids one get_blocks call can add to the count that the approval rule compares with its
// threshold.
constexpr size_t kMaxCountedReadIds = 50;
constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// The NOT NULL condition makes a root block and an unknown id look alike: both give no row, so
// find_block_parent needs a single test for "no parent".
constexpr std::string_view kFindParent = "SELECT parent_id FROM blocks WHERE id = ?1 AND parent_id IS NOT NULL";
constexpr std::string_view kTagNames =
    "SELECT t.name FROM tags t JOIN block_tags bt ON t.id = bt.tag_id WHERE bt.block_id = ?1";

// The first match wins. The pointer refers to an element of the caller's span and is good only as
// long as that array is.
const chat::ToolDefinition* find_tool(std::span<const chat::ToolDefinition> tools, std::string_view name) {
  for (const chat::ToolDefinition& t : tools) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// A string member gives the text; any other value (null included) none;
// `absent` tells whether the key was there at all.
std::optional<std::string> string_member(const json& object, const char* key, bool& absent) {
  auto it = object.find(key);
  // Set before the type is tested, so that a caller can tell a missing key from one holding null
  // or a number. aliased_member depends on that difference.
  absent = it == object.end();
  if (absent || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// `camel` when present (a string gives it, anything else none), else `snake`.
std::optional<std::string> aliased_member(const json& object, const char* camel, const char* snake) {
  bool absent = false;
  auto v = string_member(object, camel, absent);
  // The camelCase key decides as soon as it is there: {"pageId":null,"page_id":"p1"} gives none,
  // while {"page_id":"p1"} gives "p1".
  if (!absent) return v;
  return string_member(object, snake, absent);
}

// Never fails: whatever is not a non-negative integer becomes 0, and a value too large for 32 bits
// becomes the maximum. So -3, 2.5 and "2" give 0, and 5000000000 gives 4294967295.
uint32_t level_member(const json& object) {
  auto it = object.find("level");
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) {
    return uint32_t(std::min<uint64_t>(it->get<uint64_t>(), std::numeric_limits<uint32_t>::max()));
  }
  // The JSON library keeps signed and unsigned integers apart. Unsigned ones have returned above,
  // so this branch serves values stored as signed, and the sign test must precede the conversion
  // to an unsigned type.
  if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    return uint32_t(std::min<int64_t>(it->get<int64_t>(), std::numeric_limits<uint32_t>::max()));
  }
  return 0;
}

}  // namespace

// The pointer parameter is never read. It only selects the overload by type, which is why callers
// pass a null pointer cast to the record's type.
const jsonr::RecordShape<SimplifiedBlock>& record_shape(const SimplifiedBlock*) {
  using jsonr::Presence;
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<SimplifiedBlock>("struct SimplifiedBlock");
    // The order of the fields is also the order of the positional array form, so moving one
    // changes which array element it reads.
    s->field<&SimplifiedBlock::id>("id", Presence::kRequired)
        .field<&SimplifiedBlock::page_id>("page_id", Presence::kOptional)
        .field<&SimplifiedBlock::parent_id>("parent_id", Presence::kOptional)
        .field<&SimplifiedBlock::content>("content", Presence::kRequired)
        .field<&SimplifiedBlock::level>("level", Presence::kRequired);
    return s;
  }();
  return *shape;
}

Result<SimplifiedBlock> read_simplified_block(const json& value) {
  return jsonr::parse_record_value(record_shape(static_cast<const SimplifiedBlock*>(nullptr)), value);
}

json citation_event_json(const conversations::CitationSource& s) {
  json j = {{"ordinal", s.ordinal}, {"blockId", s.block_id}, {"preview", s.preview}};
  // An unknown page leaves the key out altogether instead of writing null.
  if (s.page_id) j["pageId"] = *s.page_id;
  return j;
}

std::span<const std::string_view> variant_names(const UserInputFieldType*) {
  // Indexed by the enumerator's number, so the order must follow UserInputFieldType: kSingleChoice
  // is 2 and finds "single_choice". A new enumerator needs its name at the same place.
  static constexpr std::array<std::string_view, 5> kNames = {"text", "textarea", "single_choice", "multi_choice",
                                                             "confirm"};
  return kNames;
}

void to_json(json& j, UserInputFieldType t) {
  // The index is not checked, so `t` must be one of the declared enumerators.
  j = variant_names(static_cast<const UserInputFieldType*>(nullptr))[size_t(t)];
}

const jsonr::RecordShape<UserInputOption>& record_shape(const UserInputOption*) {
  using jsonr::Presence;
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<UserInputOption>("struct UserInputOption");
    // `value` and `label` must be in the input. A description that is not set is left out when the
    // option is written.
    s->field<&UserInputOption::value>("value", Presence::kRequired)
        .field<&UserInputOption::label>("label", Presence::kRequired)
        .field<&UserInputOption::description>("description", Presence::kDefault, jsonr::WhenNone::kOmit);
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<UserInputField>& record_shape(const UserInputField*) {
  using jsonr::Presence;
  using jsonr::WhenNone;
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<UserInputField>("struct UserInputField");
    // Each note belongs to the field named just before it, so a field inserted between the two
    // would take over the note.
    s->field<&UserInputField::id>("id", Presence::kRequired)
        .field<&UserInputField::label>("label", Presence::kRequired)
        .field<&UserInputField::type>("type", Presence::kRequired)
        .field<&UserInputField::required>("required", Presence::kDefault)
        .field<&UserInputField::options>("options", Presence::kDefault)
        .note("the choices of `single_choice` and `multi_choice`")
        .field<&UserInputField::placeholder>("placeholder", Presence::kDefault, WhenNone::kOmit)
        .field<&UserInputField::default_value>("defaultValue", Presence::kDefault, WhenNone::kOmit)
        .note("any value: the answer the form starts with");
    return s;
  }();
  return *shape;
}

std::span<const std::string_view> variant_names(const RouteMode*) {
  // In the order of RouteMode, because reading a mode maps a name's position to the enumerator:
  // "add" is 0 and "replace" is 1.
  static constexpr std::array<std::string_view, 2> kNames = {"add", "replace"};
  return kNames;
}

const jsonr::RecordShape<RouteArgs>& record_shape(const RouteArgs*) {
  using jsonr::Presence;
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<RouteArgs>("struct RouteArgs");
    s->field<&RouteArgs::group_ids>("groupIds", Presence::kRequired)
        .member("mode", Presence::kOptional,
                [](jsonr::Reader& r, RouteArgs& a) -> Status {
                  // null is no mode: only "add", "replace" or their
                  // one-member object forms read.
                  RouteMode mode = RouteMode::kAdd;
                  // A failed read returns here, before `a.mode` is assigned, so the record never
                  // holds a mode that was not read.
                  TAVRIN_RETURN_IF_ERROR(r.read_enum(variant_names(static_cast<const RouteMode*>(nullptr)), mode));
                  a.mode = mode;
                  return Status();
                })
        .field<&RouteArgs::reason>("reason", Presence::kRequired);
    return s;
  }();
  return *shape;
}

Result<RouteArgs> read_route_args(std::string_view text) {
  return jsonr::parse_record_text(record_shape(static_cast<const RouteArgs*>(nullptr)), text);
}

// The separator is written before each tool except the first. A group without tools gives a line
// that ends right after its last label.
std::string format_tool_group_line(const ToolGroup& group) {
  std::string tools;
  for (size_t i = 0; i < group.tools.size(); ++i) {
    if (i > 0) tools += ", ";
    tools += group.tools[i];
  }
  return "- " + group.id + " (" + group.title + "): " + group.description + " 作用域：" + group.scope +
         " 能力：" + tools;
}

Result<std::optional<std::string>> find_block_parent(db::Database& db, std::string_view block_id) {
  db::Stmt stmt = db.statement(kFindParent);
  stmt.bind(1, block_id);
  // A failing step is returned as an error and so stays distinct from "no parent", which is a
  // success holding an empty optional.
  TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return stmt.opt_text(0);
}

Result<std::set<std::string>> collect_block_tag_names(db::Database& db, std::string_view block_id) {
  std::set<std::string> names;
  db::Stmt stmt = db.statement(kTagNames);
  stmt.bind(1, block_id);
  while (true) {
    auto row = stmt.step();
    if (!row.ok() || !*row) break;  // the names read so far are the answer
    std::string name;
    // Lower-casing before the insert lets the set merge names that differ only in case: "Work" and
    // "work" become one entry.
    if (stmt.read(0, name).ok()) names.insert(to_lower_unicode(name));
  }
  return names;
}

std::optional<std::string> validate_tool_call_arguments(std::string_view text) {
  // Looks at the raw bytes before any parsing, so the character is refused wherever it stands in
  // the text, and this message comes before any JSON error.
  if (text.find(kReplacementChar) != std::string_view::npos) {
    return std::string("arguments contain a UTF-8 replacement character");
  }
  json value;
  Status st = jsonr::read_text(text, [&](jsonr::Reader& r) { return r.read(value); });
  if (!st.ok()) return st.message();
  // Well-formed JSON is not enough: [1] or "x" parses and is still refused.
  if (!value.is_object()) return std::string("arguments must be a JSON object");
  return std::nullopt;
}

// The rules go from strict to lenient and the order matters: unknown or changing tools first, then
// the waivers for reads, then the count for get_blocks.
bool tool_call_requires_approval(const chat::ToolCall& call, const ApprovalInputs& run) {
  const chat::ToolDefinition* tool = find_tool(run.offered, call.name);
  // The catalogue is asked only when the run does not offer the name, so the offered definition
  // decides when both have it.
  if (tool == nullptr) tool = find_tool(run.catalogue, call.name);
  // Placed before the two waivers below, so neither skip_read_confirmation nor
  // session_read_approved can let a tool that changes data run unasked.
  if (tool == nullptr || tool->mutates) return true;
  if (run.skip_read_confirmation || run.session_read_approved) return false;
  if (call.name != "get_blocks") return false;
  // With exceptions off, malformed text gives a discarded value, which is not an object. The next
  // line then answers false.
  json args = json::parse(call.arguments, nullptr, /*allow_exceptions=*/false);
  if (!args.is_object()) return false;
  auto ids = args.find("ids");
  if (ids == args.end() || !ids->is_array()) return false;
  // A set, so repeated ids count once: ["a","a","b"] counts as 2. Entries that are not strings are
  // ignored.
  std::set<std::string> distinct;
  for (const json& id : *ids) {
    if (id.is_string()) distinct.insert(id.get<std::string>());
  }
  if (distinct.empty()) return false;
  // 32-bit unsigned arithmetic, as the counts are kept.
  uint32_t total = uint32_t(std::min(distinct.size(), kMaxCountedReadIds)) + run.loaded_block_count;
  // Reaching the threshold is still allowed; only passing it asks. With 15 blocks loaded and a
  // threshold of 20, 5 ids make 20 and run, while 6 make 21 and wait. A call with 80 ids counts as
  // 50.
  return total > run.read_confirm_block_threshold;
}

void tag_citations_in_tool_result(const RecordLoadedBlock& record_loaded_block, json& value,
                                  std::vector<conversations::CitationSource>& collected) {
  if (value.is_array()) {
    for (json& item : value) tag_citations_in_tool_result(record_loaded_block, item, collected);
    return;
  }
  // Strings, numbers, booleans and null end the recursion here.
  if (!value.is_object()) return;
  bool absent = false;
  std::optional<std::string> id = string_member(value, "id", absent);
  // A missing, non-string or blank id leaves this empty. The object is then not registered, but
  // its members are still walked at the end.
  std::string block_id = id ? std::string(trim_unicode(*id)) : std::string();
  std::optional<std::string> text;
  if (!block_id.empty()) {
    text = string_member(value, "content", absent);
    // `snippet` is used only when `content` is missing or not a string. An empty string `content`
    // is a text like any other and is kept.
    if (!text) text = string_member(value, "snippet", absent);
  }
  if (text) {
    // The block carries the trimmed id, while the `id` inside the result stays as the tool wrote
    // it.
    SimplifiedBlock block{.id = block_id,
                          .page_id = aliased_member(value, "pageId", "page_id"),
                          .parent_id = aliased_member(value, "parentId", "parent_id"),
                          .content = *text,
                          .level = level_member(value)};
    uint32_t ordinal = record_loaded_block(block);
    // Ordinal 3 is written as "s3", replacing a `citation` the object already had. The member is
    // added before the loop below starts, as inserting during that walk could disturb its
    // iterators.
    value["citation"] = "s" + std::to_string(ordinal);
    // A block met twice gets its label in both places but only one CitationSource. `collected` may
    // already hold entries from earlier calls, and those count too.
    bool known = std::any_of(collected.begin(), collected.end(),
                             [&](const conversations::CitationSource& s) { return s.ordinal == ordinal; });
    if (!known) {
      collected.push_back({.ordinal = ordinal,
                           .block_id = block.id,
                           .preview = truncate_chars(block.content, kCitationPreviewChars),
                           .page_id = block.page_id});
    }
  }
  // Runs for registered and unregistered objects alike, so blocks nested in wrappers are found. An
  // object is registered before anything inside it and so gets its ordinal first.
  for (auto& [key, member] : value.items()) tag_citations_in_tool_result(record_loaded_block, member, collected);
}

std::string truncate_chars(std::string_view text, size_t n) {
  // Text of exactly `n` characters comes back whole. With n = 4, "abcd" is unchanged and "abcdef"
  // becomes "abcd...", so the result can be three characters longer than `n`.
  if (utf8_length(text) <= n) return std::string(text);
  return std::string(utf8_prefix(text, n)) + "...";
}

}  // namespace tavrin::agent
