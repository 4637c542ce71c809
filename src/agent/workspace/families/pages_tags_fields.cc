// The workspace tools of one family: page, tag, supertag, field and
// workflow tools. Each body reads its arguments, calls the note store's or
// the supertags area's operations and shapes their records as JSON; the
// tools of operations declared once (db/pages/pages_ops.h,
// db/tags/tags_ops.h, db/supertags/supertags_ops.h) are built from their
// declarations, some with bodies of their own over the declared records.
#include <nlohmann/json.hpp>

#include "agent/workspace/tool_args.h"
#include "agent/workspace/workspace_tools.h"
#include "commands/args.h"
#include "commands/reply.h"
#include "db/blocks/block_count.h"
#include "db/blocks/blocks.h"
#include "db/blocks/blocks_json.h"
#include "db/pages/pages.h"
#include "db/pages/pages_json.h"
#include "db/pages/pages_ops.h"
#include "db/supertags/field_values.h"
#include "db/supertags/field_values_json.h"
#include "db/supertags/fields.h"
#include "db/supertags/supertags.h"
#include "db/supertags/supertags_json.h"
#include "db/supertags/supertags_ops.h"
#include "db/supertags/tagging.h"
#include "db/supertags/tagging_json.h"
#include "db/supertags/template_fields.h"
#include "db/tags/tags_ops.h"

