// The action arms for annotations, reading sources, boards, page layouts
// and views, mindmaps, markdown projections, pomodoro and time entries, and
// AI behaviours. Each reads its keys in a fixed order (the first failing
// required key decides the error), calls its area's operation and reports
// the one entity it touched; the arms of several writes run them in one
// transaction. The actions that read what their command reads are declared
// with it, in their area's table of operations, and follow the table below.
#include <iterator>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/strings.h"
#include "common/time.h"
#include "db/annotations/annotations.h"
#include "db/annotations/annotations_json.h"
#include "db/annotations/annotations_ops.h"
#include "db/dashboards/dashboards.h"
#include "db/dashboards/dashboards_ops.h"
#include "db/markdown_projections/markdown_projections_ops.h"
#include "db/mindmap_layouts/mindmap_layouts.h"
#include "db/mindmap_layouts/mindmap_layouts_json.h"
#include "db/mindmap_layouts/mindmap_layouts_ops.h"
#include "db/page_layouts/page_layouts.h"
#include "db/page_layouts/page_layouts_json.h"
#include "db/pages/pages.h"
#include "db/pages/pages_json.h"
#include "db/pomodoro/pomodoro.h"
#include "db/pomodoro/pomodoro_json.h"
#include "db/pomodoro/pomodoro_ops.h"
#include "db/sources/sources.h"
#include "db/sources/sources_json.h"
#include "db/sources/sources_ops.h"
#include "db/transaction.h"
#include "db/whiteboards/whiteboards.h"
#include "db/whiteboards/whiteboards_ops.h"
#include "services/actions/arms.h"
#include "services/ai_behaviors/ai_behaviors.h"

