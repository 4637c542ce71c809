// Previews that read the current state of the entity a call changes:
// sources and highlights, supertag fields and field values, pages, saved
// views, workbenches, assets, dashboards, whiteboards, annotations and chain
// nodes. Each reads through its area's operations and writes nothing.
#include <nlohmann/json.hpp>

#include "agent/journal/preview_builders.h"
#include "agent/workspace/tool_args.h"
#include "common/json_reader.h"
#include "common/strings.h"
#include "db/annotations/annotations.h"
#include "db/annotations/annotations_json.h"
#include "db/assets/assets.h"
#include "db/assets/assets_json.h"
#include "db/blocks/block_count.h"
#include "db/blocks/blocks.h"
#include "db/chains/chains.h"
#include "db/dashboards/dashboards.h"
#include "db/dashboards/dashboards_json.h"
#include "db/pages/pages.h"
#include "db/pages/pages_json.h"
#include "db/sources/sources.h"
#include "db/sources/sources_json.h"
#include "db/supertags/field_values.h"
#include "db/supertags/supertags.h"
#include "db/supertags/supertags_json.h"
#include "db/whiteboards/whiteboards.h"
#include "db/workbenches/workbenches.h"
#include "db/workbenches/workbenches_json.h"
#include "query/parser.h"
#include "query/tree_json.h"
#include "services/saved_views/saved_views.h"