namespace tavrin::agent {

namespace {

// ---- Pages ----

Result<json> reread_page(db::Database& db, std::string_view id) {
  // The tools that write a page end here, so their answer is the stored page after the last write
  // and not the copy a body read before it moved or reordered the page.
  return commands::reply(pages::get_page_by_id(db, id));
}

// Creates the page or ensures the journal, then applies the optional parent, then the optional
// order, and answers the page as reread. The order matters: the position call needs the page's id
// and its final parent. Each step returns on its own error, and the steps after it do not run.
Result<json> run_create_page(db::Database& db, const json& a, const ToolLimits&) {
  pages::Page page;
  if (flag_arg(a, "isJournal")) {
    auto date = optional_string_arg(a, "date");
    // With isJournal set, {"title":"2024-05-01"} is handed to ensure_journal as the date. The text
    // is not checked against a date pattern here; the page store gets it as given.
    if (!date) date = optional_string_arg(a, "title");
    if (!date) return Status::invalid_argument("create_page journal requires date or title");
    TAVRIN_ASSIGN_OR_RETURN(page, pages::ensure_journal(db, *date));
  } else {
    // Title is required in this branch alone, which is why the schema cannot list it as required.
    // Both branches fill the same page variable, so the steps below serve normal and journal pages
    // alike.
    TAVRIN_ASSIGN_OR_RETURN(auto title, required_string_arg(a, "title"));
    TAVRIN_ASSIGN_OR_RETURN(page, pages::create_page(db, title));
  }
  // Starts from the parent the page already has, which matters for an ensured journal page: a call
  // with sortOrder alone must pass that parent on, since update_page_position takes parent and
  // order together.
  std::optional<std::string> parent = page.parent_id;
  // Only a string moves the page. A null parentId counts like an absent one here and leaves the
  // page where creation put it, unlike in run_update_page.
  if (const json* p = args::find(a, "parentId"); p != nullptr && p->is_string()) {
    // The variable is changed along with the move because the position call below reads it. With
    // parentId "p1" and sortOrder 2.5 the page is moved to p1 and then placed as (p1, 2.5); with
    // the old value it would be placed under its former parent.
    parent = p->get<std::string>();
    TAVRIN_RETURN_IF_ERROR(pages::move_page(db, page.id, parent));
  }
  // The condition tests whether a number was given, not its value, so a sortOrder of 0 is applied
  // too.
  if (auto sort_order = args::optional_f64(a, "sortOrder")) {
    TAVRIN_RETURN_IF_ERROR(pages::update_page_position(db, page.id, parent, *sort_order));
  }
  return reread_page(db, page.id);
}

// Renames first, then writes parent and order in one call. With only pageId given neither write
// runs, and the answer is the page as it stands.
Result<json> run_update_page(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto page_id, required_string_arg(a, "pageId"));
  // An empty title counts as absent, so it leaves the name unchanged and is not reported as an
  // error.
  if (auto title = optional_string_arg(a, "title")) {
    TAVRIN_RETURN_IF_ERROR(pages::rename_page(db, page_id, *title));
  }
  // The pointer is kept, not just a string, because three cases differ: no key keeps the parent, a
  // string names a new one, and a present value of another type, such as null, means the root.
  const json* parent_arg = args::find(a, "parentId");
  if (parent_arg != nullptr || args::find(a, "sortOrder") != nullptr) {
    // update_page_position writes both parent and order, so whichever one the call omits is filled
    // from the stored page. For a page at (p1, 3), {"sortOrder":5} writes (p1, 5) and
    // {"parentId":null} writes (no parent, 3). Without this read a plain reorder would lose the
    // parent.
    TAVRIN_ASSIGN_OR_RETURN(auto page, pages::get_page_by_id(db, page_id));
    std::optional<std::string> parent = page.parent_id;
    if (parent_arg != nullptr) {
      parent = parent_arg->is_string() ? std::optional<std::string>(parent_arg->get<std::string>()) : std::nullopt;
    }
    // The given order wins, then the stored one; a page that has no stored order gets 0.
    double sort_order = args::optional_f64(a, "sortOrder").value_or(page.sort_order.value_or(0.0));
    TAVRIN_RETURN_IF_ERROR(pages::update_page_position(db, page_id, parent, sort_order));
  }
  return reread_page(db, page_id);
}

// The declared record; an unknown page deletes nothing and still answers
// deleted.
Result<json> run_delete_page(db::Database& db, const json& a, const ToolLimits&) {
  // The arguments are read through the shape the pages area declares for a page id, so this body
  // keeps no argument rules of its own.
  TAVRIN_ASSIGN_OR_RETURN(auto page, jsonr::read_args(pages::page_id_shape(), a, ops::Door::kTool));
  TAVRIN_RETURN_IF_ERROR(pages::delete_page(db, page.id));
  // Built from the argument alone, so it needs no row to be left after the delete.
  return json{{"deleted", true}, {"pageId", page.id}};
}

// Reads the page before its blocks, so an error for the page itself comes back before any block is
// loaded.
Result<json> run_get_page_details(db::Database& db, const json& a, const ToolLimits& limits) {
  TAVRIN_ASSIGN_OR_RETURN(auto page_id, required_string_arg(a, "pageId"));
  TAVRIN_ASSIGN_OR_RETURN(auto page, pages::get_page_by_id(db, page_id));
  // Stays null when blocks were not asked for, so a caller can tell that from an empty array,
  // which means they were asked for and there were none.
  json blocks = nullptr;
  if (flag_arg(a, "includeBlocks")) {
    TAVRIN_ASSIGN_OR_RETURN(auto all, blocks::get_page_blocks(db, page_id));
    // The list is loaded whole and then cut, keeping the first max_items in the order the store
    // gave them. The size test is needed: resize on a shorter list would pad it with default-made
    // blocks.
    if (all.size() > limits.max_items) all.resize(limits.max_items);
    blocks = json(std::move(all));
  }
  // Counted by a call of its own and not from the list, so the number is there without
  // includeBlocks and is not lowered by the cap. With max_items 50 and 120 blocks, the answer
  // holds 50 blocks and a blockCount of 120.
  TAVRIN_ASSIGN_OR_RETURN(int64_t count, blocks::count_page_blocks(db, page_id));
  return json{{"page", page}, {"blockCount", count}, {"blocks", std::move(blocks)}};
}

// ---- Supertags and tagging ----

// `supertagId` as given (not looked up), else `supertagName` resolved as an
// id, name or Parent/Child path; none when neither is a non-empty string.
Result<std::optional<std::string>> resolve_supertag_id_arg(db::Database& db, const json& a) {
  // The id wins when both arguments are given, and the name is then not looked at.
  if (auto id = optional_string_arg(a, "supertagId")) return std::optional<std::string>(std::string(*id));
  if (auto name = optional_string_arg(a, "supertagName")) {
    TAVRIN_ASSIGN_OR_RETURN(auto tag, supertags::resolve_supertag_reference(db, *name));
    return std::optional<std::string>(std::move(tag.id));
  }
  // A success that holds no value, not an error: the caller decides whether a missing supertag
  // matters. A name that fails to resolve has already returned its own error above.
  return std::optional<std::string>();
}

// Turns the empty success of resolve_supertag_id_arg into an invalid-argument error with the
// caller's text, so each tool can word its own message. Errors from resolving a name pass through
// unchanged.
Result<std::string> require_supertag_id_arg(db::Database& db, const json& a, std::string_view missing) {
  TAVRIN_ASSIGN_OR_RETURN(auto id, resolve_supertag_id_arg(db, a));
  if (!id) return Status::invalid_argument(std::string(missing));
  return std::move(*id);
}

// Plain tags are retired: the tool answers the supertags.
Result<json> run_list_tags(db::Database& db, const json&, const ToolLimits&) {
  return commands::reply(supertags::list_supertags(db));
}

// Checks in the order block, supertag, attach, so a call with a bad block and a bad supertag
// reports the block. The records that attaching returns are answered as templateBlocks.
Result<json> run_apply_tag_to_block(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto block_id, required_string_arg(a, "blockId"));
  // Only the status is wanted; the block itself is dropped. The read stops the call before the
  // supertag is resolved or anything is attached.
  TAVRIN_RETURN_IF_ERROR(blocks::get_block(db, block_id).status());
  TAVRIN_ASSIGN_OR_RETURN(auto tag_id, require_supertag_id_arg(db, a, "Missing supertagId or supertagName"));
  TAVRIN_ASSIGN_OR_RETURN(auto created, supertags::attach_supertag(db, block_id, tag_id, std::nullopt, std::nullopt));
  return json{{"kind", "supertag"}, {"supertagId", tag_id}, {"templateBlocks", std::move(created)}};
}

