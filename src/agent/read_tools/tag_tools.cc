// The supertag read tools: the blocks of a supertag page by page, a
// supertag's effective field definitions, and a block's supertags with
// their fields and the block's values. Plain tags are retired and not read.
#include <nlohmann/json.hpp>

#include <unordered_map>

#include "agent/read_tools/read_tools_internal.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/strings.h"
#include "db/blocks/blocks.h"
#include "db/blocks/blocks_json.h"
#include "db/supertags/field_values.h"
#include "db/supertags/supertags.h"
#include "db/supertags/supertags_json.h"

namespace tavrin::agent::read_tools {
namespace {

// Runs three read-only supertag lookups for the agent and returns their results as JSON text. Each
// run function parses its arguments, opens a LockedDb that lives until it returns, queries the
// blocks and supertags modules and appends the answer piece by piece to one string. A failure at
// any step returns a status instead, so no half-written JSON gets out. tag_tool_entries ties the
// functions to the names, descriptions and argument schemas under which they are offered.
struct GetSupertagFieldsArgs {
  std::string supertag_name;
};

// The shape is built once and kept for the life of the process. It marks supertagName as required,
// so the run function itself checks only for a blank name.
const jsonr::RecordShape<GetSupertagFieldsArgs>& supertag_fields_shape() {
  static const auto* s = &(new jsonr::RecordShape<GetSupertagFieldsArgs>("struct GetSupertagFieldsArgs"))
                              ->field<&GetSupertagFieldsArgs::supertag_name>("supertagName", jsonr::Presence::kRequired);
  return *s;
}

Result<std::string> run_get_blocks_by_tag(const ToolCallEnv& env) {
  TAVRIN_ASSIGN_OR_RETURN(json args, parse_arguments_value(env.arguments));
  LockedDb db(env.db);
  // Only a JSON true turns this on; 1 or "true" counts as false. The object test must come first,
  // since value() throws on other JSON types.
  const bool descendants = args.is_object() && args.value("includeDescendants", json()) == json(true);
  std::string supertag_id, query;
  // The id wins when both are given and is used without a name lookup. The answer's "query" echoes
  // whichever one the caller sent, not the id a name resolved to.
  if (const std::string* id = string_member(args, "supertagId")) {
    supertag_id = query = *id;
  } else if (const std::string* name = string_member(args, "supertagName")) {
    Result<supertags::Supertag> tag = supertags::resolve_supertag_reference(*db, *name);
    if (!tag.ok()) {
      // Any lookup failure is passed on as an invalid argument, with the name and the original
      // message in the text.
      return Status::invalid_argument("Supertag lookup failed for '" + *name + "': " + tag.status().message());
    }
    supertag_id = tag->id;
    query = *name;
  } else {
    return Status::invalid_argument("Missing supertagId or supertagName");
  }
  // Fetches all matching blocks and cuts the page out afterwards, which is how totalCount is known
  // on every page.
  TAVRIN_ASSIGN_OR_RETURN(std::vector<blocks::Block> found,
                          supertags::get_blocks_by_supertag(*db, supertag_id, descendants));
  const ToolContext& c = env.context;
  const uint64_t offset = count_member(args, "offset").value_or(0);
  const uint64_t requested = count_member(args, "limit").value_or(c.node_cap);
  // The larger of the two context limits bounds the page, and the 1 keeps it from being zero. With
  // a node_cap of 50 and a related_item_limit of 20, a limit of 200 gives 50 and a limit of 0
  // gives 1.
  const uint64_t cap = std::max<uint64_t>({c.node_cap, c.related_item_limit, 1});
  const uint64_t page_size = requested == 0 ? 1 : std::min(requested, cap);
  const uint64_t total = found.size();
  // Clamping to total keeps both iterators in range and the subtraction below from wrapping. With
  // 10 blocks and a page size of 5, offset 8 yields blocks 8 and 9, and offset 99 yields an empty
  // page.
  const uint64_t begin = std::min(offset, total);
  const uint64_t end = begin + std::min(page_size, total - begin);
  // Moves the blocks out of found, so the elements in this range must not be read from it
  // afterwards.
  std::vector<blocks::Block> page(std::make_move_iterator(found.begin() + begin),
                                  std::make_move_iterator(found.begin() + end));
  const uint64_t returned = page.size();
  // The position after this page, which decides hasMore: offset 0 with 5 of 10 blocks returned
  // gives 5, so more remain; offset 8 with 2 returned gives 10, so none do.
  const uint64_t seen = offset > UINT64_MAX - returned ? UINT64_MAX : offset + returned;
  std::string out = R"({"kind":"supertag","query":)";
  jsontext::append(out, query);
  out += R"(,"blocks":)" + records_text(page);
  // "offset" is the one asked for, even past the end, while "limit" is the page size after
  // capping. The next page starts at offset plus returnedCount.
  out += R"(,"totalCount":)" + std::to_string(total) + R"(,"returnedCount":)" + std::to_string(returned) +
         R"(,"offset":)" + std::to_string(offset) + R"(,"limit":)" + std::to_string(page_size) +
         R"(,"hasMore":)" + (seen < total ? "true" : "false") + "}";
  return out;
}

Result<std::string> run_get_supertag_fields(const ToolCallEnv& env) {
  TAVRIN_ASSIGN_OR_RETURN(GetSupertagFieldsArgs args, jsonr::parse_record_text(supertag_fields_shape(), env.arguments));
  // Trimmed before the check, so a name of only whitespace is refused before the database is
  // locked, and surrounding spaces do not reach the lookup.
  const std::string name = trim_unicode(args.supertag_name);
  if (name.empty()) return Status::invalid_argument("supertagName cannot be empty");
  LockedDb db(env.db);
  TAVRIN_ASSIGN_OR_RETURN(supertags::Supertag tag, supertags::resolve_supertag_reference(*db, name));
  TAVRIN_ASSIGN_OR_RETURN(auto fields, supertags::get_effective_supertag_fields(*db, tag.id));
  std::string out = R"({"supertag":)";
  supertags::write_supertag_json(tag, out);
  out += R"(,"fields":)" + records_text(fields) + "}";
  return out;
}

// Joins two queries in memory: the block's supertags supply the field definitions, and its stored
// values are matched to them by definition id. A block without supertags gives an empty list, not
// an error.
Result<std::string> run_get_block_tag_fields(const ToolCallEnv& env) {
  TAVRIN_ASSIGN_OR_RETURN(json args, parse_arguments_value(env.arguments));
  const std::string* block_id = string_member(args, "blockId");
  if (block_id == nullptr) return Status::invalid_argument("Missing blockId");
  LockedDb db(env.db);
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> tag_ids, blocks::get_block_supertag_ids(*db, *block_id));
  TAVRIN_ASSIGN_OR_RETURN(auto values, supertags::get_field_values(*db, *block_id));
  std::unordered_map<std::string, std::string> by_def;
  // If two values share a definition id, the later one replaces the earlier.
  for (supertags::FieldValue& v : values) by_def[v.field_def_id] = std::move(v.value);
  // The null pointer carries only a type and no object. The shape is fetched once here and reused
  // for the fields of every supertag.
  const auto& field_shape = record_shape(static_cast<const supertags::FieldDefinition*>(nullptr));
  std::string out = R"({"blockId":)";
  jsontext::append(out, *block_id);
  out += R"(,"supertags":[)";
  for (size_t i = 0; i < tag_ids.size(); ++i) {
    // A supertag that cannot be loaded fails the whole call rather than being left out of the
    // list.
    TAVRIN_ASSIGN_OR_RETURN(supertags::Supertag tag, supertags::get_supertag_by_id(*db, tag_ids[i]));
    TAVRIN_ASSIGN_OR_RETURN(auto fields, supertags::get_effective_supertag_fields(*db, tag.id));
    out += i > 0 ? R"(,{"supertag":)" : R"({"supertag":)";
    supertags::write_supertag_json(tag, out);
    out += R"(,"fields":[)";
    for (size_t f = 0; f < fields.size(); ++f) {
      out += f > 0 ? R"(,{"definition":)" : R"({"definition":)";
      field_shape.append_text(fields[f], out);
      out += R"(,"value":)";
      // The value is looked up and not moved out, because a definition that appears under several
      // of the block's supertags needs it each time. Values whose definition belongs to none of
      // them are not written.
      auto value = by_def.find(fields[f].id);
      if (value == by_def.end()) {
        // Null marks a field with no stored value, which sets it apart from one whose stored text
        // is empty.
        jsontext::append_null(out);
      } else {
        jsontext::append(out, value->second);
      }
      out += '}';
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

}  // namespace

std::vector<ToolEntry> tag_tool_entries() {
  std::vector<ToolEntry> out;
  // The schema requires nothing because either supertagId or supertagName will do;
  // run_get_blocks_by_tag itself refuses a call with neither.
  out.push_back(tool_entry("get_blocks_by_tag",
                           "Returns blocks that carry a specific Supertag. Use supertagId or supertagName; the name may "
                           "be an exact name or full path like Parent/Child. Set includeDescendants to include child "
                           "Supertag types. Plain tags are retired.",
                           R"({"type":"object","properties":{
                             "supertagId":{"type":"string"},"supertagName":{"type":"string"},
                             "includeDescendants":{"type":"boolean","default":false},
                             "limit":{"type":"number","description":"Optional page size. Defaults to the read node cap."},
                             "offset":{"type":"number","description":"Optional zero-based offset for pagination."}},
                             "required":[]})",
                           false, run_get_blocks_by_tag));
  out.push_back(tool_entry(
      "get_block_tag_fields", "Returns the supertag field definitions and current field values associated with a block.",
      R"({"type":"object","properties":{"blockId":{"type":"string"}},"required":["blockId"]})", false,
      run_get_block_tag_fields));
  // The supertagName argument also takes an id or a full path, which resolve_supertag_reference
  // sorts out, so there is no separate id argument.
  out.push_back(tool_entry("get_supertag_fields",
                           "Returns all field definitions for a supertag by exact ID, exact name, or full path like "
                           "Parent/Child, including inherited fields. If a name is ambiguous, use the full path or ID.",
                           R"({"type":"object","properties":{"supertagName":{"type":"string"}},"required":["supertagName"]})",
                           false, run_get_supertag_fields));
  return out;
}

}  // namespace tavrin::agent::read_tools