namespace tavrin::actions {

namespace {

using Arm = Result<ActionResult>;

// A 64-bit integer input handed on as 32 bits keeps its low 32 bits.
std::optional<int32_t> optional_low_i32(const json& input, std::string_view key) {
  // An absent key stays absent instead of becoming 0, so an operation can tell a page or offset
  // that was not given from a real 0.
  auto v = get_optional_action_i64(input, key);
  if (!v) return std::nullopt;
  // The value goes through unsigned types, where dropping the high bits is plain arithmetic modulo
  // 2^32, and the last cast reads the remaining 32 bits as signed. So 4294967297 becomes 1,
  // 2147483648 becomes -2147483648, and -1 stays -1. Nothing is clamped or refused.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*v)));
}

// Trimmed of Unicode white space; blank counts as absent.
std::optional<std::string> optional_trimmed(const json& input, std::string_view key) {
  auto v = get_optional_action_string(input, key);
  if (!v) return std::nullopt;
  // The trimmed text is what the caller gets: " Ann " comes back as "Ann", while a text of three
  // spaces trims to nothing and reads as if the key had been left out.
  std::string t = trim_unicode(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// ---- Reading sources ----

Arm sources_update_metadata(DispatchContext& ctx) {
  const json& in = ctx.input();
  // The id is read before the title, so an input that lacks both is answered with the error for
  // sourceId. The optional reads that follow have no error to return.
  TAVRIN_ASSIGN_OR_RETURN(std::string source_id, get_required_action_string(in, "sourceId"));
  TAVRIN_ASSIGN_OR_RETURN(std::string title, get_required_action_string(in, "title"));
  auto author = optional_trimmed(in, "author");
  auto year = optional_trimmed(in, "year");
  auto metadata_json = get_optional_action_string(in, "metadataJson");
  auto reading_status = get_optional_action_string(in, "readingStatus");
  // The title is trimmed in the call itself and, unlike author and year, is not turned into an
  // absent value when nothing is left of it: the operation then receives an empty text.
  TAVRIN_ASSIGN_OR_RETURN(auto source, sources::update_source_metadata(ctx.db, source_id, trim_unicode(title), author,
                                                                       year, metadata_json, reading_status,
                                                                       now_rfc3339()));
  // The id is copied out first because the next line builds the JSON from `source` and moves the
  // id in the same call. Arguments have no fixed evaluation order, so moving `source.id` itself
  // could leave the JSON with an emptied id.
  std::string id = source.id;
  return changed_action_result(ctx, json(source), "sources", std::move(id));
}

// The location and the highlight on it, at one time stamp, together or not
// at all. The source is not looked up first: an unknown one fails with the
// foreign-key error.
Arm sources_create_highlight(DispatchContext& ctx) {
  const json& in = ctx.input();
  // The clock is read once, before any write, and the same text goes to both operations below; two
  // readings could give the location and its highlight different times.
  const std::string now = now_rfc3339();
  TAVRIN_ASSIGN_OR_RETURN(std::string source_id, get_required_action_string(in, "sourceId"));
  sources::NewLocation loc;
  loc.page_number = optional_low_i32(in, "pageNumber");
  loc.chapter_href = get_optional_action_string(in, "chapterHref");
  loc.epub_cfi = get_optional_action_string(in, "epubCfi");
  // The quote is used twice: it is stored with the location and passed again as the text of the
  // highlight, so the two start out equal.
  TAVRIN_ASSIGN_OR_RETURN(loc.text_quote, get_required_action_string(in, "textQuote"));
  // A position that is not given becomes the text of an empty JSON object, so the location gets a
  // document to store in either case.
  loc.position_json = get_optional_action_string(in, "positionJson").value_or("{}");
  const std::string color = get_optional_action_string(in, "color").value_or("yellow");
  const std::string annotation = get_optional_action_string(in, "annotation").value_or("");

  // All input has been read by now, so a missing key returns without a transaction having been
  // opened. From here to the commit, each failing step returns early and leaves the transaction
  // uncommitted.
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(ctx.db, db::TxnMode::kImmediate, "action_highlight"));
  sources::HighlightWithLocation made;
  // The location has to come first, since the highlight is created with the id that this call
  // returns.
  TAVRIN_ASSIGN_OR_RETURN(made.location, sources::create_source_location(ctx.db, source_id, loc, now));
  // The "raw" argument and the empty optional after it are fixed here; no input key can set them.
  TAVRIN_ASSIGN_OR_RETURN(made.highlight,
                          sources::create_source_highlight(ctx.db, source_id, made.location.id, loc.text_quote, color,
                                                           annotation, "raw", std::nullopt, now));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  std::string id = made.highlight.id;
  return created_action_result(ctx, json(made), "source_highlights", std::move(id));
}

// ---- Pomodoro and time entries ----

constexpr std::string_view kManualTimeEntries = "manual_time_entries";

// An update that found no entry names the id it was given.
Arm changed_time_entry(DispatchContext& ctx, Result<std::optional<pomodoro::ManualTimeEntry>> entry,
                       const std::string& id) {
  // The tests go from the outside in: a failed operation passes its status on, a successful one
  // without an entry becomes a not-found error, and the entry itself is read only after both.
  // `*entry` is the optional and `**entry` the record inside it, so swapping the checks would
  // dereference a result that holds no value.
  if (!entry.ok()) return entry.status();
  if (!*entry) return Status::not_found("Manual time entry not found: " + id);
  return changed_action_result(ctx, json(**entry), std::string(kManualTimeEntries), (*entry)->id);
}

// The entry is completed here, id and time stamps included, and the reply is made from the same
// object that was handed to the operation. The operation's own return serves only as a success
// check.
Arm time_entries_create_manual(DispatchContext& ctx) {
  const json& in = ctx.input();
  pomodoro::ManualTimeEntry e;
  // One clock reading fills both fields, so a new entry starts with equal creation and update
  // times.
  e.created_at = e.updated_at = now_rfc3339();
  // A caller may choose the id, which is used as given. The argument of `value_or` is evaluated in
  // either case, so a UUID is also generated, and dropped, when the input brings its own id.
  e.id = get_optional_action_string(in, "id").value_or(new_uuid_v4());
  TAVRIN_ASSIGN_OR_RETURN(e.title, get_required_action_string(in, "title"));
  TAVRIN_ASSIGN_OR_RETURN(e.start_at, get_required_action_string(in, "startAt"));
  TAVRIN_ASSIGN_OR_RETURN(e.end_at, get_required_action_string(in, "endAt"));
  e.block_id = get_optional_action_string(in, "blockId");
  e.page_id = get_optional_action_string(in, "pageId");
  TAVRIN_RETURN_IF_ERROR(pomodoro::create_manual_time_entry(ctx.db, e));
  return created_action_result(ctx, json(e), std::string(kManualTimeEntries), e.id);
}

// A full update: the title and both times are required even if one of them is to change, and a
// caller who wants to move the entry in time uses the arm below. The four required keys are
// checked before the entry is looked for, so the not-found error can arise only for an otherwise
// complete input.
Arm time_entries_update_manual(DispatchContext& ctx) {
  const json& in = ctx.input();
  TAVRIN_ASSIGN_OR_RETURN(std::string id, get_required_action_string(in, "id"));
  TAVRIN_ASSIGN_OR_RETURN(std::string title, get_required_action_string(in, "title"));
  TAVRIN_ASSIGN_OR_RETURN(std::string start_at, get_required_action_string(in, "startAt"));
  TAVRIN_ASSIGN_OR_RETURN(std::string end_at, get_required_action_string(in, "endAt"));
  auto block_id = get_optional_action_string(in, "blockId");
  auto page_id = get_optional_action_string(in, "pageId");
  return changed_time_entry(ctx,
                            pomodoro::update_manual_time_entry_command(ctx.db, id, title, start_at, end_at, block_id,
                                                                       page_id, now_rfc3339()),
                            id);
}

// Changes the times without asking for a title, block or page, so the caller need not know or
// resend them. It shares the not-found handling of the full update through `changed_time_entry`.
Arm time_entries_update_manual_time(DispatchContext& ctx) {
  const json& in = ctx.input();
  TAVRIN_ASSIGN_OR_RETURN(std::string id, get_required_action_string(in, "id"));
  TAVRIN_ASSIGN_OR_RETURN(std::string start_at, get_required_action_string(in, "startAt"));
  TAVRIN_ASSIGN_OR_RETURN(std::string end_at, get_required_action_string(in, "endAt"));
  return changed_time_entry(
      ctx, pomodoro::update_manual_time_entry_time_command(ctx.db, id, start_at, end_at, now_rfc3339()), id);
}

// A JSON integer from 0 to 4294967295; anything else reads as missing.
Result<uint32_t> required_focus_sec(const json& input) {
  constexpr std::string_view kKey = "focusSec";
  auto v = get_optional_action_value(input, kKey);
  // The JSON library keeps non-negative integers from parsed text as unsigned, so a request with
  // 1500 is taken here. 4294967296 is one above the limit and falls through to the error. The
  // comparison is made in 64 bits, before the cast, since a cast first would turn that value into
  // 0.
  if (v && v->is_number_unsigned() && v->get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
    return static_cast<uint32_t>(v->get<uint64_t>());
  }
  // `is_number_integer` is also true for unsigned values, so they are excluded to keep this branch
  // for signed ones, such as a value that code built from an `int`. Here 1500 is accepted and -5
  // refused. A fraction, 25.0 included, is stored as floating point and matches neither branch.
  if (v && v->is_number_integer() && !v->is_number_unsigned()) {
    const int64_t n = v->get<int64_t>();
    if (n >= 0 && n <= int64_t{std::numeric_limits<uint32_t>::max()}) return static_cast<uint32_t>(n);
  }
  // Wrong type, negative and too large share the message of an absent key, so callers cannot tell
  // these cases apart by the text.
  return Status::invalid_argument("Missing action input: " + std::string(kKey));
}

// The preference is reported under the id of its block, as the operation hands back no record with
// an id of its own. For the same reason the data is a bare success flag.
Arm pomodoro_set_block_pref(DispatchContext& ctx) {
  TAVRIN_ASSIGN_OR_RETURN(std::string block_id, get_required_action_string(ctx.input(), "blockId"));
  TAVRIN_ASSIGN_OR_RETURN(uint32_t focus_sec, required_focus_sec(ctx.input()));
  TAVRIN_RETURN_IF_ERROR(pomodoro::set_block_pomodoro_pref(ctx.db, block_id, focus_sec, now_rfc3339()));
  return changed_action_result(ctx, json{{"success", true}}, "block_pomodoro_prefs", std::move(block_id));
}

// ---- Annotations ----

Arm annotations_create(DispatchContext& ctx) {
  const json& in = ctx.input();
  annotations::NewAnnotation a;
  // Without a kind the annotation is a plain comment, the one kind that
  // needs no edit.
  a.kind = get_optional_action_string(in, "annotationType").value_or("comment");
  // The block id and the content are the two keys that can fail here, in this order. The edit keys
  // are passed on as optional values whatever the kind is, so this arm does not check that kind
  // and edit fields fit together.
  TAVRIN_ASSIGN_OR_RETURN(a.block_id, get_required_action_string(in, "blockId"));
  a.parent_id = get_optional_action_string(in, "parentId");
  TAVRIN_ASSIGN_OR_RETURN(a.content, get_required_action_string(in, "content"));
  a.edit_type = get_optional_action_string(in, "editType");
  a.original = get_optional_action_string(in, "original");
  a.suggested = get_optional_action_string(in, "suggested");
  // Both ends of the range go through the 32-bit narrowing and are read independently: one can be
  // present without the other, and their order is not compared here.
  a.range_start = optional_low_i32(in, "anchorStart");
  a.range_end = optional_low_i32(in, "anchorEnd");
  // Without createdBy the annotation is credited to whoever invoked the action. A given createdBy
  // replaces that actor in the record.
  a.author = get_optional_action_string(in, "createdBy").value_or(ctx.invocation.actor);
  a.batch_id = get_optional_action_string(in, "batchId");
  TAVRIN_ASSIGN_OR_RETURN(auto made, annotations::create_annotation(ctx.db, a));
  return created_action_result(ctx, json(made), "annotations", made.id);
}

// ---- Dashboards and whiteboards ----

// The configuration and the optional new name, together or not at all.
Arm dashboards_update_view(DispatchContext& ctx) {
  const json& in = ctx.input();
  TAVRIN_ASSIGN_OR_RETURN(std::string id, get_required_action_string(in, "id"));
  TAVRIN_ASSIGN_OR_RETURN(std::string config, get_required_action_string(in, "config"));
  // The name is read before the transaction opens, and leaving it out skips the rename altogether,
  // so the view's name is not touched by this arm.
  auto name = get_optional_action_string(in, "name");
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(ctx.db, db::TxnMode::kImmediate, "action_update_view"));
  // The configuration is written first and the rename follows. If the rename fails, the function
  // returns before the commit, so the new configuration is not kept either.
  TAVRIN_RETURN_IF_ERROR(dashboards::update_dashboard_view(ctx.db, id, config));
  if (name) TAVRIN_RETURN_IF_ERROR(dashboards::rename_dashboard_view(ctx.db, id, *name));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  // Neither operation returns the view, so the data is null and the reply identifies it by the id
  // from the input.
  return changed_action_result(ctx, nullptr, "dashboard_views", std::move(id));
}

// An ordinary page with the title and a whiteboard on it, together or not
// at all.
Arm whiteboards_create(DispatchContext& ctx) {
  TAVRIN_ASSIGN_OR_RETURN(std::string title, get_required_action_string(ctx.input(), "title"));
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(ctx.db, db::TxnMode::kImmediate, "action_whiteboard"));
  // The page is created first because the whiteboard is attached to it by `page.id`.
  TAVRIN_ASSIGN_OR_RETURN(auto page, pages::create_page(ctx.db, title));
  std::string id = new_uuid_v4();
  // The id was generated above, so the created record is not needed and just its status is
  // checked.
  TAVRIN_RETURN_IF_ERROR(whiteboards::create_whiteboard(ctx.db, id, page.id).status());
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  // The JSON takes its own copy of the id here, which leaves the string free to be moved into the
  // reference on the next line. The page travels in the data; the reported entity is the
  // whiteboard.
  json data{{"id", id}, {"page", page}};
  return created_action_result(ctx, std::move(data), "whiteboards", std::move(id));
}

// ---- Page views and layouts ----

// The mode of a page's editor; a mindmap request is remembered as outline,
// since the mindmap is never a page's remembered editor.
Result<pages::PageEditorMode> action_editor_mode(std::string_view text) {
  // The match is exact, so "mindmap" and "outline" give the same mode while "Prose" with a capital
  // is refused with "Invalid mode: Prose".
  if (text == "mindmap" || text == "outline") return pages::PageEditorMode::kOutline;
  if (text == "prose") return pages::PageEditorMode::kProse;
  return Status::invalid_argument("Invalid mode: " + std::string(text));
}

// The mode is read and parsed before the page id is asked for, so an input with a bad mode and no
// page hears about the mode. The reference is the id of the stored configuration, not that of the
// page.
Arm page_views_set_editor_mode(DispatchContext& ctx) {
  TAVRIN_ASSIGN_OR_RETURN(std::string mode_text, get_required_action_string(ctx.input(), "mode"));
  TAVRIN_ASSIGN_OR_RETURN(auto mode, action_editor_mode(mode_text));
  TAVRIN_ASSIGN_OR_RETURN(std::string page_id, get_required_action_string(ctx.input(), "pageId"));
  TAVRIN_ASSIGN_OR_RETURN(auto config, page_layouts::set_page_editor_view_mode(ctx.db, page_id, mode));
  return changed_action_result(ctx, json(config), "page_editor_view_configs", config.id);
}

// The join is checked before the page and block are looked at.
Arm page_layouts_upsert_block(DispatchContext& ctx) {
  const json& in = ctx.input();
  TAVRIN_ASSIGN_OR_RETURN(std::string join_text, get_required_action_string(in, "joinBefore"));
  TAVRIN_ASSIGN_OR_RETURN(auto join, page_layouts::parse_join_before(join_text));
  TAVRIN_ASSIGN_OR_RETURN(std::string page_id, get_required_action_string(in, "pageId"));
  // The page id has been read by now, so an input lacking both ids is answered for pageId. The
  // reply then refers to the layout item, not to the block.
  TAVRIN_ASSIGN_OR_RETURN(std::string block_id, get_required_action_string(in, "blockId"));
  TAVRIN_ASSIGN_OR_RETURN(auto item, page_layouts::upsert_block_layout(ctx.db, page_id, block_id, join));
  return changed_action_result(ctx, json(item), "page_prose_layout_items", item.id);
}

// The viewport and visual are reported as built, with the action's own
// time, though the stored row carries the database's.
Arm mindmaps_save_viewport(DispatchContext& ctx) {
  const json& in = ctx.input();
  mindmap_layouts::MindmapViewport v;
  TAVRIN_ASSIGN_OR_RETURN(v.page_id, get_required_action_string(in, "pageId"));
  // The numbers are required in the order zoom, panX, panY, with no defaults, so a caller sends
  // the complete viewport with each save.
  TAVRIN_ASSIGN_OR_RETURN(v.zoom, get_required_action_number(in, "zoom"));
  TAVRIN_ASSIGN_OR_RETURN(v.pan_x, get_required_action_number(in, "panX"));
  TAVRIN_ASSIGN_OR_RETURN(v.pan_y, get_required_action_number(in, "panY"));
  v.focus_block_id = get_optional_action_string(in, "focusBlockId");
  v.updated_at = now_rfc3339();
  TAVRIN_RETURN_IF_ERROR(mindmap_layouts::save_mindmap_viewport(ctx.db, v));
  // A viewport is identified by its page, so the page id serves as the entity id.
  return changed_action_result(ctx, json(v), "page_mindmap_viewports", v.page_id);
}

Arm mindmaps_save_visual(DispatchContext& ctx) {
  const json& in = ctx.input();
  mindmap_layouts::MindmapNodeVisual v;
  TAVRIN_ASSIGN_OR_RETURN(v.page_id, get_required_action_string(in, "pageId"));
  TAVRIN_ASSIGN_OR_RETURN(v.block_id, get_required_action_string(in, "blockId"));
  TAVRIN_ASSIGN_OR_RETURN(v.style_json, get_required_action_string(in, "styleJson"));
  // Leaving out `locked` hands on false, so the operation cannot tell it from an explicit false. A
  // caller that saves a style for a locked node has to send `locked` again.
  v.locked = get_optional_action_bool(in, "locked").value_or(false);
  v.updated_at = now_rfc3339();
  TAVRIN_RETURN_IF_ERROR(mindmap_layouts::save_mindmap_visual(ctx.db, v));
  // The reference is the block's id alone; which page's mindmap the visual belongs to can be read
  // from the data.
  return changed_action_result(ctx, json(v), "page_mindmap_node_visuals", v.block_id);
}

// ---- AI behaviours ----

constexpr std::string_view kAiBehaviors = "ai_behaviors";

// The two switches stay optional instead of getting a default here, so the operation can see
// whether they were given. The reply uses the id of the returned record, which also covers an
// input without an id.
Arm ai_behaviors_create(DispatchContext& ctx) {
  const json& in = ctx.input();
  ai_behaviors::NewAiBehavior b;
  b.id = get_optional_action_string(in, "id");
  TAVRIN_ASSIGN_OR_RETURN(b.name, get_required_action_string(in, "name"));
  b.description = get_optional_action_string(in, "description");
  TAVRIN_ASSIGN_OR_RETURN(b.prompt_template, get_required_action_string(in, "promptTemplate"));
  b.tool_mode = get_optional_action_bool(in, "toolMode");
  b.conversation_mode = get_optional_action_string(in, "conversationMode");
  b.enabled = get_optional_action_bool(in, "enabled");
  TAVRIN_ASSIGN_OR_RETURN(auto made, ai_behaviors::create_ai_behavior(ctx.db, b, ctx.invocation.actor));
  return created_action_result(ctx, json(made), std::string(kAiBehaviors), made.id);
}

Arm ai_behaviors_update(DispatchContext& ctx) {
  const json& in = ctx.input();
  TAVRIN_ASSIGN_OR_RETURN(std::string id, get_required_action_string(in, "id"));
  // The changes start out empty and a field is filled where its key is present, so an absent key
  // reaches the operation as "not given" and not as an empty text or false. An input with just the
  // id passes an empty set of changes on.
  ai_behaviors::AiBehaviorChanges c;
  c.name = get_optional_action_string(in, "name");
  c.description = get_optional_action_string(in, "description");
  c.prompt_template = get_optional_action_string(in, "promptTemplate");
  c.tool_mode = get_optional_action_bool(in, "toolMode");
  c.conversation_mode = get_optional_action_string(in, "conversationMode");
  c.enabled = get_optional_action_bool(in, "enabled");
  TAVRIN_ASSIGN_OR_RETURN(auto b, ai_behaviors::update_ai_behavior(ctx.db, id, c));
  return changed_action_result(ctx, json(b), std::string(kAiBehaviors), b.id);
}

Arm ai_behaviors_delete(DispatchContext& ctx) {
  TAVRIN_ASSIGN_OR_RETURN(std::string id, get_required_action_string(ctx.input(), "id"));
  // The operation needs the id as well, so the move into the reply waits until the delete has
  // succeeded.
  TAVRIN_RETURN_IF_ERROR(ai_behaviors::delete_ai_behavior(ctx.db, id));
  return deleted_action_result(ctx, nullptr, std::string(kAiBehaviors), std::move(id));
}

// Everything that can refuse the run is checked before anything is
// written; then the conversation, the message and the queued run are
// recorded. No model is called: queued runs are for an outside processor.
Arm ai_behaviors_run(DispatchContext& ctx) {
  const json& in = ctx.input();
  ai_behaviors::AiBehaviorRunOptions o;
  // None of the keys read here is required by this arm; whether the combination is enough for a
  // run is decided by the prepare step.
  o.behavior_id = get_optional_action_string(in, "behaviorId");
  o.inline_template = get_optional_action_string(in, "promptTemplate");
  // `message` is a fallback: with promptTemplate "A" and message "B" the template is "A", and the
  // message is looked at only if the first key gave nothing.
  if (!o.inline_template) o.inline_template = get_optional_action_string(in, "message");
  o.conversation_id = get_optional_action_string(in, "conversationId");
  o.context_block_id = get_optional_action_string(in, "contextBlockId");
  o.page_id = get_optional_action_string(in, "pageId");
  o.title = get_optional_action_string(in, "title");
  o.tool_mode = get_optional_action_bool(in, "toolMode");
  o.conversation_mode = get_optional_action_string(in, "conversationMode");
  // The whole input goes along with the options, together with the id of the invoked action. An
  // error from this step returns before the recording call is reached.
  TAVRIN_ASSIGN_OR_RETURN(auto request,
                          ai_behaviors::prepare_ai_behavior_run(ctx.db, o, in, ctx.invocation.action_id));
  TAVRIN_ASSIGN_OR_RETURN(auto run, ai_behaviors::record_ai_behavior_run(ctx.db, request));
  return created_action_result(ctx, json(run), "ai_behavior_runs", run.run_id);
}

// In catalogue order.
constexpr ArmEntry kAnnotationBoardTimeArms[] = {
    {"sources.updateMetadata", sources_update_metadata},
    {"timeEntries.createManual", time_entries_create_manual},
    {"timeEntries.updateManual", time_entries_update_manual},
    {"timeEntries.updateManualTime", time_entries_update_manual_time},
    {"pomodoro.setBlockPref", pomodoro_set_block_pref},
    {"annotations.create", annotations_create},
    {"sources.createHighlight", sources_create_highlight},
    {"dashboards.updateView", dashboards_update_view},
    {"whiteboards.create", whiteboards_create},
    {"pageViews.setEditorMode", page_views_set_editor_mode},
    {"pageLayouts.upsertBlock", page_layouts_upsert_block},
    {"mindmaps.saveViewport", mindmaps_save_viewport},
    {"mindmaps.saveVisual", mindmaps_save_visual},
    {"aiBehaviors.create", ai_behaviors_create},
    {"aiBehaviors.update", ai_behaviors_update},
    {"aiBehaviors.delete", ai_behaviors_delete},
    {"aiBehaviors.run", ai_behaviors_run},
};

}  // namespace

// Joins the hand-written arms above with those made from the declared operations and returns a
// view of the one shared table. The table is built on the first call; later calls reuse it, and
// the language guarantees that concurrent first calls build it once.
std::span<const ArmEntry> annotation_board_time_arms() {
  static const auto* table = [] {
    // The vector is allocated on the heap and not freed, so the returned spans stay valid until
    // the process ends, even for code that runs while other statics are being destroyed.
    auto* t = new std::vector<ArmEntry>(std::begin(kAnnotationBoardTimeArms), std::end(kAnnotationBoardTimeArms));
    for (std::span<const ops::OperationEntry> declared :
         {annotations::operations(), sources::operations(), dashboards::operations(), whiteboards::operations(),
          mindmap_layouts::operations(), markdown_projections::operations(), pomodoro::operations()}) {
      // The entries are copied in the order of the list above. Growing the vector may move its
      // storage, so it must be complete before a span of it is handed out.
      for (const ArmEntry& e : operation_arms(declared)) t->push_back(e);
    }
    return t;
  }();
  return *table;
}

}  // namespace tavrin::actions