// Takes the supertag in the same two ways as run_apply_tag_to_block, but does not read the block
// first. The answer says removed whenever the store reports no error; it does not tell whether the
// block carried the supertag before.
Result<json> run_remove_tag_from_block(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto block_id, required_string_arg(a, "blockId"));
  TAVRIN_ASSIGN_OR_RETURN(auto tag_id, require_supertag_id_arg(db, a, "Missing supertagId or supertagName"));
  TAVRIN_RETURN_IF_ERROR(supertags::remove_supertag(db, block_id, tag_id, std::nullopt, std::nullopt));
  return json{{"kind", "supertag"}, {"supertagId", tag_id}, {"removed", true}};
}

// One field entry's name, type and configuration (an empty object when
// absent), read before the entry's write.
struct FieldEntry {
  // This and field_type are views that own no text, so a FieldEntry must not outlive the JSON
  // entry it was read from. The callers use it within the same loop turn.
  std::string_view name;
  std::string_view field_type;
  json config;
};

// Reads the whole entry before its caller writes, so a missing name or fieldType stops that entry
// before it reaches the store. Entries ahead of it in the list have been passed on by then.
Result<FieldEntry> read_field_entry(const json& entry) {
  TAVRIN_ASSIGN_OR_RETURN(auto name, required_string_arg(entry, "name"));
  TAVRIN_ASSIGN_OR_RETURN(auto field_type, required_string_arg(entry, "fieldType"));
  return FieldEntry{name, field_type, json_arg_or(entry, "config", json::object())};
}

// The declared creation, then the fields given, each defined on the new
// supertag in turn; the answer holds both.
Result<json> run_create_supertag(db::Database& db, const json& a, const ToolLimits&) {
  // The name has to match the one in the supertags table, because the entry found is used directly
  // on the next line. Running the declared operation keeps its argument rules in one place.
  const ops::OperationEntry* op = ops::find_operation(supertags::operations(), "create_supertag");
  // The outcome serves twice: its id is the supertag on which the fields are defined, and its data
  // becomes the supertag part of the answer.
  TAVRIN_ASSIGN_OR_RETURN(ops::Outcome tag, op->run(db, a, ops::Door::kTool, kAgentActor));
  json fields = json::array();
  // A missing or non-array fields value is no error here; the supertag is created and the answer
  // holds an empty fields array. run_update_supertag_fields refuses the same input.
  if (const json* list = args::find(a, "fields"); list != nullptr && list->is_array()) {
    for (const json& entry : *list) {
      TAVRIN_ASSIGN_OR_RETURN(auto f, read_field_entry(entry));
      TAVRIN_ASSIGN_OR_RETURN(auto def, supertags::define_field(db, tag.id, f.name, f.field_type, f.config));
      fields.push_back(std::move(def));
    }
  }
  return json{{"supertag", std::move(tag.data)}, {"fields", std::move(fields)}};
}

