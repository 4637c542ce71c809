// The block read tools: blocks by id, a block's ancestors, the backlinks of
// a block or a page, a block's overview flags, the two-level outline of a
// page or subtree, and the expansion of a block's subtree to a depth.
#include <nlohmann/json.hpp>

#include "agent/read_tools/read_tools_internal.h"
#include "agent/records.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/log.h"
#include "common/strings.h"
#include "db/blocks/block_attachments.h"
#include "db/blocks/blocks.h"
#include "db/blocks/blocks_json.h"
#include "db/database.h"
#include "db/links/links.h"
#include "db/links/links_json.h"
#include "db/semantic_relations/semantic_relations.h"
#include "db/semantic_relations/semantic_relations_json.h"

namespace tavrin::agent::read_tools {
namespace {

// Upper bound handed to utf8_prefix for each textSnippet, so that an outline of many long blocks
// stays small.
constexpr size_t kSnippetChars = 100;

// The string member `key` of the arguments, else `missing`.
Result<std::string> required_id(const json& args, std::string_view key, std::string_view missing) {
  // A null pointer is the one case refused here; an id that is present but empty goes on to the
  // lookup. The string is copied out, so the result does not depend on how long the parsed
  // arguments live.
  const std::string* id = string_member(args, key);
  if (id == nullptr) return Status::invalid_argument(std::string(missing));
  return *id;
}

// Unlike the single-id tools, this one has no missing-argument text of its own: what the typed
// reader says about the value becomes the error.
Result<std::string> run_get_blocks(const ToolCallEnv& env) {
  TAVRIN_ASSIGN_OR_RETURN(json args, parse_arguments_value(env.arguments));
  // The is_object test must come first, because operator[] with a string key throws on a JSON
  // value that is neither an object nor null. A missing list becomes null, and the reader below
  // decides what to make of it.
  json given = args.is_object() && args.contains("blockIds") ? args["blockIds"] : json(nullptr);
  std::vector<std::string> ids;
  TAVRIN_RETURN_IF_ERROR(jsonr::read_value(given, [&](jsonr::Reader& r) { return r.read(ids); }));
  LockedDb db(env.db);
  TAVRIN_ASSIGN_OR_RETURN(std::vector<blocks::Block> found, blocks::get_blocks_by_ids(*db, ids));
  return records_text(found);
}

// The rows carry a level beside each block, so they are written by their own writer and not
// through records_text.
Result<std::string> run_get_block_ancestors(const ToolCallEnv& env) {
  TAVRIN_ASSIGN_OR_RETURN(json args, parse_arguments_value(env.arguments));
  TAVRIN_ASSIGN_OR_RETURN(std::string id, required_id(args, "blockId", "Missing blockId"));
  LockedDb db(env.db);
  TAVRIN_ASSIGN_OR_RETURN(auto rows, blocks::get_block_ancestors(*db, id));
  std::string out;
  blocks::write_blocks_with_level_json(rows, out);
  return out;
}

// Shared by the block and the page variant, so both answer in one shape. The report has no member
// saying that a list was cut; callers apply the limits before they get here.
std::string backlinks_report(const std::vector<links::Backlink>& backlinks,
                             const std::vector<semantic_relations::SemanticRelation>& relations) {
  return jsontext::compact(json{{"backlinks", backlinks}, {"semanticRelations", relations}});
}

Result<std::string> run_get_block_backlinks(const ToolCallEnv& env) {
  TAVRIN_ASSIGN_OR_RETURN(json args, parse_arguments_value(env.arguments));
  TAVRIN_ASSIGN_OR_RETURN(std::string id, required_id(args, "blockId", "Missing blockId"));
  const uint32_t limit = env.context.related_item_limit;
  LockedDb db(env.db);
  TAVRIN_ASSIGN_OR_RETURN(auto backlinks, links::get_block_backlinks(*db, id));
  // This lookup takes no limit, so the list is cut afterwards, while the relations below are
  // limited by their own query. The two lists are bounded separately: with a limit of 20 the
  // answer can hold 20 backlinks and 20 relations.
  if (backlinks.size() > limit) backlinks.resize(limit);
  TAVRIN_ASSIGN_OR_RETURN(auto relations,
                          semantic_relations::get_semantic_relations(*db, id, std::nullopt, std::nullopt, limit));
  return backlinks_report(backlinks, relations);
}

Result<std::string> run_get_page_backlinks(const ToolCallEnv& env) {
  TAVRIN_ASSIGN_OR_RETURN(json args, parse_arguments_value(env.arguments));
  TAVRIN_ASSIGN_OR_RETURN(std::string id, required_id(args, "pageId", "Missing pageId"));
  const uint32_t limit = env.context.related_item_limit;
  LockedDb db(env.db);
  // Here the query itself takes the limit, so no resize follows as it does in
  // run_get_block_backlinks.
  TAVRIN_ASSIGN_OR_RETURN(auto backlinks, links::get_backlinks(*db, id, /*include_block_links=*/true, limit));
  TAVRIN_ASSIGN_OR_RETURN(auto relations, semantic_relations::get_page_semantic_relations(*db, id, limit));
  return backlinks_report(backlinks, relations);
}

Result<std::string> run_get_block_overview(const ToolCallEnv& env) {
  TAVRIN_ASSIGN_OR_RETURN(json args, parse_arguments_value(env.arguments));
  TAVRIN_ASSIGN_OR_RETURN(std::string id, required_id(args, "blockId", "Missing blockId"));
  LockedDb db(env.db);
  // The block is fetched first so that a failed lookup ends the call. The attachments call after
  // it returns a plain value and has no way to report an error.
  TAVRIN_ASSIGN_OR_RETURN(blocks::Block block, blocks::get_block(*db, id));
  const blocks::BlockAttachments a = blocks::get_block_attachments(*db, id);
  std::string out = "{";
  blocks::write_block_json(block, out);
  // Each call begins with a comma, so it may run only once something stands inside the open
  // object, here the block's own fields. The generic value parameter lets one helper write both
  // flags and counts.
  auto member = [&out](std::string_view key, auto value) {
    out += ',';
    jsontext::append_key(out, key);
    jsontext::append(out, value);
  };
  member("hasBacklinks", a.has_backlinks);
  member("hasChains", a.has_chains);
  member("hasAnnotations", a.has_annotations);
  // Derived from the same two counts that are written below, so flag and counts cannot disagree: 0
  // incoming and 2 outgoing gives true.
  member("hasSemanticRelations", a.incoming_relations != 0 || a.outgoing_relations != 0);
  member("incomingSemanticRelationCount", a.incoming_relations);
  member("outgoingSemanticRelationCount", a.outgoing_relations);
  out += '}';
  return out;
}

// Roots of the scope and their direct children, never cut by the node cap.
Result<std::string> run_get_page_blocks(const ToolCallEnv& env) {
  TAVRIN_ASSIGN_OR_RETURN(json args, parse_arguments_value(env.arguments));
  const std::string* root = string_member(args, "rootBlockId");
  const std::string* page = string_member(args, "pageId");
  if (root == nullptr && page == nullptr) return Status::invalid_argument("Must provide either rootBlockId or pageId");
  LockedDb db(env.db);
  std::string page_id;
  std::optional<std::string> start;
  // rootBlockId wins when both ids are given, and pageId is then ignored. The block has to be
  // loaded because the outline query needs a page id, and the block's own page supplies it.
  if (root != nullptr) {
    TAVRIN_ASSIGN_OR_RETURN(blocks::Block block, blocks::get_block(*db, *root));
    page_id = block.page_id;
    start = *root;
  } else {
    page_id = *page;
  }
  // The 1 is the depth below the roots, which gives the two levels. A row whose children lie
  // deeper is marked by children_hidden and reported as truncatedByDepth, whereas
  // outline.truncated describes the whole answer.
  TAVRIN_ASSIGN_OR_RETURN(blocks::PageOutline outline,
                          blocks::get_page_outline(*db, page_id, start, 1, env.context.node_cap));
  std::vector<std::string> ids;
  ids.reserve(outline.rows.size());
  for (const blocks::OutlineRow& row : outline.rows) ids.push_back(row.id);
  // The position is taken from the full block records, so the ids of the outline are looked up
  // once more in a single batch instead of one query per row.
  TAVRIN_ASSIGN_OR_RETURN(std::vector<blocks::Block> loaded, blocks::get_blocks_by_ids(*db, ids));
  // The keys are views into the ids held by `loaded`, so that vector must stay alive and unchanged
  // for as long as the map is used.
  std::unordered_map<std::string_view, double> left_pos;
  for (const blocks::Block& b : loaded) left_pos.emplace(b.id, b.left_pos);
  json items = json::array();
  for (const blocks::OutlineRow& row : outline.rows) {
    // Items follow the order of the outline rows, not that of the loaded blocks. A row whose block
    // did not come back still appears, with leftPos null.
    auto pos = left_pos.find(row.id);
    items.push_back({{"id", row.id},
                     {"parentId", row.parent_id ? json(*row.parent_id) : json(nullptr)},
                     {"pageId", page_id},
                     {"leftPos", pos == left_pos.end() ? json(nullptr) : json(pos->second)},
                     {"textSnippet", utf8_prefix(row.content, kSnippetChars)},
                     {"hasChildren", row.has_children},
                     {"truncatedByDepth", row.children_hidden}});
  }
  return jsontext::compact(json{{"blocks", std::move(items)}, {"truncatedByLimit", outline.truncated}});
}

// The requested depth: a JSON integer in 0..2^63-1 cut to its low 32 bits;
// 1 for anything else.
uint32_t requested_depth(const json& args) {
  // Cutting to 32 bits means 4294967299 (2^32 + 3) is read as 3, and 4294967296 as 0, which
  // run_expand_block then raises to 1.
  std::optional<uint64_t> depth = count_member(args, "depth");
  if (!depth || *depth > static_cast<uint64_t>(INT64_MAX)) return 1;
  return static_cast<uint32_t>(*depth);
}

void expand_log(std::string_view text) { log::line("[DIAG:expand_block] " + std::string(text)); }

Result<std::string> run_expand_block(const ToolCallEnv& env) {
  TAVRIN_ASSIGN_OR_RETURN(json args, parse_arguments_value(env.arguments));
  const std::string* given = string_member(args, "id");
  // This and the unknown block below are answered with a JSON error object in a successful result,
  // not with a failed Status. Only unreadable arguments and database errors take the Status path.
  if (given == nullptr || given->empty()) return std::string(R"({"error":"missing required parameter: id"})");
  const std::string id = *given;
  const uint32_t requested = requested_depth(args);
  // A configured maximum of 0 still allows one level, so the clamp below cannot yield 0. With a
  // maximum of 3, a request for 5 gives 3, a request for 2 stays 2, and a request for 0 gives 1.
  const uint32_t policy = std::max<uint32_t>(env.context.expand_max_depth, 1);
  const uint32_t clamped = requested == 0 ? 1 : std::min(requested, policy);
  expand_log("id=" + id + ", requested_depth=" + std::to_string(requested) +
             ", clamped_depth=" + std::to_string(clamped) +
             ", policy_max_depth=" + std::to_string(env.context.expand_max_depth));
  // The database handle lives only inside the lambda, so it is released before the logging and the
  // building of the text, which need no database.
  Result<std::vector<blocks::BlockWithLevel>> rows = [&] {
    LockedDb db(env.db);
    // One level more than will be shown is asked for, so that hidden children can be detected
    // without a second query. With clamped at 1, rows of level 2 are fetched, counted and dropped.
    return blocks::get_block_subtree_levels(*db, id, clamped + 1);
  }();
  if (!rows.ok()) return rows.status();
  expand_log("get_subtree returned " + std::to_string(rows->size()) + " rows");
  if (rows->empty()) {
    expand_log("block not found");
    return std::string(R"({"error":"block not found"})");
  }
  std::vector<SimplifiedBlock> kept;
  uint32_t truncated = 0;
  size_t content_chars = 0;
  // Rows past the clamped depth are counted and not kept. Since the query went just one level
  // further, truncated_count covers that next level and not the whole hidden subtree.
  for (blocks::BlockWithLevel& row : *rows) {
    if (row.level > clamped) {
      ++truncated;
      continue;
    }
    // The length must be taken before the push_back below, which moves the content out of the row.
    content_chars += utf8_length(row.block.content);
    kept.push_back({std::move(row.block.id), std::move(row.block.page_id), std::move(row.block.parent_id),
                    std::move(row.block.content), row.level});
  }
  // The object is put together by hand around the array from records_text, so this order of
  // members is the order in the answer.
  std::string out = R"({"blocks":)" + records_text(kept) + R"(,"has_more_children":)" +
                    (truncated != 0 ? "true" : "false") + R"(,"truncated_count":)" + std::to_string(truncated) + "}";
  expand_log("result: " + std::to_string(kept.size()) + " blocks, " + std::to_string(content_chars) +
             " total_content_chars, " + std::to_string(out.size()) +
             " result_bytes, has_more=" + (truncated != 0 ? "true" : "false"));
  return out;
}

}  // namespace

std::vector<ToolEntry> block_tool_entries() {
  std::vector<ToolEntry> out;
  out.push_back(tool_entry("expand_block", "展开并获取指定块及其子树内容。建议初始深度为 1。",
                           R"({"type":"object","properties":{
                             "id":{"type":"string","description":"目标块的 ID"},
                             "depth":{"type":"integer","description":"展开深度，默认为 1（仅拉取直系子块）"}},
                             "required":["id"]})",
                           false, run_expand_block));
  out.push_back(tool_entry("get_block_overview",
                           "Returns block metadata/content plus ordinary backlink, semantic relation, Chain, and "
                           "annotation flags. Semantic counts distinguish incoming and outgoing typed relations; use "
                           "get_semantic_relations for edge details.",
                           kBlockIdSchema, false, run_get_block_overview));
  out.push_back(tool_entry("get_block_ancestors", "Returns the ancestor chain of a block up to the root of the page.",
                           kBlockIdSchema, false, run_get_block_ancestors));
  out.push_back(tool_entry(
      "get_blocks", "Returns multiple blocks by their IDs.",
      R"({"type":"object","properties":{"blockIds":{"type":"array","items":{"type":"string"}}},"required":["blockIds"]})",
      false, run_get_blocks));
  out.push_back(tool_entry("get_block_backlinks",
                           "Returns ordinary block references plus incoming and outgoing semantic relations for the "
                           "specified block. Semantic relations include direction labels, descriptions, confidence, "
                           "and origin.",
                           kBlockIdSchema, false, run_get_block_backlinks));
  out.push_back(tool_entry(
      "get_page_backlinks",
      "Returns ordinary page/block references plus semantic relations touching blocks on the specified page.",
      R"({"type":"object","properties":{"pageId":{"type":"string"}},"required":["pageId"]})", false,
      run_get_page_backlinks));
  // The required list is empty because either id will do, which this schema does not express;
  // run_get_page_blocks refuses a call that has neither.
  out.push_back(tool_entry("get_page_blocks",
                           "Returns a lightweight structural outline of a page or subtree. It always includes all "
                           "root blocks and all first-level children within the selected scope.",
                           R"({"type":"object","properties":{"pageId":{"type":"string"},"rootBlockId":{"type":"string"}},"required":[]})",
                           false, run_get_page_blocks));
  return out;
}

}  // namespace tavrin::agent::read_tools
