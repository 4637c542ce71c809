// Building the event context and rendering placeholders.
#include "services/automation/context.h"

#include <array>
#include <cmath>

#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <sqlite3.h>

#include "common/json_reader.h"
#include "common/strings.h"
#include "common/time.h"
#include "db/database.h"

namespace tavrin::automation {
namespace {

using OptText = std::optional<std::string>;

struct TableAlias {
  std::string_view type;
  std::string_view table;
};

// Entity types (and table names) to the tables a row is read from. Only
// these constant names ever reach a statement's text.
constexpr TableAlias kEntityTables[] = {
    {"page", "pages"},
    {"pages", "pages"},
    {"block", "blocks"},
    {"blocks", "blocks"},
    {"supertag", "supertags"},
    {"supertags", "supertags"},
    {"field", "field_definitions"},
    {"field_definitions", "field_definitions"},
    {"source", "sources"},
    {"sources", "sources"},
    {"sourceHighlight", "source_highlights"},
    {"source_highlight", "source_highlights"},
    {"source_highlights", "source_highlights"},
    {"asset", "assets"},
    {"assets", "assets"},
    {"annotation", "annotations"},
    {"annotations", "annotations"},
    {"timeEntry", "manual_time_entries"},
    {"time_entry", "manual_time_entries"},
    {"manual_time_entries", "manual_time_entries"},
    {"pomodoro", "pomodoro_sessions"},
    {"pomodoro_session", "pomodoro_sessions"},
    {"pomodoro_sessions", "pomodoro_sessions"},
    {"chain", "chains"},
    {"chains", "chains"},
    {"chainNode", "chain_nodes"},
    {"chain_node", "chain_nodes"},
    {"chain_nodes", "chain_nodes"},
    {"chainTemplate", "chain_templates"},
    {"chain_template", "chain_templates"},
    {"chain_templates", "chain_templates"},
    {"chain_template_version", "chain_template_versions"},
    {"chain_template_versions", "chain_template_versions"},
    {"dashboard", "dashboards"},
    {"dashboards", "dashboards"},
    {"dashboard_views", "dashboard_views"},
    {"whiteboard", "whiteboards"},
    {"whiteboards", "whiteboards"},
    {"workbench", "workbenches"},
    {"workbenches", "workbenches"},
    {"workbench_items", "workbench_items"},
    {"workbench_thought_profile", "workbench_thought_profiles"},
    {"workbench_thought_profiles", "workbench_thought_profiles"},
    {"workbench_thought_marker", "workbench_thought_markers"},
    {"workbench_thought_markers", "workbench_thought_markers"},
    {"workbench_thought_relation", "workbench_thought_relations"},
    {"workbench_thought_relations", "workbench_thought_relations"},
    {"view", "saved_views"},
    {"saved_views", "saved_views"},
    {"relation", "semantic_relations"},
    {"semantic_relations", "semantic_relations"},
};

// One kind of entity in the context: member is the name templates use, table the source of the
// row, and payload_key the key that carries the id. An event's entity type is compared with both
// table and kind_name.
struct EntityKind {
  std::string_view member, table, kind_name, payload_key;
};
// The payload key does not always follow from the member name: sourceHighlight is found under
// highlightId and pomodoro under sessionId.
constexpr std::array<EntityKind, 12> kKinds{{
    {"supertag", "supertags", "supertag", "supertagId"},
    {"field", "field_definitions", "field", "fieldDefId"},
    {"source", "sources", "source", "sourceId"},
    {"asset", "assets", "asset", "assetId"},
    {"workbench", "workbenches", "workbench", "workbenchId"},
    {"chain", "chains", "chain", "chainId"},
    {"dashboard", "dashboards", "dashboard", "dashboardId"},
    {"whiteboard", "whiteboards", "whiteboard", "whiteboardId"},
    {"annotation", "annotations", "annotation", "annotationId"},
    {"sourceHighlight", "source_highlights", "sourceHighlight", "highlightId"},
    {"timeEntry", "manual_time_entries", "timeEntry", "timeEntryId"},
    {"pomodoro", "pomodoro_sessions", "pomodoro", "sessionId"},
}};

// Turns column names into the names templates use: "page_id" becomes "pageId". An underscore is
// dropped and raises the letter after it.
std::string camel(std::string_view column) {
  std::string out;
  bool upper = false;
  for (char c : column) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

json column_value(const db::Stmt& stmt, int i) {
  switch (stmt.column_type(i)) {
    case SQLITE_INTEGER:
      return stmt.int64(i);
    case SQLITE_FLOAT: {
      double d = stmt.real(i);
      // JSON has no form for infinity or NaN, so they become null.
      return std::isfinite(d) ? json(d) : json(nullptr);
    }
    case SQLITE_TEXT:
      // nlohmann::json throws by default when it serialises a string that is not valid UTF-8, and
      // SQLite does not check the text it stores, so the text goes through utf8_lossy first.
      return utf8_lossy(stmt.text(i));
    case SQLITE_BLOB:
      return "<blob>";
    default:
      return nullptr;
  }
}

// None means either that the type has no table in kEntityTables or that no row has this id;
// callers cannot tell the two apart. Only a failing statement is an error.
Result<std::optional<json>> load_entity_row(db::Database& db, std::string_view entity_type, const std::string& id) {
  std::string_view table;
  for (const TableAlias& a : kEntityTables) {
    if (!a.type.empty() && a.type == entity_type) table = a.table;
  }
  if (table.empty()) return std::optional<json>();
  // A table name cannot be a bound parameter, so it is joined into the text, and it comes from the
  // constant table and never from the event. The id is bound.
  std::string sql = "SELECT * FROM " + std::string(table) + " WHERE id=?1 LIMIT 1";
  db::Stmt stmt = db.statement(sql);
  stmt.bind(1, id);
  TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return std::optional<json>();
  json out = json::object();
  // The keys follow the table's columns, so a column added to the table can be used in templates
  // without a change here, and renaming one changes the placeholder that reaches it.
  for (int i = 0; i < stmt.column_count(); ++i) out[camel(stmt.column_name(i))] = column_value(stmt, i);
  return std::optional<json>(std::move(out));
}

// The columns are read by position below, so a change to this list must be matched in
// read_context_page.
constexpr std::string_view kPage =
    "SELECT id,title,icon,is_journal,parent_id,sort_order,updated_at FROM pages WHERE id=?1";
// read_context_block depends on this column order in the same way.
constexpr std::string_view kBlock =
    "SELECT id,page_id,parent_id,left_pos,content,collapsed,heading,meta,created_at,updated_at FROM blocks WHERE "
    "id=?1";
constexpr std::string_view kChainParams = "SELECT parameter_values_json FROM chains WHERE id=?1";

Result<std::optional<json>> read_context_page(db::Database& db, const std::string& id) {
  db::Stmt stmt = db.statement(kPage);
  stmt.bind(1, id);
  TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return std::optional<json>();
  std::string pid, title;
  int64_t journal = 0;
  // Id, title and the journal flag go through read(), whose failure ends the call. The nullable
  // columns get a default instead: null for the parent, 0 for the order and empty text for the
  // others.
  TAVRIN_RETURN_IF_ERROR(stmt.read(0, pid));
  TAVRIN_RETURN_IF_ERROR(stmt.read(1, title));
  TAVRIN_RETURN_IF_ERROR(stmt.read(3, journal));
  json parent = stmt.is_null(4) ? json(nullptr) : json(stmt.text(4));
  return std::optional<json>(json{{"id", pid},
                                  {"title", title},
                                  {"icon", stmt.is_null(2) ? "" : stmt.text(2)},
                                  {"isJournal", journal != 0},
                                  {"parentId", parent},
                                  {"sortOrder", stmt.is_null(5) ? 0.0 : stmt.real(5)},
                                  {"updatedAt", stmt.is_null(6) ? "" : stmt.text(6)}});
}

void put_kind_row(json& ctx, std::string_view member, const std::optional<json>& row, const std::string& id) {
  // When the row is gone, as after a deletion, the id alone is kept, so "{{chain.id}}" still
  // renders although "{{chain.title}}" comes out empty.
  ctx[std::string(member)] = row ? *row : json{{"id", id}};
}

}  // namespace

Result<std::optional<json>> read_context_block(db::Database& db, const std::string& id) {
  db::Stmt stmt = db.statement(kBlock);
  stmt.bind(1, id);
  TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return std::optional<json>();
  std::string bid, page, content;
  int64_t collapsed = 0, heading = 0;
  TAVRIN_RETURN_IF_ERROR(stmt.read(0, bid));
  TAVRIN_RETURN_IF_ERROR(stmt.read(1, page));
  TAVRIN_RETURN_IF_ERROR(stmt.read(4, content));
  TAVRIN_RETURN_IF_ERROR(stmt.read(5, collapsed));
  TAVRIN_RETURN_IF_ERROR(stmt.read(6, heading));
  // An integer position stays an integer in JSON and a fractional one such as 1.5 a double, so the
  // rendered text follows what is stored.
  json left = stmt.column_type(3) == SQLITE_INTEGER ? json(stmt.int64(3)) : json(stmt.real(3));
  return std::optional<json>(json{{"id", bid},
                                  {"pageId", page},
                                  {"parentId", stmt.is_null(2) ? json(nullptr) : json(stmt.text(2))},
                                  {"leftPos", left},
                                  {"content", content},
                                  {"collapsed", collapsed != 0},
                                  {"heading", heading},
                                  {"meta", stmt.is_null(7) ? "" : stmt.text(7)},
                                  {"createdAt", stmt.is_null(8) ? "" : stmt.text(8)},
                                  {"updatedAt", stmt.is_null(9) ? "" : stmt.text(9)}});
}

// Builds the object that placeholder paths are resolved against. The event's own attributes come
// first, then the rows of whatever entities it names. Later steps check what earlier ones have
// set, so their order matters: the block comes before the page, and the kinds and the chain node
// before the chain fallback. A missing row leaves its member out or reduced to an id; a failing
// statement ends the call.
Result<json> automation_entity_context(db::Database& db, const AutomationEvent& e) {
  json ctx = json::object();
  ctx["event"] = json{{"id", e.id},         {"eventType", e.event_type}, {"type", e.event_type},
                      {"entityType", e.entity_type}, {"entityId", e.entity_id},   {"actor", e.actor},
                      {"source", e.source}, {"createdAt", e.created_at}};
  ctx["entity"] = json{{"type", e.entity_type}, {"id", e.entity_id}};
  ctx["entityId"] = e.entity_id;
  ctx["entityType"] = e.entity_type;
  ctx["eventType"] = e.event_type;
  ctx["actor"] = e.actor;
  ctx["source"] = e.source;
  ctx["payload"] = e.payload;
  ctx["now"] = now_rfc3339();
  // The row of the event's own entity, whatever its type. Types without a table simply get no
  // entityRow.
  TAVRIN_ASSIGN_OR_RETURN(auto own, load_entity_row(db, e.entity_type, e.entity_id));
  if (own) ctx["entityRow"] = std::move(*own);

  OptText block_id = payload_string(e, "blockId");
  if (!block_id && (e.entity_type == "block" || e.entity_type == "blocks")) {
    // A block event may carry its id under the plain key "id"; that is tried before falling back
    // to the entity id.
    block_id = payload_string(e, "id");
    if (!block_id) block_id = e.entity_id;
  }
  if (block_id) {
    TAVRIN_ASSIGN_OR_RETURN(auto block, read_context_block(db, *block_id));
    if (block) {
      // The page is taken from the block's row, so it is the page the block is on now, even if the
      // payload names another one.
      std::string page_id = (*block)["pageId"].get<std::string>();
      OptText parent;
      // parentId is null for a block without a parent, and then parentBlock stays absent.
      if ((*block)["parentId"].is_string()) parent = (*block)["parentId"].get<std::string>();
      ctx["block"] = *block;
      TAVRIN_ASSIGN_OR_RETURN(auto page, read_context_page(db, page_id));
      if (page) ctx["page"] = std::move(*page);
      if (parent) {
        TAVRIN_ASSIGN_OR_RETURN(auto parent_block, read_context_block(db, *parent));
        if (parent_block) ctx["parentBlock"] = std::move(*parent_block);
      }
    }
  }
  OptText page_id = payload_string(e, "pageId");
  if (!page_id && (e.entity_type == "page" || e.entity_type == "pages")) page_id = e.entity_id;
  // Used only when the block did not already supply a page. A page that does not exist leaves the
  // member out, so its placeholders render as empty text.
  if (!ctx.contains("page") && page_id) {
    TAVRIN_ASSIGN_OR_RETURN(auto page, read_context_page(db, *page_id));
    if (page) ctx["page"] = std::move(*page);
  }
  for (const EntityKind& k : kKinds) {
    OptText id = payload_string(e, k.payload_key);
    if (!id) id = payload_string(e, "id");
    if (!id && (e.entity_type == k.table || e.entity_type == k.kind_name)) id = e.entity_id;
    if (!id) continue;
    TAVRIN_ASSIGN_OR_RETURN(auto row, load_entity_row(db, k.table, *id));
    put_kind_row(ctx, k.member, row, *id);
  }
  // Handled apart from kKinds because the node's id can stand under several payload keys, which
  // event_chain_node_id tries in turn.
  if (OptText node = event_chain_node_id(e)) {
    TAVRIN_ASSIGN_OR_RETURN(auto row, load_entity_row(db, "chain_nodes", *node));
    put_kind_row(ctx, "chainNode", row, *node);
  }
  // The loop above finds a chain only through an id it is given. This also reaches it through the
  // node, so an event that names just a node can still use "{{chain.title}}".
  if (!ctx.contains("chain")) {
    TAVRIN_ASSIGN_OR_RETURN(OptText chain, event_chain_id(db, e));
    if (chain) {
      TAVRIN_ASSIGN_OR_RETURN(auto row, load_entity_row(db, "chains", *chain));
      put_kind_row(ctx, "chain", row, *chain);
    }
  }
  OptText template_id = payload_string(e, "templateId");
  if (!template_id && (e.entity_type == "chain_template" || e.entity_type == "chain_templates")) {
    template_id = e.entity_id;
  }
  if (template_id) {
    TAVRIN_ASSIGN_OR_RETURN(auto row, load_entity_row(db, "chain_templates", *template_id));
    put_kind_row(ctx, "chainTemplate", row, *template_id);
    // The same row under a shorter name; it is a copy, so both names have to be set after the row
    // is loaded.
    ctx["template"] = ctx["chainTemplate"];
  }
  // Only the key is known here and no row is loaded, so "key" is the one member templates can use.
  if (OptText key = event_template_node_key(e)) ctx["chainTemplateNode"] = json{{"key", *key}};
  if (OptText profile = payload_string(e, "profileId")) {
    TAVRIN_ASSIGN_OR_RETURN(auto row, load_entity_row(db, "workbench_thought_profiles", *profile));
    // Unlike the kinds above, a profile or marker whose row is missing leaves its member out, with
    // no id in its place.
    if (row) ctx["thought"] = std::move(*row);
  }
  OptText marker = payload_string(e, "markerId");
  if (!marker && (e.entity_type == "workbench_thought_marker" || e.entity_type == "workbench_thought_markers")) {
    marker = e.entity_id;
  }
  if (marker) {
    TAVRIN_ASSIGN_OR_RETURN(auto row, load_entity_row(db, "workbench_thought_markers", *marker));
    if (row) ctx["marker"] = std::move(*row);
  }
  // Parameters sent with the event win over the ones stored on the chain, and a params member wins
  // even when it is null. The contains() checks are also needed for the reads themselves, since
  // operator[] on a const json object must not be given a missing key.
  if (e.payload.is_object() && e.payload.contains("params")) {
    ctx["params"] = e.payload["params"];
  } else if (e.payload.is_object() && e.payload.contains("parameterValues")) {
    ctx["params"] = e.payload["parameterValues"];
  } else {
    TAVRIN_ASSIGN_OR_RETURN(OptText chain, event_chain_id(db, e));
    if (chain) {
      db::Stmt stmt = db.statement(kChainParams);
      stmt.bind(1, *chain);
      TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
      if (row) {
        std::string text;
        TAVRIN_RETURN_IF_ERROR(stmt.read(0, text));
        auto parsed = jsonr::parse_json_text(text, 128);
        // Stored text that does not parse counts as no parameters, so its placeholders render
        // empty and the context is still built.
        ctx["params"] = parsed.ok() ? *parsed : json::object();
      }
    }
  }
  return ctx;
}

namespace {
// Letters, digits, underscores and dots make up a path, with white space allowed inside the
// braces, Unicode separators included. "{{ payload.items.0 }}" matches, while "{{a-b}}" does not
// and stays in the text as written. The pattern is compiled once and kept for the life of the
// process.
const RE2& placeholder_pattern() {
  static const RE2* re = new RE2(R"(\{\{[\s\p{Z}]*([a-zA-Z0-9_.]+)[\s\p{Z}]*\}\})");
  return *re;
}

// Copies the text between matches and puts a value in place of each placeholder. Values go
// straight to the output and are not searched again, so a block's content that contains "{{now}}"
// appears literally.
std::string render_string(const std::string& s, const json& ctx) {
  std::string out;
  re2::StringPiece input(s), path;
  // Everything before this pointer has already been written out; it moves to the end of each
  // match, and the tail after the last one is appended at the end.
  const char* copied = s.data();
  while (RE2::FindAndConsume(&input, placeholder_pattern(), &path)) {
    const char* match_end = input.data();
    // The match starts at the last "{{" before the captured path.
    std::string_view before(copied, path.data() - copied);
    // The last "{{" is taken since earlier braces may be plain text: in "{{{id}}" the match starts
    // at the second brace, and the first one is kept in the output.
    size_t open = before.rfind("{{");
    out.append(copied, open);
    std::string p(path);
    // The time is read afresh at rendering, ahead of the "now" stored in the context. Any other
    // path that finds nothing adds no text, so the placeholder just disappears.
    if (p == "now") {
      out += now_rfc3339();
    } else if (const json* v = lookup_json_path(ctx, p)) {
      out += json_value_text(*v);
    }
    copied = match_end;
  }
  out.append(copied, s.data() + s.size() - copied);
  return out;
}
}  // namespace

// Gathers the paths a template would look up, using the same pattern as the rendering, so both
// agree on what a placeholder is. Repeated paths are listed each time they occur.
void collect_template_paths(const json& value, std::vector<std::string>& out) {
  if (value.is_string()) {
    re2::StringPiece input(value.get_ref<const std::string&>());
    std::string path;
    while (RE2::FindAndConsume(&input, placeholder_pattern(), &path)) out.push_back(path);
  } else if (value.is_array() || value.is_object()) {
    // Iterating over an object gives its values only, in keeping with render_template_value, which
    // leaves keys unrendered.
    for (const json& v : value) collect_template_paths(v, out);
  }
}

json render_template_value(const json& value, const json& ctx) {
  // A rendered string stays a string: "{{payload.count}}" with a count of 3 gives "3" and not the
  // number 3.
  if (value.is_string()) return render_string(value.get_ref<const std::string&>(), ctx);
  if (value.is_array()) {
    json out = json::array();
    for (const json& v : value) out.push_back(render_template_value(v, ctx));
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    // Keys are copied as they are, so braces in a key are never treated as a placeholder.
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = render_template_value(it.value(), ctx);
    return out;
  }
  // Numbers, booleans and null hold no placeholders and pass through with their type unchanged.
  return value;
}

}  // namespace tavrin::automation