// Entries run in order: delete (JSON true) by id, update by a non-empty
// id, otherwise create on the resolved supertag.
Result<json> run_update_supertag_fields(db::Database& db, const json& a, const ToolLimits&) {
  // Needed on each call, even one that only deletes or updates: those steps go by field id, while
  // tag_id serves creation and the answer.
  TAVRIN_ASSIGN_OR_RETURN(auto tag_id,
                          require_supertag_id_arg(db, a, "update_supertag_fields requires supertagId or supertagName"));
  const json* list = args::find(a, "fields");
  // An empty array passes this test, changes nothing and is answered with an empty fields array.
  if (list == nullptr || !list->is_array()) return Status::invalid_argument("fields must be an array");
  json out = json::array();
  for (const json& entry : *list) {
    // Tested before anything else in the entry, so a deletion needs only its id:
    // {"id":"f1","delete":true} passes without the name and fieldType that read_field_entry
    // demands.
    if (flag_arg(entry, "delete")) {
      TAVRIN_ASSIGN_OR_RETURN(auto id, required_string_arg(entry, "id"));
      TAVRIN_RETURN_IF_ERROR(supertags::delete_field(db, id));
      out.push_back(json{{"id", id}, {"deleted", true}});
      continue;
    }
    auto id = optional_string_arg(entry, "id");
    // Runs for updates as well as creations, so an update must repeat name and fieldType even if
    // only one of them changes. When config is left out, update_field receives an empty object,
    // not a sign to keep the old one.
    TAVRIN_ASSIGN_OR_RETURN(auto f, read_field_entry(entry));
    if (id) {
      TAVRIN_ASSIGN_OR_RETURN(auto def, supertags::update_field(db, *id, f.name, f.field_type, f.config));
      out.push_back(std::move(def));
    } else {
      TAVRIN_ASSIGN_OR_RETURN(auto def, supertags::define_field(db, tag_id, f.name, f.field_type, f.config));
      out.push_back(std::move(def));
    }
  }
  // The out array has one element per entry in the order given, with deletion marks and field
  // definitions mixed, so callers can match results to entries by position.
  return json{{"supertagId", tag_id}, {"fields", std::move(out)}};
}

// ---- Field values ----

// The first field of that exact name on the block's supertags, in the
// store's order of the block's tags (inherited fields included).
Result<std::string> find_block_field_by_name(db::Database& db, std::string_view block_id, std::string_view name) {
  // Walks supertag by supertag and stops at the first match. If supertags A and B come in that
  // order and both have a field "Status", the one of A is returned. The comparison is exact, so
  // "status" does not match. A block without supertags ends at the error below.
  TAVRIN_ASSIGN_OR_RETURN(auto tag_ids, blocks::get_block_supertag_ids(db, block_id));
  for (const std::string& tag_id : tag_ids) {
    TAVRIN_ASSIGN_OR_RETURN(auto fields, supertags::get_effective_supertag_fields(db, tag_id));
    for (const auto& f : fields) {
      if (f.name == name) return f.id;
    }
  }
  return Status::invalid_argument("No field named " + std::string(name) + " found on block " + std::string(block_id) +
                                  " supertags");
}

// Handles the entries one by one: find the field, read the value, store it. The first error ends
// the call, after the entries before it were passed to the store. A field listed twice is set
// twice, the later value last.
Result<json> run_set_block_field_values(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto block_id, required_string_arg(a, "blockId"));
  const json* list = args::find(a, "values");
  if (list == nullptr || !list->is_array()) return Status::invalid_argument("values must be an array");
  json out = json::array();
  for (const json& entry : *list) {
    std::string field_id;
    // A given id skips the name search and goes to set_field_value as it is; fieldName is read
    // only when there is none.
    if (auto id = optional_string_arg(entry, "fieldDefId")) {
      field_id = *id;
    } else {
      TAVRIN_ASSIGN_OR_RETURN(auto name, required_string_arg(entry, "fieldName"));
      TAVRIN_ASSIGN_OR_RETURN(field_id, find_block_field_by_name(db, block_id, name));
    }
    // Values are read as strings whatever the field's type, so a number has to come as "42" and
    // not as 42.
    TAVRIN_ASSIGN_OR_RETURN(auto value, required_string_arg(entry, "value"));
    TAVRIN_ASSIGN_OR_RETURN(auto stored, supertags::set_field_value(db, block_id, field_id, value));
    out.push_back(std::move(stored));
  }
  // The answer is the bare array of stored records, without an object around it.
  return out;
}