namespace tavrin::agent {

namespace {


// Stored JSON text as a value; the text itself when it does not parse.
json stored_json_or_text(const std::string& text) {
  // The parse gets kPreviewJsonDepth as its limit. A failed parse is not an error here: the raw
  // text comes back as a JSON string, so a damaged stored value still shows up in the preview.
  auto parsed = jsonr::parse_json_text(text, kPreviewJsonDepth);
  return parsed.ok() ? std::move(*parsed) : json(text);
}

// An absent value becomes JSON null instead of dropping the key, so records built with this keep
// the same members for each entity. An empty string stays "" and is not turned into null.
json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

// ---- Sources, highlights and fields ----

Result<json> preview_create_block_from_source_highlight(db::Database& db, const json& a) {
  // The highlight is the root of three chained reads: its source_id and location_id lead to the
  // other two rows. If one of the lookups fails, its error is the result and no partial preview is
  // returned.
  TAVRIN_ASSIGN_OR_RETURN(std::string_view highlight_id, required_string_arg(a, "highlightId"));
  TAVRIN_ASSIGN_OR_RETURN(sources::SourceHighlight highlight, sources::get_source_highlight_by_id(db, highlight_id));
  TAVRIN_ASSIGN_OR_RETURN(sources::Source source, sources::get_source_by_id(db, highlight.source_id));
  TAVRIN_ASSIGN_OR_RETURN(sources::SourceLocation location, sources::get_source_location_by_id(db, highlight.location_id));

  std::string target_page;
  std::string content;
  json prev = nullptr;
  // afterBlockId takes precedence. The page then comes from that block, and targetPageId and
  // includeAnnotation are not looked at.
  if (auto after_block = optional_string_arg(a, "afterBlockId")) {
    TAVRIN_ASSIGN_OR_RETURN(blocks::Block block, blocks::get_block(db, *after_block));
    target_page = block.page_id;
    // Next to an existing block the content is just the marked text, with no annotation or source
    // line. A highlight text of " some words " becomes "==some words==".
    content = "==" + std::string(trim_ascii(highlight.text)) + "==";
    prev = *after_block;
  } else {
    // Without an anchor block the page is chosen in order: targetPageId from the call, then the
    // source's own note page. With neither there is no place to insert, so the preview is refused.
    if (auto page = optional_string_arg(a, "targetPageId")) {
      target_page = std::string(*page);
    } else if (source.note_page_id) {
      target_page = *source.note_page_id;
    } else {
      return Status::invalid_argument("No target page available");
    }
    // Page number 12 gives " p.12"; the leading space separates it from the title it is appended
    // to. A location without a page number adds nothing.
    std::string suffix = location.page_number ? " p." + std::to_string(*location.page_number) : std::string();
    const json* include = find_member(a, "includeAnnotation");
    // Only an explicit boolean false hides the annotation. A missing member, null or the string
    // "false" leaves it shown.
    const bool show_annotation = !(include && include->is_boolean() && !include->get<bool>());
    const std::string_view note = trim_ascii(highlight.annotation);
    // The text is used untrimmed here, unlike in the branch above. Each "\n  " starts an indented
    // continuation line: text "T", annotation "N", title "S" and page 12 give "T\n  N\n  Source: S
    // p.12". An annotation that is blank after trimming adds no line.
    content = highlight.text + "\n  ";
    if (show_annotation && !note.empty()) content += std::string(note) + "\n  ";
    content += "Source: " + source.title + suffix;
  }
  // parentId changes only where the block is inserted. The link record below still targets the
  // page, even when the block is nested under another parent.
  auto parent = optional_string_arg(a, "parentId");
  auto relation = optional_string_arg(a, "relationType");
  // prevBlockId is null unless afterBlockId was given. In that case it names the block that the
  // new one follows.
  json insert = {{"type", "insert"},
                 {"parentId", parent ? std::string(*parent) : target_page},
                 {"prevBlockId", prev},
                 {"content", content}};
  // The second record shows the highlight being tied to the page and marked "processed".
  // relationType falls back to "quote" when the call gives none.
  json link = {{"type", "link"},
               {"entity", "source_highlight"},
               {"sourceId", highlight.id},
               {"targetId", target_page},
               {"after", {{"relationType", relation ? *relation : std::string_view("quote")}, {"status", "processed"}}}};
  return json::array({std::move(insert), std::move(link)});
}

// Before is the source's whole JSON form and after is a copy with up to three members replaced, so
// a reader can compare the two member by member.
Result<json> preview_update_source_progress(db::Database& db, const json& a) {
  TAVRIN_ASSIGN_OR_RETURN(std::string_view id, required_string_arg(a, "sourceId"));
  TAVRIN_ASSIGN_OR_RETURN(sources::Source source, sources::get_source_by_id(db, id));
  json before = source;
  // The copy must be taken before the overlay, or both sides would show the new values. Listed
  // arguments are copied as they come, so an explicit null replaces the stored value while an
  // absent key leaves it alone.
  json after = before;
  copy_listed_keys(after, a, "progress,lastPosition,readingStatus");
  return single_action(update_change_record("source", id, source.title, std::move(before), std::move(after)));
}

// Each element of "fields" yields one record, in input order: a delete, an update or a create. The
// first element that fails ends the whole preview with its error, so no partial list is returned.
Result<json> preview_update_supertag_fields(db::Database& db, const json& a) {
  std::string supertag_id;
  // A given supertagId is used as it is, and supertagName is then ignored. The name is required
  // only when the id is missing, and it is resolved to an id before the fields are listed.
  if (auto id = optional_string_arg(a, "supertagId")) {
    supertag_id = std::string(*id);
  } else {
    TAVRIN_ASSIGN_OR_RETURN(std::string_view name, required_string_arg(a, "supertagName"));
    TAVRIN_ASSIGN_OR_RETURN(supertags::Supertag tag, supertags::resolve_supertag_reference(db, name));
    supertag_id = tag.id;
  }
  TAVRIN_ASSIGN_OR_RETURN(auto fields, supertags::list_field_definitions(db, supertag_id));
  const json* list = find_member(a, "fields");
  // An empty array is accepted and produces an empty actions array. A missing or non-array member
  // is refused.
  if (!list || !list->is_array()) return Status::invalid_argument("fields must be an array");
  json out = json::array();
  for (const json& element : *list) {
    // match points into fields, so that list must not be changed while the loop runs. It stays
    // null when the element has no id or when its id belongs to no field of this supertag.
    const supertags::FieldDefinition* match = nullptr;
    if (auto id = optional_string_arg(element, "id")) {
      for (const auto& f : fields) {
        if (f.id == *id) match = &f;
      }
    }
    const json* del = find_member(element, "delete");
    // Deletion is tested first, so an element that carries both "delete": true and new values is
    // shown as a delete. A value other than boolean true does not count as a request to delete.
    if (del && del->is_boolean() && del->get<bool>()) {
      if (!match) return Status::invalid_argument("Field to delete was not found");
      out.push_back(delete_change_record("field", match->id, match->name, json(*match)));
    } else if (match) {
      // before and after are separate copies of the definition, and only name, fieldType and
      // config can differ between them.
      json before = *match;
      json after = before;
      copy_listed_keys(after, element, "name,fieldType,config");
      out.push_back(update_change_record("field", match->id, match->name, std::move(before), std::move(after)));
    } else {
      // Without a match the element is shown as a new field. Its "id", if it had one, is not among
      // the picked keys and so does not appear. supertagId is added because the element itself
      // does not say which tag it belongs to.
      json after = pick_json_fields(element, "name,fieldType,config");
      after["supertagId"] = supertag_id;
      out.push_back(create_change_record("field", string_member(element, "name"), std::move(after)));
    }
  }
  return out;
}

// The connection is unused: before carries just the block id and not the old value.
// preview_set_block_field_values is the variant that looks the old value up.
Result<json> preview_set_field_value_action(db::Database&, const json& a) {
  TAVRIN_ASSIGN_OR_RETURN(std::string_view field_id, required_string_arg(a, "fieldDefId"));
  TAVRIN_ASSIGN_OR_RETURN(std::string_view block_id, required_string_arg(a, "blockId"));
  // An absent "value" is shown as null, the same as an explicit null. The name is null because no
  // field definition is read.
  return single_action(update_change_record("field", field_id, nullptr, {{"blockId", block_id}},
                                  {{"blockId", block_id}, {"value", copied_member(a, "value")}}));
}

// Shared with the dashboard view previews in preview_snapshots.cc, which is why it sits outside
// the unnamed namespace.
Result<json> load_dashboard_view_record(db::Database& db, std::string_view id) {
  TAVRIN_ASSIGN_OR_RETURN(dashboards::DashboardView view, dashboards::get_dashboard_view(db, id));
  json record = view;
  // view.config is JSON text, so it is replaced by its parsed value. That gives the "config"
  // argument of an update something of the same shape to be compared with.
  record["config"] = stored_json_or_text(view.config);
  return record;
}

// ---- Pages, saved views and workbenches ----

Result<json> preview_update_page(db::Database& db, const json& a) {
  TAVRIN_ASSIGN_OR_RETURN(std::string_view id, required_string_arg(a, "pageId"));
  TAVRIN_ASSIGN_OR_RETURN(pages::Page page, pages::get_page_by_id(db, id));
  json before = page;
  json after = before;
  // Arguments outside these three keys have no effect on the preview. An explicit null for
  // parentId is copied and shown as null.
  copy_listed_keys(after, a, "title,parentId,sortOrder");
  return single_action(update_change_record("page", id, page.title, std::move(before), std::move(after)));
}

Result<json> preview_delete_page(db::Database& db, const json& a) {
  TAVRIN_ASSIGN_OR_RETURN(std::string_view id, required_string_arg(a, "pageId"));
  TAVRIN_ASSIGN_OR_RETURN(pages::Page page, pages::get_page_by_id(db, id));
  // The number of blocks is added to the snapshot as blockCount, so whoever approves the call sees
  // how much content the page holds.
  TAVRIN_ASSIGN_OR_RETURN(int64_t count, blocks::count_page_blocks(db, id));
  json before = page;
  before["blockCount"] = count;
  return single_action(delete_change_record("page", id, page.title, std::move(before)));
}

Result<json> preview_update_saved_view(db::Database& db, const json& a) {
  TAVRIN_ASSIGN_OR_RETURN(std::string_view id, required_string_arg(a, "id"));
  TAVRIN_ASSIGN_OR_RETURN(saved_views::SavedView view, saved_views::get_view(db, id));
  // This snapshot is built by hand, and its keys must stay spelled like the key list below. A
  // mismatch would make after gain a second member instead of replacing the stored one.
  json before = {{"name", view.name},         {"scope", view.scope},   {"scopeId", text_or_null(view.scope_id)},
                 {"queryAst", view.query_ast}, {"layout", view.layout}, {"config", view.config},
                 {"pinned", view.pinned}};
  json after = before;
  copy_listed_keys(after, a, "name,scope,scopeId,queryAst,layout,config,pinned");
  // dsl is handled after the copy, so when a call gives both dsl and queryAst the parsed dsl wins.
  // A query that does not parse refuses the preview with the parser's message.
  if (auto dsl = optional_string_arg(a, "dsl")) {
    auto tree = query::parse_query(*dsl);
    if (!tree.ok()) return Status::invalid_argument(tree.error().to_string());
    after["queryAst"] = query::query_node_to_json(*tree);
  }
  // The record's name is the new name in the call, or null when the call does not rename the view.
  // The stored name is still visible in before.
  const json* name = find_member(a, "name");
  return single_action(update_change_record("saved_view", id, name && name->is_string() ? *name : json(nullptr),
                                  std::move(before), std::move(after)));
}

// Works like the page update: the full workbench as before, and a copy with the listed arguments
// laid over it as after. The record is named by the stored title, even when the call changes the
// title.
Result<json> preview_update_workbench(db::Database& db, const json& a) {
  TAVRIN_ASSIGN_OR_RETURN(std::string_view id, required_string_arg(a, "workbenchId"));
  TAVRIN_ASSIGN_OR_RETURN(workbenches::Workbench bench, workbenches::get_workbench(db, id));
  json before = bench;
  json after = before;
  copy_listed_keys(after, a,
                   "title,description,goal,definitionOfDone,nextAction,summary,status,aiScope,allowWorkspaceSearch,"
                   "allowMutations");
  return single_action(update_change_record("workbench", id, bench.title, std::move(before), std::move(after)));
}

Result<json> preview_set_workbench_focus(db::Database& db, const json& a) {
  TAVRIN_ASSIGN_OR_RETURN(std::string_view id, required_string_arg(a, "workbenchId"));
  TAVRIN_ASSIGN_OR_RETURN(workbenches::Workbench bench, workbenches::get_workbench(db, id));
  // Only the focused item is compared, not the whole workbench. Null stands for no focused item on
  // both sides, so a call without itemId is shown as clearing the focus.
  return single_action(update_change_record("workbench", id, bench.title, {{"activeItemId", text_or_null(bench.active_item_id)}},
                                  {{"activeItemId", copied_member(a, "itemId")}}));
}

// ---- Field values and assets ----

Result<json> preview_set_block_field_values(db::Database& db, const json& a) {
  TAVRIN_ASSIGN_OR_RETURN(std::string_view block_id, required_string_arg(a, "blockId"));
  // The stored values are read once, ahead of the loop. Two elements for the same field therefore
  // both show the value from before the call, not the result of the earlier element.
  TAVRIN_ASSIGN_OR_RETURN(auto stored, supertags::get_field_values(db, block_id));
  const json* values = find_member(a, "values");
  if (!values || !values->is_array()) return Status::invalid_argument("values must be an array");
  json out = json::array();
  for (const json& element : *values) {
    std::string field_id;
    // fieldDefId wins over fieldName and is taken without checking that the field belongs to one
    // of the block's supertags.
    if (auto id = optional_string_arg(element, "fieldDefId")) {
      field_id = std::string(*id);
    } else {
      // A name is looked up in the effective fields of each supertag on the block, in the order
      // the tags are returned, and the first match wins. If tags A and B both have a field
      // "Status" and A comes first, A's field is used.
      TAVRIN_ASSIGN_OR_RETURN(std::string_view name, required_string_arg(element, "fieldName"));
      TAVRIN_ASSIGN_OR_RETURN(auto tag_ids, blocks::get_block_supertag_ids(db, block_id));
      for (const std::string& tag_id : tag_ids) {
        TAVRIN_ASSIGN_OR_RETURN(auto defs, supertags::get_effective_supertag_fields(db, tag_id));
        for (const auto& d : defs) {
          if (d.name == name) {
            field_id = d.id;
            break;
          }
        }
        // The inner break leaves only the field loop. This one stops the tag loop, so a later tag
        // cannot replace the id already found.
        if (!field_id.empty()) break;
      }
      // An empty id means that no tag of the block has the field. The error names both the field
      // and the block, and it ends the preview for all elements.
      if (field_id.empty()) {
        return Status::invalid_argument("No field named " + std::string(name) + " found on block " +
                                        std::string(block_id));
      }
    }
    // Null remains when the block has no stored value for this field, so a first assignment reads
    // as null to the new value.
    json before_value = nullptr;
    for (const auto& v : stored) {
      if (v.field_def_id == field_id) {
        before_value = v.value;
        break;
      }
    }
    // The name comes from the call, so an element that gives only fieldDefId has a null name.
    // blockId is put in after because the record's id is the field's and would not show which
    // block changes.
    out.push_back(update_change_record("field", field_id, string_member(element, "fieldName"),
                                       {{"value", before_value}},
                                       {{"value", copied_member(element, "value")}, {"blockId", block_id}}));
  }
  return out;
}

Result<json> preview_delete_asset(db::Database& db, const json& a) {
  // This check comes before the id is required or the asset is read, so deleteFile=true is refused
  // whatever the other arguments are. A missing or non-boolean value passes.
  const json* delete_file = find_member(a, "deleteFile");
  if (delete_file && delete_file->is_boolean() && delete_file->get<bool>()) {
    return Status::invalid_argument("AI delete_asset only supports deleteFile=false");
  }
  TAVRIN_ASSIGN_OR_RETURN(std::string_view id, required_string_arg(a, "assetId"));
  TAVRIN_ASSIGN_OR_RETURN(assets::Asset asset, assets::get_asset(db, id));
  TAVRIN_ASSIGN_OR_RETURN(auto usage, assets::get_asset_usage(db, id));
  // physicalFileRetained can be the constant true because deleteFile=true was refused above. The
  // usage is included so that places still referring to the asset are visible before it goes.
  json before = {{"asset", asset}, {"usage", usage}, {"physicalFileRetained", true}};
  return single_action(delete_change_record("asset", id, asset.original_name, std::move(before)));
}

Result<json> preview_rebuild_asset_refs(db::Database& db, const json& a) {
  auto given = optional_string_arg(a, "spaceId");
  // Without a spaceId the space named "default" is used.
  const std::string space(given ? *given : std::string_view("default"));
  TAVRIN_ASSIGN_OR_RETURN(int64_t stored, assets::count_space_asset_refs(db, space));
  TAVRIN_ASSIGN_OR_RETURN(int64_t found, assets::count_block_asset_mentions(db));
  // Nothing is rebuilt here; two counts are set side by side. With 5 stored references and 7
  // mentions found, the record reads 5 before and 7 after. The record's id is the space, since no
  // single asset is concerned.
  return single_action(update_change_record("asset", space, "asset references", {{"referenceCount", stored}},
                                  {{"referenceCount", found}, {"source", "current block Markdown"}}));
}

// ---- Dashboards and whiteboards ----

Result<json> preview_delete_dashboard(db::Database& db, const json& a) {
  // "id" is read only when dashboardId is absent. A dashboardId that is null or a number is an
  // error, even if a usable "id" is also present.
  const json* id = find_member(a, "dashboardId");
  if (!id) id = find_member(a, "id");
  if (!id || !id->is_string()) return Status::invalid_argument("Missing required string: dashboardId or id");
  // This reference points into the arguments, which outlive the call, so no copy is needed.
  const std::string& dashboard_id = id->get_ref<const std::string&>();
  TAVRIN_ASSIGN_OR_RETURN(dashboards::Dashboard dashboard, dashboards::get_dashboard_by_id(db, dashboard_id));
  // The title shown for the dashboard is that of its page, so a page that cannot be read fails the
  // preview. Page and views are also put in before, next to the dashboard itself.
  TAVRIN_ASSIGN_OR_RETURN(pages::Page page, pages::get_page_by_id(db, dashboard.page_id));
  TAVRIN_ASSIGN_OR_RETURN(auto views, dashboards::load_dashboard_views(db, dashboard_id));
  json before = {{"dashboard", dashboard}, {"page", page}, {"views", views}};
  return single_action(delete_change_record("dashboard", dashboard_id, page.title, std::move(before)));
}

namespace {

// The whiteboard as {id, pageId, sceneJson, createdAt, updatedAt}.
Result<json> load_whiteboard_record(db::Database& db, std::string_view id) {
  // The scene stays as its stored text here. The delete preview shows it like that, while the
  // scene update parses it first.
  TAVRIN_ASSIGN_OR_RETURN(whiteboards::Whiteboard w, whiteboards::get_whiteboard(db, id));
  return json{{"id", w.id},
              {"pageId", w.page_id},
              {"sceneJson", w.scene_json},
              {"createdAt", w.created_at},
              {"updatedAt", w.updated_at}};
}

}  // namespace

Result<json> preview_update_whiteboard_scene(db::Database& db, const json& a) {
  TAVRIN_ASSIGN_OR_RETURN(std::string_view id, required_string_arg(a, "whiteboardId"));
  TAVRIN_ASSIGN_OR_RETURN(json before, load_whiteboard_record(db, id));
  // after is copied while before still holds sceneJson, so each side has to drop that key itself.
  // Both end up with "scene" in its place.
  json after = before;
  after.erase("sceneJson");
  after["scene"] = copied_member(a, "scene");
  // The text must be read before the key is erased on the next line. Parsing it puts the old scene
  // in the same form as the new one from the call; text that does not parse is shown as a string.
  before["scene"] = stored_json_or_text(before["sceneJson"].get<std::string>());
  before.erase("sceneJson");
  return single_action(update_change_record("whiteboard", id, nullptr, std::move(before), std::move(after)));
}

Result<json> preview_delete_whiteboard(db::Database& db, const json& a) {
  // The whole record, including the sceneJson text, goes into before. Whiteboards have no name in
  // these records, hence the null.
  TAVRIN_ASSIGN_OR_RETURN(std::string_view id, required_string_arg(a, "whiteboardId"));
  TAVRIN_ASSIGN_OR_RETURN(json before, load_whiteboard_record(db, id));
  return single_action(delete_change_record("whiteboard", id, nullptr, std::move(before)));
}

// ---- Annotations and chain nodes ----

// Acceptance's own rule gives the new content, so the preview shows what
// accepting stores (and refuses what accepting refuses).
Result<json> preview_accept_suggestion(db::Database& db, const json& a) {
  TAVRIN_ASSIGN_OR_RETURN(std::string_view id, required_string_arg(a, "annotationId"));
  TAVRIN_ASSIGN_OR_RETURN(annotations::Annotation note, annotations::get_annotation_by_id(db, id));
  // The block is read at preview time, because the suggestion is applied to its current content.
  // If apply_suggestion returns an error, that error becomes the result.
  TAVRIN_ASSIGN_OR_RETURN(blocks::Block block, blocks::get_block(db, note.block_id));
  TAVRIN_ASSIGN_OR_RETURN(std::string content, annotations::apply_suggestion(block.content, note));
  // Accepting has two effects and gets two records: first the block's content with its old and new
  // text, then the annotation's move from its present status to "accepted".
  json replace = {
      {"type", "replace"}, {"blockId", note.block_id}, {"originalContent", block.content}, {"newContent", content}};
  json update =
      update_change_record("annotation", id, nullptr, {{"status", note.status}}, {{"status", "accepted"}});
  return json::array({std::move(replace), std::move(update)});
}

Result<json> preview_delete_annotation(db::Database& db, const json& a) {
  TAVRIN_ASSIGN_OR_RETURN(std::string_view id, required_string_arg(a, "annotationId"));
  TAVRIN_ASSIGN_OR_RETURN(annotations::Annotation note, annotations::get_annotation_by_id(db, id));
  // The full annotation is kept in before, so the reader sees what would be lost.
  return single_action(delete_change_record("annotation", id, nullptr, json(note)));
}

Result<json> preview_update_annotation_status(db::Database& db, const json& a) {
  TAVRIN_ASSIGN_OR_RETURN(std::string_view id, required_string_arg(a, "annotationId"));
  TAVRIN_ASSIGN_OR_RETURN(annotations::Annotation note, annotations::get_annotation_by_id(db, id));
  json before = note;
  json after = before;
  // The status is set even when the argument is missing, in which case after shows null. This
  // differs from copy_listed_keys, which leaves the stored value in place for an absent key. The
  // value is not checked here.
  after["status"] = copied_member(a, "status");
  return single_action(update_change_record("annotation", id, nullptr, std::move(before), std::move(after)));
}

namespace {

// The node as {id, chainId, blockId, role, status, required, skippable,
// allowedSupertags (JSON text), sortOrder}.
Result<json> load_chain_node_record(db::Database& db, std::string_view id) {
  TAVRIN_ASSIGN_OR_RETURN(chains::ChainNode node, chains::get_chain_node(db, id));
  // allowedSupertags is dumped back to text, so a list of "a" and "b" appears as the single string
  // ["a","b"]. blockId is null for a node without a block.
  return json{{"id", node.id},
              {"chainId", node.chain_id},
              {"blockId", text_or_null(node.block_id)},
              {"role", node.role},
              {"status", node.status},
              {"required", node.required},
              {"skippable", node.skippable},
              {"allowedSupertags", json(node.allowed_supertags).dump()},
              {"sortOrder", node.sort_order}};
}

}  // namespace

// The node is read first, so an id that get_chain_node rejects fails the preview instead of
// showing an empty deletion.
Result<json> preview_remove_chain_node(db::Database& db, const json& a) {
  TAVRIN_ASSIGN_OR_RETURN(std::string_view id, required_string_arg(a, "nodeId"));
  TAVRIN_ASSIGN_OR_RETURN(json before, load_chain_node_record(db, id));
  return single_action(delete_change_record("chain_node", id, nullptr, std::move(before)));
}

Result<json> preview_set_chain_node_status(db::Database& db, const json& a) {
  TAVRIN_ASSIGN_OR_RETURN(std::string_view id, required_string_arg(a, "nodeId"));
  TAVRIN_ASSIGN_OR_RETURN(json before, load_chain_node_record(db, id));
  // The full node is on both sides and only status differs. As with annotations, a missing status
  // argument is shown as null.
  json after = before;
  after["status"] = copied_member(a, "status");
  return single_action(update_change_record("chain_node", id, nullptr, std::move(before), std::move(after)));
}

}  // namespace tavrin::agent