// Only reads the arguments. The full target list goes to the store in one call, so the relation
// rules can be applied to the list as a whole and not target by target.
Result<json> run_set_relation_field_value(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto targets, string_list_arg(a, "relatedBlockIds"));
  TAVRIN_ASSIGN_OR_RETURN(auto block_id, required_string_arg(a, "blockId"));
  TAVRIN_ASSIGN_OR_RETURN(auto field_id, required_string_arg(a, "fieldDefId"));
  return commands::reply(supertags::set_relation_value(db, block_id, field_id, targets));
}

// ---- Template fields ----

Result<json> run_get_template_field_options(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto field_id, required_string_arg(a, "fieldDefId"));
  TAVRIN_ASSIGN_OR_RETURN(auto options, supertags::list_template_field_options(db, field_id));
  // The template page's id follows from the field's; the field row is not read.
  std::string page_id = "stfieldtpl:" + std::string(field_id);
  // Starts as an empty array, so leaving the blocks out gives [] here, where run_get_page_details
  // gives null.
  json blocks = json::array();
  const json* include = args::find(a, "includeBlocks");
  // Blocks are included by default: only a JSON false turns them off, and an absent or non-boolean
  // value counts as true. A flag_arg read would make absence mean false.
  if (include == nullptr || !include->is_boolean() || include->get<bool>()) {
    // Takes the page's blocks without the max_items cut of run_get_page_details, because the tool
    // promises complete template trees.
    TAVRIN_ASSIGN_OR_RETURN(auto all, blocks::get_page_blocks(db, page_id));
    blocks = json(std::move(all));
  }
  return json{{"fieldDefId", field_id},
              {"templatePageId", std::move(page_id)},
              {"options", std::move(options)},
              {"blocks", std::move(blocks)}};
}

// Both lists must be given: selected is the new choice, expected is what the caller believes is
// chosen now. Nothing is compared or deleted here; the supertags area gets both lists and the
// confirm flag in one call.
Result<json> run_set_template_field_value(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto selected, string_list_arg(a, "selectedTemplateBlockIds"));
  TAVRIN_ASSIGN_OR_RETURN(auto expected, string_list_arg(a, "expectedTemplateBlockIds"));
  TAVRIN_ASSIGN_OR_RETURN(auto block_id, required_string_arg(a, "blockId"));
  TAVRIN_ASSIGN_OR_RETURN(auto field_id, required_string_arg(a, "fieldDefId"));
  bool confirm = flag_arg(a, "confirmDeleteGenerated");
  return commands::reply(
      supertags::set_template_field_value(db, block_id, field_id, selected, std::move(expected), confirm));
}

// ---- Definitions ----

std::string with_field_types(std::string_view schema) {
  // The schema text holds the word FIELD_TYPES where the enum list belongs. Filling it from the
  // supertags area's list means a new field type needs no change to the tool text.
  return splice_schema(schema, "FIELD_TYPES", supertags::kFieldTypesJson);
}

}  // namespace

namespace {

// The key is a path into the arguments: the config of each element of fields. It must follow the
// schema of update_supertag_fields, so a renamed property there needs the same change here.
constexpr jsonr::ArgNote kFieldListNotes[] = {{.key = "fields[].config", .doc = &supertags::field_config_doc}};

}  // namespace

// Builds the family's tools in two ways: workspace_tool takes its name, text and schema from here,
// while operation_tool takes them from an area's table and may be given a body that replaces the
// declared one. The boolean before a body is true for the tools that write and false for the two
// that only read.
std::vector<WorkspaceTool> page_tag_field_tools() {
  std::vector<WorkspaceTool> t;
  // One slot for each push_back below. It only saves regrowth, so a wrong number would not lose a
  // tool.
  t.reserve(15);
  // The required list is empty because the need for title or date depends on isJournal;
  // run_create_page makes that check and returns the error.
  t.push_back(workspace_tool(
      "create_page",
      "Create a normal page or ensure a journal page exists. For a normal page, title is required. For a journal, set "
      "isJournal=true and provide date in YYYY-MM-DD (title is accepted as a fallback date). Optional parentId and "
      "sortOrder use the same page move/reorder business path as the UI. Requires user confirmation.",
      R"({"type":"object","properties":{
        "title":{"type":"string","minLength":1,"description":"Required for normal pages. For journal pages, date should be preferred."},
        "isJournal":{"type":"boolean","default":false},
        "date":{"type":"string","pattern":"^\\d{4}-\\d{2}-\\d{2}$","description":"Local journal date in YYYY-MM-DD."},
        "parentId":{"type":["string","null"],"description":"Optional parent page ID; null creates a root page."},
        "sortOrder":{"type":"number","description":"Optional sibling ordering position."}},
        "required":[]})",
      true, run_create_page));
  t.push_back(workspace_tool(
      "update_page",
      "Rename, move, or reorder an existing page through the same page business operations used by the UI. Read "
      "get_page_details first when preserving existing parent/order matters. Omitted fields remain unchanged; "
      "parentId=null moves the page to the root. Requires user confirmation.",
      R"({"type":"object","properties":{
        "pageId":{"type":"string"},
        "title":{"type":"string","minLength":1},
        "parentId":{"type":["string","null"],"description":"New parent page ID, or null for root."},
        "sortOrder":{"type":"number","description":"New sibling ordering position."}},
        "required":["pageId"]})",
      true, run_update_page));
  t.push_back(operation_tool(pages::operations(), "delete_page", run_delete_page));
  t.push_back(
      workspace_tool("get_page_details",
                     "Return one page's metadata, block count, and optionally its blocks. Use before renaming, moving, "
                     "reordering, or deleting a page. includeBlocks is capped by the agent read limit.",
                     R"({"type":"object","properties":{"pageId":{"type":"string"},
                     "includeBlocks":{"type":"boolean","default":false}},"required":["pageId"]})",
                     false, run_get_page_details));
  // The declaration comes from the tags area, but the body reads supertags, so the tool keeps its
  // declared name while its records are of the other kind.
  t.push_back(operation_tool(tags::operations(), "list_tags", run_list_tags));
  // The anyOf asks for at least one way to name the supertag and permits both; the body then
  // prefers the id. It also checks again, since an empty string satisfies this schema.
  t.push_back(workspace_tool(
      "apply_tag_to_block",
      "Apply exactly one Supertag to an existing block. Identify it by ID, exact name, or full path like Parent/Child. "
      "Prefer IDs after discovery; use full paths when names are ambiguous. Applying a Supertag also runs its "
      "template/field initialization path and may create template blocks. Requires user confirmation.",
      R"({"type":"object","properties":{"blockId":{"type":"string"},
        "supertagId":{"type":"string","description":"Supertag ID."},
        "supertagName":{"type":"string","description":"Exact supertag name or full path like Parent/Child."}},
        "required":["blockId"],"anyOf":[{"required":["supertagId"]},{"required":["supertagName"]}]})",
      true, run_apply_tag_to_block));
  t.push_back(workspace_tool(
      "remove_tag_from_block",
      "Remove exactly one Supertag from a block. Identify it by ID, exact name, or full path like Parent/Child. Prefer "
      "IDs; use full paths when names are ambiguous. Removing a Supertag runs the full removal path and can remove "
      "associated field values/template ownership. Inspect get_block_tag_fields first when data loss matters. Requires "
      "user confirmation.",
      R"({"type":"object","properties":{"blockId":{"type":"string"},"supertagId":{"type":"string"},
        "supertagName":{"type":"string"}},
        "required":["blockId"],"anyOf":[{"required":["supertagId"]},{"required":["supertagName"]}]})",
      true, run_remove_tag_from_block));
  t.push_back(operation_tool(supertags::operations(), "create_supertag", run_create_supertag));
  // Items list no required properties, because what an item needs depends on its kind: id for a
  // deletion, name and fieldType otherwise. The body checks this entry by entry.
  t.push_back(workspace_tool(
      "update_supertag_fields",
      "Batch create, update, or delete field definitions for one supertag. Resolve the supertag by ID, exact name, or "
      "full path like Parent/Child. Use full paths or IDs when names are ambiguous. An item without id creates a "
      "field; an item with id updates it; delete=true requires id and deletes it. Deleting a field can remove stored "
      "values, so inspect get_supertag_fields first. Requires user confirmation.",
      with_field_types(R"({"type":"object","properties":{
        "supertagId":{"type":"string","description":"Preferred after discovery."},
        "supertagName":{"type":"string","description":"Exact name or full path lookup."},
        "fields":{"type":"array","minItems":1,"items":{"type":"object","properties":{
          "id":{"type":"string"},"name":{"type":"string"},
          "fieldType":{"type":"string","enum":"FIELD_TYPES"},
          "config":{"type":"object"},"delete":{"type":"boolean"}}}}},
        "required":["fields"],"anyOf":[{"required":["supertagId"]},{"required":["supertagName"]}]})"),
      true, run_update_supertag_fields, kFieldListNotes));
  t.push_back(workspace_tool(
      "set_block_field_values",
      "Set one or more supertag field values on a block through the normal field-value business path. Identify each "
      "field by fieldDefId or by exact fieldName among the block's attached supertags; prefer fieldDefId to avoid "
      "ambiguity. Values are stored strings (dates, booleans, numbers, and multi-select arrays use the UI's serialized "
      "form). Requires user confirmation.",
      R"({"type":"object","properties":{"blockId":{"type":"string"},
        "values":{"type":"array","items":{"type":"object","properties":{
          "fieldDefId":{"type":"string"},"fieldName":{"type":"string"},"value":{"type":"string"}},
          "required":["value"],"anyOf":[{"required":["fieldDefId"]},{"required":["fieldName"]}]}}},
        "required":["blockId","values"]})",
      true, run_set_block_field_values));
  t.push_back(
      workspace_tool("set_relation_field_value",
                     "Set a relation field through normalized relation validation. This validates target type, "
                     "descendants, cardinality, self-link rules, and explicit inverse fields. Requires user "
                     "confirmation.",
                     R"({"type":"object","properties":{"blockId":{"type":"string"},"fieldDefId":{"type":"string"},
                     "relatedBlockIds":{"type":"array","items":{"type":"string"}}},
                     "required":["blockId","fieldDefId","relatedBlockIds"]})",
                     true, run_set_relation_field_value));
  // The default of true stated here has to agree with the body's handling of an absent
  // includeBlocks.
  t.push_back(workspace_tool(
      "get_template_field_options",
      "Read a template field's independent outline page, root options, and complete template block trees. Each root "
      "block is one selectable option. Use this after get_supertag_fields and before selecting or editing templates. "
      "The returned templatePageId can be used with propose_edits to create, update, move, or delete template blocks.",
      R"({"type":"object","properties":{"fieldDefId":{"type":"string"},
        "includeBlocks":{"type":"boolean","default":true}},"required":["fieldDefId"]})",
      false, run_get_template_field_options));
  // The expected list is required but has no minimum length, so a block with nothing selected yet
  // can state that with an empty array.
  t.push_back(workspace_tool(
      "set_template_field_value",
      "Select template options for a block and atomically copy each selected root's complete subtree below that "
      "block. For single fields pass zero or one ID; multiple fields accept several unique IDs. Read "
      "get_block_tag_fields and get_template_field_options first. Removing or replacing a prior selection deletes "
      "only trees generated by this field and requires confirmDeleteGenerated=true after explicit user confirmation.",
      R"({"type":"object","properties":{"blockId":{"type":"string"},"fieldDefId":{"type":"string"},
        "selectedTemplateBlockIds":{"type":"array","items":{"type":"string"},"uniqueItems":true},
        "expectedTemplateBlockIds":{"type":"array","items":{"type":"string"},"uniqueItems":true,
          "description":"Current selected template IDs from get_block_tag_fields; used for optimistic concurrency."},
        "confirmDeleteGenerated":{"type":"boolean","default":false}},
        "required":["blockId","fieldDefId","selectedTemplateBlockIds","expectedTemplateBlockIds"]})",
      true, run_set_template_field_value));
  // The two workflow tools pass no body, so they run the operations as the supertags area declares
  // them.
  t.push_back(operation_tool(supertags::operations(), "transition_workflow"));
  t.push_back(operation_tool(supertags::operations(), "get_workflow_history"));
  return t;
}

}  // namespace tavrin::agent
